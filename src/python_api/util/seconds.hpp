// Seconds: a time-out or period as Python gives it, converted the one way
// every call converts it. Kept apart from the interpreter so that the
// arithmetic can be tested on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>

namespace korvane::python_api::util {

// A time-out or period in seconds: a non-negative duration below 2^64 s,
// rounded to the nearest nanosecond (ties to even).
struct Seconds {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  bool operator==(const Seconds&) const = default;
};

enum class SecondsRefusal { Negative, TooBigOrNaN };

// The pure arithmetic, apart from Python for testing: -0.0 counts as 0.
std::expected<Seconds, SecondsRefusal> seconds_from_double(double value);

// As a std::chrono duration, saturating at its largest value (about 292 years).
std::chrono::nanoseconds to_nanoseconds(Seconds seconds);

// Whether a deadline `after` past `now` has a place on a monotonic clock that
// counts whole seconds in a signed 64-bit number (about 2^63 s). Past the
// range of steady_clock's nanoseconds, such a deadline saturates instead.
bool deadline_representable(Seconds after, std::chrono::nanoseconds now);

}  // namespace korvane::python_api::util
