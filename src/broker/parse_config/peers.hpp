// Federation peers named by their bus endpoints, as "--message-peer",
// "--service-peer" and "--action-peer" give them. Nothing is trimmed or
// looked up: a bad service or action endpoint surfaces when its link
// connects, while a message peer is checked here because its XSUB endpoint
// is derived from the XPUB port.
#pragma once

#include <cstdint>
#include <string_view>

#include "broker/bus_config.hpp"
#include "errors/error.hpp"

namespace korvane::broker::parse_config {

inline constexpr std::uint16_t kDefaultMessageXpubPort = 15561;
inline constexpr std::uint16_t kDefaultServiceBackendPort = 15663;
inline constexpr std::uint16_t kDefaultActionBackendPort = 15665;

// "tcp://HOST:XPUB" (or "HOST:XPUB", or a bare host on the default XPUB
// port); the peer's XSUB is one port lower on the same host.
errors::Result<MessagePeer> message_peer_from_xpub(std::string_view text);

// "[ID=]ENDPOINT", where ENDPOINT gets "tcp://" and the default backend
// port when it lacks them. Every text gives a peer.
ServicePeer service_peer_from_backend(std::string_view text);
ActionPeer action_peer_from_backend(std::string_view text);

}  // namespace korvane::broker::parse_config
