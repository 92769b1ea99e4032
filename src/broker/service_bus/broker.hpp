// The local service broker loop: routes client requests from the frontend
// ROUTER to a worker of their service on the backend ROUTER (round robin),
// queues requests that find no worker, sweeps silent workers, and routes
// replies back in the envelope the client's socket needs. It runs on the
// service bus thread until the shutdown flag is raised or a socket fails.
//
// A worker's reply is accepted only from the worker its request was forwarded
// to, while that request is in flight; any other reply is dropped like a
// malformed message, so no worker can answer a request it was not given.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <zmq.hpp>

#include "broker/bus_config.hpp"
#include "broker/service_bus/in_flight.hpp"
#include "broker/service_bus/metrics.hpp"
#include "errors/error.hpp"

namespace korvane::broker::service_bus {

// A request that found no worker, waiting for the next tick.
struct PendingRequest {
  std::string client;
  std::string service;
  std::string request_id;
  std::string body;
  std::chrono::steady_clock::time_point enqueued;
  bool is_req = false;
};

}  // namespace korvane::broker::service_bus

namespace korvane::broker::service_bus::broker {

// Returns success once the flag is seen raised (before the first poll, or
// after any iteration), or the first socket failure within its step's context
// ("poll", "frontend send reply", ...).
errors::Result<void> run_loop(zmq::socket_ref frontend, zmq::socket_ref backend, const ServiceBusConfig& config,
                              const std::atomic<bool>& shutdown, const std::shared_ptr<ServiceMetrics>& metrics);

// Answers every request in flight at `worker` with "WORKER_DIED" in its
// client's envelope, recording each with the metrics when given. A failed
// send stops at once ("frontend send worker-died reply"); the requests not yet
// answered are dropped.
errors::Result<void> reclaim_worker_requests(zmq::socket_ref frontend, InFlightTable& in_flight,
                                             std::string_view worker, ServiceMetrics* metrics);

}  // namespace korvane::broker::service_bus::broker
