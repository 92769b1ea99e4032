/*
 * Checks a queue that wakes its receiver through a callback, but only once per burst: after a
 * wake, further pushes stay quiet until try_pop has found the queue empty. Closing either side is
 * covered too, along with what becomes of values still queued.
 */
#include "common/wake_queue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace korvane::common {
namespace {

TEST(WakeQueue, ABurstWakesTheReceiverOnceUntilItFindsTheQueueEmpty) {
  WakeQueue<int> queue;
  int wakes = 0;
  queue.set_wake([&] { ++wakes; });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.push(i));
  EXPECT_EQ(wakes, 1);
  // Takes exactly the five values without looking for a sixth, so the receiver has not yet found
  // the queue empty.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(queue.try_pop(), i);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(queue.try_pop(), std::nullopt);  // found empty: the next push wakes
  ASSERT_TRUE(queue.push(5));
  EXPECT_EQ(wakes, 2);
}

TEST(WakeQueue, ValuesOfManyThreadsArriveEachInItsOwnOrder) {
  WakeQueue<std::pair<int, int>> queue;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&queue, t] {
      for (int i = 0; i < 1000; ++i) queue.push({t, i});
    });
  }
  for (auto& sender : senders) sender.join();
  // Holds the number expected next from each sender. Senders may interleave, but each one's values
  // must come as 0, 1, 2 and so on up to 999.
  std::vector<int> next(4, 0);
  while (auto value = queue.try_pop()) EXPECT_EQ(value->second, next[value->first]++);
  EXPECT_EQ(next, std::vector<int>(4, 1000));
}

TEST(WakeQueue, AClosedReceiverReleasesWhatWaitedAndRefusesLaterPushes) {
  WakeQueue<std::shared_ptr<int>> queue;
  auto held = std::make_shared<int>(1);
  ASSERT_TRUE(queue.push(held));
  // One reference is held here and one by the queued copy, which close_receiver must release.
  EXPECT_EQ(held.use_count(), 2);
  queue.close_receiver();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(queue.push(held));
  EXPECT_EQ(held.use_count(), 1);
}

TEST(WakeQueue, ClosedSendersWakeTheReceiverWhichSeesThemGoneOnceItTookTheRest) {
  WakeQueue<int> queue;
  int wakes = 0;
  queue.set_wake([&] { ++wakes; });
  ASSERT_TRUE(queue.push(1));
  EXPECT_TRUE(queue.has_queued());
  queue.close_senders();
  // The second wake comes from closing, although the receiver has not emptied the queue since the
  // first. Senders count as gone only after the remaining value is taken.
  EXPECT_EQ(wakes, 2);
  EXPECT_FALSE(queue.senders_gone());
  EXPECT_EQ(queue.try_pop(), 1);
  EXPECT_FALSE(queue.has_queued());
  EXPECT_TRUE(queue.senders_gone());
}

}  // namespace
}  // namespace korvane::common
