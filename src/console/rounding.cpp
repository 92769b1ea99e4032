/*
 * Both functions turn NaN and non-positive input into 0 before std::round, so neither returns a
 * negative; byte_rate() tests the upper bound after rounding, before the cast.
 */
#include "console/rounding.hpp"

#include <cmath>
#include <limits>

namespace korvane::console {

double round3(double x) {
  if (!std::isfinite(x) || x <= 0) return 0;
  return std::round(x * 1000) / 1000;
}

std::uint64_t byte_rate(double x) {
  if (std::isnan(x) || x <= 0) return 0;
  const double rounded = std::round(x);
  // 2^64 is the first double beyond the range.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

}  // namespace korvane::console
