// ServiceBusBroker: the handle of a running service bus (see
// router_bus_handle.hpp). Fails to start with
// "service bus failed to report bound endpoints: {}" and joins under
// "service_bus".
#pragma once

#include <memory>
#include <string_view>
#include <zmq.hpp>

#include "broker/bus_config.hpp"
#include "broker/handle/bus_handles.hpp"
#include "broker/handle/router_bus_handle.hpp"
#include "broker/service_bus/metrics.hpp"
#include "errors/error.hpp"

namespace korvane::broker::handle {

struct ServiceBusTraits {
  using Config = ServiceBusConfig;
  using Metrics = service_bus::ServiceMetrics;
  static constexpr std::string_view kLabel = "service bus";
  static constexpr std::string_view kName = "service_bus";
  static errors::Result<void> run(std::shared_ptr<zmq::context_t> context, Config config,
                                  bus_handles::StopFlag shutdown, std::shared_ptr<Metrics> metrics,
                                  bus_handles::ReportSender report);
};

using ServiceBusBroker = RouterBusBroker<ServiceBusTraits>;

}  // namespace korvane::broker::handle
