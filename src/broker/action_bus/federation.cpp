#include "broker/action_bus/federation.hpp"

#include <fmt/format.h>
#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "broker/action_bus/advertise.hpp"
#include "broker/action_bus/federation_dispatch.hpp"
#include "broker/action_bus/federation_state.hpp"
#include "broker/action_bus/loop.hpp"
#include "broker/action_bus/wire.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::broker::action_bus::bridge {

namespace {

using Clock = std::chrono::steady_clock;
using zmq_helpers::Frames;
using zmq_helpers::view;
namespace wire = broker::wire;

constexpr std::string_view kPeerPrefix = "fed/";

Clock::duration clock_millis(std::uint64_t ms) {
  constexpr std::uint64_t kMax = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count();
  return ms >= kMax ? Clock::duration::max() : Clock::duration(std::chrono::milliseconds(ms));
}

Clock::time_point saturating_add(Clock::time_point t, Clock::duration d) {
  return t > Clock::time_point::max() - d ? Clock::time_point::max() : t + d;
}

// A backend sender is a peer's link when it is valid text "fed/" + a
// non-empty id; anything else, "fed/" alone included, is a local worker.
std::optional<std::string_view> peer_id_of(std::string_view sender) {
  if (sender.size() <= kPeerPrefix.size() || !sender.starts_with(kPeerPrefix)) return std::nullopt;
  if (!common::utf8_valid(sender)) return std::nullopt;
  return sender.substr(kPeerPrefix.size());
}

class FederatedLoop {
 public:
  FederatedLoop(zmq::socket_t frontend, zmq::socket_t backend, const ActionBusConfig& config,
                ActionMetrics* metrics)
      : frontend_(std::move(frontend)),
        backend_(std::move(backend)),
        interval_(clock_millis(config.heartbeat_interval_ms)),
        heartbeat_timeout_(clock_millis(config.heartbeat_timeout_ms)),
        pending_timeout_(clock_millis(config.pending_timeout_ms)) {
    state_.frontend = frontend_;
    state_.backend = backend_;
    state_.own_id = config.broker_id.empty() ? common::uuid_v4_hyphenated() : config.broker_id;
    state_.metrics = metrics;
  }

  errors::Result<void> connect(zmq::context_t& context, const ActionBusConfig& config);
  errors::Result<void> run(const std::atomic<bool>& shutdown);
  const std::string& own_id() const { return state_.own_id; }

 private:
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
  void sync() { advertise::sync_all_advertisements(state_.links, state_.registry, state_.remote, state_.own_id); }
  std::chrono::milliseconds poll_wait() const;

  zmq::socket_t frontend_;
  zmq::socket_t backend_;
  Clock::duration interval_;
  Clock::duration heartbeat_timeout_;
  Clock::duration pending_timeout_;
  FederatedState state_;
  Clock::time_point next_tick_;
};

errors::Result<void> FederatedLoop::connect(zmq::context_t& context, const ActionBusConfig& config) {
  for (const ActionPeer& peer : config.peers) {
    auto link = remote::connect_peer(context, peer.endpoint, state_.own_id, peer.broker_id, config.snd_hwm,
                                     config.rcv_hwm);
    if (!link) return std::unexpected(std::move(link.error()));
    state_.links.push_back(std::move(*link));
  }
  return {};
}

std::chrono::milliseconds FederatedLoop::poll_wait() const {
  const auto now = Clock::now();
  if (next_tick_ <= now) return std::chrono::milliseconds::zero();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick_ - now);
  return std::min(left, kMaxPollWait);
}

// Receives one message when `item` is readable. EAGAIN reads as nothing.
errors::Result<std::optional<Frames>> take(zmq::socket_ref socket, const zmq_pollitem_t& item, const char* context) {
  if (!(item.revents & ZMQ_POLLIN)) return std::nullopt;
  auto frames = zmq_helpers::recv_multipart(socket, ZMQ_DONTWAIT);
  if (frames) return std::optional<Frames>(std::move(*frames));
  if (frames.error().zmq_errno() == EAGAIN) return std::nullopt;
  return std::unexpected(errors::Error::from(frames.error()).context(context));
}

errors::Result<void> FederatedLoop::run(const std::atomic<bool>& shutdown) {
  next_tick_ = saturating_add(Clock::now(), interval_);
  std::vector<zmq_pollitem_t> items;
  items.push_back({frontend_.handle(), 0, ZMQ_POLLIN, 0});
  items.push_back({backend_.handle(), 0, ZMQ_POLLIN, 0});
  for (PeerLink& link : state_.links) items.push_back({link.socket.handle(), 0, ZMQ_POLLIN, 0});
  while (!shutdown.load(std::memory_order_acquire)) {
    for (zmq_pollitem_t& item : items) item.revents = 0;
    if (auto r = zmq_helpers::poll(items, poll_wait()); !r) {
      return std::unexpected(errors::Error::from(r.error()).context("poll"));
    }
    // One message per socket and round, so no socket starves the others.
    auto front = take(frontend_, items[0], "frontend recv_multipart");
    if (!front) return std::unexpected(std::move(front.error()));
    if (*front) {
      if (auto r = handle_frontend(**front); !r) return r;
    }
    auto back = take(backend_, items[1], "backend recv_multipart");
    if (!back) return std::unexpected(std::move(back.error()));
    if (*back) {
      if (auto r = handle_backend(**back); !r) return r;
    }
    for (std::size_t i = 0; i < state_.links.size(); ++i) {
      auto frames = take(state_.links[i].socket, items[2 + i], "peer dealer recv_multipart");
      if (!frames) return std::unexpected(std::move(frames.error()));
      if (*frames) {
        if (auto r = handle_link(i, **frames); !r) return r;
      }
    }
    if (const auto now = Clock::now(); now >= next_tick_) {
      if (auto r = tick(now); !r) return r;
    }
  }
  return {};
}

errors::Result<void> FederatedLoop::handle_frontend(Frames& frames) {
  if (frames.size() < 5) return {};
  const std::string_view kind = view(frames[3]);
  if (kind == wire::kGoal) {
    return dispatch::dispatch_goal(state_, view(frames[0]), view(frames[1]), view(frames[2]), view(frames[4]), {},
                                   std::nullopt);
  }
  if (kind == wire::kCancel) {
    return dispatch::handle_cancel(state_, view(frames[0]), view(frames[1]), view(frames[2]), view(frames[4]),
                                   std::nullopt);
  }
  return {};
}

errors::Result<void> FederatedLoop::handle_backend(Frames& frames) {
  if (frames.empty()) return {};
  const std::string_view sender = view(frames[0]);
  const auto peer = peer_id_of(sender);
  if (!peer) return handle_worker(frames);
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

errors::Result<void> FederatedLoop::handle_worker(Frames& frames) {
  const wire::WorkerMessage msg = wire::parse_worker_message(frames);
  if (msg.type == wire::WorkerMessage::Type::Reply) {
    return dispatch::deliver_goal_reply(state_, msg.worker, msg.goal_id, msg.is_result, msg.body);
  }
  if (msg.type != wire::WorkerMessage::Type::Control) return {};
  ActionMetrics* metrics = state_.metrics;
  switch (msg.control) {
    case wire::ControlKind::Ready: {
      const std::string action = common::utf8_lossy(msg.action);
      const std::optional<std::string> previous = state_.registry.action_of(msg.worker);
      state_.registry.register_worker(msg.worker, action, Clock::now());
      if (metrics) {
        // A worker that moves to another action leaves its old one a worker short.
        if (previous && *previous != action) metrics->set_workers(*previous, state_.registry.worker_count(*previous));
        metrics->set_workers(action, state_.registry.worker_count(action));
      }
      sync();
      return {};
    }
    case wire::ControlKind::Heartbeat:
      state_.registry.heartbeat(msg.worker, Clock::now());
      return {};
    case wire::ControlKind::Disconnect: {
      const auto action = state_.registry.remove(msg.worker);
      if (auto r = lose_worker_goals(msg.worker); !r) return r;
      if (metrics && action) metrics->set_workers(*action, state_.registry.worker_count(*action));
      sync();
      return {};
    }
  }
  return {};
}

void FederatedLoop::handle_peer_control(std::string_view peer, Frames& frames) {
  const auto link = remote::learn_peer_broker_id(state_.links, peer);
  if (!link) return;
  const std::string_view command = view(frames[1]);
  const std::string action = common::utf8_lossy(view(frames[2]));
  const auto now = Clock::now();
  if (command == wire::kReady) {
    state_.remote.upsert(action, *link, peer, peer, now);
  } else if (command == wire::kHeartbeat) {
    if (state_.remote.heartbeat_peer(*link, action, now)) return;
    state_.remote.upsert(action, *link, peer, peer, now);
  } else if (command == wire::kDisconnect) {
    state_.remote.remove_action_peer(*link, action);
  } else {
    return;
  }
  sync();
}

void FederatedLoop::handle_advertisement(std::string_view peer, Frames& frames) {
  if (view(frames[1]) != advertise::kReadyFed) return;
  const std::string hops = common::utf8_lossy(view(frames[4]));
  if (goals::hop_contains(hops, state_.own_id)) return;
  const auto link = remote::learn_peer_broker_id(state_.links, peer);
  if (!link) return;
  state_.remote.upsert(common::utf8_lossy(view(frames[2])), *link, common::utf8_lossy(view(frames[3])), hops,
                       Clock::now());
  sync();
}

errors::Result<void> FederatedLoop::handle_peer_goal(std::string_view sender, std::string_view peer,
                                                     Frames& frames) {
  const std::string_view action = view(frames[1]);
  const std::string_view goal_id = view(frames[2]);
  const std::string_view kind = view(frames[3]);
  const std::string_view body = view(frames[5]);
  std::string hops = common::utf8_lossy(view(frames[4]));
  if (!goals::hop_contains(hops, peer)) hops = goals::extend_hops(hops, peer);
  if (goals::hop_contains(hops, state_.own_id)) {
    // It came round: whatever serves it lies behind this broker already.
    if (kind == wire::kGoal) return dispatch::send_error_result(state_, sender, sender, action, goal_id, "NO_WORKER");
    return {};
  }
  hops = goals::extend_hops(hops, state_.own_id);
  if (kind == wire::kGoal) return dispatch::dispatch_goal(state_, sender, action, goal_id, body, hops, sender);
  if (kind == wire::kCancel) return dispatch::handle_cancel(state_, sender, action, goal_id, body, sender);
  return {};
}

errors::Result<void> FederatedLoop::handle_link(std::size_t link, Frames& frames) {
  if (frames.size() != 5) return {};
  const std::string_view kind = view(frames[2]);
  if (kind != wire::kFeedback && kind != wire::kResult) return {};
  return dispatch::deliver_goal_reply(state_, link, view(frames[1]), kind == wire::kResult, view(frames[4]));
}

errors::Result<void> FederatedLoop::lose_worker_goals(std::string_view worker) {
  return dispatch::send_died_results(state_, state_.goals.drain_if([worker](const goals::GoalEntry& e) {
    return !e.peer && e.worker == worker;
  }));
}

errors::Result<void> FederatedLoop::sweep_routes(Clock::time_point now) {
  const std::vector<StaleRoute> stale = state_.remote.sweep_dead(now, heartbeat_timeout_);
  for (const StaleRoute& route : stale) {
    auto lost = state_.goals.drain_if([&route](const goals::GoalEntry& e) {
      return e.peer == route.link && e.action == route.action;
    });
    if (auto r = dispatch::send_died_results(state_, lost); !r) return r;
  }
  // A link left without any route has lost its peer: goals of actions it had
  // already withdrawn cannot come back over it either.
  for (const StaleRoute& route : stale) {
    if (state_.remote.has_link(route.link)) continue;
    if (auto r = dispatch::send_died_results(state_, state_.goals.evict_peer(route.link)); !r) return r;
  }
  return {};
}

errors::Result<void> FederatedLoop::tick(Clock::time_point now) {
  for (const auto& [worker, action] : state_.registry.sweep_dead(now, heartbeat_timeout_)) {
    if (state_.metrics) state_.metrics->set_workers(action, state_.registry.worker_count(action));
    if (auto r = lose_worker_goals(worker); !r) return r;
  }
  if (auto r = sweep_routes(now); !r) return r;
  sync();
  advertise::send_peer_heartbeats(state_.links);
  if (auto r = dispatch::retry_pending(state_, now, pending_timeout_); !r) return r;
  next_tick_ = saturating_add(now, interval_);
  return {};
}

}  // namespace

errors::Result<void> run_federated(zmq::context_t& context, zmq::socket_t frontend, zmq::socket_t backend,
                                   const ActionBusConfig& config, const std::atomic<bool>& shutdown,
                                   ActionMetrics* metrics) {
  FederatedLoop loop(std::move(frontend), std::move(backend), config, metrics);
  if (auto r = loop.connect(context, config); !r) return r;
  fmt::print("action_bus_broker federation enabled\n  broker_id: {}\n  peers: {}\n",
             loop.own_id(), config.peers.size());
  std::fflush(stdout);
  return loop.run(shutdown);
}

}  // namespace korvane::broker::action_bus::bridge
