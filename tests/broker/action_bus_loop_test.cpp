// End to end through an ActionBusBroker: ActionClient on the frontend, raw
// DEALER workers speaking the backend frames.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/action_bus_fixture.hpp"
#include "errors/bus_error.hpp"
#include "support/loop_kind.hpp"
#include "support/service_bus_fixture.hpp"

namespace korvane::broker::action_bus {
namespace {

using korvane::action_bus::ActionKind;
using korvane::action_bus::ActionMessage;
using test_support::ActionBusFixture;
using test_support::ActionBusOptions;
using test_support::RawFrames;
using test_support::RawPeer;
using test_support::wait_until;
using namespace std::chrono_literals;

// What a worker receives: client, action, goal id, kind, body.
RawFrames next_goal(RawPeer& worker) {
  // On a timeout the failure is recorded and five empty frames come back, so that callers may
  // still index up to goal[4].
  auto frames = worker.recv(5s);
  EXPECT_TRUE(frames.has_value()) << "worker received nothing";
  return frames.value_or(RawFrames(5));
}

// A worker answers with the client, action and goal id frames it was given, followed by its own
// kind and body.
void reply(RawPeer& worker, const RawFrames& goal, const std::string& kind, const std::string& body) {
  worker.send({goal[0], goal[1], goal[2], kind, body});
}

ActionMessage next_message(korvane::action_bus::ActionClient& client) {
  auto msg = client.recv_message(5s);
  EXPECT_TRUE(msg.has_value()) << msg.error().to_string();
  // An empty message stands in after a timeout, so the caller's comparison fails instead of
  // reading a missing value.
  return msg.value_or(ActionMessage{});
}

std::string error_body(const std::string& code, const std::string& action) {
  return errors::build_error_body(code, action);
}

// The broker handles one client's messages in order: once the answer to a
// cancel of an unknown goal is back, everything the client sent before it has
// been handled.
void sync(korvane::action_bus::ActionClient& client) {
  // The cancel names the action "sync", so the error it causes is not counted in the row a test
  // looks at. The helper takes the very next message as its answer, so call it only when the
  // client has nothing else due.
  ASSERT_TRUE(client.submit_cancel("sync", "no-such-goal", "").has_value());
  EXPECT_EQ(next_message(client), (ActionMessage{"sync", "no-such-goal", ActionKind::Result,
                                                 errors::build_error_body("NO_GOAL", "sync")}));
}

bool nothing_pending(korvane::action_bus::ActionClient& client, std::chrono::milliseconds wait = 100ms) {
  auto msg = client.recv_message(wait);
  // Only a timeout counts as silence; a different receive error makes this false. It shows that
  // nothing came within the wait, not that nothing ever will.
  return !msg && msg.error().kind() == errors::BusErrorKind::Timeout;
}

// Every test runs against the loop of a broker without peers and the one
// with peers.
class ActionBusLoopTest : public testing::TestWithParam<test_support::LoopKind> {
 protected:
  // Tests pass their options through here so that the parameter decides which of the two loops the
  // fixture runs.
  ActionBusOptions loop(ActionBusOptions options = {}) const { return test_support::with_loop(GetParam(), std::move(options)); }
};

INSTANTIATE_TEST_SUITE_P(BothLoops, ActionBusLoopTest,
                         testing::Values(test_support::LoopKind::WithoutPeers, test_support::LoopKind::WithPeers),
                         test_support::loop_kind_name);

TEST_P(ActionBusLoopTest, GoalReachesItsWorkerAndFeedbackAndResultReturnInOrder) {
  ActionBusFixture bus(loop());
  auto worker = bus.worker("w1", "nav");
  auto client = bus.client();
  // The explicit length of 4 keeps the zero byte and the "!" after it; built from the bare
  // literal, the string would end at "go".
  const auto goal_id = client->submit_goal("nav", std::string("go\0!", 4));
  ASSERT_TRUE(goal_id.has_value());

  const RawFrames goal = next_goal(*worker);
  // The comparison starts at the second frame because the first is the client's identity, which
  // the test does not choose.
  EXPECT_EQ(RawFrames(goal.begin() + 1, goal.end()), (RawFrames{"nav", *goal_id, "GOAL", std::string("go\0!", 4)}));
  for (const char* body : {"f1", "f2", "f3"}) reply(*worker, goal, "FEEDBACK", body);
  reply(*worker, goal, "RESULT", "done");

  for (const char* body : {"f1", "f2", "f3"}) {
    EXPECT_EQ(next_message(*client), (ActionMessage{"nav", *goal_id, ActionKind::Feedback, body}));
  }
  EXPECT_EQ(next_message(*client), (ActionMessage{"nav", *goal_id, ActionKind::Result, "done"}));
  // Polled, since the client may hold the result before the loop's metrics show the run as ended.
  EXPECT_TRUE(wait_until([&] { return bus.row("nav").active == 0; }));
  EXPECT_EQ(bus.row("nav").runs, 1u);
  EXPECT_EQ(bus.row("nav").errors, 0u);
}

TEST_P(ActionBusLoopTest, ClientsAndWorkersReachTheBrokerOnEveryTransport) {
  ActionBusFixture bus(loop());
  for (const std::string transport : {"tcp", "ipc", "inproc"}) {
    SCOPED_TRACE(transport);
    // The transport's name doubles as the action name, so a goal of one pass cannot be given to
    // the worker of an earlier pass that the broker may still have registered.
    auto worker = bus.worker("w-" + transport, transport, 1, transport);
    auto client = bus.client(transport);
    ASSERT_TRUE(client->submit_goal(transport, "", "g-" + transport).has_value());
    const RawFrames goal = next_goal(*worker);
    reply(*worker, goal, "RESULT", "via " + transport);
    EXPECT_EQ(next_message(*client), (ActionMessage{transport, "g-" + transport, ActionKind::Result, "via " + transport}));
  }
}

TEST_P(ActionBusLoopTest, GoalsAreSpreadRoundRobinOverTheWorkersOfAnAction) {
  ActionBusFixture bus(loop());
  std::vector<std::unique_ptr<RawPeer>> workers;
  for (int i = 0; i < 3; ++i) workers.push_back(bus.worker("w" + std::to_string(i), "nav", i + 1));
  auto other = bus.worker("x", "dock");
  auto client = bus.client();
  for (int i = 0; i < 6; ++i) {
    const auto goal_id = client->submit_goal("nav", "", "g" + std::to_string(i));
    ASSERT_TRUE(goal_id.has_value());
    // Goal i is expected at worker i % 3, so goals 0 and 3 go to w0 and goal 4 to w1. This relies
    // on the workers having been registered in that order.
    EXPECT_EQ(next_goal(*workers[i % 3])[2], *goal_id) << "goal " << i;
  }
  // The worker of another action must take no turn in the rotation.
  EXPECT_FALSE(other->recv(50ms).has_value());
  EXPECT_EQ(bus.row("nav").runs, 6u);
}

// Short frames are held inside the message and long ones on the heap; both
// kinds of goal, feedback and result body, with zero bytes, cross unchanged.
TEST_P(ActionBusLoopTest, BodiesOfEverySizePassUnchangedBothWays) {
  ActionBusFixture bus(loop());
  auto worker = bus.worker("w1", "nav");
  auto client = bus.client();
  for (const std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{100}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string body(size, 'g');
    // The zero byte sits in the middle, at index 2 for size 5, so code that treated the body as a
    // C string would cut it short.
    if (size > 0) body[size / 2] = '\0';
    const std::string id = "g" + std::to_string(size);
    ASSERT_TRUE(client->submit_goal("nav", body, id).has_value());
    const RawFrames goal = next_goal(*worker);
    EXPECT_EQ(RawFrames(goal.begin() + 1, goal.end()), (RawFrames{"nav", id, "GOAL", body}));
    reply(*worker, goal, "FEEDBACK", body + "f");
    reply(*worker, goal, "RESULT", body + "r");
    EXPECT_EQ(next_message(*client), (ActionMessage{"nav", id, ActionKind::Feedback, body + "f"}));
    EXPECT_EQ(next_message(*client), (ActionMessage{"nav", id, ActionKind::Result, body + "r"}));
  }
}

TEST_P(ActionBusLoopTest, QueuedGoalIsDispatchedAtATickAfterAWorkerArrives) {
  ActionBusFixture bus(loop());
  auto client = bus.client();
  ASSERT_TRUE(client->submit_goal("nav", "early", "g1").has_value());
  // Client and worker use different sockets, between which no order is guaranteed. Without this
  // wait the worker could be registered first and the goal would never be queued.
  sync(*client);
  auto worker = bus.worker("w1", "nav");
  const RawFrames goal = next_goal(*worker);
  EXPECT_EQ(goal[2], "g1");
  EXPECT_EQ(goal[4], "early");
  reply(*worker, goal, "RESULT", "ok");
  EXPECT_EQ(next_message(*client).body, "ok");
}

TEST_P(ActionBusLoopTest, SixtyFifthQueuedGoalIsRefusedNoWorkerWhileTheFirstSixtyFourWait) {
  ActionBusFixture bus(loop());
  auto client = bus.client();
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(client->submit_goal("nav", "", "g" + std::to_string(i)).has_value());
  // The queue holds g0 to g63, so g64 is the one turned away. Its refusal is the first message the
  // client gets, which also shows that the 64 waiting goals have not been answered.
  EXPECT_EQ(next_message(*client), (ActionMessage{"nav", "g64", ActionKind::Result, error_body("NO_WORKER", "nav")}));
  EXPECT_EQ(bus.row("nav").errors, 1u);

  auto worker = bus.worker("w1", "nav");
  // The queue is emptied in the order the goals came in.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(next_goal(*worker)[2], "g" + std::to_string(i));
  // The refused goal counts as an error but not as a run, hence 64 and not 65.
  EXPECT_EQ(bus.row("nav").runs, 64u);
}

TEST_P(ActionBusLoopTest, QueuedGoalIsAnsweredNoWorkerOnlyAfterThePendingTimeout) {
  ActionBusFixture bus(loop({.pending_timeout_ms = 200}));
  auto client = bus.client();
  // Taken before the goal is sent, so the time measured here cannot be shorter than the time the
  // goal spent in the queue.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->submit_goal("nav", "", "g1").has_value());
  EXPECT_EQ(next_message(*client), (ActionMessage{"nav", "g1", ActionKind::Result, error_body("NO_WORKER", "nav")}));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 200ms);
  EXPECT_EQ(bus.row("nav").errors, 1u);
  // A run is counted when a goal goes to a worker, and this one never did.
  EXPECT_EQ(bus.row("nav").runs, 0u);
}

TEST_P(ActionBusLoopTest, DuplicateGoalIdInFlightIsAnsweredNoGoal) {
  ActionBusFixture bus(loop());
  auto worker = bus.worker("w1", "nav");
  auto client = bus.client();
  // The second goal comes from another client, because ids in flight must be unique across the
  // whole broker and not just for one client.
  auto second = bus.client();
  ASSERT_TRUE(client->submit_goal("nav", "", "same").has_value());
  EXPECT_EQ(next_goal(*worker)[2], "same");
  ASSERT_TRUE(second->submit_goal("nav", "", "same").has_value());
  EXPECT_EQ(next_message(*second), (ActionMessage{"nav", "same", ActionKind::Result, error_body("NO_GOAL", "nav")}));
  EXPECT_FALSE(worker->recv(50ms).has_value());
  EXPECT_EQ(bus.row("nav").errors, 1u);
  // The refusal must leave the first goal running: a single active run remains.
  EXPECT_EQ(bus.row("nav").active, 1u);
}

TEST_P(ActionBusLoopTest, DuplicateQueuedGoalIdsAreBothQueuedAndTheSecondRefusedAtDispatch) {
  ActionBusFixture bus(loop());
  auto client = bus.client();
  ASSERT_TRUE(client->submit_goal("nav", "first", "same").has_value());
  ASSERT_TRUE(client->submit_goal("nav", "second", "same").has_value());
  // Both must wait in the queue before the worker arrives.
  sync(*client);
  auto worker = bus.worker("w1", "nav");
  // Ids are not compared while goals wait. At dispatch "first" enters the goal table, and "second"
  // then finds its id taken because the worker has not yet sent a result.
  EXPECT_EQ(next_goal(*worker)[4], "first");
  EXPECT_EQ(next_message(*client), (ActionMessage{"nav", "same", ActionKind::Result, error_body("NO_GOAL", "nav")}));
}

TEST_P(ActionBusLoopTest, FullGoalTableRefusesNoGoalUntilAResultFreesASlot) {
  ActionBusFixture bus(loop());
  auto worker = bus.worker("w1", "nav");
  auto client = bus.client();
  RawFrames first;
  for (int i = 0; i < 1024; ++i) {
    ASSERT_TRUE(client->submit_goal("nav", "", "g" + std::to_string(i)).has_value());
    // Reading each goal at the worker before sending the next makes sure it is in flight and not
    // waiting. One worker holds all 1024, so the limit is on the table and not on the worker.
    RawFrames goal = next_goal(*worker);
    // Kept so that g0 can be finished later to free one slot.
    if (i == 0) first = goal;
  }
  ASSERT_TRUE(client->submit_goal("nav", "", "over").has_value());
  EXPECT_EQ(next_message(*client), (ActionMessage{"nav", "over", ActionKind::Result, error_body("NO_GOAL", "nav")}));

  reply(*worker, first, "RESULT", "r0");
  EXPECT_EQ(next_message(*client), (ActionMessage{"nav", "g0", ActionKind::Result, "r0"}));
  // Sent only after r0 has arrived, by which time the loop has handled the result of g0. The table
  // then goes from 1023 goals back to 1024.
  ASSERT_TRUE(client->submit_goal("nav", "", "next").has_value());
  EXPECT_EQ(next_goal(*worker)[2], "next");
  EXPECT_EQ(bus.row("nav").active, 1024u);
}

TEST_P(ActionBusLoopTest, CancelOfAQueuedGoalIsAnsweredCancelledToItsClient) {
  ActionBusFixture bus(loop());
  auto client = bus.client();
  ASSERT_TRUE(client->submit_goal("nav", "", "g1").has_value());
  // A cancel finds its goal by id, whatever action it names. The answer and the counters use the
  // action the goal was submitted under, "nav".
  ASSERT_TRUE(client->submit_cancel("other-name", "g1", "").has_value());
  EXPECT_EQ(next_message(*client), (ActionMessage{"nav", "g1", ActionKind::Result, error_body("CANCELLED", "nav")}));
  EXPECT_EQ(bus.row("nav").cancelled, 1u);
  // Cancelling a queued goal counts twice, once as cancelled and once as an error.
  EXPECT_EQ(bus.row("nav").errors, 1u);
  auto worker = bus.worker("w1", "nav");
  // A worker that comes later must receive nothing, which shows the goal has left the queue and
  // was not merely answered.
  EXPECT_FALSE(worker->recv(200ms).has_value());
}

// A goal id is the client's to choose: a queued goal and a running one of
// another client may share it.
TEST_P(ActionBusLoopTest, CancelOfAQueuedGoalLeavesTheRunOfAnotherGoalWithTheSameIdActiveAndTimed) {
  // No tick comes while the test runs, so the queued goal stays queued.
  ActionBusFixture bus(loop({.heartbeat_interval_ms = 600'000}));
  auto queued = bus.client();
  ASSERT_TRUE(queued->submit_goal("nav", "", "same").has_value());
  // The first goal must be in the queue before the worker arrives, or it would be dispatched
  // itself.
  sync(*queued);
  auto worker = bus.worker("w1", "nav");
  auto running = bus.client();
  // With a worker present a new goal is dispatched on arrival. It overtakes the queued one, which
  // waits for a tick that is ten minutes away, and so both goals exist under one id.
  ASSERT_TRUE(running->submit_goal("nav", "", "same").has_value());
  const RawFrames goal = next_goal(*worker);
  ASSERT_EQ(goal[2], "same");

  ASSERT_TRUE(queued->submit_cancel("nav", "same", "").has_value());
  EXPECT_EQ(next_message(*queued), (ActionMessage{"nav", "same", ActionKind::Result, error_body("CANCELLED", "nav")}));
  EXPECT_EQ(bus.row("nav").cancelled, 1u);
  // The run of the other client must survive, although it shares the id of the goal just
  // cancelled.
  EXPECT_EQ(bus.row("nav").active, 1u);

  // A lower bound for the run's duration. If the cancel had wiped the start time kept for this id,
  // the average could not reach 30 ms.
  std::this_thread::sleep_for(30ms);
  reply(*worker, goal, "RESULT", "done");
  EXPECT_EQ(next_message(*running), (ActionMessage{"nav", "same", ActionKind::Result, "done"}));
  EXPECT_TRUE(wait_until([&] { return bus.row("nav").active == 0 && bus.row("nav").avg_duration_ms >= 30; }))
      << "active " << bus.row("nav").active << ", average " << bus.row("nav").avg_duration_ms << " ms";
}

TEST_P(ActionBusLoopTest, CancelOfAGoalInFlightGoesToItsWorkerAndTheGoalEndsWithTheWorkersResult) {
  ActionBusFixture bus(loop());
  auto worker = bus.worker("w1", "nav");
  auto client = bus.client();
  ASSERT_TRUE(client->submit_goal("nav", "", "g1").has_value());
  const RawFrames goal = next_goal(*worker);
  ASSERT_TRUE(client->submit_cancel("nav", "g1", "please").has_value());
  // A cancel has the same five frames as a goal, so next_goal can read it. The broker passes on
  // the client's body unchanged.
  EXPECT_EQ(next_goal(*worker), (RawFrames{goal[0], "nav", "g1", "CANCEL", "please"}));
  // Forwarding the cancel must not answer the client: the goal stays open until its worker sends a
  // result.
  EXPECT_TRUE(nothing_pending(*client));
  reply(*worker, goal, "RESULT", "stopped");
  EXPECT_EQ(next_message(*client), (ActionMessage{"nav", "g1", ActionKind::Result, "stopped"}));
  // Only goals the broker itself takes out of the queue count as cancelled; here the worker
  // decided how the goal ended.
  EXPECT_EQ(bus.row("nav").cancelled, 0u);
  EXPECT_EQ(bus.row("nav").errors, 0u);
}

TEST_P(ActionBusLoopTest, CancelOfAnUnknownGoalIsAnsweredNoGoal) {
  ActionBusFixture bus(loop());
  auto client = bus.client();
  ASSERT_TRUE(client->submit_cancel("nav", "ghost", "").has_value());
  EXPECT_EQ(next_message(*client), (ActionMessage{"nav", "ghost", ActionKind::Result, error_body("NO_GOAL", "nav")}));
  EXPECT_EQ(bus.row("nav").errors, 1u);
}

TEST_P(ActionBusLoopTest, CancelFromAnotherClientIsAnsweredNoGoalAndLeavesAQueuedGoalQueued) {
  ActionBusFixture bus(loop());
  auto owner = bus.client();
  auto stranger = bus.client();
  ASSERT_TRUE(owner->submit_goal("nav", "mine", "g1").has_value());
  sync(*owner);
  ASSERT_TRUE(stranger->submit_cancel("nav", "g1", "").has_value());
  EXPECT_EQ(next_message(*stranger), (ActionMessage{"nav", "g1", ActionKind::Result, error_body("NO_GOAL", "nav")}));
  auto worker = bus.worker("w1", "nav");
  // The goal still reaches a worker with its body intact, so the stranger's cancel did not take it
  // out of the queue.
  EXPECT_EQ(next_goal(*worker)[4], "mine");
  EXPECT_EQ(bus.row("nav").cancelled, 0u);
}

TEST_P(ActionBusLoopTest, CancelFromAnotherClientIsAnsweredNoGoalAndNeverReachesTheWorker) {
  ActionBusFixture bus(loop());
  auto worker = bus.worker("w1", "nav");
  auto owner = bus.client();
  auto stranger = bus.client();
  ASSERT_TRUE(owner->submit_goal("nav", "", "g1").has_value());
  const RawFrames goal = next_goal(*worker);
  ASSERT_TRUE(stranger->submit_cancel("nav", "g1", "theirs").has_value());
  EXPECT_EQ(next_message(*stranger), (ActionMessage{"nav", "g1", ActionKind::Result, error_body("NO_GOAL", "nav")}));
  ASSERT_TRUE(owner->submit_cancel("nav", "g1", "mine").has_value());
  // The stranger already had its answer before the owner's cancel was sent. Had "theirs" been
  // forwarded, it would have reached the worker ahead of "mine".
  EXPECT_EQ(next_goal(*worker), (RawFrames{goal[0], "nav", "g1", "CANCEL", "mine"}));
  reply(*worker, goal, "RESULT", "done");
  EXPECT_EQ(next_message(*owner).body, "done");
  EXPECT_TRUE(nothing_pending(*stranger));
}

TEST_P(ActionBusLoopTest, DisconnectingWorkerHasItsGoalsAnsweredWorkerDied) {
  ActionBusFixture bus(loop());
  auto worker = bus.worker("w1", "nav");
  auto a = bus.client();
  auto b = bus.client();
  ASSERT_TRUE(a->submit_goal("nav", "", "ga").has_value());
  const RawFrames goal_a = next_goal(*worker);
  ASSERT_TRUE(b->submit_goal("nav", "", "gb").has_value());
  // Waits until gb is in flight too; a goal still queued would not be answered WORKER_DIED.
  next_goal(*worker);
  // The second frame is arbitrary, since the broker knows the worker by its connection and not by
  // what this frame says.
  worker->send({"DISCONNECT", "whatever"});
  EXPECT_EQ(next_message(*a), (ActionMessage{"nav", "ga", ActionKind::Result, error_body("WORKER_DIED", "nav")}));
  EXPECT_EQ(next_message(*b), (ActionMessage{"nav", "gb", ActionKind::Result, error_body("WORKER_DIED", "nav")}));
  EXPECT_TRUE(bus.wait_workers("nav", 0));
  const auto row = bus.row("nav");
  // Counted once for each goal lost, not once for each worker: one worker with two goals gives 2.
  EXPECT_EQ(row.worker_died, 2u);
  EXPECT_EQ(row.errors, 2u);
  EXPECT_EQ(row.active, 0u);

  reply(*worker, goal_a, "RESULT", "too late");
  // A late result that was passed on would either be taken by sync in place of its own answer, or
  // arrive during the wait that follows.
  sync(*a);
  EXPECT_TRUE(nothing_pending(*a));
}

TEST_P(ActionBusLoopTest, SilentWorkerIsFoundDeadAndItsGoalAnsweredWorkerDied) {
  ActionBusFixture bus(loop({.heartbeat_timeout_ms = 200}));
  // Taken before the worker registers, so the 200 ms lower bound holds however long registration
  // takes.
  const auto registered = std::chrono::steady_clock::now();
  auto worker = bus.worker("w1", "nav");
  auto client = bus.client();
  ASSERT_TRUE(client->submit_goal("nav", "", "g1").has_value());
  // From here on the worker sends nothing, neither a heartbeat nor a result.
  next_goal(*worker);
  EXPECT_EQ(next_message(*client), (ActionMessage{"nav", "g1", ActionKind::Result, error_body("WORKER_DIED", "nav")}));
  EXPECT_GE(std::chrono::steady_clock::now() - registered, 200ms);
  EXPECT_TRUE(bus.wait_workers("nav", 0));
  EXPECT_EQ(bus.row("nav").worker_died, 1u);
}

// The time-out is long beside the heartbeats' 30 ms, so that only a worker
// whose heartbeats were not counted could be found dead, however late a
// loaded machine runs the test's thread.
TEST_P(ActionBusLoopTest, HeartbeatingWorkerOutlivesTheHeartbeatTimeout) {
  ActionBusFixture bus(loop({.heartbeat_timeout_ms = 1500}));
  auto worker = bus.worker("w1", "nav");
  auto client = bus.client();
  ASSERT_TRUE(client->submit_goal("nav", "", "g1").has_value());
  const RawFrames goal = next_goal(*worker);
  // Three seconds is twice the time-out, so a worker whose heartbeats were ignored would be found
  // dead well before the loop ends.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    worker->send({"HEARTBEAT", "nav"});
    std::this_thread::sleep_for(30ms);
  }
  reply(*worker, goal, "RESULT", "alive");
  EXPECT_EQ(next_message(*client).body, "alive");
  EXPECT_EQ(bus.row("nav").worker_died, 0u);
}

TEST_P(ActionBusLoopTest, ReplyFromAWorkerThatDoesNotHoldTheGoalIsDiscarded) {
  ActionBusFixture bus(loop());
  auto holder = bus.worker("w1", "nav");
  // Registered for the same action, so the only thing wrong with its replies is that the goal was
  // given to w1.
  auto intruder = bus.worker("w2", "nav", 2);
  auto client = bus.client();
  ASSERT_TRUE(client->submit_goal("nav", "", "g1").has_value());
  const RawFrames goal = next_goal(*holder);
  reply(*intruder, goal, "FEEDBACK", "fake feedback");
  reply(*intruder, goal, "RESULT", "fake");
  sync(*client);
  reply(*holder, goal, "RESULT", "real");
  // The first message about g1 must be the real result. Had either fake been passed on, it would
  // have been read by sync or here.
  EXPECT_EQ(next_message(*client).body, "real");
}

TEST_P(ActionBusLoopTest, RepliesGoToTheGoalsClientAndActionWhateverTheWorkerNames) {
  ActionBusFixture bus(loop());
  auto worker = bus.worker("w1", "nav");
  auto client = bus.client();
  auto bystander = bus.client();
  // Makes the bystander known to the broker, so that a misdirected reply would have a live client
  // to reach.
  sync(*bystander);
  ASSERT_TRUE(client->submit_goal("nav", "", "g1").has_value());
  next_goal(*worker);
  // Only the goal id selects the goal. Client and action come from what the broker stored at
  // dispatch, so the false names here change nothing.
  worker->send({"bogus-client", "other", "g1", "FEEDBACK", "fb"});
  worker->send({"bogus-client", "other", "g1", "RESULT", "res"});
  EXPECT_EQ(next_message(*client), (ActionMessage{"nav", "g1", ActionKind::Feedback, "fb"}));
  EXPECT_EQ(next_message(*client), (ActionMessage{"nav", "g1", ActionKind::Result, "res"}));
  EXPECT_TRUE(wait_until([&] { return bus.row("nav").active == 0; }));
  // The action named by the worker must not turn up in the metrics either.
  EXPECT_EQ(bus.row("other").runs, 0u);
  EXPECT_TRUE(nothing_pending(*bystander));
}

TEST_P(ActionBusLoopTest, WorkerThatSendsReadyAgainKeepsItsGoalsInFlight) {
  ActionBusFixture bus(loop());
  auto worker = bus.worker("w1", "nav");
  auto client = bus.client();
  ASSERT_TRUE(client->submit_goal("nav", "", "g1").has_value());
  const RawFrames goal = next_goal(*worker);
  // A second READY moves the worker from "nav" to "dock". It must not be treated as a worker that
  // died and came back, which would answer g1 with WORKER_DIED.
  worker->send({"READY", "dock"});
  EXPECT_TRUE(bus.wait_workers("dock", 1));
  EXPECT_TRUE(bus.wait_workers("nav", 0));
  reply(*worker, goal, "RESULT", "kept");
  EXPECT_EQ(next_message(*client).body, "kept");
}

TEST_P(ActionBusLoopTest, MalformedClientMessagesAreDiscardedWithoutAnswer) {
  ActionBusFixture bus(loop());
  auto worker = bus.worker("w1", "nav");
  RawPeer raw(zmq::socket_type::dealer, bus.context());
  raw.connect(bus.frontend());
  // Among these are a missing body frame, an empty action, an empty goal id, a kind in lower case,
  // a kind that only workers send, and an action that is not UTF-8.
  const RawFrames malformed[] = {
      {"nav", "g1", "GOAL"},
      {"", "g1", "GOAL", ""},
      {"nav", "", "GOAL", ""},
      {"nav", "g1", "goal", ""},
      {"nav", "g1", "RESULT", ""},
      {"n\xff", "g1", "GOAL", ""},
      {"nÿ", "g1", "GOAL", ""},
  };
  for (const RawFrames& frames : malformed) raw.send(frames);
  raw.send({"nav", "g2", "GOAL", "body", "ignored extra frame"});
  // One socket's messages are handled in order, so a malformed one that got through would show up
  // here as g1, ahead of g2. The fifth frame of g2 is dropped and not forwarded.
  const RawFrames goal = next_goal(*worker);
  EXPECT_EQ(RawFrames(goal.begin() + 1, goal.end()), (RawFrames{"nav", "g2", "GOAL", "body"}));
  reply(*worker, goal, "RESULT", "r");
  // The first thing the client hears is the result of g2, so none of the malformed messages was
  // answered.
  EXPECT_EQ(raw.recv(), (RawFrames{"nav", "g2", "RESULT", "r"}));
}

TEST_P(ActionBusLoopTest, LoopWithoutMetricsBehavesTheSameOnTheWire) {
  ActionBusFixture bus(loop({.with_metrics = false}));
  auto client = bus.client();
  ASSERT_TRUE(client->submit_goal("nav", "", "g1").has_value());
  // Puts the goal in the queue before a worker exists, so queueing, dispatch at a tick and the
  // result all run without metrics.
  sync(*client);
  RawPeer worker(zmq::socket_type::dealer, bus.context(), "w1");
  worker.connect(bus.backend());
  worker.send({"READY", "nav"});
  const RawFrames goal = next_goal(worker);
  reply(worker, goal, "RESULT", "r");
  EXPECT_EQ(next_message(*client).body, "r");
  // The fixture still has a metrics object, but the loop was not given it, so its counts stay at
  // zero.
  EXPECT_EQ(bus.metrics().runs_in_progress(), 0u);
  EXPECT_EQ(bus.row("nav").runs, 0u);
}

TEST_P(ActionBusLoopTest, StopWithGoalsQueuedAndInFlightEndsPromptlyAndAnswersNobody) {
  ActionBusFixture bus(loop());
  auto worker = bus.worker("w1", "nav");
  auto client = bus.client();
  ASSERT_TRUE(client->submit_goal("nav", "", "running").has_value());
  next_goal(*worker);
  // No worker serves "dock", so this goal stays queued while "running" is in flight.
  ASSERT_TRUE(client->submit_goal("dock", "", "queued").has_value());
  sync(*client);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(bus.broker().stop().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  // Stopping drops both goals without sending an error for either, so clients have to rely on
  // their own time-outs.
  EXPECT_TRUE(nothing_pending(*client));
}

TEST_P(ActionBusLoopTest, AverageDurationCoversTheTimeTheWorkerTook) {
  ActionBusFixture bus(loop());
  auto worker = bus.worker("w1", "nav");
  auto client = bus.client();
  ASSERT_TRUE(client->submit_goal("nav", "", "g1").has_value());
  const RawFrames goal = next_goal(*worker);
  std::this_thread::sleep_for(30ms);
  reply(*worker, goal, "RESULT", "r");
  next_message(*client);
  // Only a lower bound is checked, since a loaded machine can make the run longer but not shorter
  // than the sleep.
  EXPECT_TRUE(wait_until([&] { return bus.row("nav").avg_duration_ms >= 30; }));
}


// A client that never reads has its output dropped once its room is full;
// the result dropped then ends the run as an error, not as a run that went
// well: it adds nothing to the average duration.
TEST_P(ActionBusLoopTest, AResultItsClientNeverGetsEndsTheRunAsAnErrorOnly) {
  ActionBusFixture bus(loop());
  auto worker = bus.worker("w1", "nav");
  RawPeer stuck(zmq::socket_type::dealer, bus.context(), "stuck");
  // ZeroMQ applies these limits to connections made afterwards, so they are set before connect. A
  // small receive side makes the backlog build up at the broker.
  stuck.socket().set(zmq::sockopt::rcvhwm, 1);
  stuck.socket().set(zmq::sockopt::rcvbuf, 4096);
  stuck.connect(bus.frontend());
  stuck.send({"nav", "g1", "GOAL", ""});
  const RawFrames goal = next_goal(*worker);
  const std::string body(16 * 1024, 'f');
  // 3000 bodies of 16 KiB are about 47 MiB, meant to be far more than the buffers on the way can
  // hold.
  for (int i = 0; i < 3000; ++i) reply(*worker, goal, "FEEDBACK", body);
  // The first error in the row is the sign that the client's room is full, since nothing else in
  // this test has failed so far.
  ASSERT_TRUE(wait_until([&] { return bus.row("nav").errors > 0; }, 60s)) << "no feedback was dropped";
  std::this_thread::sleep_for(30ms);  // a run that went well would now count at least 30 ms
  // As large as the feedback that no longer found room: it finds none either.
  reply(*worker, goal, "RESULT", body);
  ASSERT_TRUE(wait_until([&] { return bus.row("nav").active == 0; }, 10s));
  const ActionSnapshot row = bus.row("nav");
  EXPECT_EQ(row.runs, 1u);
  // This is the only run of the action, so an average of 0 means that its 30 ms or more were left
  // out.
  EXPECT_EQ(row.avg_duration_ms, 0u);
}

}  // namespace
}  // namespace korvane::broker::action_bus
