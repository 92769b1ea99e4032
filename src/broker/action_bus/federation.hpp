// The federated action broker loop, run in place of the local loop when
// peers are configured. Besides all the local loop does, it links to each
// peer's backend, advertises the actions it can serve on every link and
// keeps them alive, learns its peers' actions as remote routes from what
// their links send to its backend, forwards goals that find no local worker
// over the link of a route whose path avoids every broker the goal already
// passed, and relays cancels, feedback and results along the same way back.
// A goal that comes round to this broker again is answered "NO_WORKER".
//
// When a route of an action goes stale, the goals of that action sent over
// its link are answered "WORKER_DIED"; when a link has no route left at all,
// every goal still forwarded over it is.
#pragma once

#include <atomic>
#include <zmq.hpp>

#include "broker/action_bus/metrics.hpp"
#include "broker/bus_config.hpp"
#include "errors/error.hpp"

namespace korvane::broker::action_bus::bridge {

// Takes the bound frontend and backend over. Prints the federation notice
// on standard output once the links are made. Returns success when it sees
// `shutdown` raised, or the first error of a link, a poll, a receive or a
// send to a local client or worker, with that step's context.
errors::Result<void> run_federated(zmq::context_t& context, zmq::socket_t frontend, zmq::socket_t backend,
                                   const ActionBusConfig& config, const std::atomic<bool>& shutdown,
                                   ActionMetrics* metrics);

}  // namespace korvane::broker::action_bus::bridge
