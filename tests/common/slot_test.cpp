/*
 * Checks a one-value hand-over between a sender and a receiver that can block in wait, poll with
 * ready or install a callback. A slot is finished once its sender has sent or gone, and an empty
 * optional tells the second case from the first.
 */
#include "common/slot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace korvane::common {
namespace {

TEST(Slot, AThreadWaitingGetsTheValueAnotherThreadSends) {
  auto [tx, rx] = make_slot<std::string>();
  std::thread sender([tx = std::move(tx)]() mutable { tx.send("done"); });
  EXPECT_EQ(rx.wait(), "done");
  sender.join();
}

TEST(Slot, ASenderThatGoesWithoutAValueEndsTheWaitEmptyAndLeavesItsMark) {
  auto [tx, rx] = make_slot<int>();
  // The sender dies with the thread's closure, after the mark was set, so the mark is readable
  // once wait has returned.
  std::thread sender([tx = std::move(tx)]() mutable { tx.mark(); });
  EXPECT_EQ(rx.wait(), std::nullopt);
  EXPECT_TRUE(rx.marked());
  sender.join();
}

TEST(Slot, OnlyTheFirstValueCountsAndAMovedOverSenderEndsTheOneItReplaces) {
  auto [first_tx, first_rx] = make_slot<int>();
  auto [second_tx, second_rx] = make_slot<int>();
  first_tx = std::move(second_tx);  // the first slot's sender is gone
  std::optional<int> out;
  ASSERT_TRUE(first_rx.ready(out));
  EXPECT_EQ(out, std::nullopt);

  // The sender now held in first_tx belongs to the second slot, which is still open, so ready
  // returns false.
  EXPECT_FALSE(second_rx.ready(out));
  first_tx.send(1);
  first_tx.send(2);
  ASSERT_TRUE(second_rx.ready(out));
  EXPECT_EQ(out, 1);
}

TEST(Slot, AnInstalledWakeRunsOnceTheSenderIsDoneAndIsRefusedAfterwards) {
  auto [tx, rx] = make_slot<int>();
  std::atomic<int> woken = 0;
  ASSERT_TRUE(rx.on_ready([&] { ++woken; }));
  EXPECT_EQ(woken, 0);
  tx.send(7);
  // Already 1 when send returns, so the callback ran inside send on this thread.
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(rx.on_ready([&] { ++woken; }));
  std::optional<int> out;
  ASSERT_TRUE(rx.ready(out));
  EXPECT_EQ(out, 7);
  EXPECT_EQ(woken, 1);
}

}  // namespace
}  // namespace korvane::common
