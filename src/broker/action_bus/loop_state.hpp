// What the action loop owns and its dispatch routines work on, with peers or
// without: the two broker sockets, the links to the peers (none for a broker
// without peers), the local workers, the remote routes, the goals in flight,
// the goals waiting for a worker or a route, the round-robin cursors over
// remote routes, and the outboxes of the readers on both sockets. One thread
// uses it; no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "broker/action_bus/goals.hpp"
#include "broker/action_bus/links.hpp"
#include "broker/action_bus/loop.hpp"
#include "broker/action_bus/metrics.hpp"
#include "broker/worker_registry.hpp"
#include "broker/action_bus/routes.hpp"
#include "broker/peer_send.hpp"
#include "broker/pending_queue.hpp"

namespace korvane::broker::action_bus::bridge {

// A goal waiting for a local worker or an eligible route.
struct PendingGoal {
  std::string client;  // its source: a frontend client, or a peer's backend identity
  std::string action;  // valid UTF-8: checked before queueing
  std::string goal_id;
  std::string body;
  std::string hops;                   // working path: the hop path, or the own id when it was empty
  std::optional<std::string> origin;  // the peer's backend identity; none for a local client
  std::chrono::steady_clock::time_point enqueued_at;
};

struct LoopState {
  zmq::socket_ref frontend;
  zmq::socket_ref backend;
  std::vector<PeerLink> links;
  WorkerRegistry registry;
  RemoteActions remote;
  goals::GoalTable goals;
  PendingQueue<PendingGoal> pending{kMaxPendingGoals};
  WorkerRegistry::Map<std::uint64_t> remote_cursors;
  std::string own_id;
  ActionMetrics* metrics = nullptr;  // none: nothing is counted
  // Output for the clients on the frontend, and for the workers and
  // peers' links on the backend; made once the sockets are known.
  std::optional<PeerOutbox> to_clients;
  std::optional<PeerOutbox> to_backend;
};

}  // namespace korvane::broker::action_bus::bridge
