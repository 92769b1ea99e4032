// Federated action brokers end to end: two or three brokers, each on a
// context of its own, linked over loopback TCP and IPC, with clients and
// action servers at different brokers.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_peer.hpp"
#include "support/action_bus_fixture.hpp"
#include "support/service_bus_fixture.hpp"
#include "support/log_capture.hpp"

namespace korvane::test_support {
namespace {

using action_bus::ActionKind;
using action_bus::ActionMessage;
using namespace std::chrono_literals;

// A limit rather than a delay: a receive returns as soon as its message is there.
constexpr auto kWait = std::chrono::seconds(10);

// Naming the id alone, as in Site{"a"}, still makes a directory for that broker through the
// default initializer.
struct Site {
  std::string id;
  std::string ipc_dir = make_action_ipc_dir();
};

// Options for broker `self`, configured with every broker of `peers` by the
// IPC endpoint of its backend, so each can be named before it starts.
ActionBusOptions federated(const Site& self, const std::vector<const Site*>& peers) {
  ActionBusOptions options;
  options.broker_id = self.id;
  options.ipc_dir = self.ipc_dir;
  for (const Site* peer : peers) options.peers.push_back({action_backend_ipc(peer->ipc_dir), peer->id});
  return options;
}

// A timeout is recorded as a failure and gives an empty message, so the caller's comparison runs
// on without touching an absent value.
ActionMessage next(action_bus::ActionClient& client) {
  auto msg = client.recv_message(kWait);
  EXPECT_TRUE(msg.has_value()) << msg.error().to_string();
  return msg ? *msg : ActionMessage{};
}

// A worker sees a goal as source, action, goal id, kind and body, hence five frames with the kind
// at index 3.
std::optional<RawFrames> next_goal(RawPeer& worker) {
  return worker.recv_until([](const RawFrames& f) { return f.size() == 5 && f[3] == "GOAL"; }, kWait);
}

// Answers the next goal that reaches `worker`; returns its frames.
std::optional<RawFrames> serve_one(RawPeer& worker, const std::string& body = "done") {
  // The reply repeats the goal's first three frames unchanged: the source in front tells the
  // broker whom the result is for.
  auto goal = next_goal(worker);
  if (goal) worker.send({(*goal)[0], (*goal)[1], (*goal)[2], "RESULT", body});
  return goal;
}

// Broker a links to b over IPC, b to a over TCP.
struct TwoBrokers {
  // Of the options passed in, just the two timeouts are taken over; ids, directories and peers are
  // set here.
  explicit TwoBrokers(ActionBusOptions a_options = {}, ActionBusOptions b_options = {}) {
    Site a_site{"a"};
    Site b_site{"b"};
    ActionBusOptions ao = federated(a_site, {&b_site});
    ao.heartbeat_timeout_ms = a_options.heartbeat_timeout_ms;
    ao.pending_timeout_ms = a_options.pending_timeout_ms;
    // a can start before b's IPC endpoint exists, because ZeroMQ keeps retrying the connection in
    // the background.
    a.emplace(ao);
    ActionBusOptions bo = federated(b_site, {});
    // a's TCP backend address is known once a runs, so b has to be built second.
    bo.peers.push_back({a->backend(), "a"});
    bo.heartbeat_timeout_ms = b_options.heartbeat_timeout_ms;
    bo.pending_timeout_ms = b_options.pending_timeout_ms;
    b.emplace(bo);
  }
  // Held as optionals so that a test can stop one broker while the other keeps running.
  std::optional<ActionBusFixture> a;
  std::optional<ActionBusFixture> b;
};

TEST(ActionFederationTest, GoalAtABrokerWithoutServerIsServedAtItsPeerWithFeedbackCancelAndResult) {
  TwoBrokers brokers;
  auto server = brokers.a->worker("server", "/nav");
  auto client = brokers.b->client();
  // No wait for the route is needed: a goal that reaches b before a's advertisement is queued
  // there until a route is known.
  ASSERT_TRUE(client->submit_goal("/nav", "go", "g1"));

  // To a, the requester is b's link: the worker gets "fed/b" as the source, never the identity of
  // the client at b.
  EXPECT_EQ(next_goal(*server), (RawFrames{"fed/b", "/nav", "g1", "GOAL", "go"}));
  server->send({"fed/b", "/nav", "g1", "FEEDBACK", "half"});
  EXPECT_EQ(next(*client), (ActionMessage{"/nav", "g1", ActionKind::Feedback, "half"}));
  ASSERT_TRUE(client->submit_cancel("/nav", "g1", "stop"));
  EXPECT_EQ(server->recv(kWait), (RawFrames{"fed/b", "/nav", "g1", "CANCEL", "stop"}));
  server->send({"fed/b", "/nav", "g1", "RESULT", "stopped"});
  EXPECT_EQ(next(*client), (ActionMessage{"/nav", "g1", ActionKind::Result, "stopped"}));
  // Polled, since the client may hold its result before the row shows the goal as finished. The
  // one goal counts as a run at both brokers.
  EXPECT_TRUE(wait_until([&] { return brokers.b->row("/nav").runs == 1 && brokers.b->row("/nav").active == 0; }));
  EXPECT_TRUE(wait_until([&] { return brokers.a->row("/nav").runs == 1 && brokers.a->row("/nav").active == 0; }));
}

TEST(ActionFederationTest, FederatedBusPrintsItsNoticeAndLogsItsPeerCount) {
  // Both captures have to begin before the broker starts, or the notice and the log entry could be
  // missed.
  LogCapture logs(common::log::Level::Info);
  testing::internal::CaptureStdout();
  std::optional<std::string> printed;
  {
    Site site{"b"};
    ActionBusOptions options = federated(site, {});
    // Nothing listens at this endpoint, yet the peer is counted: the notice gives configured
    // peers, not connected ones.
    options.peers.push_back({"ipc://" + site.ipc_dir + "/nobody.ipc", "a"});
    ActionBusFixture b(options);
    auto client = b.client();
    // Answered by the running loop, so the notice is out.
    ASSERT_TRUE(client->submit_cancel("/nav", "unknown", ""));
    EXPECT_EQ(next(*client).body, error_body("NO_GOAL", "/nav"));
    printed = testing::internal::GetCapturedStdout();
  }
  EXPECT_NE(printed->find("action_bus_broker federation enabled\n  broker_id: b\n  peers: 1\n"), std::string::npos)
      << *printed;
  EXPECT_TRUE(logs.wait_for(
      [](const LogEntry& e) {
        return e.target == "korvane::broker::action_bus" && e.message.ends_with("\n  federation: 1 peer(s)");
      },
      kWait));
}

TEST(ActionFederationTest, LocalServerIsPreferredOverAPeersRoute) {
  TwoBrokers brokers;
  auto remote_server = brokers.a->worker("remote", "/nav");
  auto client = brokers.b->client();
  // The route through a is known: a goal is served there.
  ASSERT_TRUE(client->submit_goal("/nav", "", "via-a"));
  ASSERT_TRUE(serve_one(*remote_server));
  EXPECT_EQ(next(*client).goal_id, "via-a");

  auto local_server = brokers.b->worker("local", "/nav");
  std::set<std::string> served_locally;
  // One goal could land here by the turn of a rotation; four in a row rule out alternating between
  // the local worker and a's route.
  for (int i = 0; i < 4; ++i) {
    const std::string id = "local-" + std::to_string(i);
    ASSERT_TRUE(client->submit_goal("/nav", "", id));
    auto goal = serve_one(*local_server);
    ASSERT_TRUE(goal.has_value());
    // Collected in a set, so the same goal served twice would leave fewer than four ids.
    served_locally.insert((*goal)[2]);
    EXPECT_EQ(next(*client), (ActionMessage{"/nav", id, ActionKind::Result, "done"}));
  }
  EXPECT_EQ(served_locally.size(), 4u);
}

TEST(ActionFederationTest, RingOfThreeServesEveryGoalOnceAndAGoalNeverLoops) {
  Site a_site{"a"};
  Site b_site{"b"};
  Site c_site{"c"};
  // Every broker links to both others, so b has two ways to a: straight, or through c. It also
  // means a goal could circle if paths were not checked.
  ActionBusFixture a(federated(a_site, {&b_site, &c_site}));
  ActionBusFixture b(federated(b_site, {&a_site, &c_site}));
  ActionBusFixture c(federated(c_site, {&a_site, &b_site}));
  auto server = a.worker("server", "/nav");
  auto client = b.client();

  constexpr int kGoals = 12;
  for (int i = 0; i < kGoals; ++i) ASSERT_TRUE(client->submit_goal("/nav", "", "g" + std::to_string(i)));
  std::map<std::string, int> sources;
  for (int i = 0; i < kGoals; ++i) {
    auto goal = serve_one(*server);
    ASSERT_TRUE(goal.has_value());
    // Frame 0 names the link by which the goal reached a.
    ++sources[(*goal)[0]];
  }
  std::set<std::string> answered;
  for (int i = 0; i < kGoals; ++i) {
    const ActionMessage msg = next(*client);
    EXPECT_EQ(msg.kind, ActionKind::Result);
    EXPECT_EQ(msg.body, "done");
    answered.insert(msg.goal_id);
  }
  // Twelve answers were read; twelve distinct ids among them mean that no goal was answered twice
  // and none was left out.
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kGoals));
  // Goals reach a straight from b or by way of c, never anywhere else.
  for (const auto& [source, count] : sources) EXPECT_TRUE(source == "fed/b" || source == "fed/c") << source;
  // A goal that had been duplicated or had looped would turn up here, at the server or as a
  // surplus answer.
  EXPECT_FALSE(server->recv(300ms).has_value());
  EXPECT_FALSE(client->recv_message(300ms).has_value());
}

TEST(ActionFederationTest, ActionWithdrawnAtItsLastServersDepartureIsNoLongerRoutedThere) {
  FakePeer c("c");
  Site a_site{"a"};
  Site b_site{"b"};
  ActionBusFixture a(federated(a_site, {&b_site}));
  ActionBusOptions bo = federated(b_site, {&a_site});
  // c is a peer of b alone. It serves nothing and is there to show what b passes on, and when.
  bo.peers.push_back(c.as_peer());
  // With no route left, the goal below waits this long before it is answered NO_WORKER.
  bo.pending_timeout_ms = 300;
  ActionBusFixture b(bo);
  auto server = a.worker("server", "/nav");
  auto learned = c.router().recv_until([](const RawFrames& f) { return f.size() > 1 && f[1] == "READY_FED"; }, kWait);
  // The origin stays "a" while b appends itself to the hops, turning "a" into "a,b".
  EXPECT_EQ(learned, (RawFrames{"fed/b", "READY_FED", "/nav", "a", "a,b"}));

  server->send({"DISCONNECT", "/nav"});
  // b passes the withdrawal on to c once it has dropped its own route.
  auto withdrawn =
      c.router().recv_until([](const RawFrames& f) { return f.size() > 1 && f[1] == "DISCONNECT"; }, kWait);
  EXPECT_EQ(withdrawn, (RawFrames{"fed/b", "DISCONNECT", "/nav"}));

  auto client = b.client();
  ASSERT_TRUE(client->submit_goal("/nav", "", "g1"));
  EXPECT_EQ(next(*client), (ActionMessage{"/nav", "g1", ActionKind::Result, error_body("NO_WORKER", "/nav")}));
  // Zero runs at both brokers show that the goal was never sent along the withdrawn route.
  EXPECT_EQ(b.row("/nav").runs, 0u);
  EXPECT_EQ(a.row("/nav").runs, 0u);
}

TEST(ActionFederationTest, GoalsAtAPeerThatStopsAreAnsweredWorkerDiedWhenItsRouteExpires) {
  ActionBusOptions b_options;
  // Short, so that b gives up on a's silent route after half a second.
  b_options.heartbeat_timeout_ms = 500;
  TwoBrokers brokers({}, b_options);
  auto server = brokers.a->worker("server", "/nav");
  auto client = brokers.b->client();
  ASSERT_TRUE(client->submit_goal("/nav", "", "g1"));
  // The goal has to be across the link before a stops; one still queued at b would have no holder
  // to lose.
  ASSERT_TRUE(next_goal(*server));

  brokers.a.reset();
  EXPECT_EQ(next(*client), (ActionMessage{"/nav", "g1", ActionKind::Result, error_body("WORKER_DIED", "/nav")}));
  EXPECT_TRUE(wait_until([&] { return brokers.b->row("/nav").active == 0; }));
}

TEST(ActionFederationTest, LinkThatCannotBeMadeEndsTheBusWithItsErrorAtStop) {
  broker::ActionBusConfig config;
  config.frontend_bind = "tcp://127.0.0.1:0";
  config.backend_bind = "tcp://127.0.0.1:0";
  config.bind_all = false;
  config.broker_id = "b";
  // "nowhere" has no transport prefix, so ZeroMQ refuses the connect at once instead of retrying
  // it.
  config.peers.push_back({"nowhere", "a"});
  auto bus = broker::handle::ActionBusBroker::start_with_zmq(std::make_shared<zmq::context_t>(), config, nullptr);
  // Starting succeeds because the links are made inside the broker's loop; the loop's error is
  // kept and handed out by stop().
  ASSERT_TRUE(bus.has_value()) << bus.error().chain();
  const auto stopped = bus->stop();
  ASSERT_FALSE(stopped.has_value());
  // Levels run from the outermost context to the cause. The last one is cut off before comparing,
  // so its text is not pinned here.
  const std::vector<std::string> levels(stopped.error().levels().begin(), stopped.error().levels().end() - 1);
  EXPECT_EQ(levels, (std::vector<std::string>{"action_bus exited with error", "federated action broker loop",
                                              "connect action federation DEALER to nowhere"}));
}

}  // namespace
}  // namespace korvane::test_support
