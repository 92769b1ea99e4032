#include "runtime/dispatch.hpp"

#include <zmq.h>

#include <array>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::runtime {
namespace {

constexpr std::string_view kTarget = "korvane::runtime::dispatch";

using zmq_helpers::Frames;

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

void dispatch_sub_message(SubscriberRegistration& reg, const DispatchContext& ctx) {
  auto frames = zmq_helpers::recv_multipart(reg.socket, ZMQ_DONTWAIT);
  if (!frames) {
    KORVANE_WARN(kTarget, "sub recv failed on {}: {}", reg.endpoint, frames.error().to_string());
    return;
  }
  if (frames->size() < 2) {
    KORVANE_WARN(kTarget, "ignored sub frame with count {} on {}", frames->size(), reg.endpoint);
    return;
  }
  std::string repaired;
  const std::string_view topic = text_of((*frames)[0], repaired);
  // The frame itself is shared by every callback of this message: no copy.
  std::shared_ptr<const zmq::message_t> payload;
  for_each_matching_callback(topic, reg.callbacks, [&](const SubscriptionCallback& entry) {
    if (!payload) payload = std::make_shared<const zmq::message_t>(std::move((*frames)[1]));
    ctx.sink(entry.group, [callback = entry.callback, payload] { (*callback)(zmq_helpers::view(*payload)); });
  });
}

void dispatch_service_request(ServiceRegistration& reg, const DispatchContext& ctx) {
  auto frames = zmq_helpers::recv_multipart(reg.socket, ZMQ_DONTWAIT);
  if (!frames) {
    KORVANE_WARN(kTarget, "service recv failed for {}: {}", reg.name, frames.error().to_string());
    return;
  }
  if (frames->size() != 4) {
    KORVANE_WARN(kTarget, "ignored service frame with unexpected count");
    return;
  }
  std::string repaired;
  if (const std::string_view service = text_of((*frames)[1], repaired); service != reg.name) {
    KORVANE_WARN(kTarget, "ignored request for service {}", common::debug_quote(service));
    return;
  }
  ServiceReply reply{reg.name, std::move((*frames)[0]), std::move((*frames)[1]), std::move((*frames)[2]), {}};
  std::optional<ReplySender::Expected> expected;
  if (ctx.pool) expected.emplace(ctx.replies.expect());
  // The request frame moves into the job: the handler reads it in place.
  ctx.sink(reg.group, [replies = ctx.replies, handler = reg.handler, request = std::move((*frames)[3]),
                       reply = std::move(reply), expected = std::move(expected)]() mutable {
    reply.body = (*handler)(zmq_helpers::view(request));
    replies.send(std::move(reply));
  });
}

// Runs one goal: the handler, then its RESULT, then the goal's cancel entry
// goes, also when the handler throws.
struct GoalJob {
  ReplySender replies;
  zmq::message_t body;
  ActionGoalContext context;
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
    replies.send(ActionReply{action, client_identity, goal_frame, "RESULT", std::move(result)});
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
    KORVANE_ERROR(kTarget, "failed to start goal thread for {}: {}", goal->action, e.what());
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
      [replies = ctx.replies, action = reg.name, client = frame_bytes(frames[0]),
       goal = frame_bytes(frames[2])](std::string_view body) {
        replies.send(ActionReply{action, client, goal, "FEEDBACK", std::string(body)});
      });
  GoalJob job{ctx.replies,
              std::move(frames[4]),
              ActionGoalContext{std::move(goal_id), std::move(flag), std::move(feedback)},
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

void dispatch_action_message(ActionRegistration& reg, const DispatchContext& ctx) {
  auto frames = zmq_helpers::recv_multipart(reg.socket, ZMQ_DONTWAIT);
  if (!frames) {
    KORVANE_WARN(kTarget, "action recv failed for {}: {}", reg.name, frames.error().to_string());
    return;
  }
  if (frames->size() != 5) {
    KORVANE_WARN(kTarget, "ignored action frame with unexpected count");
    return;
  }
  std::string repaired_action;
  if (const std::string_view action = text_of((*frames)[1], repaired_action); action != reg.name) {
    KORVANE_WARN(kTarget, "ignored message for action {}", common::debug_quote(action));
    return;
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
    KORVANE_WARN(kTarget, "ignored action kind {}", common::debug_quote(kind));
  }
}

void drain_action_client(ActionClientRegistration& reg) {
  auto frames = zmq_helpers::recv_multipart(reg.socket, ZMQ_DONTWAIT);
  if (!frames) {
    KORVANE_WARN(kTarget, "action client recv failed on {}: {}", reg.endpoint, frames.error().to_string());
    return;
  }
  KORVANE_WARN(kTarget, "dropped message with {} frames on action client {}", frames->size(), reg.endpoint);
}

template <class Reg>
void heartbeat(Reg& reg, Instant now) {
  const auto elapsed = now > reg.last_heartbeat ? now - reg.last_heartbeat : Instant::duration::zero();
  if (elapsed < reg.heartbeat_interval) return;
  const std::array<std::string_view, 2> parts{"HEARTBEAT", reg.name};
  if (auto sent = send_bounded(reg.socket, parts, std::chrono::milliseconds(0)); !sent) {
    KORVANE_ERROR(kTarget, "heartbeat failed: {}", sent.error().to_string());
  }
  reg.last_heartbeat = now;
}

template <class Reg>
void say_ready(Reg& reg, std::string_view what, Instant now) {
  if (auto sent = say_ready_again(reg, reg.name); !sent) {
    KORVANE_DEBUG(kTarget, "resend {} READY failed: {}", what, sent.error().to_string());
    return;
  }
  KORVANE_DEBUG(kTarget, "{} {} reconnected; READY sent again", what, reg.name);
  reg.last_heartbeat = now;
}

template <class Reg>
void announce_if_reconnected(Reg& reg, std::string_view what) {
  if (reg.take_reconnection()) say_ready(reg, what, std::chrono::steady_clock::now());
}

}  // namespace

void dispatch_connection_events(Registration& registration) {
  if (auto* service = std::get_if<ServiceRegistration>(&registration)) announce_if_reconnected(*service, "service");
  if (auto* action = std::get_if<ActionRegistration>(&registration)) announce_if_reconnected(*action, "action");
}

void dispatch_registration(Registration& registration, const DispatchContext& context) {
  std::visit(
      [&](auto& reg) {
        using R = std::decay_t<decltype(reg)>;
        if constexpr (std::is_same_v<R, SubscriberRegistration>) {
          dispatch_sub_message(reg, context);
        } else if constexpr (std::is_same_v<R, ServiceRegistration>) {
          dispatch_service_request(reg, context);
        } else if constexpr (std::is_same_v<R, ActionRegistration>) {
          dispatch_action_message(reg, context);
        } else {
          drain_action_client(reg);
        }
      },
      registration);
}

void send_owed_ready(std::vector<Registration>& registrations, Instant now) {
  for (auto& r : registrations) {
    auto* service = std::get_if<ServiceRegistration>(&r);
    if (service && service->ready_owed) say_ready(*service, "service", now);
    auto* action = std::get_if<ActionRegistration>(&r);
    if (action && action->ready_owed) say_ready(*action, "action", now);
  }
}

void tick_heartbeats(std::vector<Registration>& registrations, Instant now) {
  for (auto& r : registrations) {
    if (auto* service = std::get_if<ServiceRegistration>(&r)) heartbeat(*service, now);
    if (auto* action = std::get_if<ActionRegistration>(&r)) heartbeat(*action, now);
  }
}

}  // namespace korvane::runtime
