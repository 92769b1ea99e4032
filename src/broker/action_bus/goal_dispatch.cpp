#include "broker/action_bus/goal_dispatch.hpp"

#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

#include "broker/action_bus/loop.hpp"
#include "broker/action_bus/wire.hpp"
#include "broker/hop_path.hpp"
#include "broker/loop_support.hpp"
#include "broker/peer_send.hpp"
#include "common/text.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::broker::action_bus::bridge::dispatch {

namespace {

using zmq_helpers::Frames;
namespace wire = broker::wire;

Frames frames_of(std::initializer_list<std::string_view> parts) {
  Frames frames;
  frames.reserve(parts.size());
  for (std::string_view p : parts) frames.emplace_back(p.data(), p.size());
  return frames;
}

// Output for a reader (a local client on the frontend; a worker or a peer's
// link identity on the backend), through its outbox: one dropped because
// the reader does not read counts as an error of its action, and a dropped
// result as the end of the run of `run`, when given. True when dropped.
errors::Result<bool> to_reader(LoopState& state, PeerOutbox& outbox, Frames frames, std::string_view action,
                               std::string_view kind, const char* context,
                               std::optional<std::string_view> run = std::nullopt) {
  auto delivered = outbox.send(std::move(frames), kind, context);
  if (!delivered) return std::unexpected(std::move(delivered.error()));
  const bool dropped = *delivered == PeerOutbox::Delivery::Dropped;
  if (dropped && state.metrics && common::utf8_valid(action)) state.metrics->record_error(action, run);
  return dropped;
}

// Over a link, without waiting: false when the link cannot take it now
// (not connected, or its pipe full).
bool send_on_link(PeerLink& link, Frames frames) {
  return zmq_helpers::send_multipart(link.socket, frames, ZMQ_DONTWAIT).has_value();
}

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// A goal's source is its client identity on the socket it came in on: a
// frontend client may take the name of a peer's link, so the identity alone
// does not tell who may cancel.
bool same_source(const std::string& client, const std::optional<std::string>& origin, std::string_view by,
                 std::optional<std::string_view> by_origin) {
  return client == by && view_of(origin) == by_origin;
}

struct Goal {
  std::string_view client;
  std::string_view action;
  std::string_view goal_id;
  std::string_view body;
  std::string_view path;
  std::optional<std::string_view> origin;
  zmq::message_t* body_frame = nullptr;  // travels on to a local worker uncopied
};

errors::Result<void> refuse_in_flight(LoopState& state, const Goal& goal) {
  // The refused goal never started; its id may be that of a goal that runs.
  if (state.metrics) state.metrics->record_error(goal.action, std::nullopt);
  return send_error_result(state, goal.origin, goal.client, goal.action, goal.goal_id, "NO_GOAL");
}

// Hands the goal to `worker`; false, with the goal untouched and untracked,
// when the worker's pipe cannot take it.
errors::Result<bool> to_worker(LoopState& state, const Goal& goal, const std::string& worker,
                               const char* context) {
  Frames out = wire::build_worker_goal(worker, goal.client, goal.action, goal.goal_id,
                                       goal.body_frame ? std::string_view() : goal.body);
  if (goal.body_frame) out.back().swap(*goal.body_frame);
  // Counted before the frames go out, so the run is seen by whoever sees it
  // arrive.
  if (state.metrics) state.metrics->record_run_start(goal.action, goal.goal_id);
  auto sent = send_to_peer(state.backend, out, context);
  if (!sent || *sent != SendOutcome::Sent) {
    // Nothing went: the body goes back where it came from (views stay valid).
    if (goal.body_frame) out.back().swap(*goal.body_frame);
    if (state.metrics) state.metrics->record_run_withdrawn(goal.action, goal.goal_id);
    if (!sent) return std::unexpected(std::move(sent.error()));
    return false;
  }
  state.goals.try_insert_full(goal.goal_id, goal.client, worker, goal.action, goal.origin, std::nullopt,
                              kGoalCapacity);
  return true;
}

// Sends the goal over `link`; false, untracked, when the link cannot take it.
bool to_link(LoopState& state, const Goal& goal, std::size_t link) {
  const std::string hops = extend_hops(goal.path, state.own_id);
  if (state.metrics) state.metrics->record_run_start(goal.action, goal.goal_id);
  if (!send_on_link(state.links[link], frames_of({goal.action, goal.goal_id, wire::kGoal, hops, goal.body}))) {
    if (state.metrics) state.metrics->record_run_withdrawn(goal.action, goal.goal_id);
    return false;
  }
  state.goals.try_insert_full(goal.goal_id, goal.client, {}, goal.action, goal.origin, link, kGoalCapacity);
  return true;
}

// Gives the goal to a local worker, else over an eligible route, offering it
// to each once at most. Returns false, having done nothing, when none took
// it. The caller has checked that the goal table has room for it.
errors::Result<bool> place(LoopState& state, const Goal& goal, const char* worker_context) {
  const std::uint64_t workers = state.registry.worker_count(goal.action);
  for (std::uint64_t tried = 0; tried < workers; ++tried) {
    const auto worker = state.registry.select_worker(goal.action);
    if (!worker) break;
    auto sent = to_worker(state, goal, *worker, worker_context);
    if (!sent || *sent) return sent;
  }
  const std::vector<RemoteRoute>* routes = state.remote.routes(goal.action);
  const std::size_t count = routes ? routes->size() : 0;
  for (std::size_t tried = 0; tried < count; ++tried) {
    const auto route = select_remote(state.remote, state.remote_cursors, goal.action, goal.path);
    if (!route) break;
    if (to_link(state, goal, route->link)) return true;
  }
  return false;
}

bool table_refuses(const LoopState& state, std::string_view goal_id) {
  return state.goals.contains(goal_id) || state.goals.size() >= kGoalCapacity;
}

}  // namespace

errors::Result<void> dispatch_goal(LoopState& state, std::string_view client, std::string_view action,
                                   std::string_view goal_id, std::string_view body, std::string_view hops,
                                   std::optional<std::string_view> origin, zmq::message_t* body_frame) {
  if (!common::utf8_valid(action)) return {};
  const std::string_view path = hops.empty() ? std::string_view(state.own_id) : hops;
  const Goal goal{client, action, goal_id, body, path, origin, body_frame};
  if (table_refuses(state, goal_id)) return refuse_in_flight(state, goal);
  auto placed = place(state, goal, "backend send goal");
  if (!placed) return std::unexpected(std::move(placed.error()));
  if (*placed) return {};
  if (state.pending.push(PendingGoal{std::string(client), std::string(action), std::string(goal_id),
                                     std::string(body), std::string(path),
                                     origin ? std::optional<std::string>(std::string(*origin)) : std::nullopt,
                                     std::chrono::steady_clock::now()})) {
    return {};
  }
  if (state.metrics) state.metrics->record_error(action, std::nullopt);
  return send_error_result(state, origin, client, action, goal_id, kNoWorker);
}

std::optional<RemoteRoute> select_remote(const RemoteActions& remote, WorkerRegistry::Map<std::uint64_t>& cursors,
                                         std::string_view action, std::string_view path) {
  const std::vector<RemoteRoute>* routes = remote.routes(action);
  if (!routes) return std::nullopt;
  std::vector<const RemoteRoute*> candidates;
  for (const RemoteRoute& route : *routes) {
    if (hop_contains(path, route.origin)) continue;
    if (hops_cross(route.hops, path)) continue;
    candidates.push_back(&route);
  }
  if (candidates.empty()) return std::nullopt;
  auto it = cursors.find(action);
  if (it == cursors.end()) it = cursors.emplace(std::string(action), 0).first;
  const std::uint64_t n = candidates.size();
  const std::uint64_t chosen = it->second % n;
  it->second = (chosen + 1) % n;
  return *candidates[chosen];
}

errors::Result<void> retry_pending(LoopState& state, std::chrono::steady_clock::time_point now,
                                   std::chrono::milliseconds timeout) {
  return state.pending.retry(
      now, timeout,
      [&](PendingGoal& q) -> errors::Result<bool> {
        const Goal goal{q.client, q.action, q.goal_id, q.body, q.hops, view_of(q.origin)};
        if (table_refuses(state, q.goal_id)) {
          if (auto r = refuse_in_flight(state, goal); !r) return std::unexpected(std::move(r.error()));
          return true;
        }
        return place(state, goal, "backend send pending goal");
      },
      [&](PendingGoal& q) -> errors::Result<void> {
        if (state.metrics) state.metrics->record_error(q.action, std::nullopt);
        return send_error_result(state, view_of(q.origin), q.client, q.action, q.goal_id, kNoWorker);
      });
}

errors::Result<void> handle_cancel(LoopState& state, std::string_view client, std::string_view action,
                                   std::string_view goal_id, std::string_view body,
                                   std::optional<std::string_view> origin) {
  auto& pending = state.pending.items();
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (it->goal_id != goal_id || !same_source(it->client, it->origin, client, origin)) continue;
    PendingGoal goal = std::move(*it);
    pending.erase(it);
    if (state.metrics) {
      // The queued goal never started; its id may be that of a goal that runs.
      state.metrics->record_error(goal.action, std::nullopt);
      state.metrics->record_cancelled(goal.action);
    }
    return send_error_result(state, view_of(goal.origin), goal.client, goal.action, goal.goal_id, "CANCELLED");
  }
  if (const goals::GoalEntry* entry = state.goals.get(goal_id);
      entry && same_source(entry->client, entry->origin, client, origin)) {
    if (!entry->peer) {
      // The goal ends only with the worker's RESULT (or its death); a worker
      // that does not read loses the cancel like any other reader.
      auto sent = to_reader(state, *state.to_backend,
                            wire::build_worker_cancel(entry->worker, entry->client, entry->action, goal_id, body),
                            entry->action, "cancel", "backend send cancel");
      if (!sent) return std::unexpected(std::move(sent.error()));
      return {};
    }
    if (send_on_link(state.links[*entry->peer], frames_of({entry->action, goal_id, wire::kCancel, {}, body}))) {
      return {};
    }
    // The peer that holds the goal cannot be reached to cancel it, nor, as
    // far as this broker can tell, to answer it.
    std::vector<goals::GoalEntry> lost;
    lost.push_back(*state.goals.remove(goal_id));
    return send_died_results(state, lost);
  }
  if (state.metrics && common::utf8_valid(action)) state.metrics->record_error(action, std::nullopt);
  return send_error_result(state, origin, client, action, goal_id, "NO_GOAL");
}

errors::Result<void> deliver_goal_reply(LoopState& state, ReplySender sender, std::string_view goal_id,
                                        bool is_result, std::string_view body, zmq::message_t* body_frame) {
  const goals::GoalEntry* entry = state.goals.get(goal_id);
  if (!entry) return {};
  const bool holder = std::visit(
      [entry](auto s) {
        if constexpr (std::is_same_v<decltype(s), std::size_t>) {
          return entry->peer == s;
        } else {
          return !entry->peer && entry->worker == s;
        }
      },
      sender);
  if (!holder) return {};
  const std::string_view kind = is_result ? wire::kResult : wire::kFeedback;
  Frames out = entry->origin ? frames_of({*entry->origin, entry->action, goal_id, kind, {}, {}})
                             : wire::build_client_reply(entry->client, entry->action, goal_id, kind, {});
  PeerOutbox& outbox = entry->origin ? *state.to_backend : *state.to_clients;
  // The body frame goes on as it came, without a copy.
  if (body_frame) {
    out.back().swap(*body_frame);
  } else {
    out.back() = zmq::message_t(body.data(), body.size());
  }
  auto dropped = to_reader(state, outbox, std::move(out), entry->action, is_result ? "result" : "feedback",
                           "frontend send feedback/result", is_result ? std::optional(goal_id) : std::nullopt);
  if (!dropped) return std::unexpected(std::move(dropped.error()));
  if (!is_result) return {};
  // A result its reader never gets ended the run as an error, not a success.
  const goals::GoalEntry done = *state.goals.remove(goal_id);
  if (state.metrics && !*dropped) state.metrics->record_run_ok(done.action, done.goal_id);
  return {};
}

errors::Result<void> send_died_results(LoopState& state, const std::vector<goals::GoalEntry>& entries) {
  for (const goals::GoalEntry& entry : entries) {
    if (state.metrics) {
      const std::string action = common::utf8_lossy(entry.action);
      state.metrics->record_error(action, entry.goal_id);
      state.metrics->record_worker_died(action);
    }
    if (auto r = send_error_result(state, view_of(entry.origin), entry.client, entry.action, entry.goal_id,
                                   kWorkerDied);
        !r) {
      return r;
    }
  }
  return {};
}

errors::Result<void> send_error_result(LoopState& state, std::optional<std::string_view> origin,
                                       std::string_view client, std::string_view action, std::string_view goal_id,
                                       std::string_view code) {
  const std::string body = wire::build_error_body(code, action);
  auto sent = origin ? to_reader(state, *state.to_backend, frames_of({*origin, action, goal_id, wire::kResult, {}, body}),
                                 action, "result", "backend send error result")
                     : to_reader(state, *state.to_clients,
                                 wire::build_client_reply(client, action, goal_id, wire::kResult, body), action,
                                 "result", "frontend send error result");
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

}  // namespace korvane::broker::action_bus::bridge::dispatch
