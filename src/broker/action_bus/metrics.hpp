// ActionMetrics: per-action counters the action bus thread writes while it
// routes goals and the console reads on its own threads.
// Counters are relaxed atomics, so a row may mix values from before and after
// an update; the action map and the start map sit behind two mutexes that no
// operation holds together. Nothing here fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvane::broker::action_bus {

struct ActionCounters {
  std::atomic<std::uint64_t> runs{0};         // goals handed to a worker
  std::atomic<std::uint64_t> errors{0};       // error results
  std::atomic<std::uint64_t> worker_died{0};  // goals lost with their worker
  std::atomic<std::uint64_t> cancelled{0};
  std::atomic<std::uint64_t> active{0};   // goals running now; never below 0
  std::atomic<std::uint64_t> workers{0};  // as last set by the broker
  // Smoothed duration of successful runs; 0 means no value yet.
  std::atomic<std::uint64_t> avg_duration_ms{0};
  // Unix milliseconds of the last change to this action's counters.
  std::atomic<std::uint64_t> last_run_at_ms{0};
};

struct ActionSnapshot {
  std::string name;
  std::uint64_t runs = 0;
  std::uint64_t errors = 0;
  std::uint64_t worker_died = 0;
  std::uint64_t cancelled = 0;
  std::uint64_t active = 0;
  std::uint64_t workers = 0;
  std::uint64_t avg_duration_ms = 0;
  std::uint64_t last_run_at_ms = 0;

  bool operator==(const ActionSnapshot&) const = default;
};

struct ActionMetricsSnapshot {
  std::vector<ActionSnapshot> rows;  // ascending by name, byte-wise
  std::uint64_t total_runs = 0;
};

// One row: the name, then each counter read once, in declaration order.
ActionSnapshot make_action_row(const std::string& name, const ActionCounters& counters);

class ActionMetrics {
 public:
  using Clock = std::chrono::steady_clock;

  // A start that finds more than this many runs in progress empties the
  // start map first, so runs that never finish cannot grow it without bound.
  static constexpr std::size_t kMaxStarts = 10000;

  static std::shared_ptr<ActionMetrics> create() { return std::make_shared<ActionMetrics>(); }

  // The action's counters, created zeroed on first use and never removed.
  std::shared_ptr<ActionCounters> counters(std::string_view action);

  void set_workers(std::string_view action, std::uint64_t count);
  // A goal was handed to a worker; `now` is the run's start.
  void record_run_start(std::string_view action, std::string_view goal_id, Clock::time_point now = Clock::now());
  // A goal counted by record_run_start could not be handed over after all:
  // the run is taken back as if it had never started.
  void record_run_withdrawn(std::string_view action, std::string_view goal_id);
  // The goal's RESULT was forwarded: folds the run's duration into the
  // average of `action` when its start is still known.
  void record_run_ok(std::string_view action, std::string_view goal_id, Clock::time_point now = Clock::now());
  // An error result; with the id of a run in progress, that run ends.
  void record_error(std::string_view action, std::optional<std::string_view> goal_id);
  void record_cancelled(std::string_view action);
  void record_worker_died(std::string_view action);

  std::size_t runs_in_progress() const;

  // A copy of every action's counters, sorted by name, with the summed runs.
  ActionMetricsSnapshot snapshot() const;
  // Number of actions with counters; as rows are never removed, an
  // unchanged count means unchanged names.
  std::size_t action_count() const;

 private:
  struct Start {
    std::string action;
    Clock::time_point at;
  };

  std::shared_ptr<ActionCounters> stamped(std::string_view action);
  std::optional<Start> take_start(std::string_view goal_id);

  mutable std::mutex actions_mu_;
  std::map<std::string, std::shared_ptr<ActionCounters>, std::less<>> actions_;
  mutable std::mutex starts_mu_;
  std::unordered_map<std::string, Start> starts_;
};

}  // namespace korvane::broker::action_bus
