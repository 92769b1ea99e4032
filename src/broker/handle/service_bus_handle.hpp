// ServiceBusBroker: the handle of a running service bus. start_with_zmq
// starts the service bus thread and returns once it has bound and reported
// its frontend and backend (resolved TCP endpoints, with the ports the system
// chose); stop() raises the flag and joins, and is where a loop failure after
// the report surfaces. Dropping an unstopped handle stops it silently.
#pragma once

#include <memory>
#include <string>
#include <zmq.hpp>

#include "broker/bus_config.hpp"
#include "broker/handle/bus_handles.hpp"
#include "broker/service_bus/metrics.hpp"
#include "errors/error.hpp"

namespace korvane::broker::handle {

class ServiceBusBroker {
 public:
  // Without `metrics` the handle keeps an empty object that stays empty and
  // the thread counts nothing. Fails with
  // "service bus failed to report bound endpoints: {}".
  static errors::Result<ServiceBusBroker> start_with_zmq(std::shared_ptr<zmq::context_t> context,
                                                         ServiceBusConfig config,
                                                         std::shared_ptr<service_bus::ServiceMetrics> metrics);

  // Joins the thread under "service_bus"; a second stop succeeds.
  errors::Result<void> stop() { return bus_.stop(); }

  const std::string& frontend_endpoint() const { return frontend_endpoint_; }
  const std::string& backend_endpoint() const { return backend_endpoint_; }
  const std::shared_ptr<service_bus::ServiceMetrics>& metrics() const { return metrics_; }

 private:
  ServiceBusBroker(bus_handles::BoundPair endpoints, std::shared_ptr<service_bus::ServiceMetrics> metrics,
                   bus_handles::RunningBus bus)
      : frontend_endpoint_(std::move(endpoints.first)),
        backend_endpoint_(std::move(endpoints.second)),
        metrics_(std::move(metrics)),
        bus_(std::move(bus)) {}

  std::string frontend_endpoint_;
  std::string backend_endpoint_;
  std::shared_ptr<service_bus::ServiceMetrics> metrics_;
  bus_handles::RunningBus bus_;
};

}  // namespace korvane::broker::handle
