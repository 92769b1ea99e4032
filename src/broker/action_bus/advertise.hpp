// What this broker tells its peers over its links: every action it can
// serve (local workers first, as its own) and every action it learned from
// another link, each with its origin and the path the advertisement took.
// Nothing goes back over the link it came from, nor to a peer already on its
// path, and routes learned elsewhere are offered only to peers whose id is
// known. Each call sends only what changed since the last accepted send;
// every send is made without waiting and a refused one is retried next time.
#pragma once

#include <string_view>
#include <vector>

#include "broker/action_bus/links.hpp"
#include "broker/action_bus/routes.hpp"
#include "broker/worker_registry.hpp"
#include "service_bus/wire.hpp"

namespace korvane::broker::action_bus::bridge::advertise {

using ::korvane::service_bus::wire::kReadyFed;

// "DISCONNECT" for each advertised action no longer wanted on a link, then
// "READY_FED", action, origin, path for each new or changed one.
void sync_all_advertisements(std::vector<PeerLink>& links, const WorkerRegistry& registry,
                             const RemoteActions& remote, std::string_view own_id);

// "HEARTBEAT", action for every action advertised on every link.
void send_peer_heartbeats(std::vector<PeerLink>& links);

}  // namespace korvane::broker::action_bus::bridge::advertise
