/*
 * Runs the shared service loop with an empty link list, which lives until the loop returns; the
 * metrics are lent as a raw pointer that may be null.
 */
#include "broker/service_bus/broker.hpp"

#include <vector>

#include "broker/service_bus/links.hpp"
#include "broker/service_bus/loop.hpp"

namespace korvane::broker::service_bus::broker {

errors::Result<void> run_loop(zmq::socket_ref frontend, zmq::socket_ref backend, const ServiceBusConfig& config,
                              const std::atomic<bool>& shutdown, const std::shared_ptr<ServiceMetrics>& metrics) {
  std::vector<PeerLink> no_links;
  return run_service_loop(frontend, backend, no_links, config, config.broker_id, shutdown, metrics.get());
}

}  // namespace korvane::broker::service_bus::broker
