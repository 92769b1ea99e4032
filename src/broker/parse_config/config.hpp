// KorvaneConfig: the whole configuration of one broker, a plain value that
// the broker start takes by value. The command line and the Python keyword
// entry both build it from these defaults; nothing is read from files or the
// environment. A default-constructed record carries every default.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "broker/bus_config.hpp"
#include "broker/parse_config/socket_address.hpp"

namespace korvane::broker::parse_config {

inline constexpr std::uint16_t kDefaultApiPort = 15570;

// The HTTP API listener.
struct WsGatewayConfig {
  // Browser origins allowed by the API's CORS policy; empty allows any.
  std::vector<std::string> cors_origins;
  SocketAddress api_listen = SocketAddress::any_v4(kDefaultApiPort);

  bool operator==(const WsGatewayConfig&) const = default;
};

// The web console switches. The console is served on the API listener, so
// `listen` only mirrors the API address and `cors_origins` is kept for the
// option's sake: the API's policy is built from the gateway's origins.
struct ConsoleBrokerConfig {
  std::vector<std::string> cors_origins;
  SocketAddress listen = SocketAddress::any_v4(kDefaultApiPort);
  bool console_enabled = true;
  bool tank_enabled = true;
  bool docs_enabled = true;
  // How long an event stream stays silent before its ":" comment; no
  // option sets it, tests shorten it.
  std::chrono::milliseconds event_keep_alive{15000};

  bool operator==(const ConsoleBrokerConfig&) const = default;
};

struct KorvaneConfig {
  BusConfig message;
  ServiceBusConfig service;
  ActionBusConfig action;
  WsGatewayConfig gateway;
  ConsoleBrokerConfig console;
  // Absent, empty, "*" and "0.0.0.0" all mean: infer the host.
  std::optional<std::string> advertise_host;
  // Returned as `domainId` by the discovery document; a label only.
  std::uint32_t domain_id = 0;

  bool operator==(const KorvaneConfig&) const = default;
};

}  // namespace korvane::broker::parse_config
