/*
 * Splits a double into whole seconds and a fraction, scales the fraction to nanoseconds in
 * integers so that it is rounded only once, and does range checks on the resulting Seconds without
 * overflowing.
 */
#include "python_api/util/seconds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane::python_api::util {
namespace {

__extension__ using u128 = unsigned __int128;

}  // namespace

std::expected<Seconds, SecondsRefusal> seconds_from_double(double value) {
  constexpr double kLimit = 18446744073709551616.0;  // 2^64
  // NaN fails both comparisons below, so without this test it would reach the integer cast, which
  // is undefined for it.
  if (std::isnan(value)) return std::unexpected(SecondsRefusal::TooBigOrNaN);
  if (value < 0) return std::unexpected(SecondsRefusal::Negative);
  if (value >= kLimit) return std::unexpected(SecondsRefusal::TooBigOrNaN);

  const double whole = std::trunc(value);
  const double fraction = value - whole;  // exact: both share value's exponent range
  Seconds out{static_cast<std::uint64_t>(whole), 0};
  if (fraction == 0) return out;

  // fraction = mantissa * 2^-shift exactly; the nanoseconds are
  // mantissa * 10^9 * 2^-shift, rounded half to even in integer arithmetic.
  int exponent = 0;
  const double normal = std::frexp(fraction, &exponent);
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(normal, 53));
  const int shift = 53 - exponent;
  // Here the fraction is below 2^-75, which rounds to 0 ns; shifting a 128-bit value by 128 or
  // more would be undefined.
  if (shift >= 128) return out;
  const u128 product = static_cast<u128>(mantissa) * 1'000'000'000u;
  u128 nanos = product >> shift;
  const u128 rest = product & ((static_cast<u128>(1) << shift) - 1);
  const u128 half = static_cast<u128>(1) << (shift - 1);
  if (rest > half || (rest == half && (nanos & 1) != 0)) ++nanos;
  // 0.9999999999 rounds up to a full 10^9 ns and becomes 1 s, 0 ns. A value with a fraction is
  // below 2^53, so secs cannot wrap.
  if (nanos == 1'000'000'000u) {
    ++out.secs;
  } else {
    out.nanos = static_cast<std::uint32_t>(nanos);
  }
  return out;
}

std::chrono::nanoseconds to_nanoseconds(Seconds seconds) {
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()) / 1'000'000'000u;
  // Gives up the last partial second (from 9223372036 s on) so that the product plus nanos always
  // fits.
  if (seconds.secs >= kMaxSecs) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds.secs) * 1'000'000'000 + seconds.nanos);
}

bool deadline_representable(Seconds after, std::chrono::nanoseconds now) {
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto now_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(now.count(), 0) / 1'000'000'000);
  const auto now_nanos = static_cast<std::uint32_t>(std::max<std::int64_t>(now.count(), 0) % 1'000'000'000);
  const std::uint64_t carry = now_nanos + after.nanos >= 1'000'000'000u ? 1 : 0;
  // Subtracts from the limit because after.secs may be near 2^64, where adding to it would wrap.
  return after.secs <= kMaxSecs - now_secs - carry;
}

}  // namespace korvane::python_api::util
