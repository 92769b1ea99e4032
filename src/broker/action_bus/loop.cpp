/*
 * Drives the action broker from a single poll loop. Frontend messages become goals or cancels,
 * backend messages are split by sender identity into worker and peer traffic, and messages on a
 * link are replies to goals forwarded earlier. The handlers share one loop state and leave goal
 * tracking and replies to the dispatch routines. When workers or routes change, a sync passes the
 * difference on to the peers. Malformed messages are dropped, while an error returned by a handler
 * ends the loop.
 */
#include "broker/action_bus/loop.hpp"

#include <zmq.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/action_bus/advertise.hpp"
#include "broker/action_bus/goal_dispatch.hpp"
#include "broker/action_bus/loop_state.hpp"
#include "broker/action_bus/wire.hpp"
#include "broker/hop_path.hpp"
#include "broker/loop_support.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::broker::action_bus {

namespace {

using Clock = std::chrono::steady_clock;
using zmq_helpers::Frames;
using zmq_helpers::view;
namespace wire = broker::wire;
namespace dispatch = bridge::dispatch;
namespace advertise = bridge::advertise;

// Must stay the same as the prefix connect_peer puts into its routing identity, or a peer's link
// would be handled as a local worker.
constexpr std::string_view kPeerPrefix = "fed/";

// A backend sender is a peer's link when it is valid text "fed/" + a
// non-empty id; anything else, "fed/" alone included, is a local worker.
std::optional<std::string_view> peer_id_of(std::string_view sender) {
  if (sender.size() <= kPeerPrefix.size() || !sender.starts_with(kPeerPrefix)) return std::nullopt;
  if (!common::utf8_valid(sender)) return std::nullopt;
  // The result points into the sender frame and is valid only as long as that frame. "fed/b7"
  // yields "b7".
  return sender.substr(kPeerPrefix.size());
}

// Owns the loop state and the poll list. The poll list has a fixed order: frontend at 0, backend
// at 1, link i at 2 + i. Links are therefore neither added, removed nor reordered after
// construction, and remote routes can name them by index.
class Loop {
 public:
  // federated_ is computed in the initializer list, before the body moves `links` away; read
  // later, it would see the moved-from vector.
  Loop(zmq::socket_ref frontend, zmq::socket_ref backend, std::vector<PeerLink> links, const ActionBusConfig& config,
       std::string own_id, ActionMetrics* metrics)
      : federated_(!links.empty()),
        heartbeat_timeout_(common::millis_to_duration(config.heartbeat_timeout_ms)),
        pending_timeout_(common::millis_to_duration(config.pending_timeout_ms)),
        tick_(common::millis_to_duration(config.heartbeat_interval_ms)) {
    state_.frontend = frontend;
    state_.backend = backend;
    state_.links = std::move(links);
    // The id is how this broker recognises itself in a hop path, so it must not stay empty.
    state_.own_id = own_id.empty() ? common::uuid_v4_hyphenated() : std::move(own_id);
    state_.metrics = metrics;
    // A send to one client or peer that fails costs that reader the message,
    // never the other peers their loop.
    state_.to_clients.emplace(frontend, "action bus", PeerOutbox::SendFailure::DropsMessage);
    state_.to_backend.emplace(backend, "action bus", PeerOutbox::SendFailure::DropsMessage);
    items_.push_back({frontend.handle(), 0, ZMQ_POLLIN, 0});
    items_.push_back({backend.handle(), 0, ZMQ_POLLIN, 0});
    // Reads the links from their final place in the state, as the parameter has been moved from.
    for (PeerLink& link : state_.links) items_.push_back({link.socket.handle(), 0, ZMQ_POLLIN, 0});
  }

  errors::Result<void> run(const std::atomic<bool>& shutdown) {
    return run_until_shutdown(shutdown, [this] { return iterate(); });
  }

 private:
  errors::Result<void> iterate();
  errors::Result<void> handle_frontend(Frames& frames);
  errors::Result<void> handle_backend(Frames& frames);
  errors::Result<void> handle_worker(Frames& frames);
  void handle_peer_control(std::string_view peer, Frames& frames);
  void handle_advertisement(std::string_view peer, Frames& frames);
  errors::Result<void> handle_peer_goal(std::string_view sender, std::string_view peer, Frames& frames);
  errors::Result<void> handle_link(std::size_t link, Frames& frames);
  errors::Result<void> lose_worker_goals(std::string_view worker);
  errors::Result<void> tick(Clock::time_point now);
  errors::Result<void> sweep_routes(Clock::time_point now);
  void refresh_workers(const std::vector<std::string>& actions);
  // Callers run this after they have updated the registry or the routes, since it compares the
  // current state with what each link was last told. Without links it does nothing, so they need
  // not check.
  void sync() {
    if (federated_) {
      advertise::sync_all_advertisements(state_.links, state_.registry, state_.remote, state_.own_id);
    }
  }

  const bool federated_;
  const std::chrono::milliseconds heartbeat_timeout_;
  const std::chrono::milliseconds pending_timeout_;
  bridge::LoopState state_;
  Tick tick_;
  std::vector<zmq_pollitem_t> items_;
};

// One message per socket and round, so no socket starves the others; what
// is handled is forwarded before the next poll.
errors::Result<void> Loop::iterate() {
  // The earlier retry time of the two outboxes goes into the poll wait, so that held-back output
  // need not wait for the next tick or for new input.
  const auto retry = std::min(state_.to_clients->next_retry(), state_.to_backend->next_retry());
  if (auto r = poll_items(items_, tick_.poll_wait(retry)); !r) return r;
  auto front = receive_ready(state_.frontend, items_[0], "frontend recv_multipart");
  if (!front) return std::unexpected(std::move(front.error()));
  // There are two layers: the outer result holds a receive failure, which ends the loop, and the
  // inner optional is empty when this socket had no message.
  if (*front) {
    if (auto r = handle_frontend(**front); !r) return r;
  }
  auto back = receive_ready(state_.backend, items_[1], "backend recv_multipart");
  if (!back) return std::unexpected(std::move(back.error()));
  if (*back) {
    if (auto r = handle_backend(**back); !r) return r;
  }
  for (std::size_t i = 0; i < state_.links.size(); ++i) {
    auto frames = receive_ready(state_.links[i].socket, items_[2 + i], "peer dealer recv_multipart");
    if (!frames) return std::unexpected(std::move(frames.error()));
    if (*frames) {
      if (auto r = handle_link(i, **frames); !r) return r;
    }
  }
  // Read after the handlers have run, so the time they took counts towards retries and the tick.
  const auto now = Clock::now();
  if (auto r = state_.to_clients->flush(now, "frontend send feedback/result"); !r) return r;
  if (auto r = state_.to_backend->flush(now, "backend send"); !r) return r;
  if (tick_.due(now)) return tick(now);
  return {};
}

// Expects client identity, action, goal id, kind and body. Shorter messages, an empty action or
// goal id and unknown kinds are dropped without an answer; frames after the fifth are ignored. The
// views point into `frames` and must not outlive it.
errors::Result<void> Loop::handle_frontend(Frames& frames) {
  if (frames.size() < 5) return {};
  const std::string_view client = view(frames[0]);
  const std::string_view action = view(frames[1]);
  const std::string_view goal_id = view(frames[2]);
  const std::string_view kind = view(frames[3]);
  if (action.empty() || goal_id.empty()) return {};
  if (kind == wire::kGoal) {
    // Empty hops and no origin mark the goal as one from a local client; handle_peer_goal fills in
    // both.
    return dispatch::dispatch_goal(state_, client, action, goal_id, view(frames[4]), {}, std::nullopt, &frames[4]);
  }
  if (kind == wire::kCancel) return dispatch::handle_cancel(state_, client, action, goal_id, view(frames[4]), std::nullopt);
  return {};
}

errors::Result<void> Loop::handle_backend(Frames& frames) {
  if (frames.empty()) return {};
  const std::string_view sender = view(frames[0]);
  const auto peer = federated_ ? peer_id_of(sender) : std::nullopt;
  if (!peer) return handle_worker(frames);
  // The frame count, sender included, tells what a peer sent: 3 is a control message, 5 an
  // advertisement with origin and hops, 6 a goal or cancel with the hops before the body. The
  // handlers index their frames without checking, so these cases are also their bounds check.
  switch (frames.size()) {
    case 3:
      handle_peer_control(*peer, frames);
      return {};
    case 5:
      handle_advertisement(*peer, frames);
      return {};
    case 6:
      return handle_peer_goal(sender, *peer, frames);
    default:
      return {};
  }
}

// Sets absolute counts read from the registry, so it must run after the registry has changed, and
// naming an action twice does no harm.
void Loop::refresh_workers(const std::vector<std::string>& actions) {
  if (!state_.metrics) return;
  for (const std::string& action : actions) state_.metrics->set_workers(action, state_.registry.worker_count(action));
}

errors::Result<void> Loop::handle_worker(Frames& frames) {
  const wire::WorkerMessage msg = wire::parse_worker_message(frames);
  if (msg.type == wire::WorkerMessage::Type::Reply) {
    // Reading frames[5] relies on the parser reporting Reply only for messages of at least six
    // frames.
    return dispatch::deliver_goal_reply(state_, msg.worker, msg.goal_id, msg.is_result, msg.body, &frames[5]);
  }
  if (msg.type != wire::WorkerMessage::Type::Control) return {};
  switch (msg.control) {
    case wire::ControlKind::Ready: {
      // A worker that moves to another action leaves its old one a worker short.
      const std::string action = common::utf8_lossy(msg.action);
      // Read before registering, while the old action is still on record. A worker going from "a"
      // to "b" gives {"a", "b"}; one that repeats its Ready for "a" gives "a" twice, which only
      // sets the same count again.
      std::vector<std::string> changed = state_.registry.services_of(msg.worker);
      state_.registry.register_local(msg.worker, action, Clock::now());
      changed.push_back(action);
      refresh_workers(changed);
      sync();
      return {};
    }
    case wire::ControlKind::Heartbeat:
      state_.registry.heartbeat(msg.worker, Clock::now());
      return {};
    case wire::ControlKind::Disconnect: {
      // The worker leaves the registry first, so the counts and advertisements that follow no
      // longer include it. The returned actions are kept because the registry cannot name them
      // afterwards.
      const auto actions = state_.registry.remove(msg.worker);
      if (auto r = lose_worker_goals(msg.worker); !r) return r;
      refresh_workers(actions);
      sync();
      return {};
    }
  }
  return {};
}

// Handles a peer's word about an action under its own name, so the peer serves as both origin and
// hop path of the route. A peer that matches no link and finds no unbound one is ignored, as a
// route needs a link to send over.
void Loop::handle_peer_control(std::string_view peer, Frames& frames) {
  const auto link = bridge::remote::learn_peer_broker_id(state_.links, peer);
  if (!link) return;
  const std::string_view command = view(frames[1]);
  const std::string action = common::utf8_lossy(view(frames[2]));
  const auto now = Clock::now();
  if (command == wire::kReady) {
    state_.remote.upsert(action, *link, peer, peer, now);
  } else if (command == wire::kHeartbeat) {
    // A heartbeat for a known route changes nothing the other peers need to hear, so it skips the
    // sync. For an unknown route, such as one swept as stale earlier, it acts like a Ready and
    // creates the route again.
    if (state_.remote.heartbeat_peer(*link, action, now)) return;
    state_.remote.upsert(action, *link, peer, peer, now);
  } else if (command == wire::kDisconnect) {
    // Drops the route only. Goals already sent over the link stay in the table, and their results
    // can still arrive.
    state_.remote.remove_action_peer(*link, action);
  } else {
    return;
  }
  sync();
}

void Loop::handle_advertisement(std::string_view peer, Frames& frames) {
  if (view(frames[1]) != advertise::kReadyFed) return;
  const std::string hops = common::utf8_lossy(view(frames[4]));
  // A path that holds the own id leads back here, and using it would send goals in a circle. The
  // test comes before the link is learned, so such a message binds no link.
  if (hop_contains(hops, state_.own_id)) return;
  const auto link = bridge::remote::learn_peer_broker_id(state_.links, peer);
  if (!link) return;
  state_.remote.upsert(common::utf8_lossy(view(frames[2])), *link, common::utf8_lossy(view(frames[3])), hops,
                       Clock::now());
  sync();
}

// `sender` is the full backend identity and serves as the address for answers and as the goal's
// source; `peer` is the bare id and is used only in hop paths.
errors::Result<void> Loop::handle_peer_goal(std::string_view sender, std::string_view peer, Frames& frames) {
  const std::string_view action = view(frames[1]);
  const std::string_view goal_id = view(frames[2]);
  const std::string_view kind = view(frames[3]);
  const std::string_view body = view(frames[5]);
  std::string hops = common::utf8_lossy(view(frames[4]));
  // Puts the sending peer on the path if it did not do so itself, and avoids listing it twice. For
  // own id "a", an empty path from peer "b" becomes b here and then b, a below.
  if (!hop_contains(hops, peer)) hops = extend_hops(hops, peer);
  if (hop_contains(hops, state_.own_id)) {
    // It came round: whatever serves it lies behind this broker already.
    if (kind == wire::kGoal) return dispatch::send_error_result(state_, sender, sender, action, goal_id, kNoWorker);
    // A cancel that came round is dropped without an answer.
    return {};
  }
  // Must follow the check above: added earlier, the own id would make every goal look as if it had
  // come round.
  hops = extend_hops(hops, state_.own_id);
  if (kind == wire::kGoal) return dispatch::dispatch_goal(state_, sender, action, goal_id, body, hops, sender, &frames[5]);
  if (kind == wire::kCancel) return dispatch::handle_cancel(state_, sender, action, goal_id, body, sender);
  return {};
}

// A DEALER receives no sender identity, so the layout differs from the backend: goal id at 1, kind
// at 2, body at 4. The link index takes the place of the worker name when the reply is matched to
// its goal.
errors::Result<void> Loop::handle_link(std::size_t link, Frames& frames) {
  if (frames.size() != 5) return {};
  const std::string_view kind = view(frames[2]);
  if (kind != wire::kFeedback && kind != wire::kResult) return {};
  return dispatch::deliver_goal_reply(state_, link, view(frames[1]), kind == wire::kResult, view(frames[4]),
                                      &frames[4]);
}

// Takes the worker's goals out of the table and answers them as died. Forwarded goals are left
// out, as their fate depends on a link and not on a local worker.
errors::Result<void> Loop::lose_worker_goals(std::string_view worker) {
  return dispatch::send_died_results(state_, state_.goals.drain_if([worker](const goals::GoalEntry& e) {
    return !e.peer && e.worker == worker;
  }));
}

errors::Result<void> Loop::sweep_routes(Clock::time_point now) {
  const std::vector<bridge::StaleRoute> stale = state_.remote.sweep_dead(now, heartbeat_timeout_);
  for (const bridge::StaleRoute& route : stale) {
    auto lost = state_.goals.drain_if([&route](const goals::GoalEntry& e) {
      // Local goals have no peer, and an empty optional never equals a link index, so they are not
      // touched.
      return e.peer == route.link && e.action == route.action;
    });
    if (auto r = dispatch::send_died_results(state_, lost); !r) return r;
  }
  // A link left without any route has lost its peer: goals of actions it had
  // already withdrawn cannot come back over it either.
  for (const bridge::StaleRoute& route : stale) {
    // Needs its own pass after the first, so goals of the stale actions are answered before the
    // rest of the link. With "x" and "y" stale on link 0 and "z" still alive there, only goals of
    // x and y are lost; without z, all remaining goals of link 0 go too.
    if (state_.remote.has_link(route.link)) continue;
    if (auto r = dispatch::send_died_results(state_, state_.goals.evict_peer(route.link)); !r) return r;
  }
  return {};
}

// The order matters. Dead workers and stale routes go first, so the sync withdraws what they
// served before heartbeats are sent for what the links still advertise. Waiting goals are retried
// last, when only live workers and routes are left to choose from.
errors::Result<void> Loop::tick(Clock::time_point now) {
  std::vector<std::string> lost_actions;
  const auto dead = state_.registry.sweep_dead(now, heartbeat_timeout_, &lost_actions);
  refresh_workers(lost_actions);
  for (const std::string& worker : dead) {
    if (auto r = lose_worker_goals(worker); !r) return r;
  }
  if (federated_) {
    if (auto r = sweep_routes(now); !r) return r;
    sync();
    advertise::send_peer_heartbeats(state_.links);
  }
  if (auto r = dispatch::retry_pending(state_, now, pending_timeout_); !r) return r;
  tick_.ran(now);
  return {};
}

}  // namespace

// Both sockets are borrowed and must stay open until this returns. The links are taken over, and
// their sockets close when the loop ends.
errors::Result<void> run_action_loop(zmq::socket_ref frontend, zmq::socket_ref backend, std::vector<PeerLink> links,
                                     const ActionBusConfig& config, std::string own_id,
                                     const std::atomic<bool>& shutdown, ActionMetrics* metrics) {
  return Loop(frontend, backend, std::move(links), config, std::move(own_id), metrics).run(shutdown);
}

errors::Result<void> broker::run_loop(zmq::socket_ref frontend, zmq::socket_ref backend,
                                      const ActionBusConfig& config, const std::atomic<bool>& shutdown,
                                      ActionMetrics* metrics) {
  // The empty link list turns peer handling off for the whole run.
  return run_action_loop(frontend, backend, {}, config, config.broker_id, shutdown, metrics);
}

}  // namespace korvane::broker::action_bus
