// TimerFirings: when a timer fired, for tests that check that it kept its
// period while something else went on beside it.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "runtime/handlers.hpp"

namespace korvane::test_support {

class TimerFirings {
 public:
  using Clock = std::chrono::steady_clock;

  // Notes the time of each call; the firings must outlive it.
  runtime::TimerCallback callback();
  bool any() const;
  // The longest stretch from `from` to `to` without a firing.
  Clock::duration widest_gap(Clock::time_point from, Clock::time_point to) const;

 private:
  mutable std::mutex mu_;
  std::vector<Clock::time_point> at_;
};

}  // namespace korvane::test_support
