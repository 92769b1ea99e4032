// The local service broker loop: the service loop (loop.hpp) of a broker
// without peers, on the service bus thread until the shutdown flag is raised
// or a socket fails.
//
// A worker's reply is accepted only from the worker its request was forwarded
// to, while that request is in flight; any other reply is dropped like a
// malformed message, so no worker can answer a request it was not given.
#pragma once

#include <atomic>
#include <memory>
#include <zmq.hpp>

#include "broker/bus_config.hpp"
#include "broker/service_bus/metrics.hpp"
#include "errors/error.hpp"

namespace korvane::broker::service_bus::broker {

// Returns success once the flag is seen raised (before the first poll, or
// after any iteration), or the first socket failure within its step's context
// ("poll", "frontend send reply", ...).
errors::Result<void> run_loop(zmq::socket_ref frontend, zmq::socket_ref backend, const ServiceBusConfig& config,
                              const std::atomic<bool>& shutdown, const std::shared_ptr<ServiceMetrics>& metrics);

}  // namespace korvane::broker::service_bus::broker
