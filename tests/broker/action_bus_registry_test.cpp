/*
 * Checks how WorkerRegistry assigns workers to actions, picks one in turn and drops silent ones.
 * Each action has an ordered worker list and a cursor that select_worker advances; registering,
 * removing and sweeping change the list, and the cursor disappears with the last worker. Times are
 * passed in, so timeouts are tested to the nanosecond without waiting.
 */
#include "broker/worker_registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::broker::action_bus {
namespace {

using Clock = WorkerRegistry::Clock;
using std::chrono::milliseconds;

// Each call advances the registry's cursor, so picks affects later selections. "-" stands for no
// worker.
std::vector<std::string> picks(WorkerRegistry& registry, const std::string& action, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(registry.select_worker(action).value_or("-"));
  return out;
}

class ActionRegistryTest : public ::testing::Test {
 protected:
  Clock::time_point t0_ = Clock::now();
  WorkerRegistry registry_;
};

TEST_F(ActionRegistryTest, SelectionIsRoundRobinInRegistrationOrder) {
  for (const char* w : {"A", "B", "C"}) registry_.register_local(w, "N", t0_);
  EXPECT_EQ(picks(registry_, "N", 5), (std::vector<std::string>{"A", "B", "C", "A", "B"}));
  EXPECT_EQ(registry_.worker_count("N"), 3u);
}

TEST_F(ActionRegistryTest, ActionWithoutWorkerSelectsNothingAndMakesNoCursor) {
  EXPECT_FALSE(registry_.select_worker("N").has_value());
  EXPECT_FALSE(registry_.has_cursor("N"));
  registry_.register_local("A", "N", t0_);
  EXPECT_EQ(picks(registry_, "N", 3), (std::vector<std::string>{"A", "A", "A"}));
}

// The cursor is a position, not a worker: after A it is 1, and moving B to the end puts C there.
TEST_F(ActionRegistryTest, ReRegisteringMovesTheWorkerToTheEndAndTheCursorContinues) {
  for (const char* w : {"A", "B", "C"}) registry_.register_local(w, "N", t0_);
  EXPECT_EQ(registry_.select_worker("N"), "A");
  registry_.register_local("B", "N", t0_);  // [A, C, B], cursor 1
  EXPECT_EQ(registry_.select_worker("N"), "C");
}

TEST_F(ActionRegistryTest, AWorkerServesOnlyItsLatestAction) {
  registry_.register_local("A", "P", t0_);
  registry_.select_worker("P");
  // A worker has one action at a time, so this takes A out of P. As P's last worker it also takes
  // P's entry and cursor along.
  registry_.register_local("A", "Q", t0_);
  EXPECT_EQ(registry_.worker_count("P"), 0u);
  EXPECT_FALSE(registry_.has_cursor("P"));
  EXPECT_FALSE(registry_.workers().contains("P"));
  EXPECT_EQ(registry_.select_worker("Q"), "A");
}

TEST_F(ActionRegistryTest, LosingTheLastWorkerRestartsSelectionAtTheFirstEntry) {
  registry_.register_local("A", "N", t0_);
  registry_.register_local("B", "N", t0_);
  registry_.select_worker("N");
  // The result names the action the worker served, even though B still serves it.
  EXPECT_EQ(registry_.remove("A"), (std::vector<std::string>{"N"}));
  EXPECT_EQ(registry_.remove("B"), (std::vector<std::string>{"N"}));
  EXPECT_TRUE(registry_.remove("B").empty());
  registry_.register_local("C", "N", t0_);
  registry_.register_local("D", "N", t0_);
  // A cursor left at 1 by the earlier selection would pick D here.
  EXPECT_EQ(registry_.select_worker("N"), "C");
}

TEST_F(ActionRegistryTest, HeartbeatNeverRegistersAWorker) {
  registry_.heartbeat("ghost", t0_);
  EXPECT_FALSE(registry_.select_worker("N").has_value());
  // If the heartbeat had stored ghost, an hour of silence against a 1 ms timeout would report it.
  EXPECT_TRUE(registry_.sweep_dead(t0_ + std::chrono::hours(1), milliseconds(1)).empty());
}

TEST_F(ActionRegistryTest, SweepRemovesWorkersSilentForStrictlyLongerThanTheTimeoutOnce) {
  const auto timeout = milliseconds(7500);
  registry_.register_local("edge", "N", t0_);
  // One nanosecond makes the difference: at the sweep edge has been silent for exactly 7500 ms and
  // stays, late for slightly longer and goes.
  registry_.register_local("late", "M", t0_ - std::chrono::nanoseconds(1));
  registry_.register_local("fresh", "N", t0_);
  registry_.heartbeat("fresh", t0_ + timeout);
  std::vector<std::string> lost;
  const auto dead = registry_.sweep_dead(t0_ + timeout, timeout, &lost);
  EXPECT_EQ(dead, (std::vector<std::string>{"late"}));
  EXPECT_EQ(lost, (std::vector<std::string>{"M"}));
  // Sweeping again at the same time finds nothing, because late was removed when it was reported.
  EXPECT_TRUE(registry_.sweep_dead(t0_ + timeout, timeout).empty());
  EXPECT_EQ(registry_.worker_count("N"), 2u);
  EXPECT_EQ(registry_.worker_count("M"), 0u);
}

TEST_F(ActionRegistryTest, WorkerSeenAfterNowIsNotDead) {
  // Silence is minus 10 s here, which must not count as longer than even a zero timeout.
  registry_.register_local("A", "N", t0_ + std::chrono::seconds(10));
  EXPECT_TRUE(registry_.sweep_dead(t0_, milliseconds(0)).empty());
}

}  // namespace
}  // namespace korvane::broker::action_bus
