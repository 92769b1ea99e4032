/*
 * Supplies the service bus's names, addresses and loop to run_router_bus, which passes the loop
 * its two sockets. Configured peers decide which loop runs.
 */
#include "broker/service_bus/thread.hpp"

#include <utility>

#include "broker/router_bus_thread.hpp"
#include "broker/service_bus/broker.hpp"
#include "broker/service_bus/federation.hpp"
#include "transports/endpoints.hpp"

namespace korvane::broker::service_bus {
namespace {

constexpr RouterBusNames kNames{
    "korvane::broker::service_bus",
    "service_bus_broker",
    "REQ",
    "by service_name frame, body opaque",
    transports::kServiceFrontend,
    transports::kServiceBackend,
};

}  // namespace

errors::Result<void> run_with_shutdown_ctx_bound(std::shared_ptr<zmq::context_t> context, ServiceBusConfig config,
                                                 std::shared_ptr<std::atomic<bool>> shutdown,
                                                 std::shared_ptr<ServiceMetrics> metrics,
                                                 std::optional<ReportSender> report) {
  // Captures this function's parameters by reference, so it must not be called after this function
  // returns.
  auto loop = [&](zmq::socket_t frontend, zmq::socket_t backend) -> errors::Result<void> {
    if (!config.peers.empty()) {
      // The sockets are moved into the federated loop, while the local loop below borrows them and
      // leaves them to this lambda.
      auto r = bridge::run_federated(context, std::move(frontend), std::move(backend), config, *shutdown, metrics);
      if (!r) return std::unexpected(std::move(r.error()).context("federated broker loop"));
      return {};
    }
    if (auto r = broker::run_loop(frontend, backend, config, *shutdown, metrics); !r) {
      return std::unexpected(std::move(r.error()).context("broker loop"));
    }
    return {};
  };
  // The loop still reads config when it runs, so config is not moved here.
  return run_router_bus(*context, kNames, RouterBusBinds::of(config), std::move(report), std::move(loop));
}

}  // namespace korvane::broker::service_bus
