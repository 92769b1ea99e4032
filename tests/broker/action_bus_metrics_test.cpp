/*
 * Checks the per-action counters of ActionMetrics by driving its record calls and reading the
 * atomics back through get. Time is passed in by the caller, so the tests shift one fixed start
 * point by exact milliseconds and never sleep. A run start raises runs and active and remembers
 * the goal's start time; a later ok, error or withdrawal naming that goal consumes the entry. The
 * last test reads the same state through snapshot.
 */
#include "broker/action_bus/metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/time.hpp"

namespace korvane::broker::action_bus {
namespace {

using std::chrono::milliseconds;
using Clock = ActionMetrics::Clock;

class ActionMetricsTest : public ::testing::Test {
 protected:
  // The pointer to member picks the counter. The result of counters is dereferenced unchecked, so
  // callers first record something for the action.
  std::uint64_t get(const std::atomic<std::uint64_t> ActionCounters::*field, const std::string& action = "nav") {
    return ((*metrics_.counters(action)).*field).load();
  }

  Clock::time_point t0_ = Clock::now();
  ActionMetrics metrics_;
};

// Withdrawing g2 takes runs back from 2 to 1 as well as active, and counts no error.
TEST_F(ActionMetricsTest, AWithdrawnRunIsTakenBackWhole) {
  metrics_.record_run_start("nav", "g1", t0_);
  metrics_.record_run_start("nav", "g2", t0_);
  metrics_.record_run_withdrawn("nav", "g2");
  EXPECT_EQ(get(&ActionCounters::runs), 1u);
  EXPECT_EQ(get(&ActionCounters::active), 1u);
  EXPECT_EQ(get(&ActionCounters::errors), 0u);
  EXPECT_EQ(metrics_.runs_in_progress(), 1u);
}

TEST_F(ActionMetricsTest, SuccessfulRunsAverageTheirDurationsWithWeightOneEighth) {
  metrics_.record_run_start("nav", "g1", t0_);
  EXPECT_EQ(get(&ActionCounters::active), 1u);
  metrics_.record_run_ok("nav", "g1", t0_ + milliseconds(80));
  EXPECT_EQ(get(&ActionCounters::runs), 1u);
  EXPECT_EQ(get(&ActionCounters::active), 0u);
  EXPECT_EQ(get(&ActionCounters::avg_duration_ms), 80u);
  metrics_.record_run_start("nav", "g2", t0_);
  metrics_.record_run_ok("nav", "g2", t0_ + milliseconds(160));
  // The old average keeps seven eighths: (80 * 7 + 160) / 8 = 90.
  EXPECT_EQ(get(&ActionCounters::avg_duration_ms), 90u);
}

TEST_F(ActionMetricsTest, ARunWhileTheAverageIsZeroReplacesIt) {
  metrics_.record_run_start("nav", "g1", t0_);
  metrics_.record_run_ok("nav", "g1", t0_);
  EXPECT_EQ(get(&ActionCounters::avg_duration_ms), 0u);
  metrics_.record_run_start("nav", "g2", t0_);
  // Zero doubles as "no average yet", so 16 is taken as it is; weighting it by one eighth would
  // give 2.
  metrics_.record_run_ok("nav", "g2", t0_ + milliseconds(16));
  EXPECT_EQ(get(&ActionCounters::avg_duration_ms), 16u);
}

TEST_F(ActionMetricsTest, RunOkWithoutAStartLowersActiveNotBelowZeroAndKeepsTheAverage) {
  metrics_.record_run_start("nav", "g1", t0_);
  metrics_.record_run_ok("nav", "g1", t0_ + milliseconds(40));
  // Active is already 0 and unsigned, so lowering it again must not wrap. Without a start there is
  // no duration, and the average stays 40.
  metrics_.record_run_ok("nav", "unknown", t0_ + milliseconds(400));
  EXPECT_EQ(get(&ActionCounters::active), 0u);
  EXPECT_EQ(get(&ActionCounters::avg_duration_ms), 40u);
}

TEST_F(ActionMetricsTest, OnlyAnErrorNamingAStartedGoalLowersActive) {
  metrics_.record_run_start("nav", "g1", t0_);
  metrics_.record_run_start("nav", "g2", t0_);
  metrics_.record_error("nav", std::nullopt);
  metrics_.record_cancelled("nav");
  metrics_.record_worker_died("nav");
  EXPECT_EQ(get(&ActionCounters::active), 2u);
  metrics_.record_error("nav", "g1");
  // The first error consumed g1's start, so this repeat raises errors to 3 but leaves active at 1
  // for g2.
  metrics_.record_error("nav", "g1");
  EXPECT_EQ(get(&ActionCounters::active), 1u);
  EXPECT_EQ(get(&ActionCounters::errors), 3u);
  EXPECT_EQ(get(&ActionCounters::cancelled), 1u);
  EXPECT_EQ(get(&ActionCounters::worker_died), 1u);
  EXPECT_EQ(get(&ActionCounters::avg_duration_ms), 0u);
}

TEST_F(ActionMetricsTest, SetWorkersOnANewActionCreatesItsRowStampedNow) {
  // Taken before the call, so a stamp left at zero fails the comparison below.
  const std::uint64_t before = common::unix_millis_now();
  metrics_.set_workers("fresh", 3);
  EXPECT_EQ(get(&ActionCounters::workers, "fresh"), 3u);
  EXPECT_EQ(get(&ActionCounters::runs, "fresh"), 0u);
  EXPECT_GE(get(&ActionCounters::last_run_at_ms, "fresh"), before);
}

TEST_F(ActionMetricsTest, StartMapIsEmptiedWholeBeyondTenThousandRuns) {
  // The bound is inclusive, giving 10001 starts. The size is tested before inserting, so only the
  // next start finds more than 10000 entries, empties the map and then adds itself.
  for (int i = 0; i <= 10000; ++i) metrics_.record_run_start("nav", "g" + std::to_string(i), t0_);
  EXPECT_EQ(metrics_.runs_in_progress(), 10001u);
  metrics_.record_run_start("nav", "last", t0_);
  EXPECT_EQ(metrics_.runs_in_progress(), 1u);
  // g0's start is forgotten, so no duration is averaged, yet an ok still lowers active from 10002
  // to 10001. The error for the equally forgotten g1 leaves it there.
  metrics_.record_run_ok("nav", "g0", t0_ + milliseconds(50));
  EXPECT_EQ(get(&ActionCounters::avg_duration_ms), 0u);
  const std::uint64_t active = get(&ActionCounters::active);
  metrics_.record_error("nav", "g1");
  EXPECT_EQ(get(&ActionCounters::active), active);
  EXPECT_EQ(get(&ActionCounters::active), 10001u);
}

TEST_F(ActionMetricsTest, SnapshotListsRowsByNameWithEveryCounterAndTotalsRuns) {
  EXPECT_TRUE(metrics_.snapshot().rows.empty());
  EXPECT_EQ(metrics_.snapshot().total_runs, 0u);
  metrics_.record_run_start("b", "g1", t0_);
  metrics_.record_run_start("a", "g2", t0_);
  metrics_.record_run_start("a", "g3", t0_);
  metrics_.record_run_ok("a", "g2", t0_ + milliseconds(40));
  metrics_.record_error("a", std::string_view("g3"));
  // A cancellation alone is enough to create a row, and it adds nothing to total_runs, which is 2
  // from "a" plus 1 from "b".
  metrics_.record_cancelled("ab");
  metrics_.record_worker_died("ab");
  metrics_.set_workers("b", 3);

  const ActionMetricsSnapshot snap = metrics_.snapshot();
  ASSERT_EQ(snap.rows.size(), 3u);
  EXPECT_EQ(snap.rows[0].name, "a");
  EXPECT_EQ(snap.rows[1].name, "ab");
  EXPECT_EQ(snap.rows[2].name, "b");
  EXPECT_EQ(snap.total_runs, 3u);
  const ActionSnapshot& a = snap.rows[0];
  // Active is 0 because g2 ended well and g3 by error; the average is g2's 40 ms alone, as errors
  // feed no duration.
  EXPECT_EQ((std::vector<std::uint64_t>{a.runs, a.errors, a.worker_died, a.cancelled, a.active, a.workers,
                                        a.avg_duration_ms}),
            (std::vector<std::uint64_t>{2, 1, 0, 0, 0, 0, 40}));
  const ActionSnapshot& ab = snap.rows[1];
  EXPECT_EQ(ab.cancelled, 1u);
  EXPECT_EQ(ab.worker_died, 1u);
  EXPECT_EQ(snap.rows[2].workers, 3u);
  EXPECT_EQ(snap.rows[2].active, 1u);
  EXPECT_GT(snap.rows[2].last_run_at_ms, 0u);
}

}  // namespace
}  // namespace korvane::broker::action_bus
