// GoalHandleCore's waits, fed by hand in place of a goal thread, and a
// node action client's submission to a broker that is not there.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/action_client.hpp"
#include "runtime/goal_handle.hpp"
#include "support/raw_peer.hpp"

namespace korvane::runtime {
namespace {

using action_bus::ActionKind;
using action_bus::ActionMessage;
using errors::BusError;
using errors::BusErrorKind;
using Clock = std::chrono::steady_clock;

// Holds the far ends of a GoalHandleCore's two channels, so the test itself plays the goal thread:
// it sends events through feed, and commands keeps the receiving end of the command channel alive
// for as long as the goal.
struct FedGoal {
  common::Sender<GoalEvent> feed;
  common::Receiver<GoalCommand> commands;
  std::shared_ptr<GoalHandleCore> core;

  FedGoal() {
    auto [events_tx, events_rx] = common::make_unbounded_channel<GoalEvent>();
    auto [commands_tx, commands_rx] = common::make_unbounded_channel<GoalCommand>();
    feed = std::move(events_tx);
    commands = std::move(commands_rx);
    core = std::make_shared<GoalHandleCore>("/act", "g1", std::move(events_rx),
                                            GoalControl{GoalControl::Zmq{std::move(commands_tx)}});
  }

  void send(ActionKind kind, std::string body) {
    // A failed ASSERT leaves only this helper, not the calling test, and it compiles only because
    // the helper returns void.
    ASSERT_TRUE(feed.send(ActionMessage{"/act", "g1", kind, std::move(body)}));
  }
};

TEST(GoalHandleCoreTest, ATimedWaitThatRunsOutLeavesTheGoalToALaterWait) {
  FedGoal goal;
  goal.send(ActionKind::Feedback, "f");
  const auto start = Clock::now();
  // Feedback arrives but does not end the wait. The empty optional means the deadline passed,
  // which is distinct from a goal that ended with an error.
  EXPECT_FALSE(goal.core->wait_result_until(Clock::now() + std::chrono::milliseconds(50)));
  // The bound leaves 5 ms of slack below the 50 ms wait.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
  goal.send(ActionKind::Result, "r");
  auto result = goal.core->wait_result_until(Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->body, "r");
  // Only one Result was ever sent, so this second wait can succeed only if the first one left it
  // stored in the core.
  EXPECT_EQ(goal.core->wait_result()->body, "r");
  // Feedback and Result are each recorded once, in order of arrival, however many waits went over
  // them.
  ASSERT_EQ(goal.core->messages().size(), 2u);
  EXPECT_EQ(goal.core->messages()[0].kind, ActionKind::Feedback);
}

TEST(GoalHandleCoreTest, TheGoalsErrorIsKeptForEveryLaterWaitOnceTheFeederIsGone) {
  FedGoal goal;
  EXPECT_FALSE(goal.core->wait_result_until(Clock::now() + std::chrono::milliseconds(10)));
  ASSERT_TRUE(goal.feed.send(std::unexpected(BusError::no_worker("/act"))));
  // Drops the sending end. From here on the error has to come from what the core kept, as the
  // channel delivers nothing more.
  goal.feed = {};
  for (int i = 0; i < 2; ++i) {
    auto timed = goal.core->wait_result_until(Clock::now() + std::chrono::seconds(5));
    // The outer optional is filled because the wait ended in time; the inner expected carries the
    // goal's error.
    ASSERT_TRUE(timed);
    ASSERT_FALSE(*timed);
    EXPECT_EQ(timed->error().to_string(), "no worker for '/act'");
    auto untimed = goal.core->wait_result();
    ASSERT_FALSE(untimed);
    EXPECT_EQ(untimed.error().to_string(), "no worker for '/act'");
  }
}

TEST(GoalHandleCoreTest, ATimedWaitQueuedBehindAnotherGivesUpAtItsDeadline) {
  FedGoal goal;
  std::thread untimed([&] { (void)goal.core->wait_result(); });
  // Gives the other thread time to enter its wait first, so that the timed wait below finds it
  // already there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = Clock::now();
  EXPECT_FALSE(goal.core->wait_result_until(Clock::now() + std::chrono::milliseconds(100)));
  // The Result is sent only after this point. A timed wait that stood in line behind the untimed
  // one without watching its own deadline would therefore hang instead of returning after about
  // 100 ms.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  goal.send(ActionKind::Result, "done");
  untimed.join();
  // The deadline is already due on entry, yet a result that has been stored is still handed out.
  EXPECT_EQ(goal.core->wait_result_until(Clock::now())->value().body, "done");
}

TEST(NodeActionClientTest, AGoalWithATimeoutToAnUnreachableBrokerFailsInTime) {
  auto ctx = std::make_shared<zmq::context_t>();
  test_support::RawPeer probe(zmq::socket_type::router, ctx);
  const std::string unused = probe.bind("tcp://127.0.0.1:0");
  // Binding to port 0 had the system pick a free port; unbinding leaves an address of the right
  // form with nobody listening on it.
  probe.socket().unbind(unused);
  NodeActionClientRaw client("/act", ActionClientInner{ActionClientInner::Zmq{unused, ctx, SharedHighWaterMark({8, 8})}},
                             std::nullopt);
  const auto start = Clock::now();
  // With no broker to answer, the 300 ms timeout is what ends this call, and the error text gives
  // it in seconds, as 0.3s.
  auto sent = client.send_goal("body", std::nullopt, std::chrono::milliseconds(300));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), BusErrorKind::Timeout);
  EXPECT_EQ(sent.error().to_string(), "action client timed out after 0.3s");
  // The lower bound shows that the call really waited instead of failing at once; the upper one
  // shows that it did not outlast its timeout by much.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace korvane::runtime
