// Unsigned counter arithmetic that stops at the top of the range instead of
// wrapping, and the smoothed average the broker metrics keep with it.
#pragma once

#include <cstdint>
#include <limits>

namespace korvane::common {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// The average after one more sample: the sample itself while the average is
// 0 (no value yet), else (7 * average + sample) / 8, saturating.
inline std::uint64_t running_average(std::uint64_t average, std::uint64_t sample) {
  if (average == 0) return sample;
  return saturating_add(saturating_mul(7, average), sample) / 8;
}

}  // namespace korvane::common
