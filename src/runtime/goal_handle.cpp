/*
 * Waiters and cancellation for one goal. A wait takes events off the channel while holding
 * events_mutex_, records each one under messages_mutex_, and returns once a RESULT or an error is
 * recorded. The locks nest in that order, and the blocking receive holds only events_mutex_, so
 * messages() can be read while another thread waits.
 */
#include "runtime/goal_handle.hpp"

#include <fmt/format.h>

#include <utility>

namespace korvane::runtime {

using action_bus::ActionKind;
using action_bus::ActionMessage;
using errors::BusError;

GoalHandleCore::GoalHandleCore(std::string action_name, std::string goal_id, common::Receiver<GoalEvent> events,
                               GoalControl control)
    : action_name_(std::move(action_name)),
      goal_id_(std::move(goal_id)),
      events_(std::move(events)),
      control_(std::move(control)) {}

GoalHandleCore::~GoalHandleCore() {
  // A goal that ended with an error leaves done_ false, so it takes the cancel path too.
  if (done_.load()) return;
  // The goal thread sends this CANCEL before it notices that the handle is
  // gone, so a released goal does not keep running on the server.
  (void)cancel({});
}

std::optional<std::expected<ActionMessage, BusError>> GoalHandleCore::settled_locked() const {
  for (const ActionMessage& message : messages_) {
    if (message.kind == ActionKind::Result) return message;
  }
  if (failure_) return std::unexpected(*failure_);
  return std::nullopt;
}

std::expected<ActionMessage, BusError> GoalHandleCore::wait_result() {
  // The dereference relies on the receive never reporting Timeout for a deadline of
  // time_point::max().
  return *wait_result_until(std::chrono::steady_clock::time_point::max());
}

std::optional<std::expected<ActionMessage, BusError>> GoalHandleCore::wait_result_until(
    std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(messages_mutex_);
    // A goal that has already ended answers here without queueing, even when the deadline has
    // passed.
    if (auto settled = settled_locked()) return settled;
  }
  const bool forever = deadline == std::chrono::steady_clock::time_point::max();
  std::unique_lock events_lock(events_mutex_, std::defer_lock);
  if (forever) {
    events_lock.lock();
  } else if (!events_lock.try_lock_until(deadline)) {
    return std::nullopt;
  }
  for (;;) {
    {
      // A wait that queued behind the one that took the outcome finds it
      // here, instead of a drained channel.
      std::lock_guard lock(messages_mutex_);
      if (auto settled = settled_locked()) return settled;
    }
    auto received = events_.recv_until(deadline);
    if (!received && received.error() == common::RecvError::Timeout) return std::nullopt;
    // A channel that closes before a RESULT is turned into an error event, so it is recorded below
    // like one the feeder sent and later waits return it too.
    GoalEvent event = received ? std::move(*received)
                               : GoalEvent(std::unexpected(BusError::protocol(fmt::format(
                                     "action '{}' goal '{}' ended without RESULT", action_name_, goal_id_))));
    std::lock_guard lock(messages_mutex_);
    if (!event) {
      failure_ = event.error();
      return std::unexpected(std::move(event.error()));
    }
    messages_.push_back(*event);
    // Feedback only lengthens messages_ and the loop goes on: FEEDBACK, FEEDBACK, RESULT takes
    // three passes and leaves three messages.
    if (event->kind == ActionKind::Result) {
      done_.store(true);
      return std::move(*event);
    }
  }
}

std::expected<void, BusError> GoalHandleCore::cancel(std::string body) {
  if (const auto* ws = std::get_if<GoalControl::Ws>(&control_.control)) {
    ws->handle.abort();
    return {};
  }
  auto& zmq = std::get<GoalControl::Zmq>(control_.control);
  // Success means only that the command was handed over; a wait still has to collect the outcome.
  if (!zmq.commands.send(GoalCommand{GoalCommand::Cancel{std::move(body)}})) {
    return std::unexpected(BusError::closed());
  }
  return {};
}

std::vector<ActionMessage> GoalHandleCore::messages() const {
  std::lock_guard lock(messages_mutex_);
  return messages_;
}

}  // namespace korvane::runtime
