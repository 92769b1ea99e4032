// RouterBusBroker: the handle of a running service or action bus, the two
// buses whose thread binds a frontend and a backend ROUTER socket.
// start_with_zmq starts the bus thread and returns once it has bound and
// reported both (resolved TCP endpoints, with the ports the system chose);
// stop() raises the flag and joins, and is where a loop failure after the
// report surfaces. Dropping an unstopped handle stops it silently.
//
// Traits name the bus: its Config and Metrics types, the label of its start
// errors, the name of its join errors, and the thread function `run`.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <zmq.hpp>

#include "broker/handle/bus_handles.hpp"
#include "errors/error.hpp"

namespace korvane::broker::handle {

template <typename Traits>
class RouterBusBroker {
 public:
  using Config = typename Traits::Config;
  using Metrics = typename Traits::Metrics;

  // Without `metrics` the handle keeps an empty object that stays empty and
  // the thread counts nothing. Fails with
  // "{label} failed to report bound endpoints: {}".
  static errors::Result<RouterBusBroker> start_with_zmq(std::shared_ptr<zmq::context_t> context, Config config,
                                                        std::shared_ptr<Metrics> metrics) {
    auto kept = metrics ? metrics : Metrics::create();
    auto body = [context = std::move(context), config = std::move(config), metrics = std::move(metrics)](
                    bus_handles::StopFlag shutdown, bus_handles::ReportSender report) mutable {
      return Traits::run(std::move(context), std::move(config), std::move(shutdown), std::move(metrics),
                         std::move(report));
    };
    auto started = bus_handles::start_bus_thread(Traits::kLabel, std::move(body));
    if (!started) return std::unexpected(started.error());
    return RouterBusBroker(std::move(started->endpoints), std::move(kept),
                           bus_handles::RunningBus(std::string(Traits::kName), std::move(started->shutdown),
                                                   std::move(started->thread)));
  }

  // Joins the thread under the bus's name; a second stop succeeds.
  errors::Result<void> stop() { return bus_.stop(); }

  const std::string& frontend_endpoint() const { return frontend_endpoint_; }
  const std::string& backend_endpoint() const { return backend_endpoint_; }
  const std::shared_ptr<Metrics>& metrics() const { return metrics_; }

 private:
  RouterBusBroker(bus_handles::BoundPair endpoints, std::shared_ptr<Metrics> metrics, bus_handles::RunningBus bus)
      : frontend_endpoint_(std::move(endpoints.first)),
        backend_endpoint_(std::move(endpoints.second)),
        metrics_(std::move(metrics)),
        bus_(std::move(bus)) {}

  std::string frontend_endpoint_;
  std::string backend_endpoint_;
  std::shared_ptr<Metrics> metrics_;
  bus_handles::RunningBus bus_;
};

}  // namespace korvane::broker::handle
