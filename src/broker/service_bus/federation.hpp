// The federated service broker loop: the service bus thread's loop when the
// configuration names peers. It routes like the local loop (REQ and DEALER
// clients, workers announced by "READY", a bounded pending queue, sweeps of
// silent workers) and joins the broker to its peers: one link per peer
// carries this broker's advertisements and the peer's requests for them,
// and each peer's own link, seen on the backend as "fed/" and its id, is
// registered as a worker of the services it advertises.
//
// On start it prints, whatever the log level,
// "service_bus_broker federation enabled\n  broker_id: {}\n  peers: {}\n".
// The per-service workers gauge counts local and federated bindings alike,
// so readiness checks see a service that only a peer serves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <zmq.hpp>

#include "broker/bus_config.hpp"
#include "broker/service_bus/metrics.hpp"
#include "errors/error.hpp"

namespace korvane::broker::service_bus::bridge {

// The least send and receive mark of every link, and the least send mark of
// a federated broker's backend. All of a peer's traffic shares one pipe: the
// requests for its services leave through the backend pipe of its link
// identity (a ROUTER drops what finds that pipe full), and the answers,
// advertisements and heartbeats through the link, whose sends never wait.
// At the service marks (4) a few concurrent callers already lose requests
// and replies; 1000 is ZeroMQ's own default.
inline constexpr std::int32_t kMinFederatedHwm = 1000;

// Takes over both bound sockets and closes them (after the links) before it
// returns. Returns success once the flag is seen raised, or the first error
// within its step's context ("poll", "backend recv_multipart", a link's
// "connect federation DEALER to {}", ...). An empty broker id becomes a
// fresh hyphenated UUID.
errors::Result<void> run_federated(const std::shared_ptr<zmq::context_t>& context, zmq::socket_t frontend,
                                   zmq::socket_t backend, const ServiceBusConfig& config,
                                   const std::atomic<bool>& shutdown, const std::shared_ptr<ServiceMetrics>& metrics);

}  // namespace korvane::broker::service_bus::bridge
