/*
 * Checks the time helpers: wall-clock milliseconds, deadlines on the steady clock that clamp
 * instead of overflowing, expiry, and the length of a poll wait. Tables mix ordinary values with
 * both ends of the clock's range. Functions that read the clock themselves are bracketed by two
 * readings, while has_expired and poll_wait_until take the current time as an argument and can be
 * checked exactly.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace korvane::common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Time, UnixMillisNowFollowsTheWallClock) {
  const auto millis = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto before = static_cast<std::uint64_t>(millis());
  const std::uint64_t now = unix_millis_now();
  const auto after = static_cast<std::uint64_t>(millis());
  // Equality is allowed on both sides, as all three readings can fall within one millisecond.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// The clock counts finer ticks than milliseconds, so the largest milliseconds value would overflow
// in the conversion alone, before anything is added. The rows near the ends overflow in the sum
// instead: 1 ms before the end plus 2 ms.
TEST(Time, SaturatingAddClampsToTheClockRange) {
  const Clock::time_point base = Clock::now();
  struct Row {
    const char* name;
    Clock::time_point start;
    std::chrono::milliseconds add;
    Clock::time_point expected;
  };
  const Row rows[] = {
      {"ordinary interval", base, 1500ms, base + 1500ms},
      {"negative interval", base, -20ms, base - 20ms},
      {"largest milliseconds", base, std::chrono::milliseconds::max(), Clock::time_point::max()},
      {"most negative milliseconds", base, std::chrono::milliseconds::min(), Clock::time_point::min()},
      {"sum past the end", Clock::time_point::max() - 1ms, 2ms, Clock::time_point::max()},
      {"sum before the start", Clock::time_point::min() + 1ms, -2ms, Clock::time_point::min()},
      {"u64 configured maximum", base, millis_to_duration(std::numeric_limits<std::uint64_t>::max()),
       Clock::time_point::max()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(saturating_add(row.start, row.add), row.expected);
  }
}

// Adding in clock ticks must not pass through milliseconds, which would turn 500 us or 1 ns into
// nothing.
TEST(Time, SaturatingAddOfClockTicksKeepsNanosecondsAndClamps) {
  const Clock::time_point base = Clock::now();
  struct Row {
    const char* name;
    Clock::time_point start;
    Clock::duration add;
    Clock::time_point expected;
  };
  const Row rows[] = {
      {"half a millisecond", base, 500us, base + 500us},
      {"one nanosecond", base, 1ns, base + 1ns},
      {"largest period", base, Clock::duration::max(), Clock::time_point::max()},
      {"sum past the end", Clock::time_point::max() - 1ns, 2ns, Clock::time_point::max()},
      {"sum before the start", Clock::time_point::min() + 1ns, -2ns, Clock::time_point::min()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(saturating_add(row.start, row.add), row.expected);
  }
}

TEST(Time, DeadlineAfterIsNowPlusTheInterval) {
  const Clock::time_point before = Clock::now();
  const Clock::time_point deadline = deadline_after(250ms);
  const Clock::time_point after = Clock::now();
  // The helper reads the clock between the two readings, so its deadline lies between them, each
  // moved by 250 ms.
  EXPECT_GE(deadline, before + 250ms);
  EXPECT_LE(deadline, after + 250ms);
  EXPECT_EQ(deadline_after(std::chrono::milliseconds::max()), Clock::time_point::max());
}

// The input is unsigned and the result signed, so roughly the upper half of the input range has no
// exact counterpart. The largest milliseconds count still converts unchanged, and anything above
// it is held there.
TEST(Time, MillisToDurationSaturatesAtTheLargestMilliseconds) {
  EXPECT_EQ(millis_to_duration(0), 0ms);
  EXPECT_EQ(millis_to_duration(7500), 7500ms);
  EXPECT_EQ(millis_to_duration(static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())),
            std::chrono::milliseconds::max());
  EXPECT_EQ(millis_to_duration(std::numeric_limits<std::uint64_t>::max()), std::chrono::milliseconds::max());
}

// Time equal to the timeout is not yet expired: with 1 ms it takes 1 ms and one more nanosecond. A
// current time before the start counts as nothing elapsed, so it does not expire even a timeout of
// 0.
TEST(Time, HasExpiredOnlyStrictlyAfterTheTimeoutAndNeverForAClockThatWentBack) {
  const Clock::time_point since = Clock::now();
  const auto never = millis_to_duration(std::numeric_limits<std::uint64_t>::max());
  struct Row {
    const char* name;
    std::chrono::milliseconds timeout;
    Clock::time_point now;
    bool expired;
  };
  const Row rows[] = {
      {"0 ms, no time passed", 0ms, since, false},
      {"0 ms, one tick passed", 0ms, since + 1ns, true},
      {"1 ms, exactly 1 ms passed", 1ms, since + 1ms, false},
      {"1 ms, just over", 1ms, since + 1ms + 1ns, true},
      {"u64 max, the clock's end", never, Clock::time_point::max(), false},
      {"clock read earlier than the start", 0ms, since - 5s, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(has_expired(since, row.timeout, row.now), row.expired);
  }
  // Here start plus timeout lies beyond the clock's range, and a sum that wrapped would look long
  // past.
  EXPECT_FALSE(has_expired(Clock::time_point::max(), 5ms, Clock::time_point::max()));
}

// Rounding up keeps a poll from ending just before its deadline: 10 ms and 1 ns becomes 11 ms. A
// deadline that is due or past still gives 1 ms, not zero or a negative wait, and distant ones are
// cut to the 200 ms passed in.
TEST(Time, PollWaitRoundsUpAndStaysBetweenOneMillisecondAndTheCap) {
  const Clock::time_point now = Clock::now();
  struct Row {
    const char* name;
    Clock::time_point deadline;
    std::chrono::milliseconds expected;
  };
  const Row rows[] = {
      {"deadline passed", now - 1s, 1ms},
      {"deadline now", now, 1ms},
      {"a fraction of a millisecond left", now + 300us, 1ms},
      {"just over 10 ms left", now + 10ms + 1ns, 11ms},
      {"far beyond the cap", now + 1h, 200ms},
      {"the clock's end", Clock::time_point::max(), 200ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(poll_wait_until(row.deadline, 200ms, now), row.expected);
  }
}

}  // namespace
}  // namespace korvane::common
