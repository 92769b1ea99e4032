/*
 * Merges what a broker announced into a by-value copy of the node's options and hands that copy
 * back. The transport string picks one branch. The tcp, ipc and inproc branches share one table of
 * bus endpoints, so a new bus needs a row there, while ws touches no bus endpoint. The API URL is
 * looked at only once the transport step has succeeded.
 */
#include "runtime/announcement.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "common/text.hpp"
#include "transports/endpoints.hpp"

namespace korvane::runtime {

using discovery::BrokerAnnouncement;
using errors::BusError;

namespace {

// `name` appears in error text, `field` points at the option to fill, and `bus` goes to the ipc
// and inproc endpoint makers.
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
  // Written before any port is checked. A later failure discards the whole copy, so no caller sees
  // a half-filled result.
  o.host = a.advertise_host;
  for (std::size_t i = 0; i < kEndpointFields.size(); ++i) {
    auto& endpoint = o.*kEndpointFields[i].field;
    // Skipping comes before the range check, so an announced port of 70000 is no error for an
    // endpoint the caller already set.
    if (endpoint) continue;
    const std::uint32_t port = (*a.tcp_ports)[i];
    // Checked before the narrowing cast below, which would turn 65536 into port 0.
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

// Each branch requires its announced value first: with all six endpoints given, ipc still fails
// without `ipc_dir`.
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

std::expected<NodeOptions, BusError> apply_announcement(const BrokerAnnouncement& announcement, NodeOptions options) {
  if (auto applied = apply_transport(announcement, options); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  if (!options.api_url && announcement.console_url) options.api_url = announcement.console_url;
  return options;
}

}  // namespace korvane::runtime
