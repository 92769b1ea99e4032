// The monotonic clock the console reads for expiry, rate intervals and its
// own warnings. Tests hand a clock they move by hand instead of waiting.
#pragma once

#include <chrono>
#include <functional>

namespace korvane::console {

using Instant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<Instant()>;

inline MonotonicClock system_monotonic_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace korvane::console
