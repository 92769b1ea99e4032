/*
 * Checks the queue channel, bounded and unbounded, in which each value goes to exactly one taker.
 * Senders can be copied, and receivers see the end only when the last copy is gone and the queue
 * is drained; once the receiver goes, sends fail and return their value. Several threaded tests
 * open a latch just before the call that may block and read results only after join, so they hold
 * whichever side runs first.
 */
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace korvane::common {
namespace {

using namespace std::chrono_literals;

// Long enough that only a fault makes a wait run out.
constexpr std::chrono::milliseconds kChannelWait = 10s;

TEST(Channel, QueuedValuesAreReceivedInOrderBeforeDisconnected) {
  auto [tx, rx] = make_channel<int>(8);
  // Both handles keep the channel open: with tx gone, copy still sends 3, and Disconnected comes
  // only after 1, 2 and 3 are taken.
  Sender<int> copy = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(copy.send(2));
  { Sender<int> gone = std::move(tx); }
  ASSERT_TRUE(copy.send(3));
  { Sender<int> gone = std::move(copy); }

  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.recv_for(kChannelWait), 3);
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Disconnected));
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Disconnected));
}

TEST(Channel, ReceiverIsEmptyNotDisconnectedWhileOneSenderRemains) {
  auto [tx, rx] = make_unbounded_channel<int>();
  { Sender<int> copy = tx; }
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));
  EXPECT_EQ(rx.recv_for(20ms), std::unexpected(RecvError::Timeout));
}

TEST(Channel, BlockedReceiverWakesForAValueFromAnotherThread) {
  auto [tx, rx] = make_channel<int>(1);
  std::latch waiting(1);
  RecvResult<int> got = std::unexpected(RecvError::Empty);
  std::thread receiver([&, &rx = rx] {
    waiting.count_down();
    got = rx.recv();
  });
  waiting.wait();
  ASSERT_TRUE(tx.send(42));
  receiver.join();
  EXPECT_EQ(got, 42);
}

TEST(Channel, BlockedReceiverWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>(1);
  std::latch waiting(1);
  // Holds a value at first, so the Disconnected expected below must come from the receive.
  RecvResult<int> got = 0;
  std::thread receiver([&, &rx = rx] {
    waiting.count_down();
    got = rx.recv_for(kChannelWait);
  });
  waiting.wait();
  { Sender<int> gone = std::move(tx); }
  receiver.join();
  EXPECT_EQ(got, std::unexpected(RecvError::Disconnected));
}

TEST(Channel, RecvForTimesOutAfterItsInterval) {
  auto [tx, rx] = make_channel<int>(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(30ms), std::unexpected(RecvError::Timeout));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Channel, FullQueueBlocksSendUntilTheReceiverTakesAValue) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  const auto full = tx.try_send(9);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, SendFailure::Full);
  EXPECT_EQ(full.error().value, 9);

  std::atomic<bool> sent{false};
  std::thread sender([&, tx = tx] () mutable {
    ASSERT_TRUE(tx.send(2));
    sent = true;
  });
  // Holds whether or not the thread has reached its send: the one slot stays taken until the next
  // line receives 1.
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(rx.recv_for(kChannelWait), 1);
  EXPECT_EQ(rx.recv_for(kChannelWait), 2);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, DroppingTheReceiverFailsSendsAndWakesABlockedSender) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)));
  std::latch waiting(1);
  SendResult<std::unique_ptr<int>> blocked;
  std::thread sender([&, &tx = tx] {
    waiting.count_down();
    blocked = tx.send(std::make_unique<int>(2));
  });
  waiting.wait();
  { Receiver<std::unique_ptr<int>> gone = std::move(rx); }
  sender.join();

  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().reason, SendFailure::Disconnected);
  // The failed send gives its pointer back, so the 2 is not lost with the channel.
  ASSERT_NE(blocked.error().value, nullptr);
  EXPECT_EQ(*blocked.error().value, 2);
  EXPECT_TRUE(tx.closed());
  const auto later = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(later);
  // The reason is Disconnected rather than Full, although the 1 was never received.
  EXPECT_EQ(later.error().reason, SendFailure::Disconnected);
}

TEST(Channel, ManyProducersAndConsumersDeliverEveryValueExactlyOnce) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 2000;
  auto [tx, rx] = make_channel<int>(16);

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread owns a sender copy and a range of its own, so producer 2 sends 4000 to 5999. The
    // copy dies with the thread, which lets the consumers finish.
    producers.emplace_back([p, tx = tx]() mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send(p * kPerProducer + i));
    });
  }
  { Sender<int> gone = std::move(tx); }

  std::mutex mutex;
  std::multiset<int> received;
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, &rx = rx] {
      // Ends on any error: normally Disconnected, once the producers' copies are gone and the
      // queue is empty.
      while (auto value = rx.recv_for(kChannelWait)) {
        std::lock_guard lock(mutex);
        received.insert(*value);
      }
    });
  }
  for (auto& t : producers) t.join();
  for (auto& t : consumers) t.join();

  ASSERT_EQ(received.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  // The multiset keeps duplicates, so 8000 entries that are all distinct mean that none was lost
  // or repeated.
  EXPECT_EQ(std::set<int>(received.begin(), received.end()).size(), received.size());
}

TEST(Channel, UnboundedChannelNeverBlocksTheSender) {
  auto [tx, rx] = make_unbounded_channel<int>();
  constexpr int kCount = 10000;
  // Nothing is received until all 10000 are in, so a limit below that would show as a failed send.
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.try_send(i));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(rx.try_recv(), i);
}

}  // namespace
}  // namespace korvane::common
