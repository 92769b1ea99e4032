/*
 * Both functions make one pass over an unsorted list and skip cancelled timers without removing
 * them.
 */
#include "runtime/timers.hpp"

#include <algorithm>
#include <limits>

#include "common/time.hpp"

namespace korvane::runtime {

bool tick_timers(std::vector<Timer>& timers, Instant now, const JobSink& sink) {
  bool fired = false;
  for (auto& timer : timers) {
    if (timer.cancelled || timer.next_deadline > now) continue;
    // The job owns its copy of the callback handle, so it needs nothing from the timer when it
    // runs later.
    sink(timer.group, [callback = timer.callback] { (*callback)(); });
    // With a 100 ms period, a timer due at 1000 but ticked at 1030 is next due at 1130.
    timer.next_deadline = common::saturating_add(now, timer.period);
    fired = true;
  }
  return fired;
}

std::optional<std::int64_t> ms_until_next_timer(const std::vector<Timer>& timers, Instant now) {
  std::optional<std::int64_t> best;
  for (const auto& timer : timers) {
    if (timer.cancelled) continue;
    std::int64_t ms = 0;
    if (timer.next_deadline > now) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(timer.next_deadline - now);
      ms = std::min<std::int64_t>(left.count(), std::numeric_limits<std::int64_t>::max());
    }
    best = best ? std::min(*best, ms) : ms;
  }
  return best;
}

}  // namespace korvane::runtime
