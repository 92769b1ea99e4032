// WorkerRegistry: the local action servers that announced themselves on the
// backend, the one action each serves, when each was last heard from, and
// who gets the next goal of an action (round robin in registration order,
// blind to how many goals a worker holds). Owned by one broker loop; it keeps
// state only, sends nothing and never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvane::broker::action_bus {

struct WorkerInfo {
  std::string identity;
  std::chrono::steady_clock::time_point last_seen;
};

class WorkerRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using Map = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  // A READY: the worker serves `action` alone from now on and moves to the
  // end of that action's list, even when it was registered for it already.
  void register_worker(std::string_view identity, std::string_view action, Clock::time_point now);
  // A HEARTBEAT; never registers an unknown identity.
  void heartbeat(std::string_view identity, Clock::time_point now);
  // Forgets the worker; returns the action it served, if it was registered.
  std::optional<std::string> remove(std::string_view identity);

  // The action the worker serves, if it is registered.
  std::optional<std::string> action_of(std::string_view identity) const;

  std::optional<std::string> select_worker(std::string_view action);
  std::uint64_t worker_count(std::string_view action) const;

  // Removes and returns every worker silent for strictly longer than
  // `timeout`, with the action it served.
  std::vector<std::pair<std::string, std::string>> sweep_dead(Clock::time_point now,
                                                               std::chrono::nanoseconds timeout);

  // Actions with at least one worker, with their workers in list order.
  const Map<std::vector<WorkerInfo>>& workers() const { return workers_; }
  bool has_cursor(std::string_view action) const { return cursors_.find(action) != cursors_.end(); }

 private:
  Map<std::vector<WorkerInfo>> workers_;
  Map<std::string> worker_actions_;
  Map<std::uint64_t> cursors_;
};

}  // namespace korvane::broker::action_bus
