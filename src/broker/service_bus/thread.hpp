// The service bus thread: makes and binds the frontend and backend ROUTER
// sockets, reports their TCP endpoints to the waiting handle, logs its banner
// and runs the local or the federated broker loop until the shutdown flag is
// raised.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <zmq.hpp>

#include "broker/broker_thread.hpp"
#include "broker/bus_config.hpp"
#include "broker/service_bus/metrics.hpp"
#include "errors/error.hpp"

namespace korvane::broker::service_bus {

// The thread body. Errors: socket creation, options and binds before the
// report (the report channel then closes unsent); after it, "broker loop"
// around a failure of the local loop, or "federated broker loop" around one
// of the federated loop, which runs instead when `peers` is not empty.
errors::Result<void> run_with_shutdown_ctx_bound(std::shared_ptr<zmq::context_t> context, ServiceBusConfig config,
                                                 std::shared_ptr<std::atomic<bool>> shutdown,
                                                 std::shared_ptr<ServiceMetrics> metrics,
                                                 std::optional<ReportSender> report);

}  // namespace korvane::broker::service_bus
