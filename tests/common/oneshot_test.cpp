/*
 * Checks a channel that carries one value from a single sender to a single receiver, including
 * what each side sees once the other has gone. Failures come back as values: receiving yields
 * Empty, Timeout or Disconnected, and a refused send returns the reason along with the value.
 * Several tests drop an end by moving it into a short-lived object.
 */
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>

namespace korvane::common {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kOneshotWait = 10s;

// Before the send the channel is Empty; after the value is taken it reports Disconnected, since
// nothing more can come even though tx still exists.
TEST(Oneshot, ValueIsReceivedOnceAndASecondSendIsRefused) {
  auto [tx, rx] = make_oneshot<std::string>();
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));
  ASSERT_TRUE(tx.send("done"));
  const auto again = tx.send("again");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().reason, SendFailure::Full);
  EXPECT_EQ(again.error().value, "again");

  EXPECT_EQ(rx.recv(), "done");
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Disconnected));
}

TEST(Oneshot, ValueSentBeforeTheSenderGoesIsStillReceived) {
  auto [tx, rx] = make_oneshot<int>();
  ASSERT_TRUE(tx.send(5));
  { OneshotSender<int> gone = std::move(tx); }
  EXPECT_EQ(rx.recv_for(kOneshotWait), 5);
}

TEST(Oneshot, WaitingReceiverWakesForAValueFromAnotherThread) {
  auto [tx, rx] = make_oneshot<int>();
  // The latch only shows that the thread is about to receive. The send may come before or during
  // the wait, and both must yield 7.
  std::latch waiting(1);
  RecvResult<int> got = std::unexpected(RecvError::Empty);
  std::thread receiver([&, &rx = rx] {
    waiting.count_down();
    got = rx.recv();
  });
  waiting.wait();
  ASSERT_TRUE(tx.send(7));
  receiver.join();
  EXPECT_EQ(got, 7);
}

TEST(Oneshot, SenderGoneWithoutSendingWakesTheReceiverDisconnected) {
  auto [tx, rx] = make_oneshot<int>();
  std::latch waiting(1);
  // Starts as a value, so a Disconnected result can only have come from recv_for.
  RecvResult<int> got = 0;
  std::thread receiver([&, &rx = rx] {
    waiting.count_down();
    got = rx.recv_for(kOneshotWait);
  });
  waiting.wait();
  // The sender moves into the closure of a thread that does nothing, so it is destroyed unused
  // before join returns.
  std::thread([tx = std::move(tx)] {}).join();
  receiver.join();
  EXPECT_EQ(got, std::unexpected(RecvError::Disconnected));
}

TEST(Oneshot, RecvForTimesOutWhileNothingIsSent) {
  auto [tx, rx] = make_oneshot<int>();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(30ms), std::unexpected(RecvError::Timeout));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

// A move-only type shows that a refused send hands back the same object and does not lose it.
TEST(Oneshot, SendAfterTheReceiverIsGoneHandsTheValueBack) {
  auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
  EXPECT_FALSE(tx.closed());
  { OneshotReceiver<std::unique_ptr<int>> gone = std::move(rx); }
  EXPECT_TRUE(tx.closed());
  auto sent = tx.send(std::make_unique<int>(3));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().reason, SendFailure::Disconnected);
  ASSERT_NE(sent.error().value, nullptr);
  EXPECT_EQ(*sent.error().value, 3);
}

}  // namespace
}  // namespace korvane::common
