// Timers of an executor (or of a WebSocket node's runtime): firing those
// that are due and telling the loop how long it may wait. The schedule is
// relative to the tick: a timer fires at most once per tick, missed periods
// are not made up, and a late tick shifts all later firings.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/callback_group.hpp"
#include "runtime/handlers.hpp"

namespace korvane::runtime {

using Instant = std::chrono::steady_clock::time_point;

struct Timer {
  std::chrono::nanoseconds period;  // never zero
  Instant next_deadline;
  CallbackGroup group;
  TimerCallback callback;
  std::uint64_t id = 0;
  bool cancelled = false;
};

// Where a due timer's job goes; the executor defers inline jobs until it has
// let go of its lock.
using JobSink = std::function<void(const CallbackGroup& group, Job job)>;

// Fires every timer that is due at `now` through `sink`, and moves its
// deadline to now + period (saturating). Returns whether any fired.
bool tick_timers(std::vector<Timer>& timers, Instant now, const JobSink& sink);

// Milliseconds until the earliest deadline of a timer that is not
// cancelled: 0 when due, a fraction counted as a whole millisecond, so that
// a wait of this long ends at or after the deadline instead of polling in
// a loop through its last millisecond; none without such a timer.
std::optional<std::int64_t> ms_until_next_timer(const std::vector<Timer>& timers, Instant now);

}  // namespace korvane::runtime
