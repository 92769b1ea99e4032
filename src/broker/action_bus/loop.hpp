// The action broker loop, with peers or without. It routes each client GOAL
// by action name to one worker (round robin), tracks the goal until the
// worker's RESULT, passes FEEDBACK and RESULT back to the goal's client as
// soon as they arrive, forwards cancels, queues goals while no worker serves
// their action, and drops silent workers at its tick.
//
// With links (peers configured) it also advertises the actions it can serve
// on every link and keeps them alive, learns its peers' actions as remote
// routes from what their links send to its backend, forwards goals that find
// no local worker over the link of a route whose path avoids every broker
// the goal already passed, and relays cancels, feedback and results along
// the same way back. A goal that comes round to this broker again is
// answered "NO_WORKER". When a route of an action goes stale, the goals of
// that action sent over its link are answered "WORKER_DIED"; when a link has
// no route left at all, every goal still forwarded over it is. Without links
// a "fed/" identity is a worker like any other.
//
// Only the source that sent a goal may cancel it: anyone else's CANCEL is
// answered as one of an unknown goal. Only the worker a goal went to may
// answer it, and its answers go to the client and action stored with the
// goal, whatever the worker's frames name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "broker/action_bus/goals.hpp"
#include "broker/action_bus/links.hpp"
#include "broker/action_bus/metrics.hpp"
#include "broker/bus_config.hpp"
#include "errors/error.hpp"

namespace korvane::broker::action_bus {

// Fixed limits of the action loop; no configuration reaches them.
inline constexpr std::size_t kGoalCapacity = 1024;
inline constexpr std::size_t kMaxPendingGoals = 64;



// Runs until `shutdown` is seen raised (success) or a socket fails (the
// error, with the failing step's context). Without metrics nothing is
// counted and the wire behaves the same. An empty `own_id` stands for a
// fresh hyphenated UUID.
errors::Result<void> run_action_loop(zmq::socket_ref frontend, zmq::socket_ref backend, std::vector<PeerLink> links,
                                     const ActionBusConfig& config, std::string own_id,
                                     const std::atomic<bool>& shutdown, ActionMetrics* metrics);

}  // namespace korvane::broker::action_bus

namespace korvane::broker::action_bus::broker {

// The loop of a broker without peers.
errors::Result<void> run_loop(zmq::socket_ref frontend, zmq::socket_ref backend, const ActionBusConfig& config,
                              const std::atomic<bool>& shutdown, ActionMetrics* metrics);

}  // namespace korvane::broker::action_bus::broker
