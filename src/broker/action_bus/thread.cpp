#include "broker/action_bus/thread.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zmq.h>

#include <array>
#include <string_view>
#include <tuple>
#include <vector>

#include "broker/action_bus/federation.hpp"
#include "broker/action_bus/loop.hpp"
#include "broker/peer_send.hpp"
#include "common/log.hpp"
#include "transports/endpoints.hpp"

namespace korvane::broker::action_bus {

namespace {

constexpr std::string_view kLogTarget = "korvane::broker::action_bus";

struct BoundSocket {
  std::string tcp;
  std::vector<std::string> endpoints;
};

errors::Result<zmq::socket_t> make_router(zmq::context_t& context, std::string_view what) {
  try {
    return zmq::socket_t(context, zmq::socket_type::router);
  } catch (const zmq::error_t& e) {
    return std::unexpected(errors::Error::from_zmq(e.num()).context(std::string(what)));
  }
}

errors::Result<BoundSocket> bind_socket(zmq::socket_t& socket, const std::string& endpoint,
                                        std::string_view bus_name, const ActionBusConfig& config) {
  if (config.bind_all) {
    auto bound = transports::bind_all(socket, endpoint, bus_name, config.bind_opts);
    if (!bound) return std::unexpected(std::move(bound.error()));
    return BoundSocket{std::move(bound->tcp), std::move(bound->endpoints)};
  }
  auto tcp = transports::bind_tcp(socket, endpoint);
  if (!tcp) return std::unexpected(std::move(tcp.error()));
  return BoundSocket{*tcp, {*tcp}};
}

std::string banner(const BoundSocket& frontend, const BoundSocket& backend, const ActionBusConfig& config) {
  return fmt::format(
      "action_bus_broker broker started\n"
      "  clients (DEALER) connect ->\n"
      "    {}\n"
      "  workers (DEALER) connect ->\n"
      "    {}\n"
      "  transports: {}\n"
      "  routing: by action_name frame, goal_id tracked, body opaque{}",
      fmt::join(frontend.endpoints, "\n    "), fmt::join(backend.endpoints, "\n    "),
      config.bind_all ? "tcp + inproc + ipc per socket" : "tcp only",
      config.peers.empty() ? std::string() : fmt::format("\n  federation: {} peer(s)", config.peers.size()));
}

errors::Result<void> set_option(zmq::socket_ref socket, int option, int value, const char* what) {
  if (zmq_setsockopt(socket.handle(), option, &value, sizeof value) != 0) {
    return std::unexpected(errors::Error::from_zmq(zmq_errno()).context(what));
  }
  return {};
}

}  // namespace

errors::Result<void> apply_low_latency_options(zmq::socket_ref socket, std::int32_t snd_hwm, std::int32_t rcv_hwm) {
  const std::array<std::tuple<int, int, const char*>, 4> options{{
      {ZMQ_LINGER, 0, "set linger"},
      {ZMQ_SNDHWM, snd_hwm, "set sndhwm"},
      {ZMQ_RCVHWM, rcv_hwm, "set rcvhwm"},
      {ZMQ_IMMEDIATE, 1, "set immediate"},
  }};
  for (const auto& [option, value, what] : options) {
    if (auto r = set_option(socket, option, value, what); !r) return r;
  }
  return {};
}

errors::Result<void> run_with_shutdown_ctx_bound(std::shared_ptr<zmq::context_t> context, ActionBusConfig config,
                                                 std::shared_ptr<std::atomic<bool>> shutdown,
                                                 std::shared_ptr<ActionMetrics> metrics,
                                                 std::optional<EndpointReport> report) {
  auto frontend = make_router(*context, "create frontend ROUTER");
  if (!frontend) return std::unexpected(std::move(frontend.error()));
  auto backend = make_router(*context, "create backend ROUTER");
  if (!backend) return std::unexpected(std::move(backend.error()));
  for (zmq::socket_t* socket : {&*frontend, &*backend}) {
    // The loop never waits for room in a peer's pipe, so the room a healthy
    // peer needs for a burst (a tick handing a worker the whole queue, the
    // feedback of many goals to one client) is kept on the broker's side;
    // and the loop is told of what does not fit instead of ZeroMQ dropping
    // it without a word.
    if (auto r = apply_low_latency_options(*socket, ::korvane::broker::router_send_hwm(config.snd_hwm),
                                           config.rcv_hwm);
        !r) {
      return r;
    }
    if (auto r = ::korvane::broker::apply_router_delivery(*socket); !r) return r;
  }
  auto front_bound = bind_socket(*frontend, config.frontend_bind, transports::kActionFrontend, config);
  if (!front_bound) return std::unexpected(std::move(front_bound.error()));
  auto back_bound = bind_socket(*backend, config.backend_bind, transports::kActionBackend, config);
  if (!back_bound) return std::unexpected(std::move(back_bound.error()));

  if (report) {
    // The handle may have stopped waiting; nobody is left to tell then.
    (void)report->try_send({front_bound->tcp, back_bound->tcp});
    report.reset();
  }
  KORVANE_INFO(kLogTarget, "{}", banner(*front_bound, *back_bound, config));

  if (!config.peers.empty()) {
    if (auto r = bridge::run_federated(*context, std::move(*frontend), std::move(*backend), config, *shutdown,
                                       metrics.get());
        !r) {
      return std::unexpected(std::move(r.error()).context("federated action broker loop"));
    }
    return {};
  }
  if (auto r = broker::run_loop(*frontend, *backend, config, *shutdown, metrics.get()); !r) {
    return std::unexpected(std::move(r.error()).context("broker loop"));
  }
  return {};
}

}  // namespace korvane::broker::action_bus
