// Two workers of one name on one executor: the broker hands requests and
// goals to them in turn and takes an answer only from the worker it gave the
// request to, so every answer must leave through the worker that received
// its request.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "runtime/executor.hpp"
#include "service_bus/client.hpp"
#include "support/action_bus_fixture.hpp"
#include "support/callback_groups.hpp"
#include "support/service_bus_fixture.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;
using action_bus::ActionKind;
using action_bus::ActionMessage;
using test_support::ActionBusFixture;
using test_support::ServiceBusFixture;
using test_support::ServiceBusOptions;

using test_support::exclusive;

// How a row runs its executor's rounds.
enum class Driver { Spin, Start, Pool };

// One way of running the test body. The name goes into SCOPED_TRACE, so a failed check says which
// row it came from.
struct Row {
  const char* name;
  Driver driver;
};

constexpr Row kRows[] = {{"single-threaded spin", Driver::Spin},
                         {"single-threaded start", Driver::Start},
                         {"multi-threaded(2) spin", Driver::Pool}};

// Spin and Start both get the single-threaded executor and differ only in what Rounds does with
// it. Pool gets two worker threads.
ExecutorHandle executor_for(const Row& row, const std::shared_ptr<zmq::context_t>& context) {
  return row.driver == Driver::Pool ? *MultiThreadedExecutor::with_context(context, 2)
                                    : *SingleThreadedExecutor::with_context(context);
}

// Runs the executor's rounds as the row says until it ends.
class Rounds {
 public:
  // The spin thread captures this and uses executor_, which is declared before spinner_ and so is
  // ready when the thread starts. Keep that member order.
  Rounds(const Row& row, ExecutorHandle executor) : executor_(std::move(executor)) {
    if (row.driver == Driver::Start) {
      EXPECT_TRUE(executor_.start());
    } else {
      spinner_ = std::thread([this] { EXPECT_TRUE(executor_.spin()); });
    }
  }
  // The stop must come before the join, since it is what makes spin() return. After start() there
  // is no spinner_ thread, hence the joinable() check. The destructor also runs when an ASSERT
  // leaves the test early, where a thread still joinable would end the process.
  ~Rounds() {
    EXPECT_TRUE(executor_.stop());
    if (spinner_.joinable()) spinner_.join();
  }

 private:
  ExecutorHandle executor_;
  std::thread spinner_;
};

TEST(ExecutorSharedName, EveryReplyOfTwoServiceWorkersOfOneNameReachesItsClient) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Generous broker time-outs: only a lost reply may fail a call.
    ServiceBusFixture bus(ServiceBusOptions{.heartbeat_timeout_ms = 10000, .pending_timeout_ms = 10000});
    auto ex = executor_for(row, bus.context());
    // The handlers capture who by value. It points to a string literal, so it stays valid after
    // the loop.
    for (const char* who : {"a", "b"}) {
      ASSERT_TRUE(ex.register_service("/same", make_service_handler([who](std::string_view request) {
        return std::string(who) + ":" + std::string(request);
      }), exclusive(), bus.backend()));
    }
    // Both workers must be known to the broker before the first call, or the first one would take
    // extra turns and the even split checked below would fail.
    ASSERT_TRUE(bus.wait_workers("/same", 2));
    // Declared after bus and ex, so it is destroyed first: the executor is stopped while the
    // broker still exists.
    Rounds rounds(row, ex);
    auto client = *service_bus::ServiceClient::with_context_hwm(bus.context(), bus.frontend(), 4, 4);
    int answered = 0;
    int by_a = 0;
    for (int i = 0; i < 400; ++i) {
      const std::string body = std::to_string(i);
      auto answer = client.call("/same", body, std::nullopt, 5s);
      ASSERT_TRUE(answer) << "call " << i << ": " << answer.error().to_string();
      // Each body is unique, so an answer meant for another call does not count: call 7 accepts
      // only "a:7" or "b:7".
      if (*answer == "a:" + body || *answer == "b:" + body) ++answered;
      if (answer->starts_with("a:")) ++by_a;
    }
    EXPECT_EQ(answered, 400);
    EXPECT_EQ(by_a, 200);  // the broker takes turns
  }
}

TEST(ExecutorSharedName, EveryResultOfTwoActionServersOfOneNameReachesItsClient) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    ActionBusFixture bus;
    auto ex = executor_for(row, bus.context());
    for (const char* who : {"a", "b"}) {
      ASSERT_TRUE(ex.register_action_live("/same", make_live_action_handler([who](std::string_view goal,
                                                                                  const ActionGoalContext& context) {
        // One feedback message per goal, whichever server runs it, which makes 40 for the 40
        // goals.
        context.publish_feedback(std::string(who) + "-fb");
        return std::string(who) + ":" + std::string(goal);
      }), exclusive(), bus.backend()));
    }
    ASSERT_TRUE(bus.wait_workers("/same", 2));
    Rounds rounds(row, ex);
    auto client = bus.client();
    ASSERT_TRUE(client);
    int results = 0;
    int feedback = 0;
    for (int i = 0; i < 40; ++i) {
      const std::string goal_id = "goal-" + std::to_string(i);
      // A failed submit becomes an empty string here, which differs from the goal id and ends the
      // test.
      ASSERT_EQ(client->submit_goal("/same", "go", goal_id).value_or(""), goal_id);
      // Reads until a result arrives: feedback is counted on the way and other kinds are skipped.
      // A result with the wrong goal id or body also ends the loop but is not counted, so the
      // total falls below 40.
      for (;;) {
        auto message = client->recv_message(5s);
        ASSERT_TRUE(message) << "goal " << i << ": " << message.error().to_string();
        if (message->kind == ActionKind::Feedback) ++feedback;
        if (message->kind != ActionKind::Result) continue;
        if (message->goal_id == goal_id && (message->body == "a:go" || message->body == "b:go")) ++results;
        break;
      }
    }
    EXPECT_EQ(results, 40);
    EXPECT_EQ(feedback, 40);
  }
}

}  // namespace
}  // namespace korvane::runtime
