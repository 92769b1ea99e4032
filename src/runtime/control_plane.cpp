#include "runtime/control_plane.hpp"

#include <atomic>
#include <memory>
#include <zmq.hpp>

#include "service_bus/client.hpp"
#include "transports/endpoints.hpp"

namespace korvane::runtime::control_plane {

namespace {

std::atomic<std::int64_t> g_call_timeout_ns{Timing{}.call_timeout.count()};
std::atomic<std::int64_t> g_refresh_interval_ns{Timing{}.refresh_interval.count()};

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

Timing timing() {
  return Timing{std::chrono::nanoseconds(g_call_timeout_ns.load()),
                std::chrono::nanoseconds(g_refresh_interval_ns.load())};
}

Timing set_timing(Timing timing) {
  Timing previous;
  previous.call_timeout = std::chrono::nanoseconds(g_call_timeout_ns.exchange(timing.call_timeout.count()));
  previous.refresh_interval =
      std::chrono::nanoseconds(g_refresh_interval_ns.exchange(timing.refresh_interval.count()));
  return previous;
}

std::optional<std::string> control_plane_endpoint(const std::optional<std::string>& service_frontend,
                                                  std::string_view host, std::string_view transport) {
  if (service_frontend) {
    const std::string_view trimmed = trim(*service_frontend);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // A WebSocket node has no frontend of its own to derive one from.
  if (transport == "ws") {
    host = "127.0.0.1";
    transport = "tcp";
  }
  auto picked = transports::pick_endpoint(host, kServiceFrontendPort, transports::kServiceFrontend, transport);
  if (!picked) return std::nullopt;
  return std::move(*picked);
}

std::optional<std::string> post(const std::string& endpoint, std::string_view service, std::string_view request) {
  // Never the node's context: a post must not share sockets or lifetime with
  // the node, and its own context is torn down with it.
  auto context = std::make_shared<zmq::context_t>();
  auto client = service_bus::ServiceClient::with_context_hwm(context, endpoint, kPostHighWaterMark, kPostHighWaterMark);
  if (!client) return client.error().to_string();
  auto reply = client->call(service, request, std::nullopt, timing().call_timeout);
  if (!reply) return reply.error().to_string();
  return std::nullopt;
}

}  // namespace korvane::runtime::control_plane
