#include "discovery/announce.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "common/text.hpp"
#include "transports/endpoints.hpp"

namespace korvane::discovery {

using errors::BusError;
using runtime::NodeOptions;

namespace {

struct EndpointField {
  std::string_view name;
  std::optional<std::string> NodeOptions::*field;
  std::string_view bus;
};

// In the order of the announcement's tcp_ports.
constexpr std::array<EndpointField, 6> kEndpointFields = {{
    {"message_xsub", &NodeOptions::message_xsub, transports::kMessageXsub},
    {"message_xpub", &NodeOptions::message_xpub, transports::kMessageXpub},
    {"service_frontend", &NodeOptions::service_frontend, transports::kServiceFrontend},
    {"service_backend", &NodeOptions::service_backend, transports::kServiceBackend},
    {"action_frontend", &NodeOptions::action_frontend, transports::kActionFrontend},
    {"action_backend", &NodeOptions::action_backend, transports::kActionBackend},
}};

std::expected<void, BusError> apply_tcp(const BrokerAnnouncement& a, NodeOptions& o) {
  if (!a.tcp_ports) return std::unexpected(BusError::protocol("discovery announce missing tcp ports"));
  o.host = a.advertise_host;
  for (std::size_t i = 0; i < kEndpointFields.size(); ++i) {
    auto& endpoint = o.*kEndpointFields[i].field;
    if (endpoint) continue;
    const std::uint32_t port = (*a.tcp_ports)[i];
    if (port > 65535) {
      return std::unexpected(
          BusError::protocol(fmt::format("discovery announce invalid {} port {}", kEndpointFields[i].name, port)));
    }
    endpoint = transports::tcp_endpoint(a.advertise_host, static_cast<std::uint16_t>(port));
  }
  return {};
}

template <typename MakeEndpoint>
void fill_unset(NodeOptions& o, MakeEndpoint make) {
  for (const auto& f : kEndpointFields) {
    auto& endpoint = o.*f.field;
    if (!endpoint) endpoint = make(f.bus);
  }
}

std::expected<void, BusError> apply_transport(const BrokerAnnouncement& a, NodeOptions& o) {
  if (o.transport == "tcp") return apply_tcp(a, o);
  if (o.transport == "ipc") {
    if (!a.ipc_dir) return std::unexpected(BusError::protocol("discovery announce has no ipc_dir (broker may be --tcp-only)"));
    fill_unset(o, [&](std::string_view bus) { return transports::ipc_endpoint_in(*a.ipc_dir, bus); });
    return {};
  }
  if (o.transport == "inproc") {
    if (!a.inproc_prefix) {
      return std::unexpected(BusError::protocol("discovery announce has no inproc_prefix (broker may be --tcp-only)"));
    }
    fill_unset(o, [&](std::string_view bus) { return transports::inproc_endpoint_with_prefix(*a.inproc_prefix, bus); });
    return {};
  }
  if (o.transport == "ws") {
    if (!a.api_url) return std::unexpected(BusError::protocol("discovery announce has no ws_url / apiUrl"));
    if (!o.ws_url) o.ws_url = a.api_url;
    return {};
  }
  return std::unexpected(
      BusError::protocol(fmt::format("discovery apply: unknown transport {}", common::debug_quote(o.transport))));
}

}  // namespace

std::expected<NodeOptions, BusError> BrokerAnnouncement::apply(NodeOptions options) const {
  if (auto applied = apply_transport(*this, options); !applied) return std::unexpected(std::move(applied.error()));
  if (!options.api_url && console_url) options.api_url = console_url;
  return options;
}

namespace net {

namespace {

// Connecting a UDP socket sends nothing; it only makes the kernel pick the
// route, and with it the local address, towards this public address.
constexpr const char* kRouteProbeAddress = "8.8.8.8";
constexpr std::uint16_t kRouteProbePort = 80;

std::optional<std::string> default_route_ipv4() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(kRouteProbePort);
  ::inet_pton(AF_INET, kRouteProbeAddress, &probe.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&probe), sizeof probe) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    const std::uint32_t addr = ntohl(local.sin_addr.s_addr);
    char text[INET_ADDRSTRLEN] = {};
    if ((addr >> 24) != 127 && addr != 0 && ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
      result = text;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

std::string resolve_advertise_host(const std::optional<std::string>& explicit_host) {
  if (explicit_host && !explicit_host->empty() && *explicit_host != "*" && *explicit_host != "0.0.0.0") {
    return *explicit_host;
  }
  return default_route_ipv4().value_or("127.0.0.1");
}

}  // namespace net

}  // namespace korvane::discovery
