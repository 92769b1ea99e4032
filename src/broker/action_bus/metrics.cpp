/*
 * Counts what happens to goals per action and times their runs. A run's start is stored under its
 * goal id, and whichever call ends or withdraws the run takes it out again, which yields the
 * duration and shows whether the run was still known. The map locks cover finding, adding and
 * copying entries; recorders change the counters afterwards through a shared pointer, without a
 * lock.
 */
#include "broker/action_bus/metrics.hpp"

#include "common/saturating.hpp"
#include "common/time.hpp"

namespace korvane::broker::action_bus {

namespace {

// One decrement that never wraps below 0, even against a concurrent one.
void decrement_to_zero(std::atomic<std::uint64_t>& counter) {
  std::uint64_t value = counter.load(std::memory_order_relaxed);
  // A failed exchange reloads `value`, so the test for 0 is repeated on the fresh count. A plain
  // subtraction at 0 would wrap to the largest 64-bit value.
  while (value != 0 && !counter.compare_exchange_weak(value, value - 1, std::memory_order_relaxed)) {
  }
}

}  // namespace

// The shared pointer keeps the counters usable after the lock is released. A key string is built
// only when the action is new.
std::shared_ptr<ActionCounters> ActionMetrics::counters(std::string_view action) {
  std::lock_guard lock(actions_mu_);
  auto it = actions_.find(action);
  if (it == actions_.end()) it = actions_.emplace(std::string(action), std::make_shared<ActionCounters>()).first;
  return it->second;
}

std::shared_ptr<ActionCounters> ActionMetrics::stamped(std::string_view action) {
  auto c = counters(action);
  c->last_run_at_ms.store(common::unix_millis_now(), std::memory_order_relaxed);
  return c;
}

// Finding and erasing happen under one lock, so a start is handed out once, even if two calls end
// the same goal.
std::optional<ActionMetrics::Start> ActionMetrics::take_start(std::string_view goal_id) {
  std::lock_guard lock(starts_mu_);
  const auto it = starts_.find(std::string(goal_id));
  if (it == starts_.end()) return std::nullopt;
  Start start = std::move(it->second);
  starts_.erase(it);
  return start;
}

void ActionMetrics::set_workers(std::string_view action, std::uint64_t count) {
  stamped(action)->workers.store(count, std::memory_order_relaxed);
}

void ActionMetrics::record_run_start(std::string_view action, std::string_view goal_id, Clock::time_point now) {
  auto c = counters(action);
  c->runs.fetch_add(1, std::memory_order_relaxed);
  c->active.fetch_add(1, std::memory_order_relaxed);
  c->last_run_at_ms.store(common::unix_millis_now(), std::memory_order_relaxed);
  std::lock_guard lock(starts_mu_);
  // The test runs before the insert, so the map can reach 10001 entries; the next start then
  // clears it and leaves just its own. Runs cleared this way add nothing to the average.
  if (starts_.size() > kMaxStarts) starts_.clear();
  // A goal id that starts again replaces its earlier start, so the duration counts from the latest
  // one.
  starts_.insert_or_assign(std::string(goal_id), Start{std::string(action), now});
}

void ActionMetrics::record_run_withdrawn(std::string_view action, std::string_view goal_id) {
  auto c = counters(action);
  decrement_to_zero(c->runs);
  decrement_to_zero(c->active);
  (void)take_start(goal_id);
}

void ActionMetrics::record_run_ok(std::string_view action, std::string_view goal_id, Clock::time_point now) {
  auto c = stamped(action);
  decrement_to_zero(c->active);
  const auto start = take_start(goal_id);
  // Without a known start the run still leaves `active`, but the average keeps its value.
  if (!start) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start->at).count();
  // `now` comes from the caller and may lie before the start; cast directly, a negative duration
  // would become a huge unsigned one.
  const std::uint64_t d = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  const std::uint64_t avg = c->avg_duration_ms.load(std::memory_order_relaxed);
  // Load and store are separate steps, so this relies on a single recording thread; with two, one
  // sample could be lost.
  c->avg_duration_ms.store(common::running_average(avg, d), std::memory_order_relaxed);
}

void ActionMetrics::record_error(std::string_view action, std::optional<std::string_view> goal_id) {
  auto c = stamped(action);
  c->errors.fetch_add(1, std::memory_order_relaxed);
  // Only a goal with a stored start lowers `active`. An error for a goal that never reached a
  // worker raises `errors` alone.
  if (goal_id && take_start(*goal_id)) decrement_to_zero(c->active);
}

void ActionMetrics::record_cancelled(std::string_view action) {
  stamped(action)->cancelled.fetch_add(1, std::memory_order_relaxed);
}

void ActionMetrics::record_worker_died(std::string_view action) {
  stamped(action)->worker_died.fetch_add(1, std::memory_order_relaxed);
}

std::size_t ActionMetrics::action_count() const {
  std::lock_guard lock(actions_mu_);
  return actions_.size();
}

std::size_t ActionMetrics::runs_in_progress() const {
  std::lock_guard lock(starts_mu_);
  return starts_.size();
}

ActionSnapshot make_action_row(const std::string& name, const ActionCounters& counters) {
  constexpr auto relaxed = std::memory_order_relaxed;
  ActionSnapshot row;
  row.name = name;
  row.runs = counters.runs.load(relaxed);
  row.errors = counters.errors.load(relaxed);
  row.worker_died = counters.worker_died.load(relaxed);
  row.cancelled = counters.cancelled.load(relaxed);
  row.active = counters.active.load(relaxed);
  row.workers = counters.workers.load(relaxed);
  row.avg_duration_ms = counters.avg_duration_ms.load(relaxed);
  row.last_run_at_ms = counters.last_run_at_ms.load(relaxed);
  return row;
}

ActionMetricsSnapshot ActionMetrics::snapshot() const {
  ActionMetricsSnapshot out;
  // Held for the whole copy, so no action is added during the walk. Counters may still change, as
  // their writers do not need this lock.
  std::lock_guard lock(actions_mu_);
  out.rows.reserve(actions_.size());
  // The map is ordered by name already, byte-wise as std::string compares.
  for (const auto& [name, counters] : actions_) {
    out.rows.push_back(make_action_row(name, *counters));
    // Adds the value already copied into the row instead of reading the counter again, so the
    // total always equals the sum of the rows.
    out.total_runs += out.rows.back().runs;
  }
  return out;
}

}  // namespace korvane::broker::action_bus
