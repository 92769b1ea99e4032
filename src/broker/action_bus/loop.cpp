#include "broker/action_bus/loop.hpp"

#include <zmq.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "broker/action_bus/pending_goal.hpp"
#include "broker/peer_send.hpp"
#include "broker/action_bus/registry.hpp"
#include "broker/action_bus/wire.hpp"
#include "common/text.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::broker::action_bus::broker {

namespace {

using Clock = std::chrono::steady_clock;
using zmq_helpers::Frames;
using zmq_helpers::view;

// A configured number of milliseconds on the monotonic clock's scale,
// saturating instead of overflowing.
Clock::duration clock_millis(std::uint64_t ms) {
  constexpr std::uint64_t kMax = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count();
  return ms >= kMax ? Clock::duration::max() : Clock::duration(std::chrono::milliseconds(ms));
}

Clock::time_point saturating_add(Clock::time_point t, Clock::duration d) {
  return t > Clock::time_point::max() - d ? Clock::time_point::max() : t + d;
}

errors::Result<void> send(zmq::socket_ref socket, Frames frames, const char* context) {
  return ::korvane::broker::send_to_peer(socket, std::move(frames), context);
}

errors::Result<void> send_result(zmq::socket_ref frontend, std::string_view client, std::string_view action,
                                 std::string_view goal_id, std::string_view code, const char* context) {
  return send(frontend,
              wire::build_client_reply(client, action, goal_id, wire::kResult, wire::build_error_body(code, action)),
              context);
}

class LocalLoop {
 public:
  LocalLoop(zmq::socket_ref frontend, zmq::socket_ref backend, const ActionBusConfig& config,
            ActionMetrics* metrics)
      : frontend_(frontend),
        backend_(backend),
        metrics_(metrics),
        interval_(clock_millis(config.heartbeat_interval_ms)),
        heartbeat_timeout_(clock_millis(config.heartbeat_timeout_ms)),
        pending_timeout_(clock_millis(config.pending_timeout_ms)) {}

  errors::Result<void> run(const std::atomic<bool>& shutdown);

 private:
  errors::Result<void> handle_client_message(Frames& frames);
  errors::Result<void> handle_goal(std::string_view client, std::string_view action, std::string_view goal_id,
                                   zmq::message_t& body);
  errors::Result<void> handle_cancel(std::string_view client, std::string_view action, std::string_view goal_id,
                                     std::string_view body);
  errors::Result<void> handle_worker_message(Frames& frames);
  errors::Result<void> handle_reply(const wire::WorkerMessage& reply, zmq::message_t& body);
  errors::Result<void> tick(Clock::time_point now);
  errors::Result<void> retry_pending(Clock::time_point now);
  void track(std::string_view worker, std::string_view client, std::string_view action, std::string_view goal_id);
  errors::Result<void> dispatch(std::string_view worker, std::string_view client, std::string_view action,
                                std::string_view goal_id, std::string_view body, const char* context);
  std::chrono::milliseconds poll_wait() const;

  zmq::socket_ref frontend_;
  zmq::socket_ref backend_;
  ActionMetrics* metrics_;
  Clock::duration interval_;
  Clock::duration heartbeat_timeout_;
  Clock::duration pending_timeout_;

  WorkerRegistry registry_;
  goals::GoalTable goals_;
  std::deque<PendingGoal> pending_;
  Clock::time_point next_tick_;
};

std::chrono::milliseconds LocalLoop::poll_wait() const {
  const auto now = Clock::now();
  if (next_tick_ <= now) return std::chrono::milliseconds::zero();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick_ - now);
  return std::min(left, kMaxPollWait);
}

errors::Result<void> LocalLoop::run(const std::atomic<bool>& shutdown) {
  next_tick_ = saturating_add(Clock::now(), interval_);
  std::array<zmq_pollitem_t, 2> items{{
      {frontend_.handle(), 0, ZMQ_POLLIN, 0},
      {backend_.handle(), 0, ZMQ_POLLIN, 0},
  }};
  while (!shutdown.load(std::memory_order_acquire)) {
    items[0].revents = items[1].revents = 0;
    if (auto r = zmq_helpers::poll(items, poll_wait()); !r) {
      return std::unexpected(errors::Error::from(r.error()).context("poll"));
    }
    // One message per socket and pass: a busy frontend cannot starve the
    // backend or the tick. What is handled is forwarded before the next poll.
    if (items[0].revents & ZMQ_POLLIN) {
      auto frames = zmq_helpers::recv_multipart(frontend_, ZMQ_DONTWAIT);
      if (frames) {
        if (auto r = handle_client_message(*frames); !r) return r;
      } else if (frames.error().zmq_errno() != EAGAIN) {
        return std::unexpected(errors::Error::from(frames.error()).context("frontend recv_multipart"));
      }
    }
    if (items[1].revents & ZMQ_POLLIN) {
      auto frames = zmq_helpers::recv_multipart(backend_, ZMQ_DONTWAIT);
      if (frames) {
        if (auto r = handle_worker_message(*frames); !r) return r;
      } else if (frames.error().zmq_errno() != EAGAIN) {
        return std::unexpected(errors::Error::from(frames.error()).context("backend recv_multipart"));
      }
    }
    if (const auto now = Clock::now(); now >= next_tick_) {
      if (auto r = tick(now); !r) return r;
    }
  }
  return {};
}

errors::Result<void> LocalLoop::handle_client_message(Frames& frames) {
  if (frames.size() < 5) return {};
  const std::string_view client = view(frames[0]);
  const std::string_view action = view(frames[1]);
  const std::string_view goal_id = view(frames[2]);
  const std::string_view kind = view(frames[3]);
  if (action.empty() || goal_id.empty()) return {};
  if (kind == wire::kGoal) return handle_goal(client, action, goal_id, frames[4]);
  if (kind == wire::kCancel) return handle_cancel(client, action, goal_id, view(frames[4]));
  return {};
}

void LocalLoop::track(std::string_view worker, std::string_view client, std::string_view action,
                      std::string_view goal_id) {
  goals_.try_insert_full(goal_id, client, worker, action, std::nullopt, std::nullopt, kGoalCapacity);
  if (metrics_) metrics_->record_run_start(action, goal_id);
}

errors::Result<void> LocalLoop::dispatch(std::string_view worker, std::string_view client, std::string_view action,
                                         std::string_view goal_id, std::string_view body, const char* context) {
  track(worker, client, action, goal_id);
  return send(backend_, wire::build_worker_goal(worker, client, action, goal_id, body), context);
}

errors::Result<void> LocalLoop::handle_goal(std::string_view client, std::string_view action,
                                            std::string_view goal_id, zmq::message_t& body) {
  if (!common::utf8_valid(action)) return {};
  if (goals_.contains(goal_id) || goals_.size() >= kGoalCapacity) {
    // The refused goal never started; its id may be that of a goal that runs.
    if (metrics_) metrics_->record_error(action, std::nullopt);
    return send_result(frontend_, client, action, goal_id, "NO_GOAL", "frontend send duplicate/cap reject");
  }
  if (auto worker = registry_.select_worker(action)) {
    track(*worker, client, action, goal_id);
    // The body frame goes on as it came, without a copy.
    Frames goal = wire::build_worker_goal(*worker, client, action, goal_id, {});
    goal.back() = std::move(body);
    return send(backend_, std::move(goal), "backend send goal");
  }
  if (pending_.size() < kMaxPendingGoals) {
    pending_.push_back(PendingGoal{std::string(client), std::string(action), std::string(goal_id),
                                   std::string(view(body)), Clock::now()});
    return {};
  }
  if (metrics_) metrics_->record_error(action, std::nullopt);
  return send_result(frontend_, client, action, goal_id, "NO_WORKER", "frontend send reject");
}

errors::Result<void> LocalLoop::handle_cancel(std::string_view client, std::string_view action,
                                              std::string_view goal_id, std::string_view body) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->goal_id != goal_id || it->client != client) continue;
    PendingGoal goal = std::move(*it);
    pending_.erase(it);
    if (metrics_) {
      metrics_->record_error(goal.action, goal.goal_id);
      metrics_->record_cancelled(goal.action);
    }
    return send_result(frontend_, goal.client, goal.action, goal.goal_id, "CANCELLED", "frontend send cancelled");
  }
  if (const goals::GoalEntry* entry = goals_.get(goal_id); entry && entry->client == client) {
    // The goal ends only with the worker's RESULT (or its death).
    return send(backend_, wire::build_worker_cancel(entry->worker, entry->client, entry->action, goal_id, body),
                "backend send cancel");
  }
  const bool named = common::utf8_valid(action);
  if (metrics_ && named) metrics_->record_error(action, std::nullopt);
  return send_result(frontend_, client, action, goal_id, "NO_GOAL", "frontend send cancel-no-goal");
}

errors::Result<void> LocalLoop::handle_worker_message(Frames& frames) {
  const wire::WorkerMessage msg = wire::parse_worker_message(frames);
  if (msg.type == wire::WorkerMessage::Type::Reply) return handle_reply(msg, frames[5]);
  if (msg.type != wire::WorkerMessage::Type::Control) return {};
  switch (msg.control) {
    case wire::ControlKind::Ready: {
      const std::string action = common::utf8_lossy(msg.action);
      std::optional<std::string> previous = registry_.action_of(msg.worker);
      registry_.register_worker(msg.worker, action, Clock::now());
      if (metrics_) {
        // A worker that moves to another action leaves its old one a worker short.
        if (previous && *previous != action) metrics_->set_workers(*previous, registry_.worker_count(*previous));
        metrics_->set_workers(action, registry_.worker_count(action));
      }
      return {};
    }
    case wire::ControlKind::Heartbeat:
      registry_.heartbeat(msg.worker, Clock::now());
      return {};
    case wire::ControlKind::Disconnect: {
      const auto action = registry_.remove(msg.worker);
      if (auto r = reclaim_worker_goals(frontend_, goals_, msg.worker, metrics_); !r) return r;
      if (metrics_ && action) metrics_->set_workers(*action, registry_.worker_count(*action));
      return {};
    }
  }
  return {};
}

errors::Result<void> LocalLoop::handle_reply(const wire::WorkerMessage& reply, zmq::message_t& body) {
  const goals::GoalEntry* entry = goals_.get(reply.goal_id);
  if (!entry || entry->worker != reply.worker) return {};
  const std::string_view kind = reply.is_result ? wire::kResult : wire::kFeedback;
  // The body frame goes on as it came, without a copy.
  Frames out = wire::build_client_reply(entry->client, entry->action, entry->goal_id, kind, {});
  out.back() = std::move(body);
  if (auto r = send(frontend_, std::move(out), "frontend send feedback/result"); !r) return r;
  if (!reply.is_result) return {};
  const goals::GoalEntry done = *goals_.remove(reply.goal_id);
  if (metrics_) metrics_->record_run_ok(done.action, done.goal_id);
  return {};
}

errors::Result<void> LocalLoop::tick(Clock::time_point now) {
  for (const auto& [worker, action] : registry_.sweep_dead(now, heartbeat_timeout_)) {
    if (metrics_) metrics_->set_workers(action, registry_.worker_count(action));
    if (auto r = reclaim_worker_goals(frontend_, goals_, worker, metrics_); !r) return r;
  }
  if (auto r = retry_pending(now); !r) return r;
  next_tick_ = saturating_add(now, interval_);
  return {};
}

errors::Result<void> LocalLoop::retry_pending(Clock::time_point now) {
  std::deque<PendingGoal> kept;
  std::deque<PendingGoal> queued = std::exchange(pending_, {});
  for (PendingGoal& goal : queued) {
    if (auto worker = registry_.select_worker(goal.action)) {
      if (goals_.contains(goal.goal_id) || goals_.size() >= kGoalCapacity) {
        if (metrics_) metrics_->record_error(goal.action, std::nullopt);
        if (auto r = send_result(frontend_, goal.client, goal.action, goal.goal_id, "NO_GOAL",
                                 "frontend send pending insert reject");
            !r) {
          return r;
        }
        continue;
      }
      if (auto r = dispatch(*worker, goal.client, goal.action, goal.goal_id, goal.body, "backend send pending goal");
          !r) {
        return r;
      }
      continue;
    }
    if (now - goal.enqueued_at > pending_timeout_) {
      if (metrics_) metrics_->record_error(goal.action, std::nullopt);
      if (auto r = send_result(frontend_, goal.client, goal.action, goal.goal_id, "NO_WORKER",
                               "frontend send pending reject");
          !r) {
        return r;
      }
      continue;
    }
    kept.push_back(std::move(goal));
  }
  pending_ = std::move(kept);
  return {};
}

}  // namespace

errors::Result<void> run_loop(zmq::socket_ref frontend, zmq::socket_ref backend, const ActionBusConfig& config,
                              const std::atomic<bool>& shutdown, ActionMetrics* metrics) {
  return LocalLoop(frontend, backend, config, metrics).run(shutdown);
}

errors::Result<void> reclaim_worker_goals(zmq::socket_ref frontend, goals::GoalTable& table, std::string_view worker,
                                          ActionMetrics* metrics) {
  for (const goals::GoalEntry& entry : table.evict_worker(worker)) {
    if (metrics) {
      const std::string action = common::utf8_lossy(entry.action);
      metrics->record_error(action, entry.goal_id);
      metrics->record_worker_died(action);
    }
    if (auto r = send_result(frontend, entry.client, entry.action, entry.goal_id, "WORKER_DIED",
                             "frontend send worker-died result");
        !r) {
      return r;
    }
  }
  return {};
}

}  // namespace korvane::broker::action_bus::broker
