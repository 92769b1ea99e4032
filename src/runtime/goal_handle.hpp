// GoalHandleCore: one live goal of a node's action client, shared by
// reference count between its callers (the sender, a binding's goal handle,
// a waiter thread). The goal's feeder (the goal thread of a ZeroMQ goal)
// puts every message of the goal, or the error that ended it, into `events`;
// wait_result takes them out and keeps them in `messages`. Releasing the last
// reference to a goal whose RESULT was never taken cancels it.
//
// Every operation is thread-safe. Concurrent waits are served one at a time,
// and all of them see the same outcome: the RESULT, or the error that ended
// the goal.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "action_bus/message.hpp"
#include "common/channel.hpp"
#include "errors/bus_error.hpp"
#include "runtime/ws_runtime/context.hpp"

namespace korvane::runtime {

// One message of a goal, or the error that ended it.
using GoalEvent = std::expected<action_bus::ActionMessage, errors::BusError>;

// What a caller asks of a goal thread.
struct GoalCommand {
  struct Cancel {
    std::string body;
  };
  std::variant<Cancel> command;
};

// How a goal is cancelled. Goals of a ZeroMQ node are cancelled through their
// goal thread, which alone uses the goal's socket; a WebSocket goal aborts
// its stream on the node's connection (the cancel body is not sent).
struct GoalControl {
  struct Zmq {
    common::Sender<GoalCommand> commands;
  };
  struct Ws {
    ws_runtime::WsCancelHandle handle;
  };
  std::variant<Zmq, Ws> control;
};

class GoalHandleCore {
 public:
  GoalHandleCore(std::string action_name, std::string goal_id, common::Receiver<GoalEvent> events,
                 GoalControl control);
  // Cancels (empty body, failure ignored) unless the RESULT was taken.
  ~GoalHandleCore();
  GoalHandleCore(const GoalHandleCore&) = delete;
  GoalHandleCore& operator=(const GoalHandleCore&) = delete;

  const std::string& action_name() const { return action_name_; }
  const std::string& goal_id() const { return goal_id_; }

  // Blocks until the goal's RESULT and returns it; feedback taken on the way
  // is kept in messages(). A RESULT carrying an error reply, a time-out, a
  // socket failure or a feeder that ended without RESULT is the error. Once
  // the goal has ended, every later call returns the same outcome at once.
  std::expected<action_bus::ActionMessage, errors::BusError> wait_result();
  // The same, giving up at `deadline`: none then, and the goal goes on. A
  // later wait still sees the goal's outcome, its error included.
  std::optional<std::expected<action_bus::ActionMessage, errors::BusError>> wait_result_until(
      std::chrono::steady_clock::time_point deadline);

  // Asks the goal thread to send a CANCEL with `body`; the server's answer
  // arrives as the RESULT. Closed once the goal thread has ended.
  std::expected<void, errors::BusError> cancel(std::string body);

  // Every message wait_result has taken so far, in arrival order.
  std::vector<action_bus::ActionMessage> messages() const;

  // True once wait_result has taken the RESULT.
  bool done() const { return done_.load(); }

 private:
  // The RESULT or terminal error already recorded, if any. Caller holds
  // messages_mutex_.
  std::optional<std::expected<action_bus::ActionMessage, errors::BusError>> settled_locked() const;

  std::string action_name_;
  std::string goal_id_;
  // Held by the one wait that takes events; others queue, up to their deadline.
  std::timed_mutex events_mutex_;
  common::Receiver<GoalEvent> events_;
  mutable std::mutex messages_mutex_;
  std::vector<action_bus::ActionMessage> messages_;
  std::optional<errors::BusError> failure_;  // under messages_mutex_
  GoalControl control_;
  std::atomic<bool> done_{false};
};

}  // namespace korvane::runtime
