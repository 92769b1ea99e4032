// Action servers on an executor, against a real action bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "action_bus/client.hpp"
#include "runtime/executor.hpp"
#include "support/action_bus_fixture.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;
using action_bus::ActionKind;
using action_bus::ActionMessage;
using test_support::ActionBusFixture;

// A thread count of 0 picks the single-threaded executor, as in ActionRow; any other count is the
// size of the multi-threaded one.
ExecutorHandle make(const std::shared_ptr<zmq::context_t>& context, std::size_t threads) {
  return threads ? *MultiThreadedExecutor::with_context(context, threads)
                 : *SingleThreadedExecutor::with_context(context);
}

struct ActionRow {
  const char* name;
  std::size_t threads;  // 0: single-threaded, goals on threads of their own
};
const ActionRow kActionRows[] = {{"single", 0}, {"multi", 2}};

// Waits up to 5 s for one message. On failure it records the error and returns a default message,
// so the caller's comparison fails too and the test goes on. error() is evaluated only when the
// expectation fails.
ActionMessage next(action_bus::ActionClient& client) {
  auto message = client.recv_message(5s);
  EXPECT_TRUE(message.has_value()) << message.error().to_string();
  return message.value_or(ActionMessage{});
}

TEST(ExecutorActions, ALiveServerSendsFeedbackThenItsResultAndSeesACancel) {
  ActionBusFixture bus;
  for (const ActionRow& row : kActionRows) {
    SCOPED_TRACE(row.name);
    // Each row serves an action of its own.
    const std::string action = std::string("/nav-") + row.name;
    auto ex = make(bus.context(), row.threads);
    auto id = ex.register_action_live(
        action, make_live_action_handler([](std::string_view goal, const ActionGoalContext& context) {
          context.publish_feedback("f1:" + std::string(goal));
          context.publish_feedback("f2");
          const auto deadline = std::chrono::steady_clock::now() + 5s;
          // The goal stays open until the cancel arrives. The client reads both feedbacks before
          // it sends that cancel, so they must leave while the handler is still running. A result
          // of "done" would mean that the cancel was not seen within 5 s.
          while (!context.cancel_requested() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
          }
          return context.cancel_requested() ? std::string("cancelled ") + context.goal_id : std::string("done");
        }),
        CallbackGroup(CallbackGroupType::MutuallyExclusive), bus.backend());
    ASSERT_TRUE(id);
    // Registering is enough to make the worker known to the bus, before the executor starts.
    // Waiting for it here makes sure that the goal finds a worker.
    ASSERT_TRUE(bus.wait_workers(action, 1));
    ASSERT_TRUE(ex.start());
    auto client = bus.client();
    ASSERT_EQ(client->submit_goal(action, "go", "g1"), "g1");
    EXPECT_EQ(next(*client), (ActionMessage{action, "g1", ActionKind::Feedback, "f1:go"}));
    EXPECT_EQ(next(*client), (ActionMessage{action, "g1", ActionKind::Feedback, "f2"}));
    ASSERT_TRUE(client->submit_cancel(action, "g1", ""));
    EXPECT_EQ(next(*client), (ActionMessage{action, "g1", ActionKind::Result, "cancelled g1"}));
    ASSERT_TRUE(ex.stop());
  }
}

TEST(ExecutorActions, ABatchServerPublishesItsFeedbackInOrderAndAnswersItsLastResult) {
  ActionBusFixture bus;
  auto ex = make(bus.context(), 0);
  ASSERT_TRUE(ex.register_action(
      "/batch", make_batch_action_handler([](std::string_view) {
        // The labels match in any letter case, and unknown ones are dropped. Of these five entries
        // "a" and "b" go out as feedback in that order, "x" is left out, and "r2" replaces "r1" as
        // the result.
        return std::vector<std::pair<std::string, std::string>>{
            {"FEEDBACK", "a"}, {"RESULT", "r1"}, {"feedback", "b"}, {"other", "x"}, {"Result", "r2"}};
      }),
      CallbackGroup(CallbackGroupType::MutuallyExclusive), bus.backend()));
  ASSERT_TRUE(bus.wait_workers("/batch", 1));
  ASSERT_TRUE(ex.start());
  auto client = bus.client();
  ASSERT_TRUE(client->submit_goal("/batch", "", "g"));
  EXPECT_EQ(next(*client), (ActionMessage{"/batch", "g", ActionKind::Feedback, "a"}));
  EXPECT_EQ(next(*client), (ActionMessage{"/batch", "g", ActionKind::Feedback, "b"}));
  // Coming straight after "b", this also shows that "r1" was not sent ahead of the final result.
  EXPECT_EQ(next(*client), (ActionMessage{"/batch", "g", ActionKind::Result, "r2"}));
  ASSERT_TRUE(ex.stop());
}

TEST(ExecutorActions, OnASingleThreadedExecutorALongGoalHoldsBackNeitherTimersNorOtherGoals) {
  ActionBusFixture bus;
  auto ex = make(bus.context(), 0);
  std::atomic<int> ticks{0};
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  ASSERT_TRUE(ex.register_action_live(
      "/long", make_live_action_handler([&](std::string_view goal, const ActionGoalContext&) {
        // Both goals stay here until release is set, so inside reaches 2 only if they run at the
        // same time. The group is MutuallyExclusive, yet on this executor it does not hold back
        // the second goal.
        ++inside;
        while (!release) std::this_thread::sleep_for(1ms);
        return std::string(goal);
      }),
      CallbackGroup(CallbackGroupType::MutuallyExclusive), bus.backend()));
  ASSERT_TRUE(ex.lock().value()->create_timer(5ms, make_timer_callback([&] { ++ticks; }),
                                              CallbackGroup(CallbackGroupType::MutuallyExclusive)));
  ASSERT_TRUE(bus.wait_workers("/long", 1));
  ASSERT_TRUE(ex.start());
  auto client = bus.client();
  ASSERT_TRUE(client->submit_goal("/long", "1", "g1"));
  ASSERT_TRUE(client->submit_goal("/long", "2", "g2"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((inside < 2 || ticks < 5) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Taken before the goals are released, so only ticks that came while the handlers were held
  // count.
  const int seen_ticks = ticks;
  EXPECT_EQ(inside.load(), 2);
  release = true;
  EXPECT_GE(seen_ticks, 5);
  // Both goals are released together and may finish in either order, so only the kinds are
  // compared and not the goal ids.
  auto first = next(*client);
  auto second = next(*client);
  EXPECT_EQ(first.kind, ActionKind::Result);
  EXPECT_EQ(second.kind, ActionKind::Result);
  ASSERT_TRUE(ex.stop());
}

TEST(ExecutorActions, FeedbackThatATimerQueuesOnTheRoundsOwnThreadLeavesBeforeTheRoundSleeps) {
  // A timer already due when a round begins runs before the round's poll,
  // and the poll then waits for the timer's next firing, 3 s later: feedback
  // held until the poll runs out would leave only then.
  ActionBusFixture bus;
  auto ex = make(bus.context(), 0);
  std::mutex mu;
  // A copy of the goal's context, which lets the timer publish feedback for a goal whose handler
  // runs on another thread. Handler, timer and test all reach it under mu.
  std::optional<ActionGoalContext> running;
  std::optional<std::chrono::steady_clock::time_point> fed_at;
  ASSERT_TRUE(ex.register_action_live(
      "/fed", make_live_action_handler([&](std::string_view, const ActionGoalContext& context) {
        {
          std::lock_guard lock(mu);
          running = context;
        }
        // The limit of 30 s is longer than the 3 s to the timer plus the 20 s allowed for
        // receiving, so the goal is still open when its feedback is due.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!context.cancel_requested() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(1ms);
        }
        return std::string("done");
      }),
      CallbackGroup(CallbackGroupType::MutuallyExclusive), bus.backend()));
  // Taken before the timer is created, so the real firing time is slightly later. The extra 100 ms
  // in the sleep below covers that gap.
  const auto first_due = std::chrono::steady_clock::now() + 3s;
  ASSERT_TRUE(ex.lock().value()->create_timer(3s, make_timer_callback([&] {
    std::lock_guard lock(mu);
    // Skips a firing that finds no goal yet, and feeds only once, so later firings cannot put more
    // feedback ahead of the result.
    if (!running || fed_at) return;
    fed_at = std::chrono::steady_clock::now();
    running->publish_feedback("from the timer");
  }), CallbackGroup(CallbackGroupType::MutuallyExclusive)));
  ASSERT_TRUE(bus.wait_workers("/fed", 1));
  auto client = bus.client();
  ASSERT_TRUE(client->submit_goal("/fed", "go", "g1"));
  // Short rounds start the goal; then none runs until the timer is due.
  const auto started = [&] {
    std::lock_guard lock(mu);
    return running.has_value();
  };
  while (!started() && std::chrono::steady_clock::now() < first_due) ASSERT_TRUE(ex.spin_once(10ms));
  ASSERT_TRUE(started()) << "the goal did not start before the timer was due";
  // No round runs during this sleep, so the timer is already due when the spinner's first round
  // begins, which is the case under test.
  std::this_thread::sleep_until(first_due + 100ms);
  std::atomic<bool> done{false};
  // The round may last 60 s, so it is the timer's next firing that ends its poll, not the limit
  // passed here.
  std::thread spinner([&] {
    while (!done) ASSERT_TRUE(ex.spin_once(60s));
  });
  auto feedback = client->recv_message(20s);
  const auto arrived = std::chrono::steady_clock::now();
  ASSERT_TRUE(feedback) << feedback.error().to_string();
  EXPECT_EQ(*feedback, (ActionMessage{"/fed", "g1", ActionKind::Feedback, "from the timer"}));
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(fed_at);
    // The bound is half the timer's period: feedback sent at once arrives well within it, while
    // feedback held until the poll ends would take about 3 s.
    EXPECT_LT(arrived - *fed_at, 1500ms);
  }
  ASSERT_TRUE(client->submit_cancel("/fed", "g1", ""));
  EXPECT_EQ(next(*client), (ActionMessage{"/fed", "g1", ActionKind::Result, "done"}));
  // Set before the join, so the spinner leaves its loop once the round under way returns. In the
  // other order the join would wait for a loop that never ends.
  done = true;
  (void)ex.lock();
  spinner.join();
  ASSERT_TRUE(ex.stop());
}

}  // namespace
}  // namespace korvane::runtime
