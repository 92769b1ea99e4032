/*
 * Starts an action bus on its own thread and wraps the endpoints it reports, its stop flag and its
 * thread in a handle.
 */
#include "broker/handle/action_bus_handle.hpp"

#include "broker/action_bus/thread.hpp"

namespace korvane::broker::handle {

errors::Result<ActionBusBroker> ActionBusBroker::start_with_zmq(std::shared_ptr<zmq::context_t> context,
                                                                ActionBusConfig config,
                                                                std::shared_ptr<action_bus::ActionMetrics> metrics) {
  // This must come before the capture below moves metrics away. If the caller passed none, the
  // handle gets a fresh object while the thread still receives null, so that object is not fed by
  // the loop.
  auto kept = metrics ? metrics : action_bus::ActionMetrics::create();
  // The body moves its captures out when it runs, so it can be called just once.
  auto body = [context = std::move(context), config = std::move(config), metrics = std::move(metrics)](
                  bus_handles::StopFlag shutdown, bus_handles::ReportSender report) mutable {
    return action_bus::run_with_shutdown_ctx_bound(std::move(context), std::move(config), std::move(shutdown),
                                                   std::move(metrics), std::move(report));
  };
  auto started = bus_handles::start_bus_thread("action bus", std::move(body));
  if (!started) return std::unexpected(started.error());
  return ActionBusBroker(std::move(started->endpoints), std::move(kept),
                         bus_handles::RunningBus("action_bus", std::move(started->shutdown),
                                                 std::move(started->thread)));
}

}  // namespace korvane::broker::handle
