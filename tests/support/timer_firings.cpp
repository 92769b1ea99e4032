/*
 * Records steady-clock times in the timer's callback under a mutex, so that a test thread can ask
 * for the widest gap: firings at 10 and 30 ms in a window from 0 to 60 ms give 30 ms, the tail.
 */
#include "support/timer_firings.hpp"

#include <algorithm>

namespace korvane::test_support {

runtime::TimerCallback TimerFirings::callback() {
  return runtime::make_timer_callback([this] {
    std::lock_guard lock(mu_);
    at_.push_back(Clock::now());
  });
}

bool TimerFirings::any() const {
  std::lock_guard lock(mu_);
  return !at_.empty();
}

TimerFirings::Clock::duration TimerFirings::widest_gap(Clock::time_point from, Clock::time_point to) const {
  std::lock_guard lock(mu_);
  Clock::duration widest{};
  Clock::time_point last = from;
  for (const auto at : at_) {
    if (at < from || at > to) continue;
    widest = std::max(widest, at - last);
    last = at;
  }
  return std::max(widest, to - last);
}

}  // namespace korvane::test_support
