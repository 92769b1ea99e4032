#include "common/async_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Long enough that only a fault makes a wait run out.
constexpr auto kGenerous = 10s;

// Checks `condition` every millisecond until it holds; false after kGenerous.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An io_context on a thread of its own, for coroutines that the test's own
// thread talks to through the channels.
class CoroutineThread {
 public:
  CoroutineThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~CoroutineThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  template <class F>
  auto spawn(F coroutine) {
    return asio::co_spawn(io_, std::move(coroutine), asio::use_future);
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

TEST(AsyncChannel, ACoroutineReceivesWhatBlockedThreadsSendInTheirOrderAndThenDisconnected) {
  auto [tx, rx] = make_async_channel<int>(4);
  CoroutineThread coroutines;
  auto received = coroutines.spawn([&rx]() -> asio::awaitable<std::vector<int>> {
    auto waker = co_await Waker::for_this_coroutine();
    std::vector<int> values;
    for (;;) {
      auto value = rx.try_recv();
      if (!value && value.error() == RecvError::Empty) {
        if (rx.arm(*waker)) co_await waker->wait();
        continue;
      }
      if (!value) {
        EXPECT_EQ(value.error(), RecvError::Disconnected);
        co_return values;
      }
      values.push_back(*value);
    }
  });

  // Two threads each send more than the queue holds, so both block on it
  // and the receiver's takes must wake them.
  constexpr int kEach = 2000;
  std::vector<std::thread> senders;
  for (int base : {0, kEach}) {
    senders.emplace_back([sender = tx, base]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send(base + i));
    });
  }
  { AsyncSender<int> gone = std::move(tx); }
  for (auto& sender : senders) sender.join();

  ASSERT_EQ(received.wait_for(kGenerous), std::future_status::ready);
  const std::vector<int> values = received.get();
  ASSERT_EQ(values.size(), 2u * kEach);
  int next[2] = {0, kEach};
  for (int value : values) {
    int& expected = next[value < kEach ? 0 : 1];
    ASSERT_EQ(value, expected);
    ++expected;
  }
}

TEST(AsyncChannel, ACoroutineSenderWaitsForRoomAndEverySenderFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_async_channel<int>(1);
  std::optional<AsyncReceiver<int>> receiver(std::move(rx));
  CoroutineThread coroutines;
  auto sent = coroutines.spawn([&tx]() -> asio::awaitable<std::vector<bool>> {
    auto waker = co_await Waker::for_this_coroutine();
    std::vector<bool> results;
    for (int value : {1, 2, 3, 4}) results.push_back(co_await tx.async_send(value, *waker));
    co_return results;
  });

  // Each take makes room for the next value; 4 then waits behind 3.
  std::vector<int> taken;
  ASSERT_TRUE(eventually([&] {
    if (auto value = receiver->try_recv()) taken.push_back(*value);
    return taken.size() == 2;
  }));
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));
  ASSERT_TRUE(eventually([&] { return receiver->size() == 1; }));
  EXPECT_EQ(tx.try_send(9).error().reason, SendFailure::Full);

  std::thread blocked([sender = tx]() mutable {
    auto result = sender.send(5);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().reason, SendFailure::Disconnected);
  });
  receiver.reset();
  blocked.join();

  ASSERT_EQ(sent.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(sent.get(), (std::vector<bool>{true, true, true, false}));
  EXPECT_TRUE(tx.closed());
  EXPECT_EQ(tx.try_send(6).error().reason, SendFailure::Disconnected);
}

// The test's thread drives the coroutines itself, so that what one take
// sets off can be counted: the handlers it makes the context run.
TEST(AsyncChannel, EachTakeWakesOnlyTheFirstWaitingSenderAndTheyGetInInTheOrderTheyCame) {
  auto [tx, rx] = make_async_channel<int>(1);
  asio::io_context io{1};
  ASSERT_TRUE(tx.try_send(-1));
  constexpr int kSenders = 100;
  for (int i = 0; i < kSenders; ++i) {
    asio::co_spawn(
        io,
        [&tx, i]() -> asio::awaitable<void> {
          auto waker = co_await Waker::for_this_coroutine();
          int value = i;
          EXPECT_TRUE(co_await tx.async_send(value, *waker));
        },
        asio::detached);
    io.poll();  // it waits for room before the next one comes
  }
  std::vector<int> taken;
  for (int n = 0; n <= kSenders; ++n) {
    auto value = rx.try_recv();
    ASSERT_TRUE(value) << "take " << n;
    taken.push_back(*value);
    // A wake, the cut timer, the send: not one resumption per waiting sender.
    EXPECT_LE(io.poll(), 4u) << "take " << n;
    EXPECT_EQ(rx.size(), n < kSenders ? 1u : 0u) << "take " << n;
  }
  std::vector<int> expected{-1};
  for (int i = 0; i < kSenders; ++i) expected.push_back(i);
  EXPECT_EQ(taken, expected);
}

TEST(AsyncChannel, RoomThatAWokenSenderLeavesUntakenGoesToTheNextInLine) {
  auto [tx, rx] = make_async_channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  const auto send = [&tx](int value) -> asio::awaitable<void> {
    auto waker = co_await Waker::for_this_coroutine();
    (void)co_await tx.async_send(value, *waker);
  };
  asio::io_context second{1};
  {
    asio::io_context first{1};
    asio::co_spawn(first, send(1), asio::detached);
    first.poll();
    asio::co_spawn(second, send(2), asio::detached);
    second.poll();
    ASSERT_TRUE(rx.try_recv());
    // The first in line is woken, and its coroutine destroyed unrun.
  }
  second.poll();
  auto value = rx.try_recv();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 2);
}

TEST(Waker, AWakeBeforeTheWaitEndsItAtOnceAndADeadlineEndsOneWithoutAWake) {
  CoroutineThread coroutines;
  auto waited = coroutines.spawn([]() -> asio::awaitable<std::chrono::steady_clock::duration> {
    auto waker = co_await Waker::for_this_coroutine();
    waker->wake();
    waker->wake();  // two wakes before a wait are one
    co_await waker->wait();
    const auto start = std::chrono::steady_clock::now();
    co_await waker->wait_until(start + 50ms);
    co_return std::chrono::steady_clock::now() - start;
  });
  ASSERT_EQ(waited.wait_for(kGenerous), std::future_status::ready);
  EXPECT_GE(waited.get(), 50ms);
}

TEST(Waker, AWakeFromAnotherThreadEndsAWaitWithoutADeadline) {
  CoroutineThread coroutines;
  std::promise<std::shared_ptr<Waker>> made;
  auto woken = coroutines.spawn([&made]() -> asio::awaitable<void> {
    auto waker = co_await Waker::for_this_coroutine();
    made.set_value(waker);
    co_await waker->wait();
  });
  auto waker = made.get_future().get();
  waker->wake();
  EXPECT_EQ(woken.wait_for(kGenerous), std::future_status::ready);
}

}  // namespace
}  // namespace korvane::common
