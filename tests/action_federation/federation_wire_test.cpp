// A federated action broker "b" between hand-played peers: the frames it
// puts on its links and on its backend, and how it answers what it cannot
// carry.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "fake_peer.hpp"
#include "support/action_bus_fixture.hpp"
#include "support/service_bus_fixture.hpp"

namespace korvane::test_support {
namespace {

using action_bus::ActionKind;
using action_bus::ActionMessage;
using namespace std::chrono_literals;

constexpr auto kWireWait = std::chrono::seconds(10);

// The 60 s defaults exceed the 10 s receive limit, so a test that sets no timeout of its own
// cannot get its answer from an expiry.
ActionBusOptions broker_b(std::vector<broker::ActionPeer> peers, std::uint64_t heartbeat_timeout_ms = 60000,
                          std::uint64_t pending_timeout_ms = 60000) {
  ActionBusOptions options;
  options.heartbeat_timeout_ms = heartbeat_timeout_ms;
  options.pending_timeout_ms = pending_timeout_ms;
  options.broker_id = "b";
  options.peers = std::move(peers);
  return options;
}

// The kind's place depends on the message: after the identity, READY_FED stands at index 1, while
// GOAL and CANCEL follow action and goal id at index 3. The size is tested first because shorter
// messages may pass by.
std::optional<RawFrames> recv_kind(RawPeer& peer, std::size_t kind_frame, const std::string& kind) {
  return peer.recv_until([&](const RawFrames& f) { return f.size() > kind_frame && f[kind_frame] == kind; }, kWireWait);
}

ActionMessage next_message(action_bus::ActionClient& client) {
  auto msg = client.recv_message(kWireWait);
  EXPECT_TRUE(msg.has_value()) << msg.error().to_string();
  return msg ? *msg : ActionMessage{};
}

ActionMessage result(const std::string& goal_id, const std::string& body, const std::string& action = "/nav") {
  return ActionMessage{action, goal_id, ActionKind::Result, body};
}

TEST(ActionFederationWireTest, ForwardedGoalCarriesTheOwnIdTwiceAndItsRepliesAndCancelCrossTheLink) {
  FakePeer a("a");
  ActionBusFixture b(broker_b({a.as_peer()}));
  // Possible only now: b's backend address is known once b runs.
  a.attach(b.backend());
  a.advertise("/nav", "a", "a");
  auto client = b.client();
  ASSERT_TRUE(client->submit_goal("/nav", "go", "g1"));

  // A link message has one frame more than a client's, the path between kind and body. b adds its
  // own id twice, so a client's goal, which brings no path, leaves with "b,b".
  EXPECT_EQ(recv_kind(a.router(), 3, "GOAL"), (RawFrames{"fed/b", "/nav", "g1", "GOAL", "b,b", "go"}));
  // Replies keep the path's place with an empty frame, which b removes before the client sees the
  // message.
  a.router().send({"fed/b", "/nav", "g1", "FEEDBACK", "", "half"});
  EXPECT_EQ(next_message(*client), (ActionMessage{"/nav", "g1", ActionKind::Feedback, "half"}));
  ASSERT_TRUE(client->submit_cancel("/nav", "g1", "stop"));
  // A forwarded cancel has the empty path frame too; just the goal carries broker ids.
  EXPECT_EQ(recv_kind(a.router(), 3, "CANCEL"), (RawFrames{"fed/b", "/nav", "g1", "CANCEL", "", "stop"}));
  a.router().send({"fed/b", "/nav", "g1", "RESULT", "", "stopped"});
  EXPECT_EQ(next_message(*client), result("g1", "stopped"));
  EXPECT_TRUE(wait_until([&] { return b.row("/nav").runs == 1 && b.row("/nav").active == 0; }));
}

TEST(ActionFederationWireTest, PeerGoalWhosePathHoldsTheOwnIdIsAnsweredNoWorkerAndItsCancelIgnored) {
  FakePeer a("a");
  ActionBusFixture b(broker_b({a.as_peer()}));
  a.attach(b.backend());
  // The own id alone, at the end and in the middle: its place on the path must not matter.
  for (const std::string path : {"b", "a,b", "x,b,y"}) {
    SCOPED_TRACE(path);
    a.dealer().send({"/nav", "g-" + path, "GOAL", path, "x"});
    // No worker serves /nav, so without the path check the goal would be queued for 60 s. An
    // answer within the 10 s wait therefore shows that it was refused at once.
    EXPECT_EQ(a.dealer().recv(kWireWait), (RawFrames{"/nav", "g-" + path, "RESULT", "", error_body("NO_WORKER", "/nav")}));
  }
  a.dealer().send({"/nav", "g-cancel", "CANCEL", "a,b", ""});
  // Sent by hand because barrier() discards whatever arrives before its own answer, and a stray
  // reply to the cancel is just what must be noticed here.
  a.dealer().send({"/barrier", "first", "CANCEL", "", ""});
  // The barrier's answer comes first: the cancel that came round got none.
  EXPECT_EQ(a.dealer().recv(kWireWait), (RawFrames{"/barrier", "first", "RESULT", "", error_body("NO_GOAL", "/barrier")}));
}

TEST(ActionFederationWireTest, PeerGoalRunsOnALocalWorkerAndItsRepliesGoBackOverTheBackend) {
  FakePeer a("a");
  ActionBusFixture b(broker_b({a.as_peer()}));
  a.attach(b.backend());
  auto worker = b.worker("w1", "/nav");
  // The advertisement shows that b has registered the worker, so the goal below finds it in place.
  EXPECT_EQ(recv_kind(a.router(), 1, "READY_FED"), (RawFrames{"fed/b", "READY_FED", "/nav", "b", "b"}));

  a.dealer().send({"/nav", "g1", "GOAL", "a", "x"});
  // The worker gets no path frame and sees the peer's link identity as the source, just as it
  // would see a client's.
  EXPECT_EQ(worker->recv(kWireWait), (RawFrames{"fed/a", "/nav", "g1", "GOAL", "x"}));
  worker->send({"fed/a", "/nav", "g1", "FEEDBACK", "f"});
  worker->send({"fed/a", "/nav", "g1", "RESULT", "r"});
  // The replies come to a's dealer, the connection the goal arrived on, with the empty path frame
  // put back; b's own link to a's router is not used for them.
  EXPECT_EQ(a.dealer().recv(kWireWait), (RawFrames{"/nav", "g1", "FEEDBACK", "", "f"}));
  EXPECT_EQ(a.dealer().recv(kWireWait), (RawFrames{"/nav", "g1", "RESULT", "", "r"}));
}

TEST(ActionFederationWireTest, GoalFromOnePeerGoesOnToAnotherWithItsPathExtendedNeverBackToItsSource) {
  FakePeer a("a");
  FakePeer c("c");
  ActionBusFixture b(broker_b({a.as_peer(), c.as_peer()}));
  a.attach(b.backend());
  c.attach(b.backend());
  c.advertise("/nav", "c", "c");
  EXPECT_EQ(recv_kind(a.router(), 1, "READY_FED"), (RawFrames{"fed/b", "READY_FED", "/nav", "c", "c,b"}));
  // A route back through a is never chosen for a goal that came from a.
  a.advertise("/nav", "a", "a");
  // b must know both routes before the first goal, or there would be no wrong choice to make.
  ASSERT_TRUE(a.barrier());

  // Three goals, because a rotation over both routes would have sent at least one of them back to
  // a.
  for (const std::string id : {"g1", "g2", "g3"}) {
    a.dealer().send({"/nav", id, "GOAL", "a", "x"});
    // The path "a" that came with the goal grows to "a,b,b".
    EXPECT_EQ(recv_kind(c.router(), 3, "GOAL"), (RawFrames{"fed/b", "/nav", id, "GOAL", "a,b,b", "x"}));
    c.router().send({"fed/b", "/nav", id, "RESULT", "", "done"});
    EXPECT_EQ(a.dealer().recv(kWireWait), (RawFrames{"/nav", id, "RESULT", "", "done"}));
  }
}

TEST(ActionFederationWireTest, StaleRouteOfOneActionFailsOnlyThatActionsGoalsOverItsLink) {
  FakePeer a("a");
  ActionBusFixture b(broker_b({a.as_peer()}, /*heartbeat_timeout_ms=*/1000));
  a.attach(b.backend());
  a.advertise("/x", "a", "a");
  a.advertise("/y", "a", "a");
  auto client = b.client();
  ASSERT_TRUE(client->submit_goal("/x", "", "gx"));
  ASSERT_TRUE(client->submit_goal("/y", "", "gy"));
  // Both goals have to be held across the link before /x falls silent.
  ASSERT_TRUE(recv_kind(a.router(), 3, "GOAL"));
  ASSERT_TRUE(recv_kind(a.router(), 3, "GOAL"));

  // Only /y stays heard from.
  std::optional<ActionMessage> first;
  const auto deadline = std::chrono::steady_clock::now() + kWireWait;
  // The 50 ms receive paces the heartbeats, about twenty within the 1000 ms timeout, so /y cannot
  // expire while /x does.
  while (!first && std::chrono::steady_clock::now() < deadline) {
    a.heartbeat("/y");
    if (auto msg = client->recv_message(50ms)) first = *msg;
  }
  ASSERT_TRUE(first.has_value());
  // The first answer has to be for gx: had the whole link been given up, gy would have failed as
  // well.
  EXPECT_EQ(*first, result("gx", error_body("WORKER_DIED", "/x"), "/x"));
  a.heartbeat("/y");
  // gy is still tied to the link after /x expired, so its result gets through.
  a.router().send({"fed/b", "/y", "gy", "RESULT", "", "ok"});
  EXPECT_EQ(next_message(*client), result("gy", "ok", "/y"));
}

TEST(ActionFederationWireTest, GoalsOfAWithdrawnActionFailOnceTheirLinkHasNoRouteLeft) {
  FakePeer a("a");
  ActionBusFixture b(broker_b({a.as_peer()}, /*heartbeat_timeout_ms=*/300));
  a.attach(b.backend());
  a.advertise("/w", "a", "a");
  auto client = b.client();
  ASSERT_TRUE(client->submit_goal("/w", "", "gw"));
  ASSERT_TRUE(recv_kind(a.router(), 3, "GOAL"));
  a.withdraw("/w");
  // Nothing refreshes /y after this, so it is stale once 300 ms have passed.
  a.advertise("/y", "a", "a");
  // /y goes stale; with it the link's last route, and the goal of /w with it.
  EXPECT_EQ(next_message(*client), result("gw", error_body("WORKER_DIED", "/w"), "/w"));
}

// The link to "a" leads nowhere while "a" still advertises over its own
// link: no goal for "a" can go, and none may hold up the action thread.
TEST(ActionFederationWireTest, GoalsThatCannotCrossTheirLinkWaitForThePendingTimeoutWhileLocalGoalsFlow) {
  // Pending goals end after 3 s, while the routes live for 60 s, so the route to a does not expire
  // during the test.
  ActionBusOptions options = broker_b({}, 60000, 3000);
  options.ipc_dir = make_action_ipc_dir();
  // Configured as "a", the same id FakePeer uses. Its advertisements arrive at the backend and are
  // tied to this link, whose other end does not exist.
  options.peers.push_back({"ipc://" + options.ipc_dir + "/nobody.ipc", "a"});
  FakePeer a("a");
  ActionBusFixture b(options);
  a.attach(b.backend());
  a.advertise("/nav", "a", "a");
  // With the route known, the goals below do find a link; what they cannot do is cross it.
  ASSERT_TRUE(a.barrier());
  auto stuck = b.client();
  auto local = b.client();
  auto worker = b.worker("w", "/dock");

  // Taken before the first goal is submitted, so both time checks below are measured from a point
  // no later than the start of any goal's wait.
  const auto start = std::chrono::steady_clock::now();
  constexpr int kStuck = 64;
  for (int i = 0; i < kStuck; ++i) ASSERT_TRUE(stuck->submit_goal("/nav", "", "g" + std::to_string(i)));
  // Each local goal goes to its worker and back while the remote ones wait.
  for (int i = 0; i < 20; ++i) {
    const std::string id = "l" + std::to_string(i);
    ASSERT_TRUE(local->submit_goal("/dock", "", id));
    auto goal = worker->recv(kWireWait);
    // Stops at once with the goal's id if the worker was not reached, since the reply below is
    // built from the goal's frames.
    ASSERT_TRUE(goal) << id;
    worker->send({(*goal)[0], (*goal)[1], (*goal)[2], "RESULT", "docked"});
    EXPECT_EQ(next_message(*local), result(id, "docked", "/dock"));
  }
  // Under 3 s no pending goal can have timed out yet, so the local goals went through while the
  // stuck ones were still waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms) << "local goals waited on the unreachable link";

  // Answers are counted and their bodies checked; their order is left open.
  for (int i = 0; i < kStuck; ++i) {
    const auto answer = next_message(*stuck);
    EXPECT_EQ(answer.kind, ActionKind::Result);
    EXPECT_EQ(answer.body, error_body("NO_WORKER", "/nav")) << answer.goal_id;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3000ms);
  // After its timeout the goal is forgotten, so a cancel finds nothing.
  ASSERT_TRUE(stuck->submit_cancel("/nav", "g1", ""));
  EXPECT_EQ(next_message(*stuck), result("g1", error_body("NO_GOAL", "/nav")));
  // A goal that never left the queue is not counted as a run.
  EXPECT_EQ(b.row("/nav").runs, 0u);
  EXPECT_EQ(b.row("/nav").active, 0u);
}

TEST(ActionFederationWireTest, GoalWhoseCancelCannotCrossItsLinkIsAnsweredWorkerDiedAndForgotten) {
  FakePeer a("a");
  // With both timeouts at 60 s, no sweep can fail the goal within the 10 s loop; WORKER_DIED has
  // to come from the cancel that could not be sent.
  ActionBusFixture b(broker_b({a.as_peer()}));
  a.attach(b.backend());
  a.advertise("/nav", "a", "a");
  auto client = b.client();
  ASSERT_TRUE(client->submit_goal("/nav", "", "g1"));
  // Shows that the goal crossed the link before the peer's socket is closed, so a is its holder.
  ASSERT_TRUE(recv_kind(a.router(), 3, "GOAL"));
  a.close_router();

  // A cancel sent before the broker sees the link drop is lost with the
  // connection; the goal then stays, and the next cancel tries again.
  std::optional<ActionMessage> answer;
  const auto deadline = std::chrono::steady_clock::now() + kWireWait;
  while (!answer && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(client->submit_cancel("/nav", "g1", ""));
    // The wait gives the broker time to notice the lost connection before the next cancel is
    // tried.
    if (auto msg = client->recv_message(300ms)) answer = *msg;
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, result("g1", error_body("WORKER_DIED", "/nav")));
  // Once answered, the goal is gone, and the same cancel is treated like that of an unknown id.
  ASSERT_TRUE(client->submit_cancel("/nav", "g1", ""));
  EXPECT_EQ(next_message(*client), result("g1", error_body("NO_GOAL", "/nav")));
}

// The members build on one another in this order: b_ is configured with a_'s endpoint, and both
// clients connect to b_. attach() is left to the test that needs a route over the link.
class ActionFederationCancelTest : public ::testing::Test {
 protected:
  FakePeer a_{"a"};
  ActionBusFixture b_{broker_b({a_.as_peer()})};
  std::unique_ptr<action_bus::ActionClient> owner_ = b_.client();
  std::unique_ptr<action_bus::ActionClient> stranger_ = b_.client();

  // The refusal is the same NO_GOAL an unknown id gets, so it does not tell the stranger that the
  // goal exists.
  void stranger_is_refused(const std::string& action, const std::string& goal_id) {
    ASSERT_TRUE(stranger_->submit_cancel(action, goal_id, "theirs"));
    EXPECT_EQ(next_message(*stranger_), result(goal_id, error_body("NO_GOAL", action), action));
  }
};

TEST_F(ActionFederationCancelTest, CancelOfAForwardedGoalFromAnotherClientIsAnsweredNoGoalAndNotForwarded) {
  a_.attach(b_.backend());
  a_.advertise("/nav", "a", "a");
  ASSERT_TRUE(owner_->submit_goal("/nav", "", "g1"));
  ASSERT_TRUE(recv_kind(a_.router(), 3, "GOAL"));
  stranger_is_refused("/nav", "g1");
  ASSERT_TRUE(owner_->submit_cancel("/nav", "g1", "mine"));
  // The link carries only the owner's cancel.
  EXPECT_EQ(a_.router().recv(kWireWait), (RawFrames{"fed/b", "/nav", "g1", "CANCEL", "", "mine"}));
}

TEST_F(ActionFederationCancelTest, CancelOfAQueuedGoalFromAnotherClientIsAnsweredNoGoal) {
  // Nothing serves /none and the pending timeout is 60 s, so the goal is still queued when both
  // cancels arrive.
  ASSERT_TRUE(owner_->submit_goal("/none", "", "g1"));
  stranger_is_refused("/none", "g1");
  ASSERT_TRUE(owner_->submit_cancel("/none", "g1", ""));
  // A queued goal has no holder to ask, so the broker itself ends it with CANCELLED.
  EXPECT_EQ(next_message(*owner_), result("g1", error_body("CANCELLED", "/none"), "/none"));
}

TEST_F(ActionFederationCancelTest, CancelOfALocallyHeldGoalFromAnotherClientIsAnsweredNoGoal) {
  auto worker = b_.worker("w1", "/nav");
  ASSERT_TRUE(owner_->submit_goal("/nav", "", "g1"));
  ASSERT_TRUE(recv_kind(*worker, 3, "GOAL"));
  stranger_is_refused("/nav", "g1");
  ASSERT_TRUE(owner_->submit_cancel("/nav", "g1", "mine"));
  // The first thing to reach the worker after the goal has to be the owner's cancel, so the
  // stranger's was not passed on.
  auto cancel = worker->recv(kWireWait);
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ((*cancel)[3], "CANCEL");
  EXPECT_EQ((*cancel)[4], "mine");
}

// Frontend and backend identities are separate name spaces: a client may
// call itself "fed/a", and must not reach peer a's goals by that, nor a its.
TEST(ActionFederationWireTest, AFrontendClientNamedLikeAPeersLinkCannotCancelThatPeersGoal) {
  FakePeer a("a");
  ActionBusFixture b(broker_b({a.as_peer()}));
  a.attach(b.backend());
  auto worker = b.worker("w1", "/nav");
  a.dealer().send({"/nav", "g1", "GOAL", "a", "x"});
  EXPECT_EQ(worker->recv(kWireWait), (RawFrames{"fed/a", "/nav", "g1", "GOAL", "x"}));

  // The same identity as a's dealer, but connected to the frontend, while a's dealer is connected
  // to the backend.
  RawPeer impostor(zmq::socket_type::dealer, nullptr, "fed/a");
  impostor.connect(b.frontend());
  // Frontend messages have no path frame: four frames here against five in the peer's cancel
  // below.
  impostor.send({"/nav", "g1", "CANCEL", "theirs"});
  EXPECT_EQ(impostor.recv(kWireWait), (RawFrames{"/nav", "g1", "RESULT", error_body("NO_GOAL", "/nav")}));
  a.dealer().send({"/nav", "g1", "CANCEL", "", "mine"});
  // The peer's own cancel still works, so the refused attempt left the goal and its owner
  // untouched.
  EXPECT_EQ(worker->recv(kWireWait), (RawFrames{"fed/a", "/nav", "g1", "CANCEL", "mine"}));
}

TEST(ActionFederationWireTest, APeerCannotCancelTheGoalOfAFrontendClientNamedLikeItsLink) {
  FakePeer a("a");
  ActionBusFixture b(broker_b({a.as_peer()}));
  a.attach(b.backend());
  auto worker = b.worker("w1", "/nav");
  RawPeer client(zmq::socket_type::dealer, nullptr, "fed/a");
  client.connect(b.frontend());
  client.send({"/nav", "g1", "GOAL", "x"});
  // The worker sees the same "fed/a" here as for a goal from peer a. The source identity alone
  // cannot tell the two apart, so the broker has to remember which side a goal came from.
  EXPECT_EQ(worker->recv(kWireWait), (RawFrames{"fed/a", "/nav", "g1", "GOAL", "x"}));

  a.dealer().send({"/nav", "g1", "CANCEL", "", "theirs"});
  // Refused in the link's format, with the empty path frame, because the cancel came in over the
  // backend.
  EXPECT_EQ(a.dealer().recv(kWireWait), (RawFrames{"/nav", "g1", "RESULT", "", error_body("NO_GOAL", "/nav")}));
  client.send({"/nav", "g1", "CANCEL", "mine"});
  EXPECT_EQ(worker->recv(kWireWait), (RawFrames{"fed/a", "/nav", "g1", "CANCEL", "mine"}));
}

TEST(ActionFederationWireTest, RepliesFromAnotherLinkOrWorkerThanTheGoalsHolderAreDiscarded) {
  FakePeer a("a");
  FakePeer c("c");
  ActionBusFixture b(broker_b({a.as_peer(), c.as_peer()}));
  a.attach(b.backend());
  a.advertise("/nav", "a", "a");
  // b offers a's action on to c: c's router now knows b's link.
  EXPECT_EQ(recv_kind(c.router(), 1, "READY_FED"), (RawFrames{"fed/b", "READY_FED", "/nav", "a", "a,b"}));
  // A registered worker, but for another action and not the holder of g1.
  auto other = b.worker("w-other", "/other");
  auto client = b.client();
  ASSERT_TRUE(client->submit_goal("/nav", "", "g1"));
  ASSERT_TRUE(recv_kind(a.router(), 3, "GOAL"));

  c.router().send({"fed/b", "/nav", "g1", "FEEDBACK", "", "fake"});
  c.router().send({"fed/b", "/nav", "g1", "RESULT", "", "fake"});
  other->send({"x", "/nav", "g1", "RESULT", "fake"});
  // Neither the other link's replies nor the other worker's result may reach the client.
  EXPECT_FALSE(client->recv_message(500ms).has_value());
  a.router().send({"fed/b", "/nav", "g1", "FEEDBACK", "", "real"});
  a.router().send({"fed/b", "/nav", "g1", "RESULT", "", "real"});
  // The goal is still open after two false results, so the holder's feedback and result arrive in
  // order.
  EXPECT_EQ(next_message(*client), (ActionMessage{"/nav", "g1", ActionKind::Feedback, "real"}));
  EXPECT_EQ(next_message(*client), result("g1", "real"));
}

}  // namespace
}  // namespace korvane::test_support
