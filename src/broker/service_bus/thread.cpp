#include "broker/service_bus/thread.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "broker/peer_send.hpp"
#include "broker/service_bus/broker.hpp"
#include "broker/service_bus/federation.hpp"
#include "common/log.hpp"
#include "transports/endpoints.hpp"

namespace korvane::broker::service_bus {
namespace {

using errors::Error;
using errors::Result;

constexpr std::string_view kTarget = "korvane::broker::service_bus";

Result<zmq::socket_t> make_router(zmq::context_t& context, const char* what) {
  try {
    return zmq::socket_t(context, zmq::socket_type::router);
  } catch (const zmq::error_t& e) {
    return std::unexpected(Error::from_zmq(e.num()).context(what));
  }
}

Result<transports::BoundEndpoints> bind_socket(zmq::socket_ref socket, const std::string& endpoint,
                                        std::string_view bus_name, const ServiceBusConfig& config) {
  if (config.bind_all) return transports::bind_all(socket, endpoint, bus_name, config.bind_opts);
  auto tcp = transports::bind_tcp(socket, endpoint);
  if (!tcp) return std::unexpected(tcp.error());
  return transports::BoundEndpoints{*tcp, {*tcp}};
}

void log_banner(const transports::BoundEndpoints& frontend, const transports::BoundEndpoints& backend,
                const ServiceBusConfig& config) {
  if (!common::log::enabled(common::log::Level::Info, kTarget)) return;
  const std::string federation =
      config.peers.empty() ? std::string() : fmt::format("\n  federation: {} peer(s)", config.peers.size());
  KORVANE_INFO(kTarget,
               "service_bus_broker broker started\n  clients (REQ) connect ->\n    {}\n  workers (DEALER) connect "
               "->\n    {}\n  transports: {}\n  routing: by service_name frame, body opaque{}",
               fmt::join(frontend.endpoints, "\n    "), fmt::join(backend.endpoints, "\n    "),
               config.bind_all ? "tcp + inproc + ipc per socket" : "tcp only", federation);
}

}  // namespace

Result<void> apply_low_latency_options(zmq::socket_ref socket, std::int32_t snd_hwm, std::int32_t rcv_hwm) {
  const std::pair<int, int> options[] = {{ZMQ_LINGER, 0}, {ZMQ_SNDHWM, snd_hwm}, {ZMQ_RCVHWM, rcv_hwm},
                                         {ZMQ_IMMEDIATE, 1}};
  const char* contexts[] = {"set linger", "set sndhwm", "set rcvhwm", "set immediate"};
  for (std::size_t i = 0; i < std::size(options); ++i) {
    const int value = options[i].second;
    if (zmq_setsockopt(socket.handle(), options[i].first, &value, sizeof value) != 0) {
      return std::unexpected(Error::from_zmq(zmq_errno()).context(contexts[i]));
    }
  }
  return {};
}

Result<void> run_with_shutdown_ctx_bound(std::shared_ptr<zmq::context_t> context, ServiceBusConfig config,
                                         std::shared_ptr<std::atomic<bool>> shutdown,
                                         std::shared_ptr<ServiceMetrics> metrics,
                                         std::optional<ReportSender> report) {
  auto frontend = make_router(*context, "create frontend ROUTER");
  if (!frontend) return std::unexpected(frontend.error());
  auto backend = make_router(*context, "create backend ROUTER");
  if (!backend) return std::unexpected(backend.error());
  // The loop never waits for room in a peer's pipe, so the room a healthy
  // peer needs for a burst (a worker handed the whole queue at a tick, a
  // client with many calls outstanding, every request for a peer's services
  // down its link identity's one pipe) is kept on the broker's side.
  for (zmq::socket_ref socket : {zmq::socket_ref(*frontend), zmq::socket_ref(*backend)}) {
    if (auto r = apply_low_latency_options(socket, ::korvane::broker::router_send_hwm(config.snd_hwm), config.rcv_hwm);
        !r) {
      return r;
    }
  }
  // A ROUTER would drop what does not fit its peer's pipe without a word;
  // the loop is told, and decides by the kind of message.
  for (zmq::socket_ref socket : {zmq::socket_ref(*frontend), zmq::socket_ref(*backend)}) {
    if (auto r = ::korvane::broker::apply_router_delivery(socket); !r) return r;
  }

  auto front_bound = bind_socket(*frontend, config.frontend_bind, transports::kServiceFrontend, config);
  if (!front_bound) return std::unexpected(front_bound.error());
  auto back_bound = bind_socket(*backend, config.backend_bind, transports::kServiceBackend, config);
  if (!back_bound) return std::unexpected(back_bound.error());

  if (report) {
    (void)report->send({front_bound->tcp, back_bound->tcp});
    report.reset();
  }
  log_banner(*front_bound, *back_bound, config);

  if (!config.peers.empty()) {
    auto r = bridge::run_federated(context, std::move(*frontend), std::move(*backend), config, *shutdown,
                                   metrics);
    if (!r) return std::unexpected(std::move(r.error()).context("federated broker loop"));
    return {};
  }
  if (auto r = broker::run_loop(*frontend, *backend, config, *shutdown, metrics); !r) {
    return std::unexpected(std::move(r.error()).context("broker loop"));
  }
  return {};
}

}  // namespace korvane::broker::service_bus
