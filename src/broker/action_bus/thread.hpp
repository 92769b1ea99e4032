// The action bus thread: creates and binds the frontend (clients) and backend
// (workers) ROUTER sockets, reports the two TCP endpoints once, logs its
// banner and runs the broker loop (the federated one when peers are
// configured) until the stop flag is raised.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <zmq.hpp>

#include "broker/action_bus/metrics.hpp"
#include "broker/broker_thread.hpp"
#include "broker/bus_config.hpp"
#include "errors/error.hpp"

namespace korvane::broker::action_bus {

// The whole body of the action bus thread. Without `metrics` nothing is
// counted. Returns success when the loop saw the stop flag; an error of the
// set-up ends the thread before it reports. With federation peers the
// federated loop runs on the bound sockets in place of the local one.
errors::Result<void> run_with_shutdown_ctx_bound(std::shared_ptr<zmq::context_t> context, ActionBusConfig config,
                                                 std::shared_ptr<std::atomic<bool>> shutdown,
                                                 std::shared_ptr<ActionMetrics> metrics,
                                                 std::optional<ReportSender> report);

}  // namespace korvane::broker::action_bus
