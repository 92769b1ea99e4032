// The service advertisements a federated broker sends over its links:
// "READY_FED" (service, origin, hops) for what it can reach, "DISCONNECT"
// (service) to withdraw it, "HEARTBEAT" (service) at every tick to keep its
// link identity alive in the peer's registry.
//
// Over each link a service is announced as this broker's own (origin and
// hops both this broker's id) when a local worker serves it; otherwise by the
// first learned route that neither came from that link's peer nor has already
// passed it, with this broker's id appended to its hops. Learned routes go
// only to links whose peer id is known.
//
// Only differences from what a link recorded are sent, except that a link
// marked `reannounce` sends every announcement again (its peer may have
// forgotten them: a restarted peer, or one that swept this broker's identity
// while the connection stayed up). A send that fails is retried at the next
// synchronisation; nothing here fails.
#pragma once

#include <string_view>
#include <vector>

#include "broker/service_bus/links.hpp"
#include "broker/worker_registry.hpp"

namespace korvane::broker::service_bus {

// Brings every link's announcements in line with the registry.
void sync_all_advertisements(std::vector<PeerLink>& links, const WorkerRegistry& registry, std::string_view own_id);

// One "HEARTBEAT" per service announced over each link; failures are skipped.
void send_peer_heartbeats(std::vector<PeerLink>& links);

}  // namespace korvane::broker::service_bus
