// ActionClient: the client end of the action bus, one DEALER socket on the
// action broker's frontend. It sends goals and cancels and receives the
// feedback and results of its goals; it keeps no goal state, so callers match
// messages to goals by goal id. Every operation holds the socket mutex for
// its whole duration, a receive through its wait included.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <zmq.hpp>

#include "action_bus/message.hpp"
#include "errors/bus_error.hpp"

namespace korvane::action_bus {

inline constexpr std::uint16_t kDefaultFrontendPort = 15664;

class ActionClient {
 public:
  // Connects to `endpoint`, or to tcp://localhost:15664 when none is given.
  // Linger 0 and immediate on, so a goal waits until the broker is reached
  // instead of queueing for a broker that is not there.
  static std::expected<std::unique_ptr<ActionClient>, errors::BusError> with_context_hwm(
      std::shared_ptr<zmq::context_t> context, std::optional<std::string> endpoint, std::int32_t snd_hwm,
      std::int32_t rcv_hwm);

  // Returns the goal id used: the given one, or a fresh 32-digit id. With a
  // send time-out a goal that finds no connection to the broker within it
  // fails with Zmq EAGAIN; without one it waits for a connection.
  std::expected<std::string, errors::BusError> submit_goal(
      std::string_view action, std::string_view payload, std::optional<std::string> goal_id = std::nullopt,
      std::optional<std::chrono::milliseconds> send_timeout = std::nullopt);
  // `flags` ZMQ_DONTWAIT fails with Zmq EAGAIN instead of waiting while
  // there is no connection to the broker.
  std::expected<void, errors::BusError> submit_cancel(std::string_view action, std::string_view goal_id,
                                                      std::string_view body, int flags = 0);

  // One FEEDBACK or RESULT. Without a time-out waits without limit; a
  // time-out leaves a late message for the next receive.
  std::expected<ActionMessage, errors::BusError> recv_message(
      std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

  // Waits until a message can be received or the descriptor `wake` turns
  // readable, at most `timeout` (none: without limit): whether a message is
  // there. For a thread that sleeps until its socket or another thread has
  // something for it.
  std::expected<bool, errors::BusError> wait_message(int wake, std::optional<std::chrono::milliseconds> timeout);

  // C++ mutexes do not poison, so this always succeeds; it keeps the error
  // path that callers are written against.
  std::expected<std::unique_lock<std::mutex>, errors::BusError> lock_socket();

  const std::string& endpoint() const { return endpoint_; }

  ActionClient(std::shared_ptr<zmq::context_t> context, std::string endpoint, zmq::socket_t socket)
      : context_(std::move(context)), endpoint_(std::move(endpoint)), socket_(std::move(socket)) {}

 private:
  // Declared first so that the socket closes before the context goes.
  std::shared_ptr<zmq::context_t> context_;
  std::string endpoint_;
  std::mutex mutex_;
  zmq::socket_t socket_;
};

}  // namespace korvane::action_bus
