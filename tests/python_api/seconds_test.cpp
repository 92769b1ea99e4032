/*
 * Checks how a double becomes whole seconds plus nanoseconds, and whether a deadline that far
 * ahead still fits the monotonic clock. Table rows pair an input with the Seconds or the refusal
 * that seconds_from_double() must return; a separate test gives deadline_representable() a fixed
 * now, so its limit can be worked out exactly.
 */
#include "python_api/util/seconds.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace korvane::python_api::util {
namespace {

struct Row {
  std::string name;
  double value;
  std::expected<Seconds, SecondsRefusal> expected;
};

class SecondsFromDouble : public ::testing::TestWithParam<Row> {};

TEST_P(SecondsFromDouble, ConvertsOrRefusesBeforeAnythingRuns) {
  const Row& row = GetParam();
  // Compares value with value and refusal with refusal, so refusing for the wrong reason fails as
  // well.
  EXPECT_EQ(seconds_from_double(row.value), row.expected);
}

const auto kNegative = std::unexpected(SecondsRefusal::Negative);
const auto kTooBig = std::unexpected(SecondsRefusal::TooBigOrNaN);

INSTANTIATE_TEST_SUITE_P(
    Table, SecondsFromDouble,
    ::testing::Values(
        Row{"Zero", 0.0, Seconds{0, 0}}, Row{"NegativeZeroIsZero", -0.0, Seconds{0, 0}},
        Row{"Half", 0.5, Seconds{0, 500'000'000}}, Row{"WholeAndFraction", 2.25, Seconds{2, 250'000'000}},
        Row{"MinusOne", -1.0, kNegative},
        Row{"SmallestNegative", -std::numeric_limits<double>::denorm_min(), kNegative},
        Row{"NaN", std::nan(""), kTooBig}, Row{"Infinity", std::numeric_limits<double>::infinity(), kTooBig},
        Row{"MinusInfinityIsNegative", -std::numeric_limits<double>::infinity(), kNegative},
        Row{"TenToTheTwenty", 1e20, kTooBig}, Row{"TwoToTheSixtyFour", 18446744073709551616.0, kTooBig},
        Row{"LargestBelowTwoToTheSixtyFour", std::nextafter(18446744073709551616.0, 0.0),
            Seconds{18446744073709549568u, 0}},
        // 2^-10 s is 976562.5 ns exactly: a tie goes to the even neighbour.
        Row{"TieRoundsDownToEven", std::ldexp(1.0, -10), Seconds{0, 976'562}},
        Row{"TieRoundsUpToEven", 3 * std::ldexp(1.0, -10), Seconds{0, 2'929'688}},
        Row{"BelowHalfNanosecondIsZero", 4e-10, Seconds{0, 0}},
        Row{"AboveHalfNanosecondIsOne", 6e-10, Seconds{0, 1}},
        Row{"TinySubnormalIsZero", std::numeric_limits<double>::denorm_min(), Seconds{0, 0}},
        Row{"FractionRoundingCarriesIntoSeconds", std::nextafter(1.0, 0.0), Seconds{1, 0}}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// The monotonic clock counts whole seconds in a signed 64-bit number.
TEST(DeadlineRepresentable, HoldsUpToTheLastWholeSecondOfTheClock) {
  constexpr std::uint64_t kMax = 9'223'372'036'854'775'807u;
  const std::chrono::nanoseconds now = std::chrono::seconds(100) + std::chrono::nanoseconds(600'000'000);
  EXPECT_TRUE(deadline_representable(Seconds{10'000'000'000u, 0}, now));
  EXPECT_TRUE(deadline_representable(Seconds{kMax - 100, 0}, now));
  // now is 100.6 s, so the fractions add up to a full second: kMax - 100 + 100 + 1 is one past the
  // limit. With no fraction, as in the line above, the sum is exactly kMax.
  EXPECT_FALSE(deadline_representable(Seconds{kMax - 100, 400'000'000}, now));
  EXPECT_FALSE(deadline_representable(Seconds{kMax - 99, 0}, now));
  EXPECT_FALSE(deadline_representable(Seconds{18446744073709549568u, 0}, now));
}

}  // namespace
}  // namespace korvane::python_api::util
