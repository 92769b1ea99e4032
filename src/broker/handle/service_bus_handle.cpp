#include "broker/handle/service_bus_handle.hpp"

#include "broker/service_bus/thread.hpp"

namespace korvane::broker::handle {

errors::Result<ServiceBusBroker> ServiceBusBroker::start_with_zmq(
    std::shared_ptr<zmq::context_t> context, ServiceBusConfig config,
    std::shared_ptr<service_bus::ServiceMetrics> metrics) {
  auto kept = metrics ? metrics : service_bus::ServiceMetrics::create();
  auto body = [context = std::move(context), config = std::move(config), metrics = std::move(metrics)](
                  bus_handles::StopFlag shutdown, bus_handles::ReportSender report) mutable {
    return service_bus::run_with_shutdown_ctx_bound(std::move(context), std::move(config), std::move(shutdown),
                                                    std::move(metrics), std::move(report));
  };
  auto started = bus_handles::start_bus_thread("service bus", std::move(body));
  if (!started) return std::unexpected(started.error());
  return ServiceBusBroker(std::move(started->endpoints), std::move(kept),
                          bus_handles::RunningBus("service_bus", std::move(started->shutdown),
                                                  std::move(started->thread)));
}

}  // namespace korvane::broker::handle
