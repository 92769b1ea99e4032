/*
 * Ties the generic router bus handle to the service bus loop: the thread body made by
 * start_with_zmq calls ServiceBusTraits::run, which moves its arguments on and returns the loop's
 * result unchanged.
 */
#include "broker/handle/service_bus_handle.hpp"

#include "broker/service_bus/thread.hpp"

namespace korvane::broker::handle {

errors::Result<void> ServiceBusTraits::run(std::shared_ptr<zmq::context_t> context, Config config,
                                           bus_handles::StopFlag shutdown, std::shared_ptr<Metrics> metrics,
                                           bus_handles::ReportSender report) {
  return service_bus::run_with_shutdown_ctx_bound(std::move(context), std::move(config), std::move(shutdown),
                                                  std::move(metrics), std::move(report));
}

}  // namespace korvane::broker::handle
