// NodeActionClientRaw: a node's client of one action. It holds no socket:
// every goal gets its own thread, "action-{action}", with its own
// ActionClient (a DEALER socket on the action frontend). That thread submits
// the goal, forwards cancel requests, watches the goal's time-out, calls the
// feedback callback and hands every message of the goal to the returned
// GoalHandleCore.
//
// The node makes the client (Node::create_action_client_raw_with_hwm) and
// refuses WebSocket nodes for now, so every client here speaks ZeroMQ.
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

// Where the goals of a client go. A WebSocket alternative (the node's
// connection) joins once nodes can work over WebSocket.
struct ActionClientInner {
  struct Zmq {
    std::optional<std::string> frontend_endpoint;  // none: the default frontend
    std::shared_ptr<zmq::context_t> context;
    SharedHighWaterMark hwm;
  };
  std::variant<Zmq> target;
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
  std::string action_name_;
  ActionClientInner inner_;
  std::optional<std::string> console_url_;
  std::shared_ptr<void> guard_;
};

}  // namespace korvane::runtime
