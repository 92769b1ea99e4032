/*
 * Moves goals, cancels and replies between local clients and workers and peer brokers.
 * dispatch_goal passes a goal to place, which prefers a local worker to a remote route, and queues
 * in state.pending what neither can take; retry_pending tries the queue again. A placed goal lives
 * in state.goals until its result arrives or its link fails to carry the goal or its cancel. An
 * origin means the requester is a peer, answered through the backend; without one it is a client
 * on the frontend. Only sends to local clients and workers return errors.
 */
#include "broker/action_bus/federation_dispatch.hpp"

#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

#include "broker/action_bus/loop.hpp"
#include "broker/action_bus/wire.hpp"
#include "broker/peer_send.hpp"
#include "common/text.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::broker::action_bus::bridge::dispatch {

namespace {

using zmq_helpers::Frames;
namespace wire = broker::wire;

// Empty parts become frames too, so positions hold: a cancel sent over a link has an empty fourth
// frame where a goal carries its path.
Frames frames_of(std::initializer_list<std::string_view> parts) {
  Frames frames;
  frames.reserve(parts.size());
  for (std::string_view p : parts) frames.emplace_back(p.data(), p.size());
  return frames;
}

// To a local client or worker: a peer that is gone, or still full after the
// socket's send time-out, loses this message only.
errors::Result<void> send_local(zmq::socket_ref socket, Frames frames, const char* context) {
  return ::korvane::broker::send_to_peer(socket, std::move(frames), context);
}

// To a peer broker's link identity on the backend. A peer that cannot be
// reached must not stop this broker, so every failure is ignored.
void send_to_peer(zmq::socket_ref backend, Frames frames) { (void)zmq_helpers::send_multipart(backend, frames); }

// Over a link, waiting at most the link's send time-out for room.
bool send_on_link(PeerLink& link, Frames frames) {
  return zmq_helpers::send_multipart(link.socket, frames).has_value();
}

// The view borrows from the string and must not outlive it.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// A goal's source is its client identity on the socket it came in on: a
// frontend client may take the name of a peer's link, so the identity alone
// does not tell who may cancel.
bool same_source(const std::string& client, const std::optional<std::string>& origin, std::string_view by,
                 std::optional<std::string_view> by_origin) {
  // Two missing origins are equal, a missing and a present one are not: client "c1" on the
  // frontend does not match "c1" that came through a peer.
  return client == by && view_of(origin) == by_origin;
}

// Path elements are compared whole; empty elements never match anything.
bool passes_through(std::string_view hops, std::string_view path) {
  // With hops "a,b" and path "x,b", "a" is not found and "b" is, giving true. Empty hops form one
  // empty element and give false.
  for (;;) {
    const std::size_t comma = hops.find(',');
    const std::string_view element = hops.substr(0, comma);
    if (!element.empty() && goals::hop_contains(path, element)) return true;
    if (comma == std::string_view::npos) return false;
    hops.remove_prefix(comma + 1);
  }
}

// Holds views only, so the received message or queue entry behind them must stay in place while it
// is used. By now path has this broker's own id filled in if the goal came without hops.
struct Goal {
  std::string_view client;
  std::string_view action;
  std::string_view goal_id;
  std::string_view body;
  std::string_view path;
  std::optional<std::string_view> origin;
};

// Answers both a goal whose id is already in use and one that finds the goal table full.
errors::Result<void> refuse_in_flight(FederatedState& state, const Goal& goal) {
  // The refused goal never started; its id may be that of a goal that runs.
  if (state.metrics) state.metrics->record_error(goal.action, std::nullopt);
  return send_error_result(state, goal.origin, goal.client, goal.action, goal.goal_id, "NO_GOAL");
}

errors::Result<void> forward(FederatedState& state, const Goal& goal, std::size_t link) {
  // The entry records the link and an empty worker, which is what deliver_goal_reply later
  // compares a reply's sender with.
  if (!state.goals.try_insert_full(goal.goal_id, goal.client, {}, goal.action, goal.origin, link, kGoalCapacity)) {
    return refuse_in_flight(state, goal);
  }
  if (state.metrics) state.metrics->record_run_start(goal.action, goal.goal_id);
  // Adding this broker to the path lets the next one, by the rule in select_remote, leave out
  // routes that lead back here.
  const std::string hops = goals::extend_hops(goal.path, state.own_id);
  if (send_on_link(state.links[link], frames_of({goal.action, goal.goal_id, wire::kGoal, hops, goal.body}))) {
    return {};
  }
  // Nobody will ever answer a goal the peer never got.
  state.goals.remove(goal.goal_id);
  if (state.metrics) state.metrics->record_error(goal.action, goal.goal_id);
  return send_error_result(state, goal.origin, goal.client, goal.action, goal.goal_id, "NO_WORKER");
}

// Gives the goal to a local worker, else over an eligible route. Returns
// false, having done nothing, when there is neither.
errors::Result<bool> place(FederatedState& state, const Goal& goal, const char* worker_context) {
  // A remote route is looked up only when no local worker is found.
  if (auto worker = state.registry.select_worker(goal.action)) {
    if (!state.goals.try_insert_full(goal.goal_id, goal.client, *worker, goal.action, goal.origin, std::nullopt,
                                     kGoalCapacity)) {
      if (auto r = refuse_in_flight(state, goal); !r) return std::unexpected(std::move(r.error()));
      // True means the goal is dealt with, even by a refusal, so the caller must neither queue it
      // nor answer it again.
      return true;
    }
    if (state.metrics) state.metrics->record_run_start(goal.action, goal.goal_id);
    auto sent = send_local(state.backend,
                           wire::build_worker_goal(*worker, goal.client, goal.action, goal.goal_id, goal.body),
                           worker_context);
    if (!sent) return std::unexpected(std::move(sent.error()));
    return true;
  }
  if (auto route = select_remote(state.remote, state.remote_cursors, goal.action, goal.path)) {
    if (auto r = forward(state, goal, route->link); !r) return std::unexpected(std::move(r.error()));
    return true;
  }
  return false;
}

// Sends, answers or re-queues one goal taken from the queue. Goals kept go
// back behind those kept before them, so the queue keeps its order.
errors::Result<void> retry_one(FederatedState& state, PendingGoal& q, std::chrono::steady_clock::time_point now,
                               std::chrono::nanoseconds timeout) {
  // The views point into q, so goal must not be read once q has been moved back into the queue;
  // that branch returns at once.
  const Goal goal{q.client, q.action, q.goal_id, q.body, q.hops, view_of(q.origin)};
  auto placed = place(state, goal, "backend send pending goal");
  if (!placed) return std::unexpected(std::move(placed.error()));
  if (*placed) return {};
  // A goal stamped later than now counts as having waited zero, not a negative time.
  const auto waited = now > q.enqueued_at ? now - q.enqueued_at : std::chrono::steady_clock::duration::zero();
  // A goal exactly at the limit is kept. With a 5 s time-out, one that waited 5 s stays queued and
  // one that waited longer is answered NO_WORKER, in both cases after one more attempt to place
  // it.
  if (waited <= timeout) {
    state.pending.push_back(std::move(q));
    return {};
  }
  if (state.metrics) state.metrics->record_error(q.action, std::nullopt);
  return send_error_result(state, goal.origin, q.client, q.action, q.goal_id, "NO_WORKER");
}

}  // namespace

errors::Result<void> dispatch_goal(FederatedState& state, std::string_view client, std::string_view action,
                                   std::string_view goal_id, std::string_view body, std::string_view hops,
                                   std::optional<std::string_view> origin) {
  // An action name that is not valid UTF-8 is dropped without an answer or a metric.
  if (!common::utf8_valid(action)) return {};
  // A goal without hops starts its path here, so routes that lead back to this broker are ruled
  // out from the first step.
  const std::string_view path = hops.empty() ? std::string_view(state.own_id) : hops;
  const Goal goal{client, action, goal_id, body, path, origin};
  // Tested before placing, so that a goal with an id in use is not queued when no worker is found.
  // The insert in place and forward tests again, because an id can be taken while a goal waits in
  // the queue.
  if (state.goals.contains(goal_id) || state.goals.size() >= kGoalCapacity) return refuse_in_flight(state, goal);
  auto placed = place(state, goal, "backend send goal");
  if (!placed) return std::unexpected(std::move(placed.error()));
  if (*placed) return {};
  // The queue outlives the message the views point into, so it stores copies. Once it is full, the
  // goal is answered NO_WORKER at once instead of waiting.
  if (state.pending.size() < kMaxPendingGoals) {
    state.pending.push_back(PendingGoal{
        std::string(client), std::string(action), std::string(goal_id), std::string(body), std::string(path),
        origin ? std::optional<std::string>(std::string(*origin)) : std::nullopt,
        std::chrono::steady_clock::now()});
    return {};
  }
  if (state.metrics) state.metrics->record_error(action, std::nullopt);
  return send_error_result(state, origin, client, action, goal_id, "NO_WORKER");
}

// Takes the action's routes, drops those that would send the goal back through a broker on its
// path, and rotates among the rest with one cursor per action. No route left gives nullopt, and
// the cursor is then untouched.
std::optional<RemoteRoute> select_remote(const RemoteActions& remote, WorkerRegistry::Map<std::uint64_t>& cursors,
                                         std::string_view action, std::string_view path) {
  const std::vector<RemoteRoute>* routes = remote.routes(action);
  if (!routes) return std::nullopt;
  std::vector<const RemoteRoute*> candidates;
  for (const RemoteRoute& route : *routes) {
    if (!route.origin.empty() && goals::hop_contains(path, route.origin)) continue;
    // For path "a,b" a route with hops "c,b" is skipped, because it would return the goal to "b".
    if (passes_through(route.hops, path)) continue;
    candidates.push_back(&route);
  }
  if (candidates.empty()) return std::nullopt;
  auto it = cursors.find(action);
  if (it == cursors.end()) it = cursors.emplace(std::string(action), 0).first;
  const std::uint64_t n = candidates.size();
  // The number of candidates can differ from call to call, so the cursor is reduced again before
  // use. With three candidates a cursor of 1 picks index 1 and becomes 2; if only two remain next
  // time, 2 % 2 picks index 0.
  const std::uint64_t chosen = it->second % n;
  it->second = (chosen + 1) % n;
  return *candidates[chosen];
}

errors::Result<void> retry_pending(FederatedState& state, std::chrono::steady_clock::time_point now,
                                   std::chrono::nanoseconds timeout) {
  // The queue is emptied first because retry_one appends the goals it keeps to state.pending;
  // appending to the deque being walked would invalidate the iteration.
  std::deque<PendingGoal> queued = std::exchange(state.pending, {});
  for (PendingGoal& q : queued) {
    if (auto r = retry_one(state, q, now, timeout); !r) return r;
  }
  return {};
}

// Looks among the waiting goals, then among the placed ones. An id that exists but belongs to
// another source is treated as not found and ends in NO_GOAL.
errors::Result<void> handle_cancel(FederatedState& state, std::string_view client, std::string_view action,
                                   std::string_view goal_id, std::string_view body,
                                   std::optional<std::string_view> origin) {
  for (auto it = state.pending.begin(); it != state.pending.end(); ++it) {
    if (it->goal_id != goal_id || !same_source(it->client, it->origin, client, origin)) continue;
    // Taken out before the erase, which destroys the element whose text the answer still needs.
    PendingGoal goal = std::move(*it);
    state.pending.erase(it);
    if (state.metrics) {
      state.metrics->record_error(goal.action, goal.goal_id);
      state.metrics->record_cancelled(goal.action);
    }
    return send_error_result(state, view_of(goal.origin), goal.client, goal.action, goal.goal_id, "CANCELLED");
  }
  // Passing the cancel on does not end the goal: its entry stays, and the holder's result closes
  // it through deliver_goal_reply. The stored action is sent, not the one named in the cancel.
  if (const goals::GoalEntry* entry = state.goals.get(goal_id);
      entry && same_source(entry->client, entry->origin, client, origin)) {
    if (!entry->peer) {
      return send_local(state.backend,
                        wire::build_worker_cancel(entry->worker, entry->client, entry->action, goal_id, body),
                        "backend send cancel");
    }
    if (send_on_link(state.links[*entry->peer], frames_of({entry->action, goal_id, wire::kCancel, {}, body}))) {
      return {};
    }
    // The peer that holds the goal cannot be reached to cancel it, nor, as
    // far as this broker can tell, to answer it.
    std::vector<goals::GoalEntry> lost;
    // entry is invalid from here on. With the goal gone from the table, a result that still
    // arrives is ignored, so the requester does not get a second one.
    lost.push_back(*state.goals.remove(goal_id));
    return send_died_results(state, lost);
  }
  // This name comes straight from the request, so it is checked before it reaches the metrics. The
  // answer is sent either way.
  if (state.metrics && common::utf8_valid(action)) state.metrics->record_error(action, std::nullopt);
  return send_error_result(state, origin, client, action, goal_id, "NO_GOAL");
}

errors::Result<void> deliver_goal_reply(FederatedState& state, ReplySender sender, std::string_view goal_id,
                                        bool is_result, std::string_view body) {
  const goals::GoalEntry* entry = state.goals.get(goal_id);
  // Replies to goals already finished or never placed end here without an answer.
  if (!entry) return {};
  const bool holder = std::visit(
      [entry](auto s) {
        if constexpr (std::is_same_v<decltype(s), std::size_t>) {
          // An empty peer equals no index, so a link, number 0 included, cannot answer for a goal
          // held by a local worker.
          return entry->peer == s;
        } else {
          return !entry->peer && entry->worker == s;
        }
      },
      sender);
  if (!holder) return {};
  const std::string_view kind = is_result ? wire::kResult : wire::kFeedback;
  // For a peer the first frame is the identity by which the backend ROUTER picks the connection.
  if (entry->origin) {
    send_to_peer(state.backend, frames_of({*entry->origin, entry->action, goal_id, kind, {}, body}));
  } else {
    auto reply = wire::build_client_reply(entry->client, entry->action, goal_id, kind, body);
    if (auto r = send_local(state.frontend, std::move(reply), "frontend send feedback/result"); !r) return r;
  }
  // Feedback leaves the entry in place, as more may follow; only a result closes the goal.
  if (!is_result) return {};
  // Moved out of the table because the metrics below still need its action and id, while entry no
  // longer points to anything valid.
  const goals::GoalEntry done = *state.goals.remove(goal_id);
  if (state.metrics) state.metrics->record_run_ok(done.action, done.goal_id);
  return {};
}

// Only answers and counts. The entries must already be out of state.goals, as handle_cancel does
// it, or a later reply could still be delivered for them.
errors::Result<void> send_died_results(FederatedState& state, const std::vector<goals::GoalEntry>& entries) {
  for (const goals::GoalEntry& entry : entries) {
    if (state.metrics) state.metrics->record_error(common::utf8_lossy(entry.action), entry.goal_id);
    const std::string body = wire::build_error_body("WORKER_DIED", entry.action);
    if (entry.origin) {
      send_to_peer(state.backend, frames_of({*entry.origin, entry.action, entry.goal_id, wire::kResult, {}, body}));
      continue;
    }
    if (auto r = send_local(state.frontend,
                            wire::build_client_reply(entry.client, entry.action, entry.goal_id, wire::kResult, body),
                            "frontend send worker-died");
        !r) {
      return r;
    }
  }
  return {};
}

// The error travels as an ordinary RESULT with the code in its body, so the requester's wait ends
// as it would for a real result. Neither the goal table nor the metrics are touched here; callers
// update them first.
errors::Result<void> send_error_result(FederatedState& state, std::optional<std::string_view> origin,
                                       std::string_view client, std::string_view action, std::string_view goal_id,
                                       std::string_view code) {
  const std::string body = wire::build_error_body(code, action);
  if (origin) {
    send_to_peer(state.backend, frames_of({*origin, action, goal_id, wire::kResult, {}, body}));
    return {};
  }
  return send_local(state.frontend, wire::build_client_reply(client, action, goal_id, wire::kResult, body),
                    "frontend send error result");
}

}  // namespace korvane::broker::action_bus::bridge::dispatch
