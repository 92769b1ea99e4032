// The action bus thread: creates and binds the frontend (clients) and backend
// (workers) ROUTER sockets, reports the two TCP endpoints once, logs its
// banner and runs the broker loop (the federated one when peers are
// configured) until the stop flag is raised.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <zmq.hpp>

#include "broker/action_bus/metrics.hpp"
#include "broker/bus_config.hpp"
#include "common/channel.hpp"
#include "errors/error.hpp"

namespace korvane::broker::action_bus {

using EndpointReport = common::Sender<std::pair<std::string, std::string>>;

// Linger 0, the two high-water marks and immediate, in that order. No other
// option: a ROUTER then discards what is addressed to an unknown identity.
errors::Result<void> apply_low_latency_options(zmq::socket_ref socket, std::int32_t snd_hwm, std::int32_t rcv_hwm);

// The whole body of the action bus thread. Without `metrics` nothing is
// counted. Returns success when the loop saw the stop flag; an error of the
// set-up ends the thread before it reports. With federation peers the
// federated loop runs on the bound sockets in place of the local one.
errors::Result<void> run_with_shutdown_ctx_bound(std::shared_ptr<zmq::context_t> context, ActionBusConfig config,
                                                 std::shared_ptr<std::atomic<bool>> shutdown,
                                                 std::shared_ptr<ActionMetrics> metrics,
                                                 std::optional<EndpointReport> report);

}  // namespace korvane::broker::action_bus
