#include "broker/router_bus_thread.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zmq.h>

#include <array>
#include <string>
#include <tuple>
#include <utility>

#include "broker/peer_send.hpp"
#include "common/log.hpp"

namespace korvane::broker {
namespace {

using errors::Error;
using errors::Result;

Result<zmq::socket_t> make_router(zmq::context_t& context, const char* what) {
  try {
    return zmq::socket_t(context, zmq::socket_type::router);
  } catch (const zmq::error_t& e) {
    return std::unexpected(Error::from_zmq(e.num()).context(what));
  }
}

// The loop never waits for room in a peer's pipe, so the room a healthy peer
// needs for a burst (a worker handed the whole queue at a tick, a client with
// many calls or goals outstanding, every request for a peer's services down
// its link identity's one pipe) is kept on the broker's side; and the loop is
// told of what does not fit instead of ZeroMQ dropping it without a word.
// The receive side keeps the same room: a pipe of a few messages reports
// room to its I/O thread every second message read, a command and a
// wake-up on every other call, and a peer that sends faster than the loop
// reads is still held back by TCP.
Result<void> configure(zmq::socket_ref socket, const RouterBusBinds& binds) {
  const std::int32_t snd = router_send_hwm(binds.snd_hwm);
  if (auto r = apply_low_latency_options(socket, snd, router_send_hwm(binds.rcv_hwm)); !r) return r;
  return apply_router_delivery(socket);
}

Result<transports::BoundEndpoints> bind_socket(zmq::socket_ref socket, std::string_view endpoint,
                                               std::string_view bus_name, const RouterBusBinds& binds) {
  if (binds.bind_all) return transports::bind_all(socket, endpoint, bus_name, binds.bind_opts);
  auto tcp = transports::bind_tcp(socket, endpoint);
  if (!tcp) return std::unexpected(std::move(tcp.error()));
  return transports::BoundEndpoints{*tcp, {*tcp}};
}

void log_banner(const RouterBusNames& names, const RouterBusBinds& binds, const transports::BoundEndpoints& frontend,
                const transports::BoundEndpoints& backend) {
  KORVANE_INFO(names.log_target,
               "{} broker started\n  clients ({}) connect ->\n    {}\n  workers (DEALER) connect ->\n    {}\n"
               "  transports: {}\n  routing: {}{}",
               names.banner, names.client_socket, fmt::join(frontend.endpoints, "\n    "),
               fmt::join(backend.endpoints, "\n    "), binds.bind_all ? "tcp + inproc + ipc per socket" : "tcp only",
               names.routing, binds.peers == 0 ? std::string() : fmt::format("\n  federation: {} peer(s)", binds.peers));
}

}  // namespace

Result<void> apply_low_latency_options(zmq::socket_ref socket, std::int32_t snd_hwm, std::int32_t rcv_hwm) {
  const std::array<std::tuple<int, int, const char*>, 4> options{{
      {ZMQ_LINGER, 0, "set linger"},
      {ZMQ_SNDHWM, snd_hwm, "set sndhwm"},
      {ZMQ_RCVHWM, rcv_hwm, "set rcvhwm"},
      {ZMQ_IMMEDIATE, 1, "set immediate"},
  }};
  for (const auto& [option, value, what] : options) {
    if (zmq_setsockopt(socket.handle(), option, &value, sizeof value) != 0) {
      return std::unexpected(Error::from_zmq(zmq_errno()).context(what));
    }
  }
  return {};
}

Result<void> run_router_bus(zmq::context_t& context, const RouterBusNames& names, const RouterBusBinds& binds,
                            std::optional<ReportSender> report, RouterBusLoop loop) {
  auto frontend = make_router(context, "create frontend ROUTER");
  if (!frontend) return std::unexpected(std::move(frontend.error()));
  auto backend = make_router(context, "create backend ROUTER");
  if (!backend) return std::unexpected(std::move(backend.error()));
  for (zmq::socket_ref socket : {zmq::socket_ref(*frontend), zmq::socket_ref(*backend)}) {
    if (auto r = configure(socket, binds); !r) return r;
  }
  auto front_bound = bind_socket(*frontend, binds.frontend_bind, names.frontend, binds);
  if (!front_bound) return std::unexpected(std::move(front_bound.error()));
  auto back_bound = bind_socket(*backend, binds.backend_bind, names.backend, binds);
  if (!back_bound) return std::unexpected(std::move(back_bound.error()));

  if (report) {
    // The one value fits the report's queue; try_send keeps the thread from
    // ever waiting on its handle, which may have stopped listening.
    (void)report->try_send({front_bound->tcp, back_bound->tcp});
    report.reset();
  }
  log_banner(names, binds, *front_bound, *back_bound);
  return loop(std::move(*frontend), std::move(*backend));
}

}  // namespace korvane::broker
