/*
 * Computes what each peer should be told and sends the difference from what link.advertised says
 * it was told. sync_all_advertisements collects candidates, desired_for reduces them to one entry
 * per action for a given link, and sync_link sends withdrawals and then announcements.
 * link.advertised changes only after an accepted send, and send_peer_heartbeats walks that same
 * map.
 */
#include "broker/action_bus/advertise.hpp"

#include <zmq.h>

#include <array>
#include <optional>
#include <string>

#include "broker/action_bus/goals.hpp"
#include "broker/action_bus/wire.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::broker::action_bus::bridge::advertise {

namespace {

// Borrows its text from the registry, the route snapshot and own_id, so it is valid only within
// one sync_all_advertisements call.
struct Candidate {
  std::string_view action;
  std::string_view origin;
  std::string_view hops;
  std::optional<std::size_t> link;  // none for a local action
};

// For a route learned on link 0 with hops "a,b", link 0 is refused, link 1 is refused if its peer
// is "b" or still unknown, and accepted if its peer is "c". A local action is offered even to an
// unknown peer.
bool wanted(const Candidate& c, std::size_t link, const std::optional<std::string>& peer) {
  if (!c.link) return !(peer && goals::hop_contains(c.hops, *peer));
  return *c.link != link && peer && !goals::hop_contains(c.hops, *peer);
}

WorkerRegistry::Map<Advertised> desired_for(const std::vector<Candidate>& candidates, std::size_t link,
                                            const std::optional<std::string>& peer, std::string_view own_id) {
  WorkerRegistry::Map<Advertised> desired;
  for (const Candidate& c : candidates) {
    if (!wanted(c, link, peer)) continue;
    auto it = desired.find(c.action);
    // The first candidate for an action is kept, and only one whose origin is this broker may
    // replace it.
    if (it == desired.end()) {
      desired.emplace(std::string(c.action), Advertised{std::string(c.origin), std::string(c.hops)});
    } else if (c.origin == own_id) {
      it->second = Advertised{std::string(c.origin), std::string(c.hops)};
    }
  }
  return desired;
}

bool send_now(zmq::socket_t& socket, std::span<const std::string_view> parts) {
  return zmq_helpers::send_parts(socket, parts, ZMQ_DONTWAIT).has_value();
}

void sync_link(PeerLink& link, const WorkerRegistry::Map<Advertised>& desired) {
  for (auto it = link.advertised.begin(); it != link.advertised.end();) {
    const std::array<std::string_view, 2> withdrawal{broker::wire::kDisconnect, it->first};
    // A refused withdrawal leaves its entry in place, so the next call finds it still unwanted and
    // tries again.
    if (desired.find(it->first) == desired.end() && send_now(link.socket, withdrawal)) {
      it = link.advertised.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [action, want] : desired) {
    const auto known = link.advertised.find(action);
    // The comparison covers origin and path, so a known action whose hops went from "a" to "a,b"
    // is announced again.
    if (known != link.advertised.end() && known->second == want) continue;
    const std::array<std::string_view, 4> parts{kReadyFed, action, want.origin, want.hops};
    if (send_now(link.socket, parts)) link.advertised.insert_or_assign(action, want);
  }
}

}  // namespace

void sync_all_advertisements(std::vector<PeerLink>& links, const WorkerRegistry& registry,
                             const RemoteActions& remote, std::string_view own_id) {
  const std::vector<AdvertisedRoute> routes = remote.advertise_snapshot(own_id);
  std::vector<Candidate> candidates;
  for (const auto& [action, workers] : registry.workers()) {
    candidates.push_back(Candidate{action, own_id, own_id, std::nullopt});
  }
  for (const AdvertisedRoute& r : routes) candidates.push_back(Candidate{r.action, r.origin, r.hops, r.link});
  // The index is compared with the link number stored in each route, so links must keep their
  // positions for as long as routes refer to them.
  for (std::size_t i = 0; i < links.size(); ++i) {
    sync_link(links[i], desired_for(candidates, i, links[i].peer_id, own_id));
  }
}

void send_peer_heartbeats(std::vector<PeerLink>& links) {
  for (PeerLink& link : links) {
    for (const auto& [action, advertised] : link.advertised) {
      const std::array<std::string_view, 2> parts{broker::wire::kHeartbeat, action};
      (void)send_now(link.socket, parts);
    }
  }
}

}  // namespace korvane::broker::action_bus::bridge::advertise
