// Nodes end to end: two nodes, each on its own executor, talking through a
// broker started in the test.
#include "runtime/node.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/uuid.hpp"
#include "geometry_msgs/msg/v1/geometry.pb.h"
#include "node_fixture.hpp"
#include "runtime/node_topic_publisher.hpp"
#include "runtime/control_plane.hpp"
#include "support/timer_firings.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;
using errors::BusErrorKind;
using test::ControlPlaneStandIn;
using test::eventually;
using test::Spinner;
using test::TestBroker;

// Payloads one subscription received.
struct Inbox {
  // Guards payloads: the callback adds to them on the spinning thread while the test thread
  // searches them.
  std::mutex mu;
  std::vector<std::string> payloads;

  // The callback keeps a pointer to this inbox, so the inbox has to outlive any spin that can run
  // it.
  TopicCallback callback() {
    return make_topic_callback([this](std::string_view p) {
      std::lock_guard lock(mu);
      payloads.emplace_back(p);
    });
  }
  // Looks for one whole payload and ignores repeats, as a publish that is retried may arrive
  // several times.
  bool has(const std::string& payload) {
    std::lock_guard lock(mu);
    return std::find(payloads.begin(), payloads.end(), payload) != payloads.end();
  }
};

Node make_node(const std::shared_ptr<zmq::context_t>& context, const std::string& name, NodeOptions options,
               SessionSettings settings = {}) {
  auto node = Node::with_context_options(context, name, std::move(options), settings);
  EXPECT_TRUE(node.has_value()) << node.error().to_string();
  return std::move(*node);
}

// Answers each goal with two FEEDBACKs and a RESULT, unless the goal is
// "hold": that one runs until it is cancelled.
std::string serve_goal(std::string_view goal, const ActionGoalContext& context) {
  // Occupies the thread that runs it until the cancel is seen, which takes up to 5 ms more after
  // the request.
  if (goal == "hold") {
    while (!context.cancel_requested()) std::this_thread::sleep_for(5ms);
    // What is returned becomes the body of the RESULT, so a cancelled goal still ends with one.
    return "stopped";
  }
  context.publish_feedback("step 1");
  context.publish_feedback("step 2");
  return "done " + std::string(goal);
}

// The control plane's timing outlives a single test: set_timing() hands back the values it
// replaces, and TearDown has to restore them, or the short time-out would carry over into later
// tests of the process.
class NodeTest : public testing::Test {
 protected:
  void SetUp() override {
    // Posts that find no control plane give up soon; posts that find one
    // are answered at once.
    previous_ = control_plane::set_timing({500ms, std::chrono::seconds(10)});
  }
  void TearDown() override { control_plane::set_timing(previous_); }

  // One context for the broker and the nodes of a test, because ZeroMQ's inproc addresses can be
  // reached only within the context that bound them.
  std::shared_ptr<zmq::context_t> context_ = std::make_shared<zmq::context_t>();

 private:
  control_plane::Timing previous_;
};

// --- The three buses, node to node ------------------------------------------------

class NodeTransportTest : public NodeTest, public testing::WithParamInterface<const char*> {};

// One round of publish and call, run once for each transport. The client node has no spinner:
// publishing and calling work here without its executor running, while the server's callbacks need
// theirs.
TEST_P(NodeTransportTest, NodesPublishServeAndCallThroughTheBroker) {
  TestBroker broker(context_);
  // Built after the broker it connects to. With it in place the registrations are answered, so
  // creating endpoints does not wait out the 500 ms set in SetUp.
  ControlPlaneStandIn control_plane(broker);
  Node server = make_node(context_, "server", broker.options(GetParam()));
  Node client = make_node(context_, "client", broker.options(GetParam()));

  Inbox inbox;
  ASSERT_TRUE(server.create_subscription_raw_inner("/chat", std::nullopt, inbox.callback()).has_value());
  auto service = server.create_service_raw_inner(
      "/upper", make_service_handler([](std::string_view in) { return "UP:" + std::string(in); }));
  ASSERT_TRUE(service.has_value()) << service.error().to_string();
  // Declared after the node and the inbox, and so destroyed before them: the spin has ended by the
  // time the things its callbacks touch go away.
  Spinner spin_server(server);

  auto publisher = client.create_publisher_raw_with_hwm("/chat");
  ASSERT_TRUE(publisher.has_value()) << publisher.error().to_string();
  // A new subscription takes a moment to reach the broker.
  EXPECT_TRUE(eventually([&] {
    (void)publisher->publish("hello");
    // The first few messages may be lost before the subscription is in place, so it is enough that
    // one of the repeated ones arrives.
    return inbox.has("hello");
  }));

  auto caller = client.create_client_raw("/upper");
  ASSERT_TRUE(caller.has_value()) << caller.error().to_string();
  // The call blocks the test thread while the handler runs on the spinner's thread.
  auto reply = caller->call("abc", 5s);
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(*reply, "UP:abc");
}

INSTANTIATE_TEST_SUITE_P(Transports, NodeTransportTest, testing::Values("tcp", "ipc", "inproc"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(NodeTest, ActionGoalsGetFeedbackAndResultAndCanBeCancelledOrTimedOut) {
  TestBroker broker(context_);
  Node server = make_node(context_, "server", broker.options("tcp"));
  Node client = make_node(context_, "client", broker.options("tcp"));
  // Reentrant: a held goal must not keep the next one waiting.
  ASSERT_TRUE(server
                  .create_action_server_raw_live_with_qos_inner("/drive", make_live_action_handler(serve_goal),
                                                                CallbackGroup(CallbackGroupType::Reentrant))
                  .has_value());
  Spinner spin_server(server);
  auto actions = client.create_action_client_raw("/drive");
  ASSERT_TRUE(actions.has_value()) << actions.error().to_string();

  // Feedback may be delivered on another thread than the one that waits for the result, so the
  // vector is guarded.
  std::mutex mu;
  std::vector<std::string> feedback;
  auto on_feedback = make_feedback_callback([&](const action_bus::ActionMessage& m) {
    std::lock_guard lock(mu);
    feedback.push_back(m.body);
  });
  auto goal = actions->send_goal("north", std::nullopt, 10s, on_feedback);
  ASSERT_TRUE(goal.has_value()) << goal.error().to_string();
  auto result = (*goal)->wait_result();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->body, "done north");
  {
    std::lock_guard lock(mu);
    // Holds the feedback to exactly two messages in the order they were published. This relies on
    // both having been delivered before wait_result() returned.
    EXPECT_EQ(feedback, (std::vector<std::string>{"step 1", "step 2"}));
  }

  auto held = actions->send_goal("hold", std::nullopt, 10s);
  ASSERT_TRUE(held.has_value()) << held.error().to_string();
  // The handler loops until it sees this cancel. The goal then ends with an ordinary result, not
  // with an error.
  ASSERT_TRUE((*held)->cancel("").has_value());
  auto stopped = (*held)->wait_result();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().to_string();
  EXPECT_EQ(stopped->body, "stopped");

  // Nobody cancels this goal, so its own limit of 300 ms ends the wait, and the error gives that
  // limit in seconds as 0.3s.
  auto late = actions->send_goal("hold", std::nullopt, 300ms);
  ASSERT_TRUE(late.has_value()) << late.error().to_string();
  auto timed_out = (*late)->wait_result();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), BusErrorKind::Timeout);
  EXPECT_EQ(timed_out.error().to_string(), "action client timed out after 0.3s");
}

TEST_F(NodeTest, WaitForMessageTakesTheFirstTypedMessageUnderTheTopicOrTimesOut) {
  TestBroker broker(context_);
  Node listener = make_node(context_, "listener", broker.options("tcp"));
  Node talker = make_node(context_, "talker", broker.options("tcp"));
  auto raw = talker.create_publisher_raw_with_hwm("/a/b");
  ASSERT_TRUE(raw.has_value());
  // Wraps the raw publisher, which is moved in, so that the test sends typed messages and receives
  // the encoded bytes.
  const TopicPublisher<geometry_msgs::msg::v1::Pose2D> publisher(std::move(*raw));
  geometry_msgs::msg::v1::Pose2D pose;
  pose.set_x(1.5);
  pose.set_theta(-2);

  std::atomic<bool> stop{false};
  // Publishes over and over, because a single message sent before the listener's subscription has
  // reached the broker would be lost.
  std::thread publishing([&] {
    while (!stop) {
      (void)publisher.publish(pose);
      std::this_thread::sleep_for(5ms);
    }
  });
  // The messages go out under "/a/b", so waiting on "/a" shows that a topic also takes what is
  // published below it.
  auto got = listener.wait_for_message("/a", 10s);
  // The talker goes on publishing meanwhile, so the silence comes from the topic and not from an
  // idle broker.
  auto silent = listener.wait_for_message("/silent", 300ms);
  // The thread is stopped and joined before the first ASSERT below: such a check returns from the
  // test when it fails, and destroying a thread that is still joinable ends the process.
  stop = true;
  publishing.join();

  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // There are two layers: the outer value says that no error occurred, the inner one that a
  // message came.
  ASSERT_TRUE(got->has_value());
  auto decoded = generated::decode<geometry_msgs::msg::v1::Pose2D>(**got);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->x(), 1.5);
  EXPECT_EQ(decoded->theta(), -2);
  ASSERT_TRUE(silent.has_value()) << silent.error().to_string();
  // A time-out counts as success without a message, not as an error.
  EXPECT_FALSE(silent->has_value());
}

// --- Broker restart ----------------------------------------------------------------

TEST_F(NodeTest, ServersAnswerAgainAfterTheBrokerRestartsOnTheSamePorts) {
  TestBroker broker(context_);
  // The server's session watches the broker through its discovery document.
  SessionSettings watchful;
  // Short intervals let the session notice the lost broker, and find it again, within the test's
  // patience.
  watchful.liveness_interval = 100ms;
  watchful.first_pause = 50ms;
  watchful.max_pause = 200ms;
  watchful.discover_timeout = 500ms;
  NodeOptions watched = broker.options("tcp");
  watched.api_url = broker.api_url();
  Node server = make_node(context_, "server", watched, watchful);
  ASSERT_TRUE(server.wait_for_broker(5s));
  ASSERT_TRUE(server
                  .create_service_raw_inner("/echo",
                                            make_service_handler([](std::string_view in) { return std::string(in); }))
                  .has_value());
  ASSERT_TRUE(server
                  .create_action_server_raw_live_with_qos_inner("/drive", make_live_action_handler(serve_goal),
                                                                CallbackGroup(CallbackGroupType::Reentrant))
                  .has_value());
  Spinner spin_server(server);

  // This node is given no api_url and the default settings. It relies on its sockets reaching the
  // same ports again, which is why the broker must come back on them.
  Node client = make_node(context_, "client", broker.options("tcp"));
  auto caller = client.create_client_raw("/echo");
  auto actions = client.create_action_client_raw("/drive");
  ASSERT_TRUE(caller.has_value() && actions.has_value());
  // Shows that the path works before the stop, so a failure later on points to the restart.
  ASSERT_TRUE(caller->call("before", 5s).has_value());

  broker.stop();
  // The loss has to be noticed before the broker returns. A restart too quick for the session to
  // see would leave its way back untested.
  ASSERT_TRUE(eventually([&] { return server.connection_state() != ConnectionState::connected; }));
  broker.restart();

  // The restarted broker knows no worker until they say "READY" again.
  EXPECT_TRUE(eventually([&] { return caller->call("after", 1s) == std::string("after"); }, 20s));
  // Sent once and not repeated: by now the service has answered through the new broker, and the
  // action server has to be back as well.
  auto goal = actions->send_goal("east", std::nullopt, 10s);
  ASSERT_TRUE(goal.has_value()) << goal.error().to_string();
  auto result = (*goal)->wait_result();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->body, "done east");
}

// --- Control plane -----------------------------------------------------------------

TEST_F(NodeTest, EveryEndpointIsRegisteredWithTheControlPlaneAndReleasedOnesUnregistered) {
  TestBroker broker(context_);
  ControlPlaneStandIn control_plane(broker);
  Node node = make_node(context_, "graph", broker.options("tcp"));

  auto made = node.create_publisher_raw_with_hwm("/t/pub");
  ASSERT_TRUE(made.has_value());
  // Held in an optional so that the publisher can be released on its own while the node lives on.
  std::optional<TopicPublisherRaw> publisher(std::move(*made));
  auto subscription = node.create_subscription_raw_inner("/t/sub", std::nullopt, make_topic_callback([](auto) {}));
  ASSERT_TRUE(subscription.has_value());
  auto client = node.create_client_raw("/s/client");
  ASSERT_TRUE(client.has_value());
  auto service = node.create_service_raw_inner("/s/server", make_service_handler([](auto) { return std::string(); }));
  ASSERT_TRUE(service.has_value());
  auto action_client = node.create_action_client_raw("/a/client");
  ASSERT_TRUE(action_client.has_value());
  auto action_server = node.create_action_server_raw_inner(
      "/a/server", make_batch_action_handler([](auto) { return std::vector<std::pair<std::string, std::string>>{}; }));
  ASSERT_TRUE(action_server.has_value());

  const std::pair<const char*, const char*> expected[] = {
      {"publisher", "/t/pub"},          {"subscriber", "/t/sub"},        {"service_client", "/s/client"},
      {"service_server", "/s/server"},  {"action_client", "/a/client"},  {"action_server", "/a/server"},
  };
  // Nothing is waited for: each registration must already be in the log when the call that created
  // its endpoint has returned.
  for (const auto& [kind, topic] : expected) {
    EXPECT_TRUE(control_plane.registered("graph", kind, topic)) << kind << " " << topic;
  }

  // Removing a subscription and releasing a publisher unregister them.
  const auto id_of = [&](const std::string& kind) {
    // Unregistrations are logged without a kind, so only a registration can match. The ids are
    // made inside the node, and the test can learn them only from these posts.
    for (const auto& p : control_plane.posted()) {
      if (p.kind == kind) return p.endpoint_id;
    }
    return std::string();
  };
  const std::string subscriber_id = id_of("subscriber");
  const std::string publisher_id = id_of("publisher");
  // Both ids were looked up beforehand; the unregistration must have arrived when the removal
  // returns.
  ASSERT_TRUE(node.destroy_subscription(*subscription).has_value());
  EXPECT_TRUE(control_plane.unregistered(subscriber_id));
  publisher.reset();
  EXPECT_TRUE(control_plane.unregistered(publisher_id));

  // A creation refused after its registration unregisters it again.
  NodeOptions partial = broker.options("tcp");
  // The endpoints that remain still count as a connection, so the creation gets past that check
  // and fails on the one that is unset.
  partial.action_frontend.reset();
  Node refused_node = make_node(context_, "partial", partial);
  auto refused = refused_node.create_action_client_raw("/a/refused");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "action_frontend unset; call wait_for_broker() / NodeOptions::discover() or set endpoints explicitly");
  // Without this check the refusal could have come before any registration, and there would be
  // nothing to undo.
  ASSERT_TRUE(control_plane.registered("partial", "action_client", "/a/refused"));
  std::string refused_id;
  // Unregistrations are logged without a node name, and this node tried to create a single
  // endpoint, so the name alone finds its id.
  for (const auto& p : control_plane.posted()) {
    if (p.node_name == "partial") refused_id = p.endpoint_id;
  }
  EXPECT_TRUE(control_plane.unregistered(refused_id));

  // A second removal finds neither a guard nor the subscription.
  auto again = node.destroy_subscription(*subscription);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), fmt::format("unknown subscription id {}", *subscription));
}

TEST_F(NodeTest, EndpointsAreCreatedAndWorkWithoutAnyControlPlane) {
  TestBroker broker(context_);
  Node node = make_node(context_, "alone", broker.options("tcp"));
  Inbox inbox;
  ASSERT_TRUE(node.create_subscription_raw_inner("/x", std::nullopt, inbox.callback()).has_value());
  ASSERT_TRUE(node.create_service_raw_inner("/svc", make_service_handler([](auto) { return std::string("ok"); }))
                  .has_value());
  ASSERT_TRUE(node.create_action_server_raw_live_with_qos_inner("/act", make_live_action_handler(serve_goal))
                  .has_value());
  auto publisher = node.create_publisher_raw_with_hwm("/x");
  auto client = node.create_client_raw("/svc");
  auto actions = node.create_action_client_raw("/act");
  ASSERT_TRUE(publisher.has_value() && client.has_value() && actions.has_value());

  // The node calls its own service below. That call blocks the test thread, so the handler needs
  // the spinner's.
  Spinner spin(node);
  EXPECT_TRUE(eventually([&] {
    (void)publisher->publish("m");
    return inbox.has("m");
  }));
  EXPECT_EQ(client->call("", 5s), std::string("ok"));
}

// --- States --------------------------------------------------------------------------

TEST_F(NodeTest, SecondExecutorIsRefusedAndTheNodeKeepsItsFirst) {
  // No broker is needed: a node given an inproc prefix counts as connected even when nothing is
  // bound there.
  Node node = make_node(context_, "n", NodeOptions::inproc_at("nowhere"));
  auto first = SingleThreadedExecutor::with_context(context_);
  auto second = SingleThreadedExecutor::with_context(context_);
  ASSERT_TRUE(node.attach_executor(*first).has_value());
  auto refused = node.attach_executor(*second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), BusErrorKind::Protocol);
  EXPECT_EQ(refused.error().to_string(), "node is already added to an executor");

  // Timers need no broker; the one created runs on the first executor.
  std::atomic<int> fired{0};
  ASSERT_TRUE(node.create_timer(1ms, make_timer_callback([&] { ++fired; })).has_value());
  // Only the first executor is spun, so a timer that fires must belong to it.
  EXPECT_TRUE(eventually([&] {
    (void)first->spin_once(10ms);
    return fired > 0;
  }));
}

TEST_F(NodeTest, NodeWithoutEndpointsOrBrokerFailsAfterTheConnectWaitNamingTheState) {
  NodeOptions nowhere = NodeOptions::empty_endpoints("127.0.0.1");
  nowhere.api_url = "http://127.0.0.1:9";  // nothing listens on the discard port
  Node node = make_node(context_, "lost", nowhere);
  // Times the creation alone; making the node does not wait for a broker.
  const auto started = std::chrono::steady_clock::now();
  auto publisher = node.create_publisher_raw_with_hwm("/t");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(publisher.has_value());
  EXPECT_EQ(publisher.error().kind(), BusErrorKind::Protocol);
  // The session keeps trying in the background, so which of the three states the error catches
  // depends on the moment.
  const std::regex text(
      R"(node not connected to broker \(state=(discovering|connecting|reconnecting)\); )"
      R"(call wait_for_broker\(\) or start a broker process)");
  EXPECT_TRUE(std::regex_match(publisher.error().to_string(), text)) << publisher.error().to_string();
  // Shows that the creation gave the session time to connect and did not fail at once.
  EXPECT_GE(waited, 2900ms);

  // A node that was never connected can be shut down like any other.
  ASSERT_TRUE(node.shutdown().has_value());
  EXPECT_EQ(node.connection_state(), ConnectionState::shutdown);
}

TEST_F(NodeTest, NodeGivenAnyEndpointOrInprocIsConnectedAtOnce) {
  NodeOptions xsub_only = NodeOptions::empty_endpoints("127.0.0.1");
  // Nothing has to listen at this address, since ZeroMQ connects in the background. Having one
  // endpoint set is what counts.
  xsub_only.message_xsub = "tcp://127.0.0.1:9";
  for (NodeOptions options : {xsub_only, NodeOptions::inproc_at("nowhere")}) {
    Node node = make_node(context_, "quick", options);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(node.ensure_connected().has_value()) << options.transport;
    // Well below the wait of about 3 s that a node without endpoints goes through.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << options.transport;
  }
}

TEST_F(NodeTest, WebSocketNodeIsCreatedWithoutABrokerAndHasNoExecutor) {
  // Nothing answers at this address either, and the node is made all the same.
  auto node = Node::with_options("ws", NodeOptions::ws_at("http://127.0.0.1:1"));
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->ensure_executor().error().to_string(),
            "WebSocket RPC node does not use a ZMQ executor; use spin() on the node directly");
  // Timers need no broker: one runs on the node's own poll.
  std::atomic<int> fired{0};
  ASSERT_TRUE(node->create_timer(10ms, make_timer_callback([&] { ++fired; })).has_value());
  EXPECT_TRUE(eventually([&] {
    (void)node->spin_once(20ms);
    return fired.load() > 0;
  }));
}

TEST_F(NodeTest, ShutdownEndsASpinOnAnotherThreadAndStopsTheSession) {
  Node node = make_node(context_, "n", NodeOptions::inproc_at("nowhere"));
  ASSERT_TRUE(node.create_timer(1s, make_timer_callback([] {})).has_value());
  auto executor = node.ensure_executor();
  ASSERT_TRUE(executor.has_value());
  // Lets the end of the spin be polled with a limit, so a spin that fails to end is reported
  // before join(), which has no limit, is reached.
  std::atomic<bool> returned{false};
  std::thread spinning([&] {
    (void)executor->spin();
    returned = true;
  });
  // The spin has to be under way before the shutdown, as the test is about ending one that is
  // running.
  ASSERT_TRUE(eventually([&] { return (*node.shutdown_handle())->is_running(); }));
  ASSERT_TRUE(node.shutdown().has_value());
  EXPECT_TRUE(eventually([&] { return returned.load(); }));
  spinning.join();
  EXPECT_EQ(node.connection_state(), ConnectionState::shutdown);
}

// Whatever a subscription or a timer holds is let go when it is destroyed:
// a node that makes and destroys them keeps nothing of them, however many.
// While they live, one callback object subscribed under a topic and a longer
// one still runs once per message.
TEST_F(NodeTest, DestroyedSubscriptionsAndTimersKeepNoReferenceToTheirCallbacks) {
  TestBroker broker(context_);
  ControlPlaneStandIn plane(broker);
  Node node = make_node(context_, "churn", broker.options("tcp"));
  // Counts the callbacks that are still alive: each captures a copy, so a use count of 1 means
  // that this variable is the last owner.
  const auto held = std::make_shared<int>(0);
  {
    std::atomic<int> received{0};
    // One object serves both subscriptions, and a message on "/churn/deep" matches both topics. It
    // has to raise the counter by 1, not by 2.
    auto both = make_topic_callback([held, &received](auto) { ++received; });
    auto outer = node.create_subscription_raw_inner("/churn", std::nullopt, both);
    auto inner = node.create_subscription_raw_inner("/churn/deep", std::nullopt, both);
    ASSERT_TRUE(outer.has_value() && inner.has_value());
    auto publisher = node.create_publisher_raw_with_hwm("/churn/deep");
    ASSERT_TRUE(publisher.has_value());
    {
      // The spinner lives just for this block, so its thread has ended before the test spins the
      // node itself and resets the counter.
      Spinner spin(node);
      ASSERT_TRUE(eventually([&] {
        (void)publisher->publish("m");
        return received.load() > 0;
      }));
    }
    received = 0;
    ASSERT_TRUE(publisher->publish("once").has_value());
    ASSERT_TRUE(eventually([&] {
      (void)node.spin_once(10ms);
      return received.load() > 0;
    }));
    // Gives a second run of the callback time to show; stopping at the first would miss it.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(node.spin_once(10ms).has_value());
    EXPECT_EQ(received.load(), 1);
    // Removed before the block ends, because the callback refers to the counter declared in it.
    ASSERT_TRUE(node.destroy_subscription(*outer).has_value());
    ASSERT_TRUE(node.destroy_subscription(*inner).has_value());
  }
  // The callback variable went with the block, so a higher count would mean that the node still
  // holds a copy.
  EXPECT_EQ(held.use_count(), 1);
  // Each round makes two more copies, one in a subscription and one in a timer that is an hour
  // from firing. After 50 rounds all 100 must be gone, so something kept per round would show in
  // the count below.
  for (int i = 0; i < 50; ++i) {
    auto callback = make_topic_callback([held](auto) {});
    auto id = node.create_subscription_raw_inner("/churn/" + std::to_string(i), std::nullopt, callback);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(node.destroy_subscription(*id).has_value());
    auto timer = node.create_timer(1h, make_timer_callback([held] {}));
    ASSERT_TRUE(timer.has_value());
    ASSERT_TRUE(node.cancel_timer(*timer).has_value());
    ASSERT_TRUE(node.cancel_timer(*timer).has_value());  // again: still fine
  }
  EXPECT_EQ(held.use_count(), 1);
}

// A removal that the executor refuses leaves the subscription as it was on
// both sides: it still delivers, the console still knows it, and it goes
// with its node, which lets go of the callback.
TEST_F(NodeTest, ASubscriptionWhoseRemovalIsRefusedStaysWholeAndGoesWithItsNode) {
  TestBroker broker(context_);
  ControlPlaneStandIn plane(broker);
  auto executor = *SingleThreadedExecutor::with_context(context_);
  // Stays on the executor when the other node goes, and provides the publisher that shows whether
  // messages still arrive.
  auto keeper = create_node_with_options(executor, "keeper", broker.options("tcp"));
  ASSERT_TRUE(keeper.has_value());
  // In an optional, so that the test can destroy the node while the executor runs.
  std::optional<Node> node = *create_node_with_options(executor, "refused", broker.options("tcp"));
  const auto held = std::make_shared<int>(0);
  std::atomic<int> received{0};
  auto id = node->create_subscription_raw_inner("/kept", std::nullopt,
                                                make_topic_callback([held, &received](auto) { ++received; }));
  ASSERT_TRUE(id.has_value());
  std::string endpoint_id;
  for (const auto& p : plane.posted()) {
    if (p.node_name == "refused" && p.kind == "subscriber") endpoint_id = p.endpoint_id;
  }
  ASSERT_FALSE(endpoint_id.empty());
  // From here the executor runs in the background, which is the state in which it refuses a single
  // removal.
  ASSERT_TRUE(executor.start());

  auto refused = node->destroy_subscription(*id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "destroy_subscription() cannot run while start() is active");
  // The unregistration must not go out before the executor has agreed, or the control plane would
  // lose an endpoint that still delivers.
  EXPECT_FALSE(plane.unregistered(endpoint_id));
  auto publisher = keeper->create_publisher_raw_with_hwm("/kept");
  ASSERT_TRUE(publisher.has_value());
  ASSERT_TRUE(eventually([&] {
    (void)publisher->publish("m");
    return received.load() > 0;
  }));

  // Destroying the whole node works while start() is active, where removing one subscription was
  // refused.
  node.reset();
  EXPECT_TRUE(plane.unregistered(endpoint_id));
  // The executor is still running here, so the callback was let go with the node and not with the
  // executor.
  EXPECT_EQ(held.use_count(), 1);
  ASSERT_TRUE(executor.stop());
}

// A server's creation waits a while for a broker to take its "READY"; the
// other nodes of its executor go on meanwhile. The bound on the gap is far
// below the 2 s that one creation may wait, and far above a loaded
// machine's scheduling delays.
TEST_F(NodeTest, ATimerKeepsItsPeriodWhileAnotherNodeOfItsExecutorCreatesServersNoBrokerTakes) {
  auto executor = *SingleThreadedExecutor::with_context(context_);
  // A fresh id in each prefix keeps the addresses apart from any others in this context.
  Node a = *create_node_with_options(executor, "a", NodeOptions::inproc_at("a-" + common::uuid_v4_simple()));
  NodeOptions unheard = NodeOptions::inproc_at("b-" + common::uuid_v4_simple());
  // Only the backends, which servers connect to, point to a port where nobody takes their "READY".
  unheard.service_backend = unheard.action_backend = "tcp://127.0.0.1:1";
  Node b = *create_node_with_options(executor, "b", unheard);
  test_support::TimerFirings firings;
  ASSERT_TRUE(a.create_timer(10ms, firings.callback()).has_value());
  Spinner spin(a);
  // The timer has to be firing already, or the time until its first run would count as a gap.
  ASSERT_TRUE(eventually([&] { return firings.any(); }));
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    const std::string name = "/unheard/" + std::to_string(i);
    // Takes turns between the two kinds of server: five services on the even numbers and five
    // action servers on the odd ones.
    auto made = i % 2 == 0 ? b.create_service_raw_inner(name, make_service_handler([](auto) { return std::string(); }))
                           : b.create_action_server_raw_live_with_qos_inner(name, make_live_action_handler(serve_goal));
    ASSERT_FALSE(made.has_value()) << name;
    EXPECT_EQ(made.error().kind(), BusErrorKind::Zmq) << name;
  }
  // Looks at the time of the ten creations only. The timer is due every 10 ms; if a creation held
  // the executor for its full wait, the gap would come near 2 s and fail the limit of 500 ms.
  const auto widest = firings.widest_gap(began, std::chrono::steady_clock::now());
  EXPECT_LT(widest, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(widest).count() << " ms";
}

// A node on a shared executor takes its timers, subscriptions and servers
// with it: once its destruction returns none of its callbacks runs, and the
// ones that ran finished first. Each callback reads the node, so a callback
// that outlived it would be a use after free (under AddressSanitizer).
TEST_F(NodeTest, DestroyingANodeEndsItsCallbacksOnASharedExecutor) {
  TestBroker broker(context_);
  ControlPlaneStandIn plane(broker);
  // With two threads a callback can be in the middle of its work while the node is being destroyed
  // by the test thread.
  auto executor = *MultiThreadedExecutor::with_context(context_, 2);
  auto keeper = create_node_with_options(executor, "keeper", broker.options("inproc"));
  ASSERT_TRUE(keeper.has_value());
  ASSERT_TRUE(keeper->create_timer(1h, make_timer_callback([] {})).has_value());
  std::atomic<bool> gone{false};
  std::atomic<int> ran{0}, after{0};
  std::optional<Node> doomed = *create_node_with_options(executor, "doomed", broker.options("inproc"));
  // Points into the optional, so it stays good until the reset. The callbacks use it in order to
  // depend on the node's lifetime.
  Node* self = &*doomed;
  const auto touch = [&, self] {
    if (gone) ++after;
    ++ran;
    // Sleeping before the node is read widens the window: a destruction that did not wait for a
    // running callback would take the node away during these 2 ms.
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(self->name(), "doomed");
  };
  ASSERT_TRUE(self->create_timer(1ms, make_timer_callback(touch)).has_value());
  // Copies the whole of touch into the callback. The copies still refer to the same counters,
  // which belong to the test.
  ASSERT_TRUE(self->create_subscription_raw_inner("/d", std::nullopt, make_topic_callback([=](auto) { touch(); }))
                  .has_value());
  ASSERT_TRUE(self->create_service_raw_inner("/d", make_service_handler([=](auto) {
                     touch();
                     return std::string("yes");
                   })).has_value());
  ASSERT_TRUE(executor.start());
  auto client = keeper->create_client_raw("/d");
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->call("x", 5s), "yes");
  auto publisher = keeper->create_publisher_raw_with_hwm("/d");
  ASSERT_TRUE(publisher.has_value());
  // More than 20 runs mean that the callbacks are in full flow when the node is destroyed.
  ASSERT_TRUE(eventually([&] { return ran.load() > 20; }));
  doomed.reset();
  // Set only after the destruction has returned, so callbacks that finish during it are not
  // counted as late.
  gone = true;
  // Tries to wake each kind of callback again: messages for the subscription, a call for the
  // service, and then a pause for the timer.
  for (int i = 0; i < 20; ++i) (void)publisher->publish("p");
  // The service went with its node, so the call must fail; 300 ms keeps the wait short.
  EXPECT_FALSE(client->call("x", 300ms).has_value());
  std::this_thread::sleep_for(50ms);  // a 1 ms timer would have fired again by now
  EXPECT_EQ(after.load(), 0);
  ASSERT_TRUE(executor.stop());
}

// A node destroyed from inside one of its own callbacks: the destruction
// does not wait for that callback, which returns right after it.
TEST_F(NodeTest, ANodeDestroyedFromItsOwnCallbackReturnsAndNeverRunsAgain) {
  auto executor = *SingleThreadedExecutor::with_context(context_);
  std::optional<Node> node = *create_node_with_options(executor, "self", NodeOptions::inproc_at("nowhere"));
  // This timer belongs to the executor itself, so it remains after the node is gone. With a period
  // of an hour it does not fire here.
  ASSERT_TRUE(executor.lock().value()->create_timer(1h, make_timer_callback([] {}), CallbackGroup(CallbackGroupType::MutuallyExclusive)));
  std::atomic<int> ran{0};
  ASSERT_TRUE(node->create_timer(1ms, make_timer_callback([&] {
    ++ran;
    // Comes last because it destroys the node whose timer is running this function; nothing
    // captured is used after it.
    node.reset();
  })).has_value());
  // Bounds the loop below, so a timer that does not fire fails the test instead of hanging it.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (ran == 0 && std::chrono::steady_clock::now() < until) ASSERT_TRUE(executor.spin_once(5ms));
  // Ten more turns of up to 5 ms are ample for a 1 ms timer, so one that had survived its node
  // would raise the count to 2.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(executor.spin_once(5ms));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(node.has_value());
  ASSERT_TRUE(executor.stop());
}

TEST_F(NodeTest, NodeMadeOnAnExecutorSharesItsContextAndReachesInprocEndpoints) {
  TestBroker broker(context_);
  auto executor = SingleThreadedExecutor::with_context(context_);
  auto node = create_node_with_options(*executor, "on-executor", broker.options("inproc"));
  ASSERT_TRUE(node.has_value()) << node.error().to_string();
  // The very same context, not an equal one: the broker's inproc endpoints are bound on it.
  EXPECT_EQ(node->context(), context_);
  ASSERT_TRUE(node->create_service_raw_inner("/here", make_service_handler([](auto) { return std::string("yes"); }))
                  .has_value());
  // A node made on an executor is already attached, so it is refused even by that same executor.
  auto refused = node->attach_executor(*executor);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "node is already added to an executor");

  Spinner spin(*node);
  auto client = node->create_client_raw("/here");
  ASSERT_TRUE(client.has_value());
  // The request goes from the node to the broker and back to the node's own service over inproc,
  // which works only because all of them share the context.
  EXPECT_EQ(client->call("", 5s), std::string("yes"));
}

}  // namespace
}  // namespace korvane::runtime
