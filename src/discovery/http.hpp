// Discovery client: fetches a broker's discovery document over HTTP and turns
// it into the BrokerAnnouncement a node keeps. Every call builds its own HTTP
// client and shares nothing, so calls may run on any number of threads. All
// failures are BusError::Protocol values.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/document.hpp"
#include "errors/bus_error.hpp"

namespace korvane::discovery {

inline constexpr std::uint16_t kDefaultApiPort = 15570;

// Where and how long to ask.
struct DiscoverOpts {
  std::string api_url;                   // with or without scheme
  std::optional<std::string> broker_id;  // absent accepts any broker
  std::chrono::nanoseconds timeout = std::chrono::seconds(3);  // connect and per-read

  // The API on `host` at the default port; "localhost" becomes 127.0.0.1.
  static DiscoverOpts for_host(std::string_view host);
};

// What a node keeps of a broker's document.
struct BrokerAnnouncement {
  std::string broker_id;
  std::string advertise_host;
  std::optional<std::string> ipc_dir;
  std::optional<std::string> inproc_prefix;
  std::optional<std::string> api_url;
  std::optional<std::string> console_url;
  // messageXsub, messageXpub, serviceFrontend, serviceBackend,
  // actionFrontend, actionBackend.
  std::optional<std::array<std::uint32_t, 6>> tcp_ports;
  std::uint32_t domain_id = 0;

  bool operator==(const BrokerAnnouncement&) const = default;
};

namespace http {

// Drops Unicode white space (in UTF-8) from both ends.
std::string_view trim_white_space(std::string_view text);

// Trims white space and trailing "/", and puts "http://" in front unless the
// text already starts with "http://" or "https://".
std::string normalize_api_base(std::string_view address);

// One GET of {base}/api/v1/discover; `timeout` bounds the connection attempt
// and each wait for data, not the exchange as a whole.
std::expected<DiscoverResponse, errors::BusError> fetch_discover(std::string_view api_address,
                                                                 std::chrono::nanoseconds timeout);

// fetch_discover, then the broker id check and the six TCP ports.
std::expected<BrokerAnnouncement, errors::BusError> wait(DiscoverOpts options);

// The endpoint's TCP port; a missing port or port 0 fails naming `key`.
std::expected<std::uint16_t, errors::BusError> require_port(std::string_view endpoint, std::string_view key);

// Puts `host` in place of a wildcard bind host (0.0.0.0, * or [::]).
std::string rewrite_bind_host(std::string_view endpoint, std::string_view host);

}  // namespace http

namespace net {

// The port of a "tcp://" endpoint, or nothing when there is none to read.
std::optional<std::uint16_t> tcp_port_from_bind(std::string_view endpoint);

}  // namespace net

}  // namespace korvane::discovery
