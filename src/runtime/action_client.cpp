#include "runtime/action_client.hpp"

#include <fmt/format.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "action_bus/client.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace korvane::runtime {

using action_bus::ActionClient;
using action_bus::ActionKind;
using action_bus::ActionMessage;
using errors::BusError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogActionClient = "korvane::runtime::action_client";

// How long one receive waits before the goal thread looks at its commands
// and its deadline again.
constexpr std::chrono::milliseconds kPollSlice{20};

using Submitted = std::expected<std::string, BusError>;

struct GoalThread {
  std::shared_ptr<zmq::context_t> context;
  std::optional<std::string> endpoint;
  HighWaterMark hwm;
  std::string action;
  std::string body;
  std::optional<std::string> goal_id;
  std::optional<std::chrono::nanoseconds> timeout;
  // When the time-out runs out, counted from the send_goal call: the wait
  // for a connection to the broker counts too.
  std::optional<Clock::time_point> until;
  FeedbackCallback feedback;
  common::Sender<Submitted> submitted;
  common::Sender<GoalEvent> events;
  common::Receiver<GoalCommand> commands;

  std::unique_ptr<ActionClient> client;
  std::string id;
  // Cancel bodies not sent yet, oldest first: while the broker cannot be
  // reached a cancel waits here, so the goal's deadline still holds.
  std::deque<std::string> unsent;

  void run();
  bool submit();
  BusError timed_out() const;
  // Sends the CANCEL of every waiting command that the socket takes now;
  // false when one failed (the failure was put into `events`).
  bool forward_commands();
  // Sends what is still waiting once nobody listens any more; failures are
  // of no interest to anyone then.
  void flush_commands();
  // False when the goal has ended: its outcome was delivered, or nobody
  // listens any more.
  bool handle(ActionMessage message);
  bool deliver(GoalEvent event);
  // Delivers the goal's last event. The commands end first, so that a
  // cancel of a handle whose wait has seen the goal end always fails.
  void finish(GoalEvent event);
  void call_feedback(const ActionMessage& message) const;
};

void GoalThread::run() {
  if (!submit()) return;
  for (;;) {
    if (!forward_commands()) return;
    // A released handle queued its CANCEL before it closed `events`.
    if (events.closed()) {
      flush_commands();
      return;
    }
    const auto now = Clock::now();
    if (until && now >= *until) {
      // The waiter is told first: the CANCEL blocks for as long as the
      // socket has no connection to the frontend, which may be for good.
      finish(std::unexpected(timed_out()));
      (void)client->submit_cancel(action, id, "", ZMQ_DONTWAIT);
      return;
    }
    const auto wait = until ? std::min<std::chrono::nanoseconds>(kPollSlice, *until - now) : kPollSlice;
    auto message = client->recv_message(wait);
    if (!message) {
      if (message.error().kind() == errors::BusErrorKind::Timeout) continue;
      finish(std::unexpected(std::move(message.error())));
      return;
    }
    if (!handle(std::move(*message))) return;
  }
}

bool GoalThread::submit() {
  auto made = ActionClient::with_context_hwm(context, endpoint, hwm.snd, hwm.rcv);
  if (!made) {
    (void)submitted.send(std::unexpected(std::move(made.error())));
    return false;
  }
  client = std::move(*made);
  // With a time-out, a broker that cannot be reached fails the goal in time
  // instead of holding send_goal for as long as it stays away.
  std::optional<std::chrono::milliseconds> send_timeout;
  if (until) send_timeout = common::poll_wait_until(*until, std::chrono::milliseconds::max());
  auto sent = client->submit_goal(action, body, goal_id, send_timeout);
  if (!sent) {
    const bool ran_out =
        until && sent.error().kind() == errors::BusErrorKind::Zmq && sent.error().zmq_errno() == EAGAIN;
    (void)submitted.send(std::unexpected(ran_out ? timed_out() : std::move(sent.error())));
    return false;
  }
  id = *sent;
  const bool received = submitted.send(std::move(*sent)).has_value();
  submitted = {};
  return received;
}

BusError GoalThread::timed_out() const {
  return BusError::timeout(fmt::format("action client timed out after {}s", common::shortest_seconds(*timeout)));
}

bool GoalThread::forward_commands() {
  // Empty, or the handle is gone.
  for (auto command = commands.try_recv(); command; command = commands.try_recv()) {
    unsent.push_back(std::move(std::get<GoalCommand::Cancel>(command->command).body));
  }
  while (!unsent.empty()) {
    auto sent = client->submit_cancel(action, id, unsent.front(), ZMQ_DONTWAIT);
    if (!sent) {
      // No connection to the frontend now (the socket sets immediate).
      if (sent.error().kind() == errors::BusErrorKind::Zmq && sent.error().zmq_errno() == EAGAIN) return true;
      finish(std::unexpected(std::move(sent.error())));
      return false;
    }
    unsent.pop_front();
  }
  return true;
}

void GoalThread::flush_commands() {
  for (auto command = commands.try_recv(); command; command = commands.try_recv()) {
    unsent.push_back(std::move(std::get<GoalCommand::Cancel>(command->command).body));
  }
  for (const std::string& body : unsent) (void)client->submit_cancel(action, id, body, ZMQ_DONTWAIT);
  unsent.clear();
}

bool GoalThread::handle(ActionMessage message) {
  if (message.action_name != action || message.goal_id != id) {
    finish(std::unexpected(BusError::protocol(fmt::format("unexpected message for {}/{}",
                                                          common::debug_quote(message.action_name),
                                                          common::debug_quote(message.goal_id)))));
    return false;
  }
  switch (message.kind) {
    case ActionKind::Feedback:
      call_feedback(message);
      return deliver(std::move(message));
    case ActionKind::Result:
      if (auto error = errors::parse_error_body(message.body)) {
        finish(std::unexpected(std::move(*error)));
      } else {
        finish(std::move(message));
      }
      return false;
    default:
      return deliver(std::move(message));
  }
}

bool GoalThread::deliver(GoalEvent event) {
  if (events.send(std::move(event))) return true;
  // The handle is gone; its CANCEL may still be waiting.
  flush_commands();
  return false;
}

void GoalThread::finish(GoalEvent event) {
  commands = {};
  (void)events.send(std::move(event));
}

void GoalThread::call_feedback(const ActionMessage& message) const {
  if (!feedback) return;
  try {
    (*feedback)(message);
  } catch (const std::exception& e) {
    KORVANE_WARN(kLogActionClient, "feedback callback for action {} failed: {}", action, e.what());
  } catch (...) {
    KORVANE_WARN(kLogActionClient, "feedback callback for action {} failed", action);
  }
}

std::optional<Clock::time_point> deadline_of(std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout) return std::nullopt;
  return common::saturating_add(Clock::now(), std::chrono::duration_cast<Clock::duration>(
                                                  std::max(*timeout, std::chrono::nanoseconds::zero())));
}

void run_contained(GoalThread& goal) {
  common::set_current_thread_name("action-" + goal.action);
  try {
    goal.run();
  } catch (const std::exception& e) {
    KORVANE_ERROR(kLogActionClient, "action-{} thread panicked: {}", goal.action, e.what());
  } catch (...) {
    KORVANE_ERROR(kLogActionClient, "action-{} thread panicked", goal.action);
  }
}

}  // namespace

NodeActionClientRaw::NodeActionClientRaw(std::string action_name, ActionClientInner inner,
                                         std::optional<std::string> console_url, std::shared_ptr<void> guard)
    : action_name_(std::move(action_name)),
      inner_(std::move(inner)),
      console_url_(std::move(console_url)),
      guard_(std::move(guard)) {}

// A WebSocket client has no socket of its own: its marks are ignored.
void NodeActionClientRaw::set_high_water_mark(HighWaterMark hwm) {
  if (auto* zmq = std::get_if<ActionClientInner::Zmq>(&inner_.target)) zmq->hwm.set(hwm);
}

HighWaterMark NodeActionClientRaw::high_water_mark() const {
  if (const auto* zmq = std::get_if<ActionClientInner::Zmq>(&inner_.target)) return zmq->hwm.get();
  return HighWaterMark{8, 8};
}

// The goal is one SendGoal stream; the connection task feeds its channel.
std::expected<std::shared_ptr<GoalHandleCore>, BusError> NodeActionClientRaw::send_goal_ws(
    const ws_runtime::WsClientContext& ws, std::string body, std::optional<std::string> goal_id,
    std::optional<std::chrono::nanoseconds> timeout, FeedbackCallback feedback) const {
  std::string id = goal_id.value_or(common::uuid_v4_simple());
  auto [events_tx, events_rx] = common::make_unbounded_channel<GoalEvent>();
  auto cancel = ws.start_goal(action_name_, id, std::move(body), timeout, std::move(feedback), std::move(events_tx));
  if (!cancel) return std::unexpected(std::move(cancel.error()));
  return std::make_shared<GoalHandleCore>(action_name_, std::move(id), std::move(events_rx),
                                          GoalControl{GoalControl::Ws{std::move(*cancel)}});
}

std::expected<std::shared_ptr<GoalHandleCore>, BusError> NodeActionClientRaw::send_goal(
    std::string body, std::optional<std::string> goal_id, std::optional<std::chrono::nanoseconds> timeout,
    FeedbackCallback feedback) const {
  if (const auto* ws = std::get_if<ActionClientInner::Ws>(&inner_.target)) {
    return send_goal_ws(ws->context, std::move(body), std::move(goal_id), timeout, std::move(feedback));
  }
  const auto& zmq = std::get<ActionClientInner::Zmq>(inner_.target);
  auto [submitted_tx, submitted_rx] = common::make_channel<Submitted>(1);
  auto [events_tx, events_rx] = common::make_unbounded_channel<GoalEvent>();
  auto [commands_tx, commands_rx] = common::make_unbounded_channel<GoalCommand>();
  try {
    std::thread([goal = GoalThread{
                     .context = zmq.context,
                     .endpoint = zmq.frontend_endpoint,
                     .hwm = zmq.hwm.get(),
                     .action = action_name_,
                     .body = std::move(body),
                     .goal_id = std::move(goal_id),
                     .timeout = timeout,
                     .until = deadline_of(timeout),
                     .feedback = std::move(feedback),
                     .submitted = std::move(submitted_tx),
                     .events = std::move(events_tx),
                     .commands = std::move(commands_rx),
                     .client = nullptr,
                     .id = {},
                     .unsent = {},
                 }]() mutable { run_contained(goal); })
        .detach();
  } catch (const std::system_error& e) {
    return std::unexpected(BusError::protocol(fmt::format("spawn action thread: {}", e.what())));
  }
  auto submitted = submitted_rx.recv();
  if (!submitted) return std::unexpected(BusError::protocol("action thread ended before submitting goal"));
  if (!*submitted) return std::unexpected(std::move(submitted->error()));
  return std::make_shared<GoalHandleCore>(action_name_, std::move(**submitted), std::move(events_rx),
                                          GoalControl{GoalControl::Zmq{std::move(commands_tx)}});
}

}  // namespace korvane::runtime
