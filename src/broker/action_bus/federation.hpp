// The federated action broker: the action bus thread's loop when peers are
// configured. It makes one link per peer and runs the action loop
// (loop.hpp) over them, which then also serves the peers.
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
