#include "runtime/dispatch.hpp"

#include <zmq.h>

#include <algorithm>
#include <array>
#include <expected>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/time.hpp"
#include "common/text.hpp"
#include "runtime/executor_limits.hpp"
#include "runtime/nested_calls.hpp"
#include "service_bus/wire.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::runtime {
namespace {

constexpr std::string_view kLogDispatch = "korvane::runtime::dispatch";

using zmq_helpers::Frames;
namespace wire = service_bus::wire;

std::string frame_bytes(const zmq::message_t& frame) { return std::string(zmq_helpers::view(frame)); }
std::string frame_text(const zmq::message_t& frame) { return common::utf8_lossy(zmq_helpers::view(frame)); }

// A frame read as text for comparisons: valid UTF-8 as it is; anything else
// with U+FFFD in place of invalid sequences, copied into `repaired`.
std::string_view text_of(const zmq::message_t& frame, std::string& repaired) {
  const std::string_view bytes = zmq_helpers::view(frame);
  if (common::utf8_valid(bytes)) return bytes;
  repaired = common::utf8_lossy(bytes);
  return repaired;
}

// One message off the socket without waiting. None waiting is no failure:
// it ends a batch. Any other failure is logged with `what` (the receive's
// text, the name or endpoint in it, then the error).
std::expected<Frames, Taken> receive(zmq::socket_ref socket, std::string_view what, std::string_view name) {
  auto frames = zmq_helpers::recv_multipart(socket, ZMQ_DONTWAIT);
  if (frames) return std::move(*frames);
  if (frames.error().zmq_errno() == EAGAIN) return std::unexpected(Taken::Nothing);
  KORVANE_WARN(kLogDispatch, "{} {}: {}", what, name, frames.error().to_string());
  return std::unexpected(Taken::Failed);
}

Taken dispatch_sub_message(SubscriberRegistration& reg, const DispatchContext& ctx) {
  auto frames = receive(reg.socket, "sub recv failed on", reg.endpoint);
  if (!frames) return frames.error();
  if (frames->size() < 2) {
    KORVANE_WARN(kLogDispatch, "ignored sub frame with count {} on {}", frames->size(), reg.endpoint);
    return Taken::Message;
  }
  std::string repaired;
  const std::string_view topic = text_of((*frames)[0], repaired);
  // The frame itself is shared by every callback of this message: no copy.
  std::shared_ptr<const zmq::message_t> payload;
  for_each_matching_callback(topic, reg.callbacks, [&](const SubscriptionCallback& entry) {
    if (!payload) payload = std::make_shared<const zmq::message_t>(std::move((*frames)[1]));
    ctx.sink(entry.group, [callback = entry.callback, payload] { (*callback)(zmq_helpers::view(*payload)); });
  });
  return Taken::Message;
}

Taken dispatch_service_request(ServiceRegistration& reg, const DispatchContext& ctx) {
  auto frames = receive(reg.socket, "service recv failed for", reg.name);
  if (!frames) return frames.error();
  if (frames->size() != wire::kRequestFrames) {
    KORVANE_WARN(kLogDispatch, "ignored service frame with unexpected count");
    return Taken::Message;
  }
  std::string repaired;
  if (const std::string_view service = text_of((*frames)[wire::kServiceFrame], repaired); service != reg.name) {
    KORVANE_WARN(kLogDispatch, "ignored request for service {}", common::debug_quote(service));
    return Taken::Message;
  }
  ServiceReply reply{reg.watch_key, reg.name, std::move((*frames)[wire::kClientFrame]), std::move((*frames)[wire::kServiceFrame]),
                     std::move((*frames)[wire::kRequestIdFrame]), {}};
  const WorkerPlace place{ctx.executor, ctx.pool ? &*ctx.pool : nullptr, reg.group.id()};
  if (refuse_nested_request(zmq_helpers::view(reply.request_id), place, reg.watch_key)) {
    // The caller waits inside the callback that keeps this worker from
    // running: it asks again, and another worker of the name may answer.
    reply.body = errors::build_error_body("NO_WORKER", reg.name);
    ctx.replies.send(std::move(reply));
    return Taken::Message;
  }
  std::optional<ReplySender::Expected> expected;
  if (ctx.pool) expected.emplace(ctx.replies.expect());
  // The request frame moves into the job: the handler reads it in place.
  ctx.sink(reg.group, [replies = ctx.replies, handler = reg.handler, request = std::move((*frames)[wire::kBodyFrame]),
                       reply = std::move(reply), expected = std::move(expected)]() mutable {
    reply.body = (*handler)(zmq_helpers::view(request));
    replies.send(std::move(reply));
  });
  return Taken::Message;
}

// Runs one goal: the handler, then its RESULT, then the goal's cancel entry
// goes, also when the handler throws.
struct GoalJob {
  ReplySender replies;
  zmq::message_t body;
  ActionGoalContext context;
  std::uint64_t worker;
  std::string action;
  std::string client_identity;
  std::string goal_frame;
  LiveActionHandler handler;
  std::shared_ptr<CancelFlags> cancel_flags;

  void operator()() {
    struct Forget {
      const GoalJob& job;
      ~Forget() { job.forget(); }
    } forget{*this};
    answer((*handler)(zmq_helpers::view(body), context));
  }

  // The one answer of a goal whose handler cannot run: the client waits for
  // a RESULT, and nobody else would remove the goal's entry.
  void refuse(std::string reason) const {
    answer(std::move(reason));
    forget();
  }

  void answer(std::string result) const {
    replies.send(ActionReply{worker, action, client_identity, goal_frame, "RESULT", std::move(result)});
  }

  void forget() const {
    std::lock_guard lock(cancel_flags->mutex);
    cancel_flags->flags.erase(context.goal_id);
  }
};

void start_goal_thread(GoalJob job) {
  // Shared with the thread, so that the goal is still here to be answered
  // when the thread cannot start.
  auto goal = std::make_shared<GoalJob>(std::move(job));
  try {
    std::thread([goal] {
      Job run = [goal] { (*goal)(); };
      run_contained(run, "action goal");
    }).detach();
  } catch (const std::system_error& e) {
    KORVANE_ERROR(kLogDispatch, "failed to start goal thread for {}: {}", goal->action, e.what());
    goal->refuse(fmt::format("failed to spawn thread: {}", e.what()));
  }
}

void start_goal(ActionRegistration& reg, const DispatchContext& ctx, Frames& frames) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::string goal_id = frame_text(frames[2]);
  {
    std::lock_guard lock(reg.cancel_flags->mutex);
    reg.cancel_flags->flags[goal_id] = flag;
  }
  auto feedback = std::make_shared<const std::function<void(std::string_view)>>(
      [replies = ctx.replies, worker = reg.watch_key, action = reg.name, client = frame_bytes(frames[0]),
       goal = frame_bytes(frames[2])](std::string_view body) {
        replies.send(ActionReply{worker, action, client, goal, "FEEDBACK", std::string(body)});
      });
  GoalJob job{ctx.replies,
              std::move(frames[4]),
              ActionGoalContext{std::move(goal_id), std::move(flag), std::move(feedback)},
              reg.watch_key,
              reg.name,
              frame_bytes(frames[0]),
              frame_bytes(frames[2]),
              reg.handler,
              reg.cancel_flags};
  if (ctx.pool) {
    ctx.sink(reg.group, std::move(job));
  } else {
    // A goal may run for minutes: without a pool it gets a thread of its
    // own, so the loop keeps its heartbeats, timers and other callbacks.
    start_goal_thread(std::move(job));
  }
}

Taken dispatch_action_message(ActionRegistration& reg, const DispatchContext& ctx) {
  auto frames = receive(reg.socket, "action recv failed for", reg.name);
  if (!frames) return frames.error();
  if (frames->size() != 5) {
    KORVANE_WARN(kLogDispatch, "ignored action frame with unexpected count");
    return Taken::Message;
  }
  std::string repaired_action;
  if (const std::string_view action = text_of((*frames)[1], repaired_action); action != reg.name) {
    KORVANE_WARN(kLogDispatch, "ignored message for action {}", common::debug_quote(action));
    return Taken::Message;
  }
  std::string repaired_kind;
  const std::string_view kind = text_of((*frames)[3], repaired_kind);
  if (kind == "GOAL") {
    start_goal(reg, ctx, *frames);
  } else if (kind == "CANCEL") {
    std::lock_guard lock(reg.cancel_flags->mutex);
    if (auto it = reg.cancel_flags->flags.find(frame_text((*frames)[2])); it != reg.cancel_flags->flags.end()) {
      it->second->store(true, std::memory_order_release);
    }
  } else {
    KORVANE_WARN(kLogDispatch, "ignored action kind {}", common::debug_quote(kind));
  }
  return Taken::Message;
}

Taken drain_action_client(ActionClientRegistration& reg) {
  auto frames = receive(reg.socket, "action client recv failed on", reg.endpoint);
  if (!frames) return frames.error();
  KORVANE_WARN(kLogDispatch, "dropped message with {} frames on action client {}", frames->size(), reg.endpoint);
  return Taken::Message;
}

// Sends the worker's heartbeat when it is due; returns when the next one is.
// A worker that the broker may have dropped says "READY" in its place
// (heartbeat_says_ready). A "READY" the socket cannot take is owed (`owes`).
// A heartbeat lost while no broker is connected owes nothing: the new
// connection announces the worker (dispatch_connection_events).
template <class Reg>
Instant heartbeat(Reg& reg, Instant now, SocketWatch& watch, bool& owes) {
  // In whole milliseconds: the interval may be as long as they can count.
  const auto elapsed = now > reg.last_heartbeat ? std::chrono::floor<std::chrono::milliseconds>(now - reg.last_heartbeat)
                                                : std::chrono::milliseconds::zero();
  if (elapsed >= reg.heartbeat_interval) {
    const bool may_be_dropped = reg.ready_owed || heartbeat_says_ready(elapsed, reg.heartbeat_interval);
    const auto parts = wire::command_parts(may_be_dropped ? wire::Command::Ready : wire::Command::Heartbeat, reg.name);
    auto sent = send_bounded(reg.socket, parts, std::chrono::milliseconds(0));
    if (!sent) KORVANE_ERROR(kLogDispatch, "heartbeat failed: {}", sent.error().to_string());
    if (may_be_dropped) {
      reg.ready_owed = !sent && sent.error().zmq_errno() == EAGAIN;
      owes = owes || reg.ready_owed;
    }
    watch.used(reg.watch_key);
    reg.last_heartbeat = now;
  }
  return common::saturating_add(reg.last_heartbeat, reg.heartbeat_interval);
}

template <class Reg>
void say_ready(Reg& reg, std::string_view what, Instant now, SocketWatch& watch) {
  auto sent = say_ready_again(reg, reg.name);
  watch.used(reg.watch_key);
  if (!sent) {
    KORVANE_DEBUG(kLogDispatch, "resend {} READY failed: {}", what, sent.error().to_string());
    return;
  }
  KORVANE_DEBUG(kLogDispatch, "{} {} reconnected; READY sent again", what, reg.name);
  reg.last_heartbeat = now;
}

template <class Reg>
void announce_if_reconnected(Reg& reg, std::string_view what, SocketWatch& watch) {
  if (reg.take_reconnection()) say_ready(reg, what, std::chrono::steady_clock::now(), watch);
}

template <class Reg>
void say_owed_ready(Reg& reg, std::string_view what, Instant now, SocketWatch& watch,
                    std::vector<std::uint64_t>& owing) {
  if (reg.ready_owed) say_ready(reg, what, now, watch);
  if (reg.ready_owed) owing.push_back(reg.watch_key);
}

}  // namespace

// The broker drops a worker silent for longer than its heartbeat time-out,
// three intervals by default, and forgets it for good. A heartbeat sent
// two and a half intervals or more after the one before (late by one and a
// half) goes as "READY": every worker the broker may have dropped says so,
// with half an interval to spare for its last heartbeat's delivery, while a
// round held up for a little over an interval now and then (a long
// callback, a loaded machine) does not announce its workers anew each time.
// Nor does one late by less than a round's default poll, whatever its
// interval.
bool heartbeat_says_ready(std::chrono::milliseconds elapsed, std::chrono::milliseconds interval) {
  if (elapsed < interval) return false;
  const auto late = elapsed - interval;
  return late >= interval && late - interval >= interval / 2 && late > std::chrono::milliseconds(kDefaultSpinTimeoutMs);
}

void dispatch_connection_events(Registration& registration, SocketWatch& watch) {
  if (auto* service = std::get_if<ServiceRegistration>(&registration)) {
    announce_if_reconnected(*service, "service", watch);
  }
  if (auto* action = std::get_if<ActionRegistration>(&registration)) announce_if_reconnected(*action, "action", watch);
}

Taken dispatch_registration(Registration& registration, const DispatchContext& context) {
  return std::visit(
      [&](auto& reg) {
        using R = std::decay_t<decltype(reg)>;
        if constexpr (std::is_same_v<R, SubscriberRegistration>) {
          return dispatch_sub_message(reg, context);
        } else if constexpr (std::is_same_v<R, ServiceRegistration>) {
          return dispatch_service_request(reg, context);
        } else if constexpr (std::is_same_v<R, ActionRegistration>) {
          return dispatch_action_message(reg, context);
        } else {
          return drain_action_client(reg);
        }
      },
      registration);
}

void send_owed_ready(Registrations& registrations, Instant now, SocketWatch& watch,
                     std::vector<std::uint64_t>& owing) {
  owing.clear();
  for (auto& r : registrations) {
    if (auto* service = std::get_if<ServiceRegistration>(&r)) say_owed_ready(*service, "service", now, watch, owing);
    if (auto* action = std::get_if<ActionRegistration>(&r)) say_owed_ready(*action, "action", now, watch, owing);
  }
}

Instant tick_heartbeats(Registrations& registrations, Instant now, SocketWatch& watch, bool& owes) {
  Instant next = Instant::max();
  for (auto& r : registrations) {
    if (auto* service = std::get_if<ServiceRegistration>(&r)) {
      next = std::min(next, heartbeat(*service, now, watch, owes));
    }
    if (auto* action = std::get_if<ActionRegistration>(&r)) next = std::min(next, heartbeat(*action, now, watch, owes));
  }
  return next;
}

}  // namespace korvane::runtime
