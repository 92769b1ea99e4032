// Subscriber: the receiving end of the message bus. A SUB socket connected
// to the broker's XPUB endpoint receives every message whose topic starts
// with one of its subscriptions (byte prefixes; the empty prefix matches
// all). A new subscriber has no subscription and receives nothing. Used by
// one thread at a time: it has no lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <zmq.hpp>

#include "errors/bus_error.hpp"

namespace korvane::message_bus {

inline constexpr std::uint16_t kDefaultXpubPort = 15561;

struct Message {
  std::string topic;    // UTF-8, invalid sequences replaced by U+FFFD
  std::string payload;  // the bytes as sent
};

class Subscriber {
 public:
  // Connects to `endpoint`, or to tcp://localhost:15561 when none is given,
  // and pauses 50 ms so the connection can complete.
  static std::expected<Subscriber, errors::BusError> with_context_hwm(std::shared_ptr<zmq::context_t> context,
                                                                      std::optional<std::string> endpoint,
                                                                      std::int32_t snd_hwm, std::int32_t rcv_hwm);

  Subscriber(Subscriber&&) noexcept = default;
  // Closes the old socket before letting go of its context: were that the
  // context's last reference, terminating it would wait for the open socket.
  Subscriber& operator=(Subscriber&& other) noexcept;

  std::expected<void, errors::BusError> subscribe(std::string_view prefix);
  std::expected<void, errors::BusError> unsubscribe(std::string_view prefix);

  // The next message; without a time-out waits without limit. Running out
  // gives Timeout "no message within {seconds}s" and leaves the socket
  // usable. Frames after the second are dropped; fewer than two give
  // Protocol "expected multipart [topic][payload], got {n} frames".
  std::expected<Message, errors::BusError> receive(std::optional<std::chrono::nanoseconds> timeout);

  const std::string& endpoint() const { return endpoint_; }
  zmq::socket_ref socket() { return socket_; }

 private:
  Subscriber(std::shared_ptr<zmq::context_t> context, std::string endpoint, zmq::socket_t socket);

  // Declared first so that the socket closes before the context goes.
  std::shared_ptr<zmq::context_t> context_;
  std::string endpoint_;
  zmq::socket_t socket_;
};

}  // namespace korvane::message_bus
