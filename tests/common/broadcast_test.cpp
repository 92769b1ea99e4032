/*
 * Checks the broadcast channel, where one send serves all current receivers and each receiver
 * reads through a cursor of its own. The store is bounded: a receiver that falls behind loses the
 * oldest values and is told how many, while the sender goes on. Failed receives carry a kind and a
 * skip count, which the tests compare as one value.
 */
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <string>
#include <thread>

namespace korvane::common {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kBroadcastWait = 10s;

BroadcastError failure(RecvError kind, std::uint64_t skipped = 0) { return {kind, skipped}; }

TEST(Broadcast, EveryReceiverSeesEveryValueInOrderFromItsOwnCursor) {
  auto [tx, first] = make_broadcast<std::string>(8);
  ASSERT_EQ(tx.send("a"), 1u);
  // The copy starts at the original's cursor, still before "a", so it also gets the value sent
  // before it existed.
  BroadcastReceiver<std::string> second = first;
  ASSERT_EQ(tx.send("b"), 2u);

  EXPECT_EQ(first.recv(), "a");
  EXPECT_EQ(first.recv(), "b");
  EXPECT_EQ(second.try_recv(), "a");
  EXPECT_EQ(second.recv_for(kBroadcastWait), "b");
  EXPECT_EQ(first.try_recv(), std::unexpected(failure(RecvError::Empty)));
}

TEST(Broadcast, SubscriberSeesOnlyValuesSentAfterSubscribing) {
  auto [tx, rx] = make_broadcast<int>(4);
  ASSERT_TRUE(tx.send(1));
  auto late = tx.subscribe();
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(late.try_recv(), 2);
  EXPECT_EQ(late.try_recv(), std::unexpected(failure(RecvError::Empty)));
}

TEST(Broadcast, ReceiverFallenBehindGetsLaggedOnceThenTheOldestRetained) {
  auto [tx, rx] = make_broadcast<int>(4);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(i));
  // Ten sends into four slots leave 6 to 9, so a cursor at 0 has missed six; reporting that moves
  // it on to 6.
  EXPECT_EQ(rx.recv(), std::unexpected(failure(RecvError::Lagged, 6)));
  for (int i = 6; i < 10; ++i) EXPECT_EQ(rx.recv(), i);
  EXPECT_EQ(rx.try_recv(), std::unexpected(failure(RecvError::Empty)));

  for (int i = 10; i < 15; ++i) ASSERT_TRUE(tx.send(i));
  // The cursor stood at 10 while 11 to 14 are held, so one value is lost.
  EXPECT_EQ(rx.try_recv(), std::unexpected(failure(RecvError::Lagged, 1)));
  EXPECT_EQ(rx.try_recv(), 11);
}

TEST(Broadcast, WaitingReceiverWakesForAValueFromAnotherThread) {
  auto [tx, rx] = make_broadcast<int>(2);
  std::latch waiting(1);
  BroadcastResult<int> got = std::unexpected(failure(RecvError::Empty));
  std::thread receiver([&, &rx = rx] {
    // Opens the latch just before the receive, so the send may come before or after it blocks; the
    // result is 9 either way.
    waiting.count_down();
    got = rx.recv();
  });
  waiting.wait();
  ASSERT_TRUE(tx.send(9));
  receiver.join();
  EXPECT_EQ(got, 9);
}

TEST(Broadcast, RecvForTimesOutWhileNothingIsSent) {
  auto [tx, rx] = make_broadcast<int>(2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(30ms), std::unexpected(failure(RecvError::Timeout)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Broadcast, HeldValuesAreReadBeforeDisconnectedOnceAllSendersAreGone) {
  auto [tx, rx] = make_broadcast<int>(4);
  BroadcastSender<int> copy = tx;
  ASSERT_TRUE(tx.send(1));
  { BroadcastSender<int> gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), std::unexpected(failure(RecvError::Empty)));

  std::latch waiting(1);
  // Starts as a value, so the Disconnected expected below can only come from the receive.
  BroadcastResult<int> got = 0;
  std::thread receiver([&, &rx = rx] {
    waiting.count_down();
    got = rx.recv_for(kBroadcastWait);
  });
  waiting.wait();
  { BroadcastSender<int> gone = std::move(copy); }
  receiver.join();
  EXPECT_EQ(got, std::unexpected(failure(RecvError::Disconnected)));
}

TEST(Broadcast, SendWithNoReceiversHandsTheValueBack) {
  auto [tx, rx] = make_broadcast<std::string>(2);
  { BroadcastReceiver<std::string> gone = std::move(rx); }
  const auto sent = tx.send("lost");
  // The unsent value itself is the error, so the caller gets it back.
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "lost");
}

}  // namespace
}  // namespace korvane::common
