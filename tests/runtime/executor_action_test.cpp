// Action servers on an executor, against a real action bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

ExecutorHandle make(const std::shared_ptr<zmq::context_t>& context, std::size_t threads) {
  return threads ? *MultiThreadedExecutor::with_context(context, threads)
                 : *SingleThreadedExecutor::with_context(context);
}

struct Row {
  const char* name;
  std::size_t threads;  // 0: single-threaded, goals on threads of their own
};
const Row kRows[] = {{"single", 0}, {"multi", 2}};

ActionMessage next(action_bus::ActionClient& client) {
  auto message = client.recv_message(5s);
  EXPECT_TRUE(message.has_value()) << message.error().to_string();
  return message.value_or(ActionMessage{});
}

TEST(ExecutorActions, ALiveServerSendsFeedbackThenItsResultAndSeesACancel) {
  ActionBusFixture bus;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Each row serves an action of its own.
    const std::string action = std::string("/nav-") + row.name;
    auto ex = make(bus.context(), row.threads);
    auto id = ex.lock().value()->register_action_live(
        action, make_live_action_handler([](std::string_view goal, const ActionGoalContext& context) {
          context.publish_feedback("f1:" + std::string(goal));
          context.publish_feedback("f2");
          const auto deadline = std::chrono::steady_clock::now() + 5s;
          while (!context.cancel_requested() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
          }
          return context.cancel_requested() ? std::string("cancelled ") + context.goal_id : std::string("done");
        }),
        CallbackGroup(CallbackGroupType::MutuallyExclusive), bus.backend());
    ASSERT_TRUE(id);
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
  ASSERT_TRUE(ex.lock().value()->register_action(
      "/batch", make_batch_action_handler([](std::string_view) {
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
  EXPECT_EQ(next(*client), (ActionMessage{"/batch", "g", ActionKind::Result, "r2"}));
  ASSERT_TRUE(ex.stop());
}

TEST(ExecutorActions, OnASingleThreadedExecutorALongGoalHoldsBackNeitherTimersNorOtherGoals) {
  ActionBusFixture bus;
  auto ex = make(bus.context(), 0);
  std::atomic<int> ticks{0};
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  ASSERT_TRUE(ex.lock().value()->register_action_live(
      "/long", make_live_action_handler([&](std::string_view goal, const ActionGoalContext&) {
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
  const int seen_ticks = ticks;
  EXPECT_EQ(inside.load(), 2);
  release = true;
  EXPECT_GE(seen_ticks, 5);
  auto first = next(*client);
  auto second = next(*client);
  EXPECT_EQ(first.kind, ActionKind::Result);
  EXPECT_EQ(second.kind, ActionKind::Result);
  ASSERT_TRUE(ex.stop());
}

}  // namespace
}  // namespace korvane::runtime
