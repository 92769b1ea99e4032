#include "ws_gateway/action.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "action_bus/client.hpp"
#include "common/time.hpp"
#include "errors/bus_error.hpp"
#include "ws_gateway/detached_thread.hpp"

namespace korvane::ws_gateway {
namespace {

constexpr std::int32_t kHwm = 8;
constexpr std::chrono::milliseconds kSlice{5};

using Clock = std::chrono::steady_clock;

// One goal session, on its own thread.
class GoalSession {
 public:
  GoalSession(GoalRequest request, common::AsyncSender<GoalEvent> events, common::AsyncReceiver<std::string> cancel)
      : request_(std::move(request)), events_(std::move(events)), cancel_(std::move(cancel)) {}

  void run(const std::shared_ptr<zmq::context_t>& context, const std::string& endpoint) {
    auto client = action_bus::ActionClient::with_context_hwm(context, endpoint, kHwm, kHwm);
    if (!client) return report(action::bus_status(client.error()));
    client_ = std::move(*client);
    std::optional<std::string> wanted_id;
    if (!request_.goal_id.empty()) wanted_id = request_.goal_id;
    auto goal_id = client_->submit_goal(request_.action_name, request_.body, std::move(wanted_id));
    if (!goal_id) return report(action::bus_status(goal_id.error()));
    goal_id_ = std::move(*goal_id);
    std::optional<Clock::time_point> deadline;
    if (request_.timeout_ms != 0) {
      deadline = common::saturating_add(Clock::now(), std::chrono::milliseconds(request_.timeout_ms));
    }
    while (step(deadline)) {
    }
  }

 private:
  // One pass of the session's loop; false once it is over.
  bool step(std::optional<Clock::time_point> deadline) {
    take_cancel_requests();
    if (events_.closed()) {
      send_cancel();
      return false;
    }
    auto slice = kSlice;
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) {
        send_cancel();
        report(RpcStatus{"action session timed out waiting for bus reply", status_code::kDeadlineExceeded});
        return false;
      }
      // Round up, so that the last slice does not become a 0 ms spin.
      slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    }
    auto message = client_->recv_message(slice);
    if (!message) {
      if (message.error().kind() == errors::BusErrorKind::Timeout) return true;
      report(action::bus_status(message.error()));
      return false;
    }
    if (message->action_name != request_.action_name || message->goal_id != goal_id_) return true;
    const bool result = message->kind == action_bus::ActionKind::Result;
    if (result) {
      if (auto error = errors::parse_error_body(message->body)) {
        report(action::bus_status(*error));
        return false;
      }
    }
    const auto kind = static_cast<std::uint8_t>(static_cast<int>(message->kind) + 1);
    if (!events_.send(ActionWireEvent{kind, std::move(message->body)})) {
      if (!result) send_cancel();
      return false;
    }
    return !result;
  }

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
    cancel_sent_ = true;
    (void)client_->submit_cancel(request_.action_name, goal_id_, "");
  }

  // A stream that is gone hears nothing, and that is fine.
  void report(RpcStatus status) { (void)events_.send(std::move(status)); }

  GoalRequest request_;
  common::AsyncSender<GoalEvent> events_;
  common::AsyncReceiver<std::string> cancel_;
  std::unique_ptr<action_bus::ActionClient> client_;
  std::string goal_id_;
  bool cancel_sent_ = false;
};

}  // namespace

RpcResult<SendGoalSession> ActionGatewayService::open_send_goal(GoalRequest request) {
  if (request.action_name.empty()) {
    return std::unexpected(RpcStatus::invalid_argument("action_name is required"));
  }
  auto [events_tx, events_rx] = common::make_async_channel<GoalEvent>(kGoalEventCapacity);
  auto [cancel_tx, cancel_rx] = common::make_async_channel<std::string>(kGoalCancelCapacity);
  std::string failure =
      spawn_detached("ws-zmq-action-goal", [context = context_, endpoint = endpoint_, request = std::move(request),
                                            events = std::move(events_tx), cancel = std::move(cancel_rx)]() mutable {
        GoalSession(std::move(request), std::move(events), std::move(cancel)).run(context, endpoint);
      });
  if (!failure.empty()) {
    return std::unexpected(RpcStatus::internal(fmt::format("spawn action goal thread: {}", failure)));
  }
  return SendGoalSession{std::move(events_rx), std::move(cancel_tx)};
}

}  // namespace korvane::ws_gateway
