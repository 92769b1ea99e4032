// The tank's kinematics and navigation on the state alone, with navigation
// steps that do not sleep.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include "tank/navigation.hpp"
#include "tank/sim_state.hpp"

namespace korvane::tank {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The pause between navigation steps. With zero a navigation runs to its end inside the call,
// without real waiting.
constexpr auto kNoSleep = 0ms;

bool finite(const Pose& pose) { return std::isfinite(pose.x) && std::isfinite(pose.y) && std::isfinite(pose.theta); }

TEST(TankSimState, CommandMovesAlongHeadingUntilItIsMoreThan100msOld) {
  const auto t0 = Clock::now();
  SimState state(t0);
  ASSERT_TRUE(state.apply_command(1.0, 0.0, t0));
  // The tank starts at x = 5.5 and 1.0 x 0.05 s adds 0.05 per tick, which gives 5.55 and then
  // 5.60.
  EXPECT_NEAR(state.tick(0.05, t0 + 50ms).x, 5.55, 1e-12);
  EXPECT_NEAR(state.tick(0.05, t0 + 100ms).x, 5.60, 1e-12);  // exactly 100 ms old still counts
  const Pose stood = state.tick(0.05, t0 + 101ms);
  EXPECT_NEAR(stood.x, 5.60, 1e-12);
  // An outdated command is not just skipped for this tick: the speed itself goes to zero, so the
  // later tick cannot move the tank either.
  EXPECT_EQ(state.linear(), 0.0);
  EXPECT_NEAR(state.tick(0.3, t0 + 400ms).x, 5.60, 1e-12);
}

TEST(TankSimState, IntegrationStepIsCappedAt50ms) {
  const auto t0 = Clock::now();
  SimState state(t0);
  ASSERT_TRUE(state.apply_command(2.0, 0.0, t0));
  // Capped at 0.05 s, the step moves the tank by 2.0 x 0.05 = 0.1. The full 5 s would have carried
  // it 10 units, beyond the wall.
  EXPECT_NEAR(state.tick(5.0, t0 + 10ms).x, 5.6, 1e-12);
}

TEST(TankSimState, WallsHoldThePositionWhileTheHeadingStillTurns) {
  const auto t0 = Clock::now();
  SimState state(t0);
  Pose pose;
  for (int i = 1; i <= 40; ++i) {
    // The command is renewed at each tick, or it would be outdated after 100 ms. At 5 units per
    // tick the tank goes from 5.5 to 10.5 and is then held at the wall.
    ASSERT_TRUE(state.apply_command(100.0, 0.0, t0 + i * 50ms));
    pose = state.tick(0.05, t0 + i * 50ms);
  }
  EXPECT_EQ(pose.x, kArenaMax);
  EXPECT_EQ(pose.y, kStartY);
  // The heading turns first, to 0.05 rad, and the move of -50 units follows the new heading. That
  // takes x past the lower wall, where it is held, while y still drops by 50 x sin(0.05), about
  // 2.5: each axis is limited on its own.
  ASSERT_TRUE(state.apply_command(-1000.0, 1.0, t0 + 3s));
  pose = state.tick(0.05, t0 + 3s);
  EXPECT_NEAR(pose.theta, 0.05, 1e-12);
  EXPECT_EQ(pose.x, kArenaMin);
  EXPECT_NEAR(pose.y, kStartY - 50.0 * std::sin(0.05), 1e-9);
  ASSERT_TRUE(state.apply_command(1000.0, 1.0, t0 + 3s + 50ms));
  pose = state.tick(0.05, t0 + 3s + 50ms);
  EXPECT_NEAR(pose.theta, 0.1, 1e-12);
  EXPECT_EQ(pose.x, kArenaMax);
}

TEST(TankSimState, NonFiniteCommandsAreRefusedAndChangeNothing) {
  const auto t0 = Clock::now();
  SimState state(t0);
  ASSERT_TRUE(state.apply_command(1.0, 0.5, t0));
  // Each pair has at least one bad value, in either place, so checking only one of the two
  // arguments would let some through.
  for (auto [linear, angular] : std::vector<std::pair<double, double>>{
           {kNaN, 0.0}, {0.0, kNaN}, {kInf, 0.0}, {0.0, -kInf}, {-kInf, kInf}}) {
    EXPECT_FALSE(state.apply_command(linear, angular, t0 + 10ms));
  }
  EXPECT_EQ(state.linear(), 1.0);
  EXPECT_EQ(state.angular(), 0.5);
  // The first command is 50 ms old and still in force, so this tick really moves the tank with the
  // values that were kept.
  EXPECT_TRUE(finite(state.tick(0.05, t0 + 50ms)));
}

TEST(TankSimState, HeadingStaysWrappedUnderAHugeTurnRate) {
  const auto t0 = Clock::now();
  SimState state(t0);
  Pose pose;
  // One tick turns by a twentieth of the largest double, so a heading that was summed without
  // wrapping would overflow to infinity after about 20 ticks; 100 ticks go well past that.
  for (int i = 1; i <= 100; ++i) {
    ASSERT_TRUE(state.apply_command(1.0, std::numeric_limits<double>::max(), t0 + i * 50ms));
    pose = state.tick(0.05, t0 + i * 50ms);
    ASSERT_TRUE(finite(pose)) << "tick " << i;
    ASSERT_LE(std::abs(pose.theta), std::numbers::pi);
  }
}

TEST(TankSimState, WrapAngleFollowsTheRemainderRule) {
  struct Row {
    const char* name;
    double angle;
    double wrapped;
  };
  const double pi = std::numbers::pi;
  // An angle of exactly pi is kept and not turned into -pi. For several turns, 7 pi + 0.5 loses
  // four full turns (8 pi) and becomes -pi + 0.5.
  for (const Row& row : {Row{"zero", 0.0, 0.0}, Row{"inside", 1.0, 1.0}, Row{"pi stays", pi, pi},
                         Row{"past pi", 4.0, 4.0 - 2 * pi}, Row{"below minus pi", -4.0, -4.0 + 2 * pi},
                         Row{"several turns", 7 * pi + 0.5, -pi + 0.5}, Row{"negative turns", -2 * pi - 0.25, -0.25}}) {
    EXPECT_NEAR(wrap_angle(row.angle), row.wrapped, 1e-9) << row.name;
  }
}

TEST(TankSimState, ResetReturnsToTheStartPoseAtRest) {
  const auto t0 = Clock::now();
  SimState state(t0);
  ASSERT_TRUE(state.apply_command(3.0, 1.0, t0));
  (void)state.tick(0.05, t0 + 50ms);
  state.reset(t0 + 60ms);
  const Pose pose = state.pose();
  EXPECT_EQ(pose.x, kStartX);
  EXPECT_EQ(pose.y, kStartY);
  EXPECT_EQ(pose.theta, 0.0);
  EXPECT_EQ(state.linear(), 0.0);
}

// --- Navigation ------------------------------------------------------------------

TEST(TankNavigation, GoalAtTheCurrentPoseCompletesInOneStepWithTwoFullSamples) {
  SimState state;
  // The goal is only 0.02 away in x and 0.05 in heading. That is near enough to finish at once,
  // and the samples must show the goal's own values, not the start pose.
  const Pose here{5.52, 5.49, 0.05};
  const NavigationOutcome outcome = navigate_waypoints(state, {&here, 1}, kNoSleep);
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.message, "");
  ASSERT_EQ(outcome.feedback.size(), 2U);
  for (const NavigationSample& sample : outcome.feedback) {
    EXPECT_EQ(sample.progress, 1.0F);
    EXPECT_EQ(sample.pose.x, 5.52);
    EXPECT_EQ(sample.pose.theta, 0.05);
  }
  EXPECT_FALSE(state.navigating());
}

TEST(TankNavigation, TargetOutsideTheArenaEndsAtTheClampedPoint) {
  SimState state;
  // Each coordinate is limited by itself: 20 becomes 11 and -3 becomes 0. The navigation still
  // counts as a success.
  const Pose far{20.0, -3.0, 0.0};
  const NavigationOutcome outcome = navigate_waypoints(state, {&far, 1}, kNoSleep);
  ASSERT_TRUE(outcome.success);
  const Pose end = state.pose();
  EXPECT_EQ(end.x, 11.0);
  EXPECT_EQ(end.y, 0.0);
  EXPECT_EQ(end.theta, 0.0);
}

TEST(TankNavigation, WaypointsReportProgressPerWaypointAndEndOnTheLastHeadingExactly) {
  SimState state;
  const std::vector<Pose> waypoints{{7.0, 5.5, 2.0}, {7.0, 7.0, -1.0}, {5.0, 7.0, 9.5}};
  const NavigationOutcome outcome = navigate_waypoints(state, waypoints, kNoSleep);
  ASSERT_TRUE(outcome.success);
  ASSERT_FALSE(outcome.feedback.empty());
  float last_progress = 0.0F;
  std::vector<float> waypoint_ends;
  for (const NavigationSample& sample : outcome.feedback) {
    EXPECT_GE(sample.progress, 0.0F);
    EXPECT_LE(sample.progress, 1.0F);
    EXPECT_TRUE(finite(sample.pose));
    last_progress = sample.progress;
  }
  for (std::size_t i = 0; i < waypoints.size(); ++i) {
    // With three waypoints the legs end at 1/3, 2/3 and 1.
    const float expected = static_cast<float>(i + 1) / 3.0F;
    bool seen = false;
    for (const NavigationSample& sample : outcome.feedback) {
      // The comparisons are exact, so the tank has to be put on the waypoint's own coordinates,
      // and the progress has to come out as the same float as above. Stopping merely near the
      // waypoint would fail.
      if (sample.pose.x == waypoints[i].x && sample.pose.y == waypoints[i].y && sample.progress == expected) {
        seen = true;
      }
    }
    EXPECT_TRUE(seen) << "no sample of progress " << expected << " at waypoint " << i;
  }
  EXPECT_EQ(last_progress, 1.0F);
  const Pose end = state.pose();
  EXPECT_EQ(end.x, 5.0);
  EXPECT_EQ(end.y, 7.0);
  EXPECT_EQ(end.theta, 9.5);  // not wrapped
}

TEST(TankNavigation, NonFiniteWaypointsAreRefusedBeforeTheTankMoves) {
  for (const Pose& bad : {Pose{kNaN, 1.0, 0.0}, Pose{1.0, kInf, 0.0}, Pose{1.0, 1.0, -kInf}}) {
    SimState state;
    // The good waypoint comes first on purpose: if each were checked only on reaching it, the tank
    // would already have left its start. The index in the message counts from zero, so the second
    // waypoint is 1.
    const std::vector<Pose> waypoints{{6.0, 6.0, 0.0}, bad};
    const NavigationOutcome outcome = navigate_waypoints(state, waypoints, kNoSleep);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "invalid waypoint 1: x, y and theta must be finite numbers");
    EXPECT_TRUE(outcome.feedback.empty());
    EXPECT_EQ(state.pose().x, kStartX);
    EXPECT_FALSE(state.navigating());
  }
}

TEST(TankNavigation, AnotherOwnerAbortsARunningNavigation) {
  struct Row {
    const char* name;
    void (*take_over)(SimState&);
  };
  for (const Row& row : {Row{"reset", [](SimState& s) { s.reset(Clock::now()); }},
                         Row{"abort", [](SimState& s) { s.abort_navigation(); }},
                         Row{"close", [](SimState& s) { s.close(); }}}) {
    SimState state;
    const Pose far{10.5, 10.5, 0.0};
    NavigationOutcome outcome;
    // The distant target and the 5 ms steps keep the navigation going long enough to be taken
    // over. `outcome` belongs to the thread until the join and is read only after it.
    std::thread navigation([&] { outcome = navigate_waypoints(state, {&far, 1}, 5ms); });
    while (!state.navigating()) std::this_thread::yield();
    row.take_over(state);
    navigation.join();
    EXPECT_FALSE(outcome.success) << row.name;
    EXPECT_EQ(outcome.message, "aborted") << row.name;
    EXPECT_FALSE(state.navigating()) << row.name;
  }
}

TEST(TankNavigation, NoNavigationStartsOnceTheSimulationIsClosed) {
  SimState state;
  state.close();
  const Pose target{6.0, 6.0, 0.0};
  // Closing lasts: a later navigation gets the same "aborted" as one that was interrupted, and the
  // tank stays at its start.
  const NavigationOutcome outcome = navigate_waypoints(state, {&target, 1}, kNoSleep);
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.message, "aborted");
  EXPECT_EQ(state.pose().x, kStartX);
}

TEST(TankNavigation, CommandsDuringANavigationChangeNothing) {
  const auto t0 = Clock::now();
  SimState state(t0);
  const Pose far{10.0, 5.5, 0.0};
  std::thread navigation([&] { (void)navigate_waypoints(state, {&far, 1}, 5ms); });
  while (!state.navigating()) std::this_thread::yield();
  // The command is accepted as valid, hence the true, but it leaves the speeds alone while the
  // navigation owns the tank.
  ASSERT_TRUE(state.apply_command(5.0, 5.0, t0 + 1s));
  EXPECT_EQ(state.linear(), 0.0);
  // Aborting before the join lets the thread end soon instead of driving the whole way in 5 ms
  // steps.
  state.abort_navigation();
  navigation.join();
  // The refused command did not count as fresh either.
  EXPECT_EQ(state.tick(0.05, t0 + 1s + 10ms).theta, state.pose().theta);
  EXPECT_EQ(state.linear(), 0.0);
}

}  // namespace
}  // namespace korvane::tank
