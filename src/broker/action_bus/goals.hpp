// The action broker's goals in flight, keyed by goal id.
// The table has no capacity of its own: every insert names its limit, so a
// full table refuses instead of growing. Owned by one broker thread; no lock.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "broker/hop_path.hpp"

namespace korvane::broker::action_bus::goals {

struct GoalEntry {
  std::optional<std::size_t> peer;  // link a forwarded goal went over; none for a local worker
  std::string client;               // where replies go (frontend client, or a peer's backend identity)
  std::string worker;               // local worker running it; empty when forwarded
  std::string action;
  std::string goal_id;
  std::optional<std::string> origin;  // backend identity of the peer broker that sent it

  bool operator==(const GoalEntry&) const = default;
};

class GoalTable {
 public:
  // Stores the goal unless its id is already present or the table holds
  // `capacity` entries or more. Returns whether it stored.
  bool try_insert_full(std::string_view goal_id, std::string_view client, std::string_view worker,
                       std::string_view action, std::optional<std::string_view> origin,
                       std::optional<std::size_t> peer, std::size_t capacity);

  const GoalEntry* get(std::string_view goal_id) const;
  bool contains(std::string_view goal_id) const { return get(goal_id) != nullptr; }
  std::optional<GoalEntry> remove(std::string_view goal_id);
  std::size_t size() const { return entries_.size(); }

  // Each takes every matching entry out of the table and returns them, in
  // the table's (unspecified) order.
  std::vector<GoalEntry> evict_worker(std::string_view worker);
  std::vector<GoalEntry> evict_peer(std::size_t peer);
  std::vector<GoalEntry> drain_if(const std::function<bool(const GoalEntry&)>& matches);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::unordered_map<std::string, GoalEntry, Hash, std::equal_to<>> entries_;
};

using broker::extend_hops;
using broker::hop_contains;

}  // namespace korvane::broker::action_bus::goals
