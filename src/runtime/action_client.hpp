// NodeActionClientRaw: a node's client of one action. It holds no socket:
// every goal gets its own thread, "action-{action}", with its own
// ActionClient (a DEALER socket on the action frontend). That thread submits
// the goal, forwards cancel requests, watches the goal's time-out, calls the
// feedback callback and hands every message of the goal to the returned
// GoalHandleCore.
//
// On a "ws" node a goal is instead one SendGoal stream of the node's
// WebSocket connection, which feeds the same GoalHandleCore.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <zmq.hpp>

#include "action_bus/message.hpp"
#include "errors/bus_error.hpp"
#include "runtime/goal_handle.hpp"
#include "runtime/high_water_mark.hpp"
#include "runtime/ws_runtime/context.hpp"

namespace korvane::runtime {

// Receives each FEEDBACK of a goal on the goal's thread. Null: none.
using FeedbackCallback = std::shared_ptr<const std::function<void(const action_bus::ActionMessage& feedback)>>;

template <class F>
FeedbackCallback make_feedback_callback(F f) {
  return std::make_shared<const std::function<void(const action_bus::ActionMessage&)>>(std::move(f));
}

// The marks of an action client, read at each send_goal; shared so that the
// client stays movable.
class SharedHighWaterMark {
 public:
  explicit SharedHighWaterMark(HighWaterMark hwm) : state_(std::make_shared<State>(hwm)) {}

  HighWaterMark get() const {
    std::lock_guard lock(state_->mutex);
    return state_->hwm;
  }
  void set(HighWaterMark hwm) {
    std::lock_guard lock(state_->mutex);
    state_->hwm = hwm;
  }

 private:
  struct State {
    explicit State(HighWaterMark h) : hwm(h) {}
    mutable std::mutex mutex;
    HighWaterMark hwm;
  };
  std::shared_ptr<State> state_;
};

// Where the goals of a client go: the action frontend over ZeroMQ, or the
// node's WebSocket connection.
struct ActionClientInner {
  struct Zmq {
    std::optional<std::string> frontend_endpoint;  // none: the default frontend
    std::shared_ptr<zmq::context_t> context;
    SharedHighWaterMark hwm;
  };
  struct Ws {
    ws_runtime::WsClientContext context;
  };
  std::variant<Zmq, Ws> target;
};

class NodeActionClientRaw {
 public:
  // `guard` keeps the client's control-plane registration alive for as long
  // as the client lives; `console_url` is the monitoring-API base for the
  // readiness checks.
  NodeActionClientRaw(std::string action_name, ActionClientInner inner, std::optional<std::string> console_url,
                      std::shared_ptr<void> guard = nullptr);

  const std::string& action_name() const { return action_name_; }
  const std::optional<std::string>& console_url() const { return console_url_; }
  const ActionClientInner& inner() const { return inner_; }

  // The marks of the sockets of goals sent from now on.
  void set_high_water_mark(HighWaterMark hwm);
  HighWaterMark high_water_mark() const;

  // Sends one goal and returns once it is on its way (it does not wait for
  // feedback or a result). The goal id is the given one or a fresh 32-digit
  // one. The time-out runs from the submission to the RESULT; when it passes
  // the goal is cancelled and wait_result fails with Timeout.
  std::expected<std::shared_ptr<GoalHandleCore>, errors::BusError> send_goal(
      std::string body, std::optional<std::string> goal_id = std::nullopt,
      std::optional<std::chrono::nanoseconds> timeout = std::nullopt, FeedbackCallback feedback = nullptr) const;

 private:
  std::expected<std::shared_ptr<GoalHandleCore>, errors::BusError> send_goal_ws(
      const ws_runtime::WsClientContext& ws, std::string body, std::optional<std::string> goal_id,
      std::optional<std::chrono::nanoseconds> timeout, FeedbackCallback feedback) const;

  std::string action_name_;
  ActionClientInner inner_;
  std::optional<std::string> console_url_;
  std::shared_ptr<void> guard_;
};

}  // namespace korvane::runtime
