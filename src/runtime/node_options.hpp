// NodeOptions: how a node reaches its broker. A plain value: a host, a
// transport and, each optional, the WebSocket RPC URL, the HTTP API URL and
// the six bus endpoints. An unset bus endpoint is one that discovery may
// fill; a set one is kept as the caller gave it. Only the exact transport
// text "ws" selects WebSocket RPC mode, in which no bus endpoint is handed
// out. The getters fail with Protocol errors and never change the options.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "errors/bus_error.hpp"

namespace korvane::discovery {
struct DiscoverOpts;
}

namespace korvane::runtime {

// The WebSocket RPC address of a "ws" node that was given none.
inline constexpr std::string_view kDefaultWsUrl = "http://127.0.0.1:15570";

struct NodeOptions {
  std::string host{};
  std::string transport{};  // "tcp", "ipc", "inproc" or "ws"
  std::optional<std::string> ws_url{};  // the broker API URL, kept in its http:// form
  std::optional<std::string> api_url{};
  std::optional<std::string> message_xsub{};  // publishers connect here
  std::optional<std::string> message_xpub{};  // subscribers connect here
  std::optional<std::string> service_frontend{};
  std::optional<std::string> service_backend{};
  std::optional<std::string> action_backend{};
  std::optional<std::string> action_frontend{};

  // Presets. empty_endpoints: "tcp" on `host`, nothing else set. ws_at:
  // "ws" to `url` on 127.0.0.1. ipc_at / inproc_at: on "localhost", every
  // endpoint formed in `directory` / under `prefix`.
  static NodeOptions empty_endpoints(std::string host);
  static NodeOptions ws_at(std::string url);
  static NodeOptions ipc_at(std::string_view directory);
  static NodeOptions inproc_at(std::string_view prefix);

  // The field's endpoint; fails in "ws" mode whatever the field holds, and
  // when the field is unset (naming what fills it).
  std::expected<std::string, errors::BusError> message_xsub_endpoint() const;
  std::expected<std::string, errors::BusError> message_xpub_endpoint() const;
  std::expected<std::string, errors::BusError> service_frontend_endpoint() const;
  std::expected<std::string, errors::BusError> service_backend_endpoint() const;
  std::expected<std::string, errors::BusError> action_backend_endpoint() const;
  std::expected<std::string, errors::BusError> action_frontend_endpoint() const;

  // ws_url, or kDefaultWsUrl when unset; fails unless the transport is "ws".
  std::expected<std::string, errors::BusError> resolved_ws_url() const;

  // Fetches the broker's discovery document once and fills the endpoints
  // still unset for the options' transport (and the API URL when unset).
  // A failure is returned unchanged and the options given are gone: a
  // caller that needs them keeps a copy.
  static std::expected<NodeOptions, errors::BusError> discover(NodeOptions options, discovery::DiscoverOpts opts);

  NodeOptions clone() const { return *this; }

  bool operator==(const NodeOptions&) const = default;
};

}  // namespace korvane::runtime
