// ServiceClient: the calling end of the service bus. A REQ socket connected to
// the broker's frontend sends (service, request id, payload) and waits for the
// reply with the same service and id. Calls on one client are strictly
// sequential (the socket mutex is held through the wait); share a client
// between threads freely, or use several clients for parallel calls. A
// call's time-out counts from its start: the wait for the socket counts too.
//
// A call that gives up after its send (time-out, bad or missing reply)
// rebuilds the socket, so the next call starts ready to send; a reply that
// arrives for the abandoned request is lost with the old socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <zmq.hpp>

#include "errors/bus_error.hpp"

namespace korvane::service_bus {

class ServiceClient {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to `endpoint`, or tcp://localhost:15662 when none is given.
  static std::expected<ServiceClient, errors::BusError> with_context_hwm(std::shared_ptr<zmq::context_t> context,
                                                                        std::optional<std::string> endpoint,
                                                                        std::int32_t snd_hwm, std::int32_t rcv_hwm);

  // Sends one request and returns the reply payload. A request id is made
  // (32 lower-case hex digits) when none is given; no time-out waits without
  // limit. An error reply body from the broker comes back as its BusError.
  // `keep_waiting`, when given, is asked at least every kWaitSlice while the
  // call waits (for the socket, to send, for the reply); once it says false
  // the call gives up with Cancelled. A time-out beside it still ends the
  // call when it runs out, not at the end of a slice.
  std::expected<std::string, errors::BusError> call(std::string_view service, std::string_view payload,
                                                    std::optional<std::string> request_id = std::nullopt,
                                                    std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
                                                    const std::function<bool()>& keep_waiting = {});
  static constexpr std::chrono::milliseconds kWaitSlice{50};

  const std::string& endpoint() const { return state_->endpoint; }

  // The steps of `call`, for a caller that waits for the socket in its own
  // event loop and has the client to itself (no `call` runs beside them).
  // `fd()` signals, edge-triggered, that `events()` may have changed: read
  // `events()` after every step and before every wait.
  //
  // The given id, or a fresh one.
  static std::string request_id_or_new(std::optional<std::string> request_id);
  // Sends [service][request_id][payload]. With ZMQ_DONTWAIT it fails with
  // Zmq(EAGAIN) while the socket cannot take a request; nothing is sent then.
  std::expected<void, errors::BusError> send_request(std::string_view service, std::string_view request_id,
                                                     std::string_view payload, int flags = 0);
  // Reads the reply to the request sent last and checks it; a failed receive
  // or a malformed reply rebuilds the socket. An error reply body comes back
  // as its BusError.
  std::expected<std::string, errors::BusError> receive_reply(std::string_view service, std::string_view request_id,
                                                             int flags = 0);
  // Gives up the request sent last: rebuilds the socket, returns `error`.
  errors::BusError abandon(errors::BusError error);
  // The error of a call that got no reply within `timeout`.
  static errors::BusError timed_out(std::string_view service, std::chrono::nanoseconds timeout);
  // ZMQ_EVENTS (ZMQ_POLLIN, ZMQ_POLLOUT), or Zmq once the context is shut down.
  std::expected<int, errors::BusError> events();
  // ZMQ_FD of the current socket; a rebuild changes it.
  int fd();

 private:
  struct HighWaterMark {
    std::int32_t snd;
    std::int32_t rcv;
  };
  struct State {
    std::string endpoint;
    std::shared_ptr<zmq::context_t> context;
    std::mutex hwm_mu;
    HighWaterMark hwm;
    std::timed_mutex socket_mu;
    zmq::socket_t socket;
  };

  explicit ServiceClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

  static std::expected<zmq::socket_t, errors::BusError> connect_socket(zmq::context_t& context,
                                                                       const std::string& endpoint,
                                                                       std::int32_t snd_hwm, std::int32_t rcv_hwm);
  // Replaces the socket by a fresh one; the caller holds the socket mutex.
  std::expected<void, errors::BusError> reset_socket_locked();
  // `deadline` is that of the call's time-out, if it has one.
  std::expected<std::string, errors::BusError> call_locked(std::string_view service, std::string_view payload,
                                                           const std::string& request_id,
                                                           std::optional<std::chrono::nanoseconds> timeout,
                                                           std::optional<Clock::time_point> deadline,
                                                           const std::function<bool()>& keep_waiting);
  static Clock::time_point slice_end(std::optional<Clock::time_point> deadline);

  std::unique_ptr<State> state_;
};

}  // namespace korvane::service_bus
