/*
 * Plugs the action bus into the shared ROUTER bus runner by giving it names, bind settings and a
 * loop to run on the two sockets. The loop is chosen when the runner calls back: federated if the
 * configuration lists peers, local otherwise. An error from either loop gets a context naming
 * which one failed.
 */
#include "broker/action_bus/thread.hpp"

#include <utility>

#include "broker/action_bus/federation.hpp"
#include "broker/action_bus/loop.hpp"
#include "broker/router_bus_thread.hpp"
#include "transports/endpoints.hpp"

namespace korvane::broker::action_bus {
namespace {

constexpr RouterBusNames kNames{
    "korvane::broker::action_bus",
    "action_bus_broker",
    "DEALER",
    "by action_name frame, goal_id tracked, body opaque",
    transports::kActionFrontend,
    transports::kActionBackend,
};

}  // namespace

errors::Result<void> run_with_shutdown_ctx_bound(std::shared_ptr<zmq::context_t> context, ActionBusConfig config,
                                                 std::shared_ptr<std::atomic<bool>> shutdown,
                                                 std::shared_ptr<ActionMetrics> metrics,
                                                 std::optional<ReportSender> report) {
  // Captures by reference, so this callable must not outlive the enclosing call, whose parameters
  // it uses.
  auto loop = [&](zmq::socket_t frontend, zmq::socket_t backend) -> errors::Result<void> {
    if (!config.peers.empty()) {
      // The federated loop takes ownership of both sockets, while the local loop below borrows
      // them from the lambda's parameters. Both get a raw metrics pointer, null when nothing is to
      // be counted.
      auto r = bridge::run_federated(*context, std::move(frontend), std::move(backend), config, *shutdown,
                                     metrics.get());
      if (!r) return std::unexpected(std::move(r.error()).context("federated action broker loop"));
      return {};
    }
    if (auto r = broker::run_loop(frontend, backend, config, *shutdown, metrics.get()); !r) {
      return std::unexpected(std::move(r.error()).context("broker loop"));
    }
    return {};
  };
  return run_router_bus(*context, kNames, RouterBusBinds::of(config), std::move(report), std::move(loop));
}

}  // namespace korvane::broker::action_bus
