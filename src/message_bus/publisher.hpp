// Publisher: the sending end of the message bus. A PUB socket connected to
// the broker's XSUB endpoint sends messages of two frames, topic and
// payload. Shareable between threads: one mutex serialises every operation
// on the socket. Publishing never blocks: with no subscriber, or with the
// pipe to the broker full, the message is dropped and publish still
// succeeds. The send mark bounds what that pipe holds, not the rate: the
// socket is set to refuse rather than drop, and a message refused while the
// pipe only looks full (the socket has not yet heard that the broker read
// it) is tried once more after catching up (zmq_helpers::publish_or_drop).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <zmq.hpp>

#include "errors/bus_error.hpp"

namespace korvane::message_bus {

inline constexpr std::uint16_t kDefaultXsubPort = 15560;

class Publisher {
 public:
  // Connects to `endpoint`, or to tcp://localhost:15560 when none is given,
  // and pauses 50 ms so the connection can complete.
  static std::expected<Publisher, errors::BusError> with_zmq_hwm(std::shared_ptr<zmq::context_t> context,
                                                                 std::optional<std::string> endpoint,
                                                                 std::int32_t snd_hwm, std::int32_t rcv_hwm);

  Publisher(Publisher&&) noexcept = default;
  // Closes the old socket before letting go of its context: were that the
  // context's last reference, terminating it would wait for the open socket.
  Publisher& operator=(Publisher&& other) noexcept;

  std::expected<void, errors::BusError> publish(std::string_view topic, std::string_view payload);
  // The same with the payload already in a frame, which goes out as it is:
  // one that shares the caller's buffer costs no copy.
  std::expected<void, errors::BusError> publish(std::string_view topic, zmq::message_t payload);
  // Send mark first, then receive mark, on the live socket.
  std::expected<void, errors::BusError> set_high_water_mark(std::int32_t snd_hwm, std::int32_t rcv_hwm);
  std::expected<void, errors::BusError> set_send_timeout_ms(std::int32_t ms);

  // The socket, held under its mutex for as long as the guard lives. Send on
  // it with zmq_helpers::publish_or_drop: a send that may wait would wait
  // for as long as the pipe stays full.
  struct SocketGuard {
    std::unique_lock<std::mutex> lock;
    zmq::socket_ref socket;
  };
  SocketGuard lock_socket();

  const std::string& endpoint() const { return endpoint_; }

 private:
  struct Locked {
    std::mutex mutex;
    zmq::socket_t socket;
  };

  Publisher(std::shared_ptr<zmq::context_t> context, std::string endpoint, std::unique_ptr<Locked> locked);

  // Declared first so that the socket closes before the context goes.
  std::shared_ptr<zmq::context_t> context_;
  std::string endpoint_;
  std::unique_ptr<Locked> locked_;
};

}  // namespace korvane::message_bus
