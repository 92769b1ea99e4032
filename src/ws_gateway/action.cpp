/*
 * Runs each goal on a detached thread that talks to its stream through two channels and a waker.
 * open_send_goal takes a place in GoalShares, builds the channels and starts the thread; events
 * flow to the stream, cancel requests flow back, and the waker breaks the thread's poll.
 * GoalSession submits the goal, then repeats one pass: cancels, closed stream, time limit, wait,
 * message. The place travels with the thread and is freed when the thread's body is destroyed.
 */
#include "ws_gateway/action.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <optional>

#include "action_bus/client.hpp"
#include "common/time.hpp"
#include "errors/bus_error.hpp"
#include "runtime/reply_queue.hpp"
#include "ws_gateway/detached_thread.hpp"
#include "zmq_helpers/context.hpp"

namespace korvane::ws_gateway {
namespace {

constexpr std::int32_t kActionHwm = 8;
// A goal's socket signal, its connection, and the broker's end of it when
// the broker is this process.
constexpr std::size_t kDescriptorsPerGoal = 3;

using Clock = std::chrono::steady_clock;

RpcStatus too_many_goals(std::string_view where, std::size_t bound) {
  return RpcStatus{fmt::format("too many goals: {} runs at most {} at once", where, bound),
                   status_code::kResourceExhausted};
}

// One goal session, on its own thread.
class GoalSession {
 public:
  GoalSession(GoalRequest request, common::AsyncSender<GoalEvent> events, common::AsyncReceiver<std::string> cancel,
              std::shared_ptr<const runtime::Waker> wake)
      : request_(std::move(request)), events_(std::move(events)), cancel_(std::move(cancel)), wake_(std::move(wake)) {}

  void run(const std::shared_ptr<zmq::context_t>& context, const std::string& endpoint) {
    auto client = action_bus::ActionClient::with_context_hwm(context, endpoint, kActionHwm, kActionHwm);
    // open_send_goal has already returned by now, so a failure to connect or submit reaches the
    // stream as a status event.
    if (!client) return report(action::bus_status(client.error()));
    client_ = std::move(*client);
    std::optional<std::string> wanted_id;
    if (!request_.goal_id.empty()) wanted_id = request_.goal_id;
    auto goal_id = client_->submit_goal(request_.action_name, request_.body, std::move(wanted_id));
    if (!goal_id) return report(action::bus_status(goal_id.error()));
    goal_id_ = std::move(*goal_id);
    std::optional<Clock::time_point> deadline;
    if (request_.timeout_ms != 0) {
      // The limit counts from here, so the time spent connecting and submitting is not part of it.
      deadline = common::saturating_add(Clock::now(), std::chrono::milliseconds(request_.timeout_ms));
    }
    while (step(deadline)) {
    }
  }

 private:
  // One pass of the session's loop; false once it is over.
  bool step(std::optional<Clock::time_point> deadline) {
    // Taken before the closed check, so that a cancel queued just before the stream left goes out
    // with its own body and send_cancel then adds no second one.
    take_cancel_requests();
    if (events_.closed()) {
      send_cancel();
      return false;
    }
    std::optional<std::chrono::milliseconds> wait;
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) {
        send_cancel();
        report(RpcStatus{"action session timed out waiting for bus reply", status_code::kDeadlineExceeded});
        return false;
      }
      // Rounded up, so that the last wait does not become a 0 ms spin.
      wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
    }
    // Without a time limit `wait` is empty, and only a message, a wake or an error ends the sleep.
    auto ready = client_->wait_message(wake_->fd(), wait);
    // The stream's news, if any, is taken by the next pass.
    wake_->drain();
    if (!ready) {
      report(action::bus_status(ready.error()));
      return false;
    }
    // No message means a wake or the time limit ended the wait; the next pass finds out which.
    return !*ready || take_message();
  }

  // The message that is there; false once the session is over.
  bool take_message() {
    auto message = client_->recv_message(std::chrono::nanoseconds(0));
    if (!message) {
      // A poll that reported a message may still yield none, so this goes back to waiting instead
      // of ending the session.
      if (message.error().kind() == errors::BusErrorKind::Timeout) return true;
      report(action::bus_status(message.error()));
      return false;
    }
    if (message->action_name != request_.action_name || message->goal_id != goal_id_) return true;
    const bool result = message->kind == action_bus::ActionKind::Result;
    if (result) {
      // A RESULT whose body parses as an error reaches the stream as a status, not as an event;
      // FEEDBACK bodies are not examined.
      if (auto error = errors::parse_error_body(message->body)) {
        report(action::bus_status(*error));
        return false;
      }
    }
    const auto kind = static_cast<std::uint8_t>(static_cast<int>(message->kind) + 1);
    if (!events_.send(ActionWireEvent{kind, std::move(message->body)})) {
      // After FEEDBACK the goal may still be running, so it is cancelled; after a RESULT there is
      // nothing left to cancel.
      if (!result) send_cancel();
      return false;
    }
    return !result;
  }

  // Empties the channel but sends only the first request. The session then goes on, so the stream
  // can still receive the RESULT that follows its cancel.
  void take_cancel_requests() {
    for (;;) {
      auto body = cancel_.try_recv();
      if (!body) return;
      if (!cancel_sent_) (void)client_->submit_cancel(request_.action_name, goal_id_, *body);
      cancel_sent_ = true;
    }
  }

  void send_cancel() {
    if (cancel_sent_) return;
    // Set whether or not the submit succeeds: a CANCEL is tried once and not repeated.
    cancel_sent_ = true;
    (void)client_->submit_cancel(request_.action_name, goal_id_, "");
  }

  // A stream that is gone hears nothing, and that is fine.
  void report(RpcStatus status) { (void)events_.send(std::move(status)); }

  GoalRequest request_;
  common::AsyncSender<GoalEvent> events_;
  common::AsyncReceiver<std::string> cancel_;
  std::shared_ptr<const runtime::Waker> wake_;
  std::unique_ptr<action_bus::ActionClient> client_;
  std::string goal_id_;
  // Shared by both cancel paths, which keeps a requested cancel, a timeout and a closed stream to
  // one CANCEL between them.
  bool cancel_sent_ = false;
};

}  // namespace

SendGoalSession::SendGoalSession(common::AsyncReceiver<GoalEvent> events, common::AsyncSender<std::string> cancel,
                                 std::shared_ptr<const runtime::Waker> wake)
    : events_(std::move(events)), cancel_(std::move(cancel)), wake_(std::move(wake)) {}

SendGoalSession::~SendGoalSession() {
  // A moved-from session has a null waker, and its channel ends live on in the new object, so it
  // must signal nothing.
  if (!wake_) return;
  // Closed before the wake, so that the goal thread finds it closed.
  events_ = common::AsyncReceiver<GoalEvent>();
  wake_->wake();
}

void SendGoalSession::request_cancel() {
  // The body is queued before the wake, so the woken thread finds it. When the queue is full, the
  // requests in it have had their own wakes.
  if (cancel_.try_send(std::string())) wake_->wake();
}

RpcResult<GoalShares::Slot> GoalShares::take(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  if (running_ >= capacity_) return std::unexpected(too_many_goals("the gateway", capacity_));
  std::size_t& held = by_session_[session];
  if (held >= share_) return std::unexpected(too_many_goals("a connection", share_));
  ++held;
  ++running_;
  // The temporary is moved into the result and left with null shares_, so its destructor does not
  // call give_back, which would lock mutex_ a second time.
  return Slot(shared_from_this(), session);
}

void GoalShares::give_back(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  --running_;
  auto held = by_session_.find(session);
  // take counted this session before making its Slot, so the entry exists. Erasing it at zero
  // keeps departed connections from piling up in the map.
  if (--held->second == 0) by_session_.erase(held);
}

std::size_t goal_capacity() {
  // A limit of 1024 gives 512, then 170 goals, of which GoalShares lets one connection hold 85.
  return static_cast<std::size_t>(zmq_helpers::socket_limit_for_descriptors()) / 2 / kDescriptorsPerGoal;
}

ActionGatewayService::ActionGatewayService(std::string frontend_endpoint)
    : endpoint_(std::move(frontend_endpoint)),
      context_(zmq_helpers::make_context()),
      shares_(std::make_shared<GoalShares>(goal_capacity())) {}

RpcResult<SendGoalSession> ActionGatewayService::open_send_goal(GoalRequest request, std::uint64_t session) {
  if (request.action_name.empty()) {
    return std::unexpected(RpcStatus::invalid_argument("action_name is required"));
  }
  // Taken before the waker and the thread are made, so a refused goal costs neither; each failure
  // below gives the place back as the Slot is destroyed.
  auto slot = shares_->take(session);
  if (!slot) return std::unexpected(std::move(slot.error()));
  std::shared_ptr<const runtime::Waker> wake;
  try {
    wake = std::make_shared<const runtime::Waker>();
  } catch (const std::exception& e) {
    return std::unexpected(RpcStatus::internal(fmt::format("spawn action goal thread: {}", e.what())));
  }
  auto [events_tx, events_rx] = common::make_async_channel<GoalEvent>(kGoalEventCapacity);
  auto [cancel_tx, cancel_rx] = common::make_async_channel<std::string>(kGoalCancelCapacity);
  std::string failure = spawn_detached(
      "ws-zmq-action-goal", [context = context_, endpoint = endpoint_, request = std::move(request),
                             events = std::move(events_tx), cancel = std::move(cancel_rx), wake,
                             slot = std::move(*slot)]() mutable {
        // The temporary session and its client are destroyed at the end of this statement, before
        // the lambda's captures, so `slot` frees the place only after the client is gone.
        GoalSession(std::move(request), std::move(events), std::move(cancel), std::move(wake)).run(context, endpoint);
      });
  if (!failure.empty()) {
    return std::unexpected(RpcStatus::internal(fmt::format("spawn action goal thread: {}", failure)));
  }
  return SendGoalSession(std::move(events_rx), std::move(cancel_tx), std::move(wake));
}

}  // namespace korvane::ws_gateway
