// The start-up that the service and the action bus threads share. It makes
// the frontend (clients) and backend (workers) ROUTER sockets, sets their
// options, binds them, reports the two TCP endpoints once to the waiting
// handle, logs the bus's banner, and hands the bound sockets to the bus's
// own loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <zmq.hpp>

#include "broker/broker_thread.hpp"
#include "errors/error.hpp"
#include "transports/endpoints.hpp"

namespace korvane::broker {

// Linger 0, the two high-water marks and immediate, in that order. No other
// option: a ROUTER then discards what is addressed to an unknown identity.
errors::Result<void> apply_low_latency_options(zmq::socket_ref socket, std::int32_t snd_hwm, std::int32_t rcv_hwm);

// How a bus names itself: in its banner, and in the in-process and IPC
// endpoints of its two sockets.
struct RouterBusNames {
  std::string_view log_target;
  std::string_view banner;         // "service_bus_broker"
  std::string_view client_socket;  // the clients' socket type: "REQ", "DEALER"
  std::string_view routing;        // the banner's routing line
  std::string_view frontend;       // transports::kServiceFrontend, ...
  std::string_view backend;
};

// What of a bus's configuration the start-up reads.
struct RouterBusBinds {
  std::string_view frontend_bind;
  std::string_view backend_bind;
  const transports::BindAllOpts& bind_opts;
  bool bind_all = true;
  std::int32_t snd_hwm = 0;
  std::int32_t rcv_hwm = 0;
  std::size_t peers = 0;

  template <class Config>
  static RouterBusBinds of(const Config& config) {
    return {config.frontend_bind, config.backend_bind, config.bind_opts, config.bind_all,
            config.snd_hwm,       config.rcv_hwm,      config.peers.size()};
  }
};

// The bus's own part: its loop on the bound sockets.
using RouterBusLoop = std::move_only_function<errors::Result<void>(zmq::socket_t frontend, zmq::socket_t backend)>;

// Runs a bus thread's body. Errors: socket creation, options and binds,
// before the report (the report channel then closes unsent); after it,
// whatever `loop` returns. The report never waits: a handle that stopped
// waiting for it is simply not told.
errors::Result<void> run_router_bus(zmq::context_t& context, const RouterBusNames& names, const RouterBusBinds& binds,
                                    std::optional<ReportSender> report, RouterBusLoop loop);

}  // namespace korvane::broker
