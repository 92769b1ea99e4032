/*
 * Tracks which worker serves which action and picks workers in turn. One map leads from identity
 * to action, the other from action to its workers in order of registration; registering and
 * removing change both together, and the lookups rely on them agreeing. A cursor per action
 * remembers whose turn is next. There is no lock, so calls must not overlap.
 */
#include "broker/action_bus/registry.hpp"

#include <algorithm>

namespace korvane::broker::action_bus {

void WorkerRegistry::register_worker(std::string_view identity, std::string_view action, Clock::time_point now) {
  // Keeps each identity to one action and one entry. A worker that registers again moves to the
  // end of the list.
  remove(identity);
  worker_actions_.emplace(std::string(identity), std::string(action));
  auto it = workers_.find(action);
  if (it == workers_.end()) it = workers_.emplace(std::string(action), std::vector<WorkerInfo>{}).first;
  it->second.push_back(WorkerInfo{std::string(identity), now});
}

void WorkerRegistry::heartbeat(std::string_view identity, Clock::time_point now) {
  const auto action = worker_actions_.find(identity);
  // An unknown worker is not added by its heartbeat; it has to register first.
  if (action == worker_actions_.end()) return;
  const auto list = workers_.find(action->second);
  if (list == workers_.end()) return;
  for (WorkerInfo& info : list->second) {
    if (info.identity == identity) {
      info.last_seen = now;
      return;
    }
  }
}

// Returns the action the worker served, or none if it was unknown. `identity` must not point into
// this registry's own strings, because it is still compared after the map entry that holds the key
// is erased.
std::optional<std::string> WorkerRegistry::remove(std::string_view identity) {
  const auto found = worker_actions_.find(identity);
  if (found == worker_actions_.end()) return std::nullopt;
  std::string action = std::move(found->second);
  worker_actions_.erase(found);
  if (const auto list = workers_.find(action); list != workers_.end()) {
    std::erase_if(list->second, [identity](const WorkerInfo& info) { return info.identity == identity; });
    // Dropping the empty list and its cursor keeps the maps from growing with actions no longer
    // served; the next worker starts again at position 0.
    if (list->second.empty()) {
      workers_.erase(list);
      if (const auto cursor = cursors_.find(action); cursor != cursors_.end()) cursors_.erase(cursor);
    }
  }
  return action;
}

std::optional<std::string> WorkerRegistry::action_of(std::string_view identity) const {
  const auto found = worker_actions_.find(identity);
  if (found == worker_actions_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> WorkerRegistry::select_worker(std::string_view action) {
  const auto list = workers_.find(action);
  if (list == workers_.end() || list->second.empty()) return std::nullopt;
  const std::uint64_t n = list->second.size();
  auto cursor = cursors_.find(action);
  if (cursor == cursors_.end()) cursor = cursors_.emplace(std::string(action), 0).first;
  // Reduced again at use, since the list may have shrunk. With the cursor at 2 and two workers
  // left, 2 % 2 picks the first, and the cursor becomes 3 % 2 = 1.
  const std::uint64_t chosen = cursor->second % n;
  cursor->second = (cursor->second + 1) % n;
  return list->second[chosen].identity;
}

std::uint64_t WorkerRegistry::worker_count(std::string_view action) const {
  const auto list = workers_.find(action);
  return list == workers_.end() ? 0 : list->second.size();
}

std::vector<std::pair<std::string, std::string>> WorkerRegistry::sweep_dead(Clock::time_point now,
                                                                            std::chrono::nanoseconds timeout) {
  std::vector<std::pair<std::string, std::string>> dead;
  for (const auto& [action, list] : workers_) {
    for (const WorkerInfo& info : list) {
      // A last sign of life later than `now` counts as no silence at all. A worker silent for
      // exactly the timeout is kept; only a longer silence drops it.
      const auto elapsed = info.last_seen > now ? Clock::duration::zero() : now - info.last_seen;
      if (elapsed <= timeout) continue;
      if (const auto served = worker_actions_.find(info.identity); served != worker_actions_.end()) {
        dead.emplace_back(info.identity, served->second);
      }
    }
  }
  // Removal waits until the walk is over, because it erases from the lists and maps being walked.
  // The pairs hold copies, so the identities stay valid meanwhile.
  for (const auto& [identity, action] : dead) remove(identity);
  return dead;
}

}  // namespace korvane::broker::action_bus
