/*
 * Checks unsigned 64-bit arithmetic that stops at the largest value instead of wrapping, and a
 * running average whose weighted sum can reach that limit.
 */
#include "common/saturating.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace korvane::common {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Saturating, ArithmeticStopsAtTheTopOfTheRange) {
  EXPECT_EQ(saturating_add(2, 3), 5u);
  EXPECT_EQ(saturating_add(kMax, 1), kMax);
  EXPECT_EQ(saturating_add(kMax - 1, 1), kMax);
  EXPECT_EQ(saturating_mul(7, 6), 42u);
  EXPECT_EQ(saturating_mul(kMax / 2, 3), kMax);
  EXPECT_EQ(saturating_mul(0, kMax), 0u);
}

// 80 followed by 160 gives (7 * 80 + 160) / 8 = 90. An average of 0 counts as no value yet, so the
// sample is taken whole. In the last row a sum held at kMax and then divided gives kMax / 8.
TEST(Saturating, RunningAverageStartsAtTheFirstSampleAndWeighsEachNewOneAnEighth) {
  struct Row {
    const char* name;
    std::uint64_t average;
    std::uint64_t sample;
    std::uint64_t expected;
  };
  const Row rows[] = {
      {"no value yet", 0, 80, 80},
      {"one more sample", 80, 160, 90},
      {"a zero sample", 16, 0, 14},
      {"the largest average", kMax, kMax, kMax / 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(running_average(row.average, row.sample), row.expected);
  }
}

}  // namespace
}  // namespace korvane::common
