/*
 * Holds goals in flight in a hash map that owns copies of their text, so callers' views need not
 * outlive an insert. Entries leave singly by id or in bulk through one predicate scan, and are
 * handed back by value so their sources can still be answered.
 */
#include "broker/action_bus/goals.hpp"

namespace korvane::broker::action_bus::goals {

bool GoalTable::try_insert_full(std::string_view goal_id, std::string_view client, std::string_view worker,
                                std::string_view action, std::optional<std::string_view> origin,
                                std::optional<std::size_t> peer, std::size_t capacity) {
  if (contains(goal_id)) return false;
  if (entries_.size() >= capacity) return false;
  GoalEntry entry{
      .peer = peer,
      .client = std::string(client),
      .worker = std::string(worker),
      .action = std::string(action),
      .goal_id = std::string(goal_id),
      .origin = origin ? std::optional<std::string>(std::string(*origin)) : std::nullopt,
  };
  entries_.emplace(std::string(goal_id), std::move(entry));
  return true;
}

// The pointer survives other inserts, even a rehash, but dangles once this goal is removed or
// evicted.
const GoalEntry* GoalTable::get(std::string_view goal_id) const {
  const auto it = entries_.find(goal_id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<GoalEntry> GoalTable::remove(std::string_view goal_id) {
  const auto it = entries_.find(goal_id);
  if (it == entries_.end()) return std::nullopt;
  GoalEntry entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

std::vector<GoalEntry> GoalTable::drain_if(const std::function<bool(const GoalEntry&)>& matches) {
  std::vector<GoalEntry> taken;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (matches(it->second)) {
      taken.push_back(std::move(it->second));
      // Erasing invalidates the iterator, so the scan resumes from the one erase returns.
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

// Forwarded goals store an empty worker, so an empty name here would take them all.
std::vector<GoalEntry> GoalTable::evict_worker(std::string_view worker) {
  return drain_if([worker](const GoalEntry& e) { return e.worker == worker; });
}

std::vector<GoalEntry> GoalTable::evict_peer(std::size_t peer) {
  // An empty peer equals no index, so evicting link 0 leaves local workers' goals alone.
  return drain_if([peer](const GoalEntry& e) { return e.peer == peer; });
}

}  // namespace korvane::broker::action_bus::goals
