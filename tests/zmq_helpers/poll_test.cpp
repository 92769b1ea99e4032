#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <zmq.hpp>

#include "zmq_helpers/socket.hpp"

namespace korvane::zmq_helpers {
namespace {

using namespace std::chrono_literals;

extern "C" void ignore_signal(int) {}

TEST(Poll, InterruptedPollIsRetriedUntilItsTimeout) {
  struct sigaction action {};
  action.sa_handler = &ignore_signal;  // no SA_RESTART: zmq_poll sees EINTR
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  zmq::context_t ctx;
  zmq::socket_t pull(ctx, zmq::socket_type::pull);
  pull.set(zmq::sockopt::linger, 0);
  pull.bind("inproc://poll-eintr");

  std::atomic<bool> done{false};
  std::expected<int, errors::BusError> result = -1;
  std::chrono::steady_clock::duration elapsed{};
  std::thread poller([&] {
    zmq_pollitem_t items[] = {{pull.handle(), 0, ZMQ_POLLIN, 0}};
    const auto start = std::chrono::steady_clock::now();
    result = poll(items, 400ms);
    elapsed = std::chrono::steady_clock::now() - start;
    done = true;
  });
  const pthread_t target = poller.native_handle();
  while (!done) {
    pthread_kill(target, SIGUSR1);
    std::this_thread::sleep_for(5ms);
  }
  poller.join();
  sigaction(SIGUSR1, &previous, nullptr);

  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, 0);
  EXPECT_GE(elapsed, 390ms);
}

// Time-outs near the clock's limit (the service client passes up to the
// largest signed 64-bit count of milliseconds) wait for input; they must not
// wrap into a deadline in the past and return at once.
TEST(Poll, HugeTimeoutWaitsForInputInsteadOfReturningAtOnce) {
  for (const std::chrono::milliseconds timeout :
       {std::chrono::milliseconds::max(),
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max())}) {
    SCOPED_TRACE(timeout.count());
    zmq::context_t ctx;
    zmq::socket_t pull(ctx, zmq::socket_type::pull);
    zmq::socket_t push(ctx, zmq::socket_type::push);
    pull.set(zmq::sockopt::linger, 0);
    push.set(zmq::sockopt::linger, 0);
    pull.bind("inproc://poll-huge");
    push.connect("inproc://poll-huge");

    std::expected<int, errors::BusError> result = -1;
    std::thread poller([&] {
      zmq_pollitem_t items[] = {{pull.handle(), 0, ZMQ_POLLIN, 0}};
      result = poll(items, timeout);
    });
    // Sent well after the poll began: a poll that gave up at once has
    // returned 0 by then.
    std::this_thread::sleep_for(100ms);
    const std::string_view parts[] = {"wake"};
    ASSERT_TRUE(send_parts(push, parts).has_value());
    poller.join();
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, 1);
  }
}

// A time-out is a promise about this process's steady clock. zmq_poll keeps
// a coarser clock of its own: woken by socket commands that bring no input
// (peers connecting and leaving, here), it recomputes what is left in whole
// milliseconds of that clock and can give up a little early.
TEST(Poll, TimeOutNeverEndsBeforeItsDeadlineWhileCommandsWakeIt) {
  zmq::context_t ctx;
  zmq::socket_t pull(ctx, zmq::socket_type::pull);
  pull.set(zmq::sockopt::linger, 0);
  pull.bind("inproc://poll-deadline");
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done) {
      zmq::socket_t push(ctx, zmq::socket_type::push);
      push.set(zmq::sockopt::linger, 0);
      push.connect("inproc://poll-deadline");
      std::this_thread::sleep_for(100us);
    }
  });
  zmq_pollitem_t items[] = {{pull.handle(), 0, ZMQ_POLLIN, 0}};
  for (int round = 0; round < 40; ++round) {
    for (const auto timeout : {1ms, 3ms, 20ms}) {
      const auto start = std::chrono::steady_clock::now();
      auto result = poll(items, timeout);
      const auto elapsed = std::chrono::steady_clock::now() - start;
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(*result, 0);
      EXPECT_GE(elapsed, timeout) << "round " << round;
    }
  }
  done = true;
  churn.join();
}

TEST(Poll, ReportsReadySocketAndMultipartRoundTrip) {
  zmq::context_t ctx;
  zmq::socket_t pull(ctx, zmq::socket_type::pull);
  zmq::socket_t push(ctx, zmq::socket_type::push);
  pull.set(zmq::sockopt::linger, 0);
  push.set(zmq::sockopt::linger, 0);
  pull.bind("inproc://poll-ready");
  push.connect("inproc://poll-ready");

  const std::string_view parts[] = {"topic", "", "payload"};
  ASSERT_TRUE(send_parts(push, parts).has_value());
  zmq_pollitem_t items[] = {{pull.handle(), 0, ZMQ_POLLIN, 0}};
  auto ready = poll(items, 10s);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, 1);
  auto frames = recv_multipart(pull, ZMQ_DONTWAIT);
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), 3u);
  EXPECT_EQ(view((*frames)[0]), "topic");
  EXPECT_EQ(view((*frames)[1]), "");
  EXPECT_EQ(view((*frames)[2]), "payload");

  auto empty = recv_multipart(pull, ZMQ_DONTWAIT);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().zmq_errno(), EAGAIN);
  EXPECT_EQ(clamp_option_ms(5'000'000'000ull), 2147483647);
}

}  // namespace
}  // namespace korvane::zmq_helpers
