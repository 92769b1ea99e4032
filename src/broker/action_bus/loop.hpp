// The local action broker loop, run when no federation peer is configured.
// It routes each client GOAL by action name to one worker (round robin),
// tracks the goal until the worker's RESULT, passes FEEDBACK and RESULT back
// to the goal's client as soon as they arrive, forwards cancels, queues goals
// while no worker serves their action, and drops silent workers at its tick.
//
// Only the client that sent a goal may cancel it: anyone else's CANCEL is
// answered as one of an unknown goal. Only the worker a goal went to may
// answer it, and its answers go to the client and action stored with the
// goal, whatever the worker's frames name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <zmq.hpp>

#include "broker/action_bus/goals.hpp"
#include "broker/action_bus/metrics.hpp"
#include "broker/bus_config.hpp"
#include "errors/error.hpp"

namespace korvane::broker::action_bus {

// Fixed limits of the action loops; no configuration reaches them.
inline constexpr std::size_t kGoalCapacity = 1024;
inline constexpr std::size_t kMaxPendingGoals = 64;
inline constexpr std::chrono::milliseconds kMaxPollWait{200};

}  // namespace korvane::broker::action_bus

namespace korvane::broker::action_bus::broker {

// Runs until `shutdown` is seen raised (success) or a socket fails (the
// error, with the failing step's context). Without metrics nothing is
// counted and the wire behaves the same.
errors::Result<void> run_loop(zmq::socket_ref frontend, zmq::socket_ref backend, const ActionBusConfig& config,
                              const std::atomic<bool>& shutdown, ActionMetrics* metrics);

// Takes every goal of `worker` out of the table and answers each client
// RESULT "WORKER_DIED". A failed send stops at once; the goals not yet
// answered are dropped.
errors::Result<void> reclaim_worker_goals(zmq::socket_ref frontend, goals::GoalTable& table, std::string_view worker,
                                          ActionMetrics* metrics);

}  // namespace korvane::broker::action_bus::broker
