/*
 * Routes are grouped by action, and within an action the code scans a vector for the wanted link.
 * An advertisement enters through upsert, heartbeats refresh its time, and remove_action_peer or
 * sweep_dead take it out again. Both removals also erase an action whose vector became empty, and
 * routes() relies on that to answer nullptr for an action without routes. There is no locking
 * here, so calls must stay on one thread.
 */
#include "broker/action_bus/routes.hpp"

#include <algorithm>

#include "broker/action_bus/goals.hpp"
#include "common/time.hpp"

namespace korvane::broker::action_bus::bridge {

void RemoteActions::upsert(std::string_view action, std::size_t link, std::string_view origin,
                           std::string_view hops, Clock::time_point now) {
  auto it = routes_.find(action);
  if (it == routes_.end()) it = routes_.emplace(std::string(action), std::vector<RemoteRoute>{}).first;
  // Overwriting the entry in place keeps its position, so a repeated advertisement does not change
  // the creation order, and it keeps a link from getting a second route.
  for (RemoteRoute& route : it->second) {
    if (route.link != link) continue;
    route.origin = std::string(origin);
    route.hops = std::string(hops);
    route.last_seen = now;
    return;
  }
  it->second.push_back(RemoteRoute{std::string(origin), std::string(hops), now, link});
}

bool RemoteActions::heartbeat_peer(std::size_t link, std::string_view action, Clock::time_point now) {
  const auto it = routes_.find(action);
  if (it == routes_.end()) return false;
  for (RemoteRoute& route : it->second) {
    if (route.link != link) continue;
    route.last_seen = now;
    return true;
  }
  return false;
}

void RemoteActions::remove_action_peer(std::size_t link, std::string_view action) {
  const auto it = routes_.find(action);
  if (it == routes_.end()) return;
  std::erase_if(it->second, [link](const RemoteRoute& r) { return r.link == link; });
  if (it->second.empty()) routes_.erase(it);
}

std::vector<StaleRoute> RemoteActions::sweep_dead(Clock::time_point now, std::chrono::milliseconds timeout) {
  std::vector<StaleRoute> stale;
  for (auto it = routes_.begin(); it != routes_.end();) {
    // The predicate also records what it drops. Reading it->first is fine here because the map
    // entry is not erased until the vector has been filtered.
    std::erase_if(it->second, [&](const RemoteRoute& r) {
      if (!common::has_expired(r.last_seen, timeout, now)) return false;
      stale.push_back(StaleRoute{r.link, it->first});
      return true;
    });
    it = it->second.empty() ? routes_.erase(it) : std::next(it);
  }
  // Hash map order is unspecified, so sorting makes the result repeatable: (2, arm), (1, nav), (1,
  // arm) comes back as (1, arm), (1, nav), (2, arm).
  std::sort(stale.begin(), stale.end(), [](const StaleRoute& a, const StaleRoute& b) {
    return std::tie(a.link, a.action) < std::tie(b.link, b.action);
  });
  return stale;
}

bool RemoteActions::has_link(std::size_t link) const {
  for (const auto& [action, list] : routes_) {
    for (const RemoteRoute& route : list) {
      if (route.link == link) return true;
    }
  }
  return false;
}

std::vector<AdvertisedRoute> RemoteActions::advertise_snapshot(std::string_view own_id) const {
  std::vector<AdvertisedRoute> snapshot;
  for (const auto& [action, list] : routes_) {
    for (const RemoteRoute& route : list) {
      snapshot.push_back(AdvertisedRoute{action, route.origin, goals::extend_hops(route.hops, own_id), route.link});
    }
  }
  return snapshot;
}

// The pointer refers into the map, so it must not be kept across a removal or sweep that may erase
// the action.
const std::vector<RemoteRoute>* RemoteActions::routes(std::string_view action) const {
  const auto it = routes_.find(action);
  return it == routes_.end() ? nullptr : &it->second;
}

}  // namespace korvane::broker::action_bus::bridge
