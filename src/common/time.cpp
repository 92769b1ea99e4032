/*
 * Reads the clocks and does deadline arithmetic that stops at the ends of the range. The
 * millisecond saturating_add carries the others: deadline_after applies it to the current time,
 * and has_expired compares against its result.
 */
#include "common/time.hpp"

#include <algorithm>
#include <limits>

namespace korvane::common {

using std::chrono::steady_clock;

std::uint64_t unix_millis_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A negative count cast to unsigned would become a huge time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

steady_clock::time_point saturating_add(steady_clock::time_point t, std::chrono::milliseconds d) {
  using Rep = steady_clock::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  constexpr Rep kMin = std::numeric_limits<Rep>::min();
  constexpr Rep kPerMilli = std::chrono::duration_cast<steady_clock::duration>(std::chrono::milliseconds(1)).count();

  const Rep ms = d.count();
  // Checked before multiplying, because signed overflow is undefined. On a nanosecond clock
  // kPerMilli is 1'000'000, so anything above 9'223'372'036'854 ms saturates.
  if (ms > kMax / kPerMilli) return steady_clock::time_point::max();
  if (ms < kMin / kPerMilli) return steady_clock::time_point::min();
  const Rep ticks = ms * kPerMilli;
  const Rep base = t.time_since_epoch().count();
  Rep sum = 0;
  if (__builtin_add_overflow(base, ticks, &sum)) {
    // A sum overflows only when both operands have the same sign, so the sign of ticks tells which
    // end was passed.
    return ticks > 0 ? steady_clock::time_point::max() : steady_clock::time_point::min();
  }
  return steady_clock::time_point(steady_clock::duration(sum));
}

steady_clock::time_point saturating_add(steady_clock::time_point t, steady_clock::duration d) {
  using Rep = steady_clock::rep;
  Rep sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return d.count() > 0 ? steady_clock::time_point::max() : steady_clock::time_point::min();
  }
  return steady_clock::time_point(steady_clock::duration(sum));
}

steady_clock::time_point deadline_after(std::chrono::milliseconds d) {
  return saturating_add(steady_clock::now(), d);
}

std::chrono::milliseconds millis_to_duration(std::uint64_t ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(ms > kMax ? kMax : ms);
}

bool has_expired(steady_clock::time_point since, std::chrono::milliseconds timeout, steady_clock::time_point now) {
  // A saturated sum is the largest time_point, which no now can exceed.
  return now > saturating_add(since, timeout);
}

std::chrono::milliseconds poll_wait_until(steady_clock::time_point deadline, std::chrono::milliseconds cap,
                                          steady_clock::time_point now) {
  constexpr std::chrono::milliseconds kLeast{1};
  if (deadline <= now) return std::min(kLeast, cap);
  // Rounded up so that the wait does not end before the deadline: 2.1 ms left gives 3 ms.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  // The lower bound gives way to a cap below 1 ms, since std::clamp is undefined when its bounds
  // are reversed.
  return std::clamp(left, std::min(kLeast, cap), cap);
}

}  // namespace korvane::common
