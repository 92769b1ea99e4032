/*
 * Checks a channel that holds one current value which receivers can read or wait on until a
 * predicate accepts it. Unlike a queue, it may skip values between two looks, and reading does not
 * use the value up. A wait ends with an accepted value, a timeout, or Disconnected once the sender
 * has gone.
 */
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace korvane::common {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kGenerous = 10s;

const auto kRaised = [](bool raised) { return raised; };

TEST(Watch, WaitReturnsAtOnceWhenTheValueAlreadySatisfies) {
  auto [tx, rx] = make_watch<int>(3);
  EXPECT_EQ(rx.wait([](int v) { return v == 3; }), 3);
  EXPECT_EQ(rx.get(), 3);
  EXPECT_EQ(tx.get(), 3);
}

TEST(Watch, EveryWaitingReceiverWakesWhenTheFlagIsRaised) {
  auto [tx, rx] = make_watch_flag();
  constexpr int kWaiters = 4;
  std::latch waiting(kWaiters);
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<RecvResult<bool>> results(kWaiters, std::unexpected(RecvError::Empty));
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // Every thread gets a receiver of its own from subscribe, and all of them must wake from the
    // single send below.
    waiters.emplace_back([&, i, mine = tx.subscribe()] {
      waiting.count_down();
      results[i] = mine.wait_for(kGenerous, kRaised);
    });
  }
  waiting.wait();
  tx.send(true);
  for (auto& t : waiters) t.join();
  for (const auto& r : results) EXPECT_EQ(r, true);
  EXPECT_TRUE(rx.get());
}

TEST(Watch, WaitReturnsAValueThatSatisfiesAmongRapidUpdates) {
  auto [tx, rx] = make_watch<int>(0);
  RecvResult<int> got = std::unexpected(RecvError::Empty);
  std::thread waiter([&, rx = rx] { got = rx.wait_for(kGenerous, [](int v) { return v >= 50; }); });
  // The waiter may miss any number of these, but 100 stays as the current value, so a late look
  // still succeeds.
  for (int i = 1; i <= 100; ++i) tx.send(i);
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_GE(*got, 50);
}

TEST(Watch, WaitForTimesOutWhileTheValueDoesNotSatisfy) {
  auto [tx, rx] = make_watch_flag();
  tx.send(false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.wait_for(30ms, kRaised), std::unexpected(RecvError::Timeout));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Watch, SenderGoneEndsAWaitDisconnectedAndKeepsTheLastValue) {
  auto [tx, rx] = make_watch<int>(1);
  std::latch waiting(1);
  RecvResult<int> got = 0;
  std::thread waiter([&, rx = rx] {
    waiting.count_down();
    // The values are 1 and then 2, so only the loss of the sender can end this wait before its
    // timeout.
    got = rx.wait_for(kGenerous, [](int v) { return v == 100; });
  });
  waiting.wait();
  tx.send(2);
  { WatchSender<int> gone = std::move(tx); }
  waiter.join();
  EXPECT_EQ(got, std::unexpected(RecvError::Disconnected));
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(rx.get(), 2);
}

// The value is checked before the sender's absence, otherwise a flag raised just before shutdown
// would be lost. The second wait shows that the first did not consume it.
TEST(Watch, FlagRaisedJustBeforeTheSenderGoesIsStillSeen) {
  auto [tx, rx] = make_watch_flag();
  tx.send(true);
  { WatchSender<bool> gone = std::move(tx); }
  EXPECT_EQ(rx.wait(kRaised), true);
  EXPECT_EQ(rx.wait_for(kGenerous, kRaised), true);
}

}  // namespace
}  // namespace korvane::common
