// What every control-plane post shares: the three service names, the timing
// (how long a post waits for its answer, how often registrations are
// refreshed) and the rule that picks the endpoint posts go to.
//
// The timing is process-wide so that the node, its guards and its ledger all
// agree on it; tests shorten it, everything else keeps the defaults (2 s and
// 10 s). A changed timing applies to waits and posts that start afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::runtime::control_plane {

inline constexpr std::string_view kTopologyRegisterService = "/korvane/topology/register";
inline constexpr std::string_view kTopologyUnregisterService = "/korvane/topology/unregister";
inline constexpr std::string_view kTopicTypeRegisterService = "/korvane/topic_type/register";

// The default service frontend port, where posts go when no frontend is set.
inline constexpr std::uint16_t kServiceFrontendPort = 15662;

// Each post builds its own socket with these high-water marks.
inline constexpr std::int32_t kPostHighWaterMark = 4;

struct Timing {
  std::chrono::nanoseconds call_timeout = std::chrono::seconds(2);
  std::chrono::nanoseconds refresh_interval = std::chrono::seconds(10);
};

Timing timing();
// Returns the previous timing. Thread-safe.
Timing set_timing(Timing timing);

// The control-plane endpoint for a node: the service frontend trimmed of
// surrounding white space when it is set and not blank; else, for transport
// "ws", the local TCP address of the default frontend port; else the default
// frontend of `host` on `transport`. None for an unknown transport.
std::optional<std::string> control_plane_endpoint(const std::optional<std::string>& service_frontend,
                                                  std::string_view host, std::string_view transport);

// Sends one request to `service` at `endpoint` on a socket of its own, on the
// ZeroMQ context that only posts use (one per process), waiting up to the
// call time-out; the reply is discarded.
// Returns the error's text on failure, for the caller's log line.
std::optional<std::string> post(const std::string& endpoint, std::string_view service, std::string_view request);

}  // namespace korvane::runtime::control_plane
