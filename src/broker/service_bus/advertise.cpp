/*
 * Turns the worker registry into the announcements each peer link should carry. A synchronisation
 * flattens the registry into routes once, then for each link picks one route per service,
 * withdraws what is no longer wanted and announces what is new or different. The link's own
 * advertised record is the state these steps share: it changes only after a send that succeeded,
 * so whatever failed still differs at the next synchronisation, and heartbeats are sent from that
 * same record.
 */
#include "broker/service_bus/advertise.hpp"

#include <map>
#include <optional>
#include <string>

#include "broker/action_bus/goals.hpp"
#include "service_bus/wire.hpp"

namespace korvane::broker::service_bus {
namespace {

using action_bus::goals::extend_hops;
using action_bus::goals::hop_contains;
namespace wire = ::korvane::service_bus::wire;

// One way this broker can reach a service; `via` is the peer it was learned
// from, empty for a local worker.
struct Route {
  std::string service;
  Advertisement advertisement;
  std::string via;
};

std::vector<Route> routes_of(const WorkerRegistry& registry, std::string_view own_id) {
  std::vector<Route> routes;
  for (const auto& [service, bindings] : registry.workers()) {
    for (const WorkerInfo& binding : bindings) {
      if (binding.is_local()) {
        routes.push_back({service, {std::string(own_id), std::string(own_id)}, {}});
      } else {
        const auto& fed = std::get<FederatedSource>(binding.source);
        routes.push_back({service, {fed.origin, extend_hops(fed.hops, own_id)}, fed.peer_id});
      }
    }
  }
  return routes;
}

// A learned route with via b and hops a, b, own_id may go to c, but not to a or b, where it would
// loop, nor over a link whose peer id is still unknown.
bool may_announce(const Route& route, const std::optional<std::string>& peer) {
  if (route.via.empty()) return !peer || !hop_contains(route.advertisement.hops, *peer);
  return peer && route.via != *peer && !hop_contains(route.advertisement.hops, *peer);
}

std::map<std::string, Advertisement, std::less<>> desired_for(const std::vector<Route>& routes,
                                                              const std::optional<std::string>& peer,
                                                              std::string_view own_id) {
  std::map<std::string, Advertisement, std::less<>> desired;
  for (const Route& route : routes) {
    if (!may_announce(route, peer)) continue;
    // The first route found is kept, so registry order decides between learned ones.
    auto [it, inserted] = desired.try_emplace(route.service, route.advertisement);
    // A service served here is always announced as this broker's own.
    if (!inserted && route.advertisement.origin == own_id) it->second = route.advertisement;
  }
  return desired;
}

void withdraw_missing(PeerLink& link, const std::map<std::string, Advertisement, std::less<>>& desired) {
  for (auto it = link.advertised.begin(); it != link.advertised.end();) {
    // The entry is erased only once the withdrawal went; until then it stays recorded and keeps
    // getting heartbeats.
    if (!desired.contains(it->first) && send_on_link(link, wire::command_parts(wire::Command::Disconnect, it->first))) {
      it = link.advertised.erase(it);
    } else {
      ++it;
    }
  }
}

void announce_changed(PeerLink& link, const std::map<std::string, Advertisement, std::less<>>& desired) {
  // One failed send keeps reannounce set, so the next synchronisation repeats every announcement,
  // including those that went this time.
  bool all_sent = true;
  for (const auto& [service, advertisement] : desired) {
    auto known = link.advertised.find(service);
    if (!link.reannounce && known != link.advertised.end() && known->second == advertisement) continue;
    if (send_on_link(link, wire::ready_fed_parts(service, advertisement.origin, advertisement.hops))) {
      link.advertised.insert_or_assign(service, advertisement);
    } else {
      all_sent = false;
    }
  }
  if (all_sent) link.reannounce = false;
}

}  // namespace

void sync_all_advertisements(std::vector<PeerLink>& links, const WorkerRegistry& registry, std::string_view own_id) {
  const std::vector<Route> routes = routes_of(registry, own_id);
  for (PeerLink& link : links) {
    const auto desired = desired_for(routes, link.peer_id, own_id);
    withdraw_missing(link, desired);
    announce_changed(link, desired);
  }
}

void send_peer_heartbeats(std::vector<PeerLink>& links) {
  for (PeerLink& link : links) {
    for (const auto& [service, advertisement] : link.advertised) {
      (void)send_on_link(link, wire::command_parts(wire::Command::Heartbeat, service));
    }
  }
}

}  // namespace korvane::broker::service_bus
