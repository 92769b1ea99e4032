// Clock helpers. Intervals and deadlines use steady_clock; wall-clock Unix
// milliseconds use system_clock. Configured durations can be huge (a u64 of
// milliseconds), so conversions and deadline arithmetic saturate instead of
// overflowing: "wait 2^64 ms" means "wait as long as the clock can express".
#pragma once

#include <chrono>
#include <cstdint>

namespace korvane::common {

// Milliseconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t unix_millis_now();

// t + d, clamped to the time_point range.
std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point t,
                                                     std::chrono::milliseconds d);

// t + d at the clock's own resolution (a timer period), clamped likewise.
std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point t,
                                                     std::chrono::steady_clock::duration d);

// now + d, clamped: the deadline of a wait that lasts d.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds d);

// A configured u64 of milliseconds, clamped to milliseconds::max().
std::chrono::milliseconds millis_to_duration(std::uint64_t ms);

// Whether strictly more than `timeout` has passed from `since` to `now`. A
// clock that reads earlier than `since` has seen nothing pass, and a timeout
// past the clock's range never ends: nothing is converted to a finer unit,
// so nothing can wrap.
bool has_expired(std::chrono::steady_clock::time_point since, std::chrono::milliseconds timeout,
                 std::chrono::steady_clock::time_point now);

// How long a poll may wait for `deadline`: the time left, rounded up to
// whole milliseconds, at least 1 ms (a deadline that has passed, or comes
// again at once, never makes a loop spin) and at most `cap`.
std::chrono::milliseconds poll_wait_until(std::chrono::steady_clock::time_point deadline,
                                          std::chrono::milliseconds cap,
                                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace korvane::common
