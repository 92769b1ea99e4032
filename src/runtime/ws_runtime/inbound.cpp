/*
 * Routes each frame by its stream id. Topic data goes straight to the event channel, a unary
 * payload is held until its trailer, and goal data is parsed into action messages. A trailer first
 * takes the stream out of the table, then ends it through complete or fail_stream, so later frames
 * for that id find nothing. Goals with a feedback callback pass both events and closing through
 * the deliverer's queue, which keeps the close behind the last event.
 */
#include "runtime/ws_runtime/inbound.hpp"

#include <fmt/format.h>

#include <utility>

#include "ws_rpc/status.hpp"

namespace korvane::runtime::ws_runtime {
namespace {

using action_bus::ActionKind;
using action_bus::ActionMessage;
using errors::BusError;
namespace frame = ws_rpc::frame;
namespace code = ws_rpc::status_code;

// Strips every quote at both ends, so text made only of quotes becomes empty.
std::string unquoted(std::string_view rest) {
  while (!rest.empty() && rest.front() == '\'') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '\'') rest.remove_suffix(1);
  return std::string(rest);
}

// Puts one goal value on the goal's channel, running its feedback callback
// first for a FEEDBACK. With a callback everything of the stream goes
// through the deliverer, so the order on the channel stays the frame order.
// A goal whose channel has no receiver any more has been released.
void deliver_goal(StreamKind::Goal& goal, GoalEvent event) {
  if (!goal.feedback) {
    (void)goal.results.send(std::move(event));
    return;
  }
  // The job carries its own sender, callback and stop flag, because the stream may have left the
  // table before it runs.
  goal.deliverer->post([results = goal.results, feedback = goal.feedback, stopped = goal.deliverer->stopped(),
                        event = std::move(event)]() mutable {
    if (results.closed()) return;
    // Read when the job runs, not when it is posted, so stopping also covers queued jobs. Only the
    // callback is skipped; the event is still sent.
    const bool wanted = !stopped->load(std::memory_order_acquire);
    if (wanted && event && event->kind == ActionKind::Feedback) (*feedback)(*event);
    (void)results.send(std::move(event));
  });
}

// The stream's channel ends once everything sent before has arrived.
void close_goal(StreamKind::Goal goal) {
  // Without a callback nothing is queued, so the sender can go with the parameter.
  if (!goal.feedback) return;
  goal.deliverer->post([results = std::move(goal.results)]() mutable { auto last = std::move(results); });
}

void on_goal_data(StreamKind::Goal& goal, std::string payload) {
  if (payload.empty()) return;
  const auto k = static_cast<std::uint8_t>(payload.front());
  // The unsigned subtraction wraps, so one comparison rejects both ends: bytes 1 to 4 become 0 to
  // 3, while 0 becomes 255 and 5 becomes 4.
  if (static_cast<std::uint8_t>(k - 1) >= 4) {
    deliver_goal(goal, std::unexpected(BusError::protocol(fmt::format("unknown ws action kind: {}", k))));
    return;
  }
  payload.erase(0, 1);
  ActionMessage message{goal.action_name, goal.goal_id, static_cast<ActionKind>(k - 1), std::move(payload)};
  if (message.kind == ActionKind::Result) {
    // A Result body that parses as an error reaches the receiver as that error, not as a message.
    if (auto error = errors::parse_error_body(std::string_view(message.body))) {
      deliver_goal(goal, std::unexpected(std::move(*error)));
      return;
    }
  }
  deliver_goal(goal, std::move(message));
}

void on_data(StreamTable& table, frame::Data data) {
  const auto found = table.find(data.stream_id);
  if (found == table.end()) return;
  auto& kind = found->second.kind.kind;
  if (auto* topic = std::get_if<StreamKind::Topic>(&kind)) {
    auto decoded = ws_rpc::decode_subscribe_data(data.payload);
    // An undecodable payload is dropped and the stream stays open.
    if (!decoded) return;
    (void)topic->events.send(
        TopicEvent{std::move(decoded->first), std::move(decoded->second), topic->topic, data.stream_id});
  } else if (auto* unary = std::get_if<StreamKind::Unary>(&kind)) {
    // Held back because the trailer's status decides between this reply and an error.
    unary->reply_data = std::move(data.payload);
  } else {
    on_goal_data(std::get<StreamKind::Goal>(kind), std::move(data.payload));
  }
}

void complete(StreamState stream) {
  std::visit(
      [](auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, StreamKind::Topic>) {
          kind.done.send(std::monostate{});
        } else if constexpr (std::is_same_v<K, StreamKind::Unary>) {
          // An OK trailer with no data before it counts as success with an empty reply.
          kind.reply.send(std::move(kind.reply_data).value_or(std::string()));
        } else {
          close_goal(std::move(kind));
        }
      },
      stream.kind.kind);
}

void on_trailer(StreamTable& table, frame::Trailer trailer) {
  auto node = table.extract(trailer.stream_id);
  if (node.empty()) return;
  if (trailer.status == code::kOk) {
    complete(std::move(node.mapped()));
    return;
  }
  fail_stream(std::move(node.mapped()), status_error(trailer.status, trailer.message));
}

}  // namespace

BusError status_error(std::uint32_t status, std::string_view message) {
  constexpr std::string_view kNoWorker = "no worker for ";
  constexpr std::string_view kWorkerDied = "worker died for ";
  constexpr std::string_view kNoGoal = "no goal ";
  // Both status and prefix must match: kUnavailable with "no worker for '/add'" gives
  // no_worker("/add"), while other text falls through to the protocol error.
  if (status == code::kUnavailable && message.starts_with(kNoWorker)) {
    return BusError::no_worker(unquoted(message.substr(kNoWorker.size())));
  }
  if (status == code::kUnavailable && message.starts_with(kWorkerDied)) {
    return BusError::worker_died(unquoted(message.substr(kWorkerDied.size())));
  }
  if (status == code::kNotFound && message.starts_with(kNoGoal)) {
    return BusError::no_goal(unquoted(message.substr(kNoGoal.size())));
  }
  if (status == code::kDeadlineExceeded) return BusError::timeout(std::string(message));
  return BusError::protocol(fmt::format("rpc {}: {}", status, message));
}

void handle_inbound_frame(StreamTable& table, ws_rpc::Frame frame) {
  if (auto* data = std::get_if<frame::Data>(&frame)) {
    on_data(table, std::move(*data));
  } else if (auto* trailer = std::get_if<frame::Trailer>(&frame)) {
    on_trailer(table, std::move(*trailer));
  }
}

void fail_stream(StreamState stream, BusError error) {
  std::visit(
      [&](auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, StreamKind::Topic>) {
          // A topic stream's waiter learns only that it ended; the error is not passed on.
          kind.done.send(std::monostate{});
        } else if constexpr (std::is_same_v<K, StreamKind::Unary>) {
          kind.reply.send(std::unexpected(std::move(error)));
        } else {
          // The error must go out before the close, which gives up the sender.
          deliver_goal(kind, std::unexpected(std::move(error)));
          close_goal(std::move(kind));
        }
      },
      stream.kind.kind);
}

}  // namespace korvane::runtime::ws_runtime
