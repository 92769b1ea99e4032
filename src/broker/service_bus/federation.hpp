// The federated service broker: the service bus thread's loop when the
// configuration names peers. It makes one link per peer and runs the service
// loop (loop.hpp) over them.
//
// On start it prints, whatever the log level,
// "service_bus_broker federation enabled\n  broker_id: {}\n  peers: {}\n".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <zmq.hpp>

#include "broker/bus_config.hpp"
#include "broker/service_bus/metrics.hpp"
#include "errors/error.hpp"

namespace korvane::broker::service_bus::bridge {

// Every link sends and receives with at least the broker's own ROUTER mark
// (kRouterSendHwm): all of a peer's traffic shares one pipe, and its sends
// never wait.

// Takes over both bound sockets and closes them (after the links) before it
// returns. Returns success once the flag is seen raised, or the first error
// within its step's context ("poll", "backend recv_multipart", a link's
// "connect federation DEALER to {}", ...). An empty broker id becomes a
// fresh hyphenated UUID.
errors::Result<void> run_federated(const std::shared_ptr<zmq::context_t>& context, zmq::socket_t frontend,
                                   zmq::socket_t backend, const ServiceBusConfig& config,
                                   const std::atomic<bool>& shutdown, const std::shared_ptr<ServiceMetrics>& metrics);

}  // namespace korvane::broker::service_bus::bridge
