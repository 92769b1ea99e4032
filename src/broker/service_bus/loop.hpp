// The service broker loop, with or without peers. It routes client requests
// from the frontend ROUTER to a worker of their service on the backend
// ROUTER (round robin), queues requests that find no worker, sweeps silent
// workers, and routes replies back in the envelope the client's socket
// needs. With links (peers configured) it also joins the broker to its
// peers: each link carries this broker's advertisements and the peer's
// requests for them, and each peer's own link, seen on the backend as "fed/"
// and its id, is registered as a worker of the services it advertises.
// Without links a "fed/" identity is a worker like any other.
//
// The per-service workers gauge counts local and federated bindings alike,
// so readiness checks see a service that only a peer serves.
#pragma once

#include <atomic>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "broker/bus_config.hpp"
#include "broker/service_bus/links.hpp"
#include "broker/service_bus/metrics.hpp"
#include "errors/error.hpp"

namespace korvane::broker::service_bus {

// Runs until the flag is seen raised (success) or a socket fails (the
// error, within its step's context: "poll", "backend recv_multipart", ...).
errors::Result<void> run_service_loop(zmq::socket_ref frontend, zmq::socket_ref backend, std::vector<PeerLink>& links,
                                      const ServiceBusConfig& config, std::string own_id,
                                      const std::atomic<bool>& shutdown, ServiceMetrics* metrics);

}  // namespace korvane::broker::service_bus
