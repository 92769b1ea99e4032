// RemoteActions: the actions that peer brokers can reach for this broker,
// one RemoteRoute per action and link, learned from the advertisements and
// heartbeats that arrive on the backend from the peers' links. A route stays
// while its peer heartbeats it; the tick drops the silent ones. An action
// has at most one route per link and is present only while it has a route.
// Owned by the federated loop's thread; keeps state only.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "broker/worker_registry.hpp"

namespace korvane::broker::action_bus::bridge {

struct RemoteRoute {
  std::string origin;  // broker whose local workers serve the action
  std::string hops;    // path of the advertisement: origin first, advertising peer last
  std::chrono::steady_clock::time_point last_seen;
  std::size_t link;
};

// A route that the sweep dropped: goals of `action` sent over `link` have
// lost their way back.
struct StaleRoute {
  std::size_t link;
  std::string action;

  bool operator==(const StaleRoute&) const = default;
};

struct AdvertisedRoute {
  std::string action;
  std::string origin;
  std::string hops;  // the route's path with the own id appended
  std::size_t link;
};

class RemoteActions {
 public:
  using Clock = std::chrono::steady_clock;

  // Creates the route of `action` over `link`, or replaces its origin and
  // path; either way it counts as heard from now.
  void upsert(std::string_view action, std::size_t link, std::string_view origin, std::string_view hops,
              Clock::time_point now);
  // Refreshes the route of `action` over `link`; false when there is none.
  bool heartbeat_peer(std::size_t link, std::string_view action, Clock::time_point now);
  void remove_action_peer(std::size_t link, std::string_view action);

  // Drops every route silent for strictly longer than `timeout` and returns
  // them ordered by link, then action.
  std::vector<StaleRoute> sweep_dead(Clock::time_point now, std::chrono::milliseconds timeout);

  // Whether any route still runs over `link`.
  bool has_link(std::size_t link) const;

  // One element per route, its path extended by `own_id`.
  std::vector<AdvertisedRoute> advertise_snapshot(std::string_view own_id) const;

  // The routes of `action` in creation order; nullptr when it has none.
  const std::vector<RemoteRoute>* routes(std::string_view action) const;

 private:
  WorkerRegistry::Map<std::vector<RemoteRoute>> routes_;
};

}  // namespace korvane::broker::action_bus::bridge
