// A "ws" node against a real broker: it publishes to and subscribes from
// ZeroMQ nodes, calls their services and sends goals to their action
// servers through the broker's WebSocket gateway, and comes back after the
// broker restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "node_fixture.hpp"
#include "support/thread_names.hpp"
#include "ws_fixture.hpp"

namespace korvane::runtime::ws_test {
namespace {

using namespace std::chrono_literals;
using errors::BusErrorKind;
using runtime::test::ControlPlaneStandIn;
using runtime::test::eventually;
using runtime::test::TestBroker;

// Payloads received by one callback, in order.
struct Inbox {
  std::mutex mutex;
  std::vector<std::string> payloads;

  // The callable keeps a pointer to this Inbox, so the Inbox must stay alive and in place until
  // nothing can call it any more. Each call of callback() makes a separate callable; a test that
  // wants one callable under two topics calls it once and passes the same object twice.
  TopicCallback callback() {
    return make_topic_callback([this](std::string_view payload) {
      std::lock_guard lock(mutex);
      // The payload is only a view, so it is copied into a string of its own.
      payloads.emplace_back(payload);
    });
  }
  // Counts whole payloads that are equal, not those that contain the text, so "m1" does not count
  // "m10".
  std::size_t count(std::string_view payload) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(payloads.begin(), payloads.end(), payload));
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return payloads.size();
  }
};

// Each test gets its own broker. A test's nodes are locals of its body, so they are destroyed
// before the broker and the context here. The two helpers differ in how they reach the broker:
// ws_node goes through the API address and waits for the broker, while zmq_node takes the "tcp"
// options and the shared context and does not wait.
class WsNodeTest : public ::testing::Test {
 protected:
  Node ws_node(const std::string& name) {
    NodeOptions options = NodeOptions::ws_at(broker_.api_url());
    // Registrations go to the test broker's control plane, not the default
    // port's.
    options.service_frontend = broker_.options("tcp").service_frontend;
    auto node = Node::with_options(name, options);
    EXPECT_TRUE(node.has_value());
    EXPECT_TRUE(node->wait_for_broker(20s)) << name;
    return std::move(*node);
  }
  Node zmq_node(const std::string& name) {
    auto node = Node::with_context_options(context_, name, broker_.options("tcp"));
    EXPECT_TRUE(node.has_value());
    return std::move(*node);
  }

  // Declared first because the broker is built from it and the control plane from the broker;
  // destruction runs the other way round.
  std::shared_ptr<zmq::context_t> context_ = std::make_shared<zmq::context_t>();
  TestBroker broker_{context_};
  ControlPlaneStandIn control_plane_{broker_};
};

// Publishes until `inbox` holds `payload` (a new ZeroMQ subscription, or a
// Subscribe stream, takes a moment to be in place).
bool publish_until_seen(const TopicPublisherRaw& publisher, Inbox& inbox, const std::string& payload) {
  // Each round publishes once and then watches the inbox for up to 100 ms, so the same payload can
  // arrive several times. Callers may rely on a count above zero, not on exactly one. A payload
  // that is already in the inbox ends the wait after a single publish, so each new phase of a test
  // needs a payload of its own.
  return eventually([&] {
    (void)publisher.publish(payload);
    return eventually([&] { return inbox.count(payload) > 0; }, 100ms);
  });
}

TEST_F(WsNodeTest, WsNodeAndZmqNodeExchangeMessagesBothWays) {
  Node ws = ws_node("ws-chat");
  Node zmq = zmq_node("zmq-chat");
  Inbox at_ws, at_zmq;
  ASSERT_TRUE(ws.create_subscription_raw_inner("/chat/to_ws", std::nullopt, at_ws.callback()).has_value());
  ASSERT_TRUE(zmq.create_subscription_raw_inner("/chat/to_zmq", std::nullopt, at_zmq.callback()).has_value());
  // Declared after the nodes and inboxes, so the spin threads are joined before anything they use
  // is destroyed. The other tests that have a Spinner keep the same order.
  Spinner spin_ws(ws), spin_zmq(zmq);
  auto from_zmq = zmq.create_publisher_raw_with_hwm("/chat/to_ws");
  auto from_ws = ws.create_publisher_raw_with_hwm("/chat/to_zmq");
  ASSERT_TRUE(from_zmq && from_ws);
  EXPECT_TRUE(publish_until_seen(*from_zmq, at_ws, "hello ws"));
  EXPECT_TRUE(publish_until_seen(*from_ws, at_zmq, "hello zmq"));
  // Binary payloads pass unchanged.
  const std::string binary("\0\xff\x01 end", 6);
  // The length passed with the literal keeps the leading zero byte; without it the string would
  // end there and be empty.
  EXPECT_TRUE(publish_until_seen(*from_ws, at_zmq, binary));
}

// Covers three outcomes of a call from the ws side: a reply, an error because nobody serves the
// name, and a timeout while a worker is still busy. The error kinds must stay distinct, since a
// caller may treat a missing worker differently from a slow one.
TEST_F(WsNodeTest, WsNodeCallsAZmqServiceWithReplyNoWorkerAndTimeout) {
  Node zmq = zmq_node("zmq-server");
  ASSERT_TRUE(zmq.create_service_raw_inner("/echo", make_service_handler([](std::string_view request) {
                   return "echo:" + std::string(request);
                 })).has_value());
  ASSERT_TRUE(zmq.create_service_raw_inner("/slow", make_service_handler([](std::string_view) {
                   // Five times the 300 ms that the caller below allows, so the reply cannot
                   // arrive in time.
                   std::this_thread::sleep_for(1500ms);
                   return std::string("late");
                 })).has_value());
  Spinner spin_zmq(zmq);
  Node ws = ws_node("ws-caller");
  auto echo = ws.create_client_raw("/echo");
  ASSERT_TRUE(echo.has_value());
  std::expected<std::string, errors::BusError> reply;
  // The first calls may fail while the service is still being registered, so the call is repeated.
  // The streamed reply.error() is evaluated only if the assertion fails, and then reply holds the
  // error of the last attempt.
  ASSERT_TRUE(eventually([&] {
    reply = echo->call("ping", 5s);
    return reply.has_value();
  })) << reply.error().to_string();
  EXPECT_EQ(*reply, "echo:ping");

  auto nobody = ws.create_client_raw("/nobody");
  ASSERT_TRUE(nobody.has_value());
  // With 5 s allowed, the NoWorker kind shows that the call was turned down and did not merely run
  // out of time.
  auto no_worker = nobody->call("x", 5s);
  ASSERT_FALSE(no_worker.has_value());
  EXPECT_EQ(no_worker.error().kind(), BusErrorKind::NoWorker);
  EXPECT_EQ(no_worker.error().to_string(), "no worker for '/nobody'");

  auto slow = ws.create_client_raw("/slow");
  ASSERT_TRUE(slow.has_value());
  // The limit is given in milliseconds but the message states seconds, so 300ms must read as
  // "0.3s".
  auto timed_out = slow->call("x", 300ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), BusErrorKind::Timeout);
  EXPECT_EQ(timed_out.error().to_string(), "service '/slow' timed out after 0.3s");
}

// Follows two goals through one action server. "dock" runs to its end with three feedback
// messages, checked both in the goal handle and in the callback; "forever" ends only when it is
// cancelled.
TEST_F(WsNodeTest, WsNodeSendsAGoalWithFeedbackResultAndCancel) {
  Node zmq = zmq_node("zmq-action");
  ASSERT_TRUE(zmq.create_action_server_raw_live_with_qos_inner(
                     "/nav", make_live_action_handler([](std::string_view goal, const ActionGoalContext& context) {
                       // This goal has no end of its own: it returns only once the cancel request
                       // has reached the context, so the result "stopped" proves that the cancel
                       // arrived.
                       if (goal == "forever") {
                         while (!context.cancel_requested()) std::this_thread::sleep_for(5ms);
                         return std::string("stopped");
                       }
                       for (int i = 1; i <= 3; ++i) context.publish_feedback(fmt::format("step {}", i));
                       return "arrived at " + std::string(goal);
                     }))
                  .has_value());
  Spinner spin_zmq(zmq);
  Node ws = ws_node("ws-goals");
  auto client = ws.create_action_client_raw("/nav");
  auto publisher = ws.create_publisher_raw_with_hwm("/nav/progress");
  ASSERT_TRUE(client && publisher);

  // The feedback callback publishes through the same node: it must not run
  // where it holds up the connection that carries the publication.
  std::mutex mutex;
  std::vector<std::string> feedback;
  auto on_feedback = make_feedback_callback([&](const action_bus::ActionMessage& message) {
    // Published before the lock is taken, so the mutex is not held during the call into the node.
    EXPECT_TRUE(publisher->publish(message.body).has_value());
    std::lock_guard lock(mutex);
    feedback.push_back(message.body);
  });
  std::expected<action_bus::ActionMessage, errors::BusError> result;
  // Sending or finishing the goal can fail until the server is registered, and then the whole goal
  // is sent again. The check on feedback after the loop expects exactly three entries, so it
  // counts on failed attempts delivering none.
  ASSERT_TRUE(eventually([&] {
    auto goal = client->send_goal("dock", std::nullopt, 10s, on_feedback);
    if (!goal) return false;
    result = (*goal)->wait_result();
    if (!result) return false;
    // Every FEEDBACK reached the handle before the RESULT, in order.
    std::vector<std::string> seen;
    for (const auto& m : (*goal)->messages()) {
      // The handle's messages are filtered by kind, so only the feedback bodies are compared.
      if (m.kind == action_bus::ActionKind::Feedback) seen.push_back(m.body);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"step 1", "step 2", "step 3"}));
    return true;
  })) << result.error().to_string();
  EXPECT_EQ(result->body, "arrived at dock");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(feedback, (std::vector<std::string>{"step 1", "step 2", "step 3"}));
  }

  // Here the caller chooses the goal id and must get the same one back; the earlier goal passed
  // nullopt and left the choice to the client.
  auto forever = client->send_goal("forever", "goal-forever");
  ASSERT_TRUE(forever.has_value());
  EXPECT_EQ((*forever)->goal_id(), "goal-forever");
  // Gives the goal time to reach the handler, so that the cancel meets a running goal.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE((*forever)->cancel("").has_value());
  ASSERT_TRUE((*forever)->cancel("").has_value());  // a second cancel changes nothing
  // A cancelled goal still ends with a normal result when its handler returns one, so this is a
  // value and not an error.
  auto stopped = (*forever)->wait_result();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().to_string();
  EXPECT_EQ(stopped->body, "stopped");
}

// Sending succeeds even though nobody serves the action. The failure belongs to the goal and comes
// out of wait_result(), so code that checks only send_goal() would miss it.
TEST_F(WsNodeTest, GoalToAnActionWithoutServerEndsWithTheBusError) {
  Node ws = ws_node("ws-no-server");
  auto client = ws.create_action_client_raw("/absent");
  ASSERT_TRUE(client.has_value());
  auto goal = client->send_goal("g", std::nullopt, 5s);
  ASSERT_TRUE(goal.has_value());
  auto result = (*goal)->wait_result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), BusErrorKind::NoWorker) << result.error().to_string();
}

// Pins the exact error texts, because they tell the user what a ws node can do instead. A change
// of wording in the node has to be made here as well.
TEST_F(WsNodeTest, ServersAndExecutorsAreRefusedOnAWsNode) {
  Node ws = ws_node("ws-refusals");
  // Builds the expected text from the operation's name, so refusal("create_service") begins
  // "create_service is not supported in WebSocket RPC node mode". Both ways of making an action
  // server must report the same name, create_action_server.
  const auto refusal = [](std::string_view op) {
    return fmt::format(
        "{} is not supported in WebSocket RPC node mode (client: subscribe / publish / call service / call action; "
        "no servers)",
        op);
  };
  auto service = ws.create_service_raw_inner("/s", make_service_handler([](std::string_view) { return std::string(); }));
  ASSERT_FALSE(service.has_value());
  EXPECT_EQ(service.error().to_string(), refusal("create_service"));
  auto batch = ws.create_action_server_raw_inner(
      "/a", make_batch_action_handler([](std::string_view) { return std::vector<std::pair<std::string, std::string>>{}; }));
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().to_string(), refusal("create_action_server"));
  auto live = ws.create_action_server_raw_live_with_qos_inner(
      "/a", make_live_action_handler([](std::string_view, const ActionGoalContext&) { return std::string(); }));
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error().to_string(), refusal("create_action_server"));
  // No service or action server was ever created here, so id 1 does not exist; the node must still
  // answer with the refusal and not with an unknown id.
  EXPECT_EQ(ws.destroy_service({"/s", 1}).error().to_string(), refusal("destroy_service"));
  EXPECT_EQ(ws.destroy_action_server({"/a", 1}).error().to_string(), refusal("destroy_action_server"));
  EXPECT_EQ(ws.connect_action_client().error().to_string(),
            refusal("connect_action_client (use create_action_client)"));
  EXPECT_EQ(ws.ensure_executor().error().to_string(),
            "WebSocket RPC node does not use a ZMQ executor; use spin() on the node directly");
  // The executor is a working one, checked first, so the error below comes from the kind of node
  // and not from a broken argument.
  auto executor = SingleThreadedExecutor::with_context(std::make_shared<zmq::context_t>());
  ASSERT_TRUE(executor.has_value());
  EXPECT_EQ(ws.attach_executor(*executor).error().to_string(), "WebSocket RPC node cannot attach to a ZMQ executor");
}

// A period of zero means one run in each poll: it must neither loop inside a single poll nor wait
// for time to pass. There is no Spinner, so the callback runs inside spin_once on this thread and
// a plain int is enough.
TEST_F(WsNodeTest, AZeroPeriodTimerRunsAtEveryPoll) {
  Node ws = ws_node("ws-zero-timer");
  int calls = 0;
  auto timer = ws.create_timer(0ns, make_timer_callback([&calls] { ++calls; }));
  ASSERT_TRUE(timer.has_value()) << timer.error().to_string();
  for (int pass = 1; pass <= 3; ++pass) {
    auto polled = ws.spin_once(0ns);
    ASSERT_TRUE(polled.has_value()) << polled.error().to_string();
    EXPECT_TRUE(*polled);
    // Exactly one more call per pass: 1 after the first poll, 2 after the second, 3 after the
    // third.
    EXPECT_EQ(calls, pass);
  }
}

// The subscription is made once, before the restart, and never again by the test, so a message
// seen afterwards means that the node restored it by itself.
TEST_F(WsNodeTest, SubscriptionsComeBackAfterTheBrokerRestarts) {
  Node ws = ws_node("ws-restart");
  Inbox inbox;
  ASSERT_TRUE(ws.create_subscription_raw_inner("/restart", std::nullopt, inbox.callback()).has_value());
  Spinner spin_ws(ws);
  {
    // This node lives in an inner scope so that it is gone before its broker stops.
    Node zmq = zmq_node("zmq-before");
    auto publisher = zmq.create_publisher_raw_with_hwm("/restart");
    ASSERT_TRUE(publisher.has_value());
    ASSERT_TRUE(publish_until_seen(*publisher, inbox, "before"));
  }
  broker_.stop();
  // The loss must be seen before the restart. Otherwise the wait for connected below could be
  // satisfied by the state left from the old connection.
  EXPECT_TRUE(eventually([&] { return ws.connection_state() == ConnectionState::reconnecting; }));
  broker_.restart();
  EXPECT_TRUE(eventually([&] { return ws.connection_state() == ConnectionState::connected; }, 30s));
  Node zmq = zmq_node("zmq-after");
  auto publisher = zmq.create_publisher_raw_with_hwm("/restart");
  ASSERT_TRUE(publisher.has_value());
  EXPECT_TRUE(publish_until_seen(*publisher, inbox, "after"));
  // And the node publishes again.
  auto echo = ws.create_publisher_raw_with_hwm("/restart");
  ASSERT_TRUE(echo.has_value());
  // The ws node is subscribed to the topic it publishes on, so its own message must come back to
  // it through the broker.
  EXPECT_TRUE(publish_until_seen(*echo, inbox, "after, from ws"));
}

// A connection-event callback that publishes and calls a service through
// its own node, when the node's WebSocket opens: the publication and the
// reply travel on that very connection, so the callback must not run where
// it holds the connection up.
TEST_F(WsNodeTest, AConnectionEventCallbackPublishesAndCallsThroughItsOwnNode) {
  // What the callback writes outlives the node, whose teardown it sees too.
  Inbox at_zmq;
  std::mutex mutex;
  std::vector<std::pair<ConnectionState, std::string>> events;
  // Also guards published and reply, which are plain variables: the callback writes them before it
  // sets done, and the test reads them only after it has seen done.
  std::atomic<bool> done{false};
  bool published = false;
  // Starts as an error, so that the check below fails if the callback never gets as far as the
  // call.
  std::expected<std::string, errors::BusError> reply = std::unexpected(errors::BusError::protocol("not called"));
  // Stopped first, so that the callback is in place before the socket opens;
  // the restart binds the same addresses.
  NodeOptions options = NodeOptions::ws_at(broker_.api_url());
  options.service_frontend = broker_.options("tcp").service_frontend;
  broker_.stop();
  // Taken before the node exists, so the later counts do not depend on threads that were already
  // there.
  const std::size_t runners_before = korvane::test::threads_named("korvane-ws-conn");
  // Held in an optional so that the test can destroy the node early with reset(), while the
  // variables its callback writes are still alive.
  std::optional<Node> node;
  {
    auto made = Node::with_options("ws-events", options);
    ASSERT_TRUE(made.has_value());
    node.emplace(std::move(*made));
  }
  // The callback captures this reference, so the node is moved to its final place first and must
  // not be moved again.
  Node& ws = *node;
  ws.add_on_connection_event(make_connection_event_callback(
      [&](ConnectionState, ConnectionState new_state, std::string_view reason) {
        {
          std::lock_guard lock(mutex);
          events.emplace_back(new_state, std::string(reason));
        }
        // Other state changes are only recorded. The test of done keeps a later reopening from
        // doing the work twice.
        if (new_state != ConnectionState::connected || reason != "ws open" || done.load()) return;
        auto publisher = ws.create_publisher_raw_with_hwm("/events/up");
        auto client = ws.create_client_raw("/events/echo");
        if (publisher && client) {
          published = publish_until_seen(*publisher, at_zmq, "up");
          eventually([&] {
            reply = client->call("ping", 2s);
            return reply.has_value();
          }, 20s);
        }
        // Set even when the publisher or client could not be made, so the test goes on to report
        // that failure and does not wait out its 60 s.
        done.store(true);
      }));
  broker_.restart();
  Node zmq = zmq_node("zmq-events");
  ASSERT_TRUE(zmq.create_subscription_raw_inner("/events/up", std::nullopt, at_zmq.callback()).has_value());
  ASSERT_TRUE(zmq.create_service_raw_inner("/events/echo", make_service_handler([](std::string_view request) {
                   return "echo:" + std::string(request);
                 })).has_value());
  Spinner spin_zmq(zmq);
  ASSERT_TRUE(eventually([&] { return done.load(); }, 60s));
  EXPECT_TRUE(published);
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(*reply, "echo:ping");
  // The node still serves its own thread afterwards.
  auto publisher = ws.create_publisher_raw_with_hwm("/events/up");
  ASSERT_TRUE(publisher.has_value());
  EXPECT_TRUE(publish_until_seen(*publisher, at_zmq, "still up"));
  {
    // The opening reached the callback once.
    std::lock_guard lock(mutex);
    // Compared for exactly one, so an opening that is reported twice fails the test. The lock is
    // dropped at the end of this scope, before reset(): teardown can call the callback, which
    // takes the same mutex.
    EXPECT_EQ(std::count(events.begin(), events.end(), std::pair{ConnectionState::connected, std::string("ws open")}),
              1);
  }
  // The thread the callbacks ran on ends with the node.
  EXPECT_EQ(korvane::test::threads_named("korvane-ws-conn"), runners_before + 1);
  // Destroying the node must also end its callback thread, so the count right after this line has
  // to be back at the starting value without any waiting.
  node.reset();
  EXPECT_EQ(korvane::test::threads_named("korvane-ws-conn"), runners_before);
}

// The ZeroMQ node is given no endpoints, only the API address, and has to learn the rest from the
// broker. It therefore waits for the broker before it creates anything. The ws node then uses its
// service and its subscription as it would those of any other node.
TEST_F(WsNodeTest, ZmqNodeFoundThroughDiscoveryServesAWsNode) {
  NodeOptions discovering = NodeOptions::empty_endpoints("127.0.0.1");
  discovering.api_url = broker_.api_url();
  auto zmq = Node::with_options("zmq-discovered", discovering);
  ASSERT_TRUE(zmq.has_value());
  ASSERT_TRUE(zmq->wait_for_broker(20s));
  ASSERT_TRUE(zmq->create_service_raw_inner("/where", make_service_handler([](std::string_view) {
                     return std::string("here");
                   })).has_value());
  Inbox at_zmq;
  ASSERT_TRUE(zmq->create_subscription_raw_inner("/found", std::nullopt, at_zmq.callback()).has_value());
  Spinner spin_zmq(*zmq);
  Node ws = ws_node("ws-discovers");
  auto client = ws.create_client_raw("/where");
  auto publisher = ws.create_publisher_raw_with_hwm("/found");
  ASSERT_TRUE(client && publisher);
  std::expected<std::string, errors::BusError> reply;
  EXPECT_TRUE(eventually([&] {
    reply = client->call("?", 5s);
    return reply.has_value();
  }));
  // The retry above is an EXPECT, so the test goes on after a failure; value_or keeps this line
  // from reading a reply that is not there.
  EXPECT_EQ(reply.value_or(""), "here");
  EXPECT_TRUE(publish_until_seen(*publisher, at_zmq, "found you"));
}

TEST_F(WsNodeTest, WaitForMessageReturnsTheFirstMessageAndLeavesNoSubscription) {
  Node ws = ws_node("ws-wait");
  Node zmq = zmq_node("zmq-wait-pub");
  auto publisher = zmq.create_publisher_raw_with_hwm("/wait/topic");
  ASSERT_TRUE(publisher.has_value());
  std::atomic<bool> stop{false};
  // Publishes over and over, because a message sent before the temporary subscription is in place
  // would be lost.
  std::thread feeder([&] {
    while (!stop.load()) {
      (void)publisher->publish("first");
      std::this_thread::sleep_for(20ms);
    }
  });
  // Waits on "/wait" while the feeder publishes on "/wait/topic": without a match argument a topic
  // is taken as a prefix. Nothing else spins this node, so the call has to receive the message by
  // itself.
  auto message = ws.wait_for_message("/wait", 20s);
  stop.store(true);
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the program.
  feeder.join();
  ASSERT_TRUE(message.has_value()) << message.error().to_string();
  // There are two layers here: the outer one holds an error, the inner one is empty when the time
  // ran out.
  EXPECT_EQ(message->value_or(""), "first");
  // The temporary subscription is gone: its id (the first) is unknown now.
  EXPECT_EQ(ws.destroy_subscription(1).error().to_string(), "unknown subscription id 1");
  // Running out of time is not an error: the call succeeds and returns an empty optional.
  auto none = ws.wait_for_message("/wait/never", 200ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(WsNodeTest, AnExactWaitForMessagePassesOverLongerTopics) {
  Node ws = ws_node("ws-exact");
  Node zmq = zmq_node("zmq-exact-pub");
  auto longer = zmq.create_publisher_raw_with_hwm("/exact/topic");
  auto exact = zmq.create_publisher_raw_with_hwm("/exact");
  ASSERT_TRUE(longer && exact);
  std::atomic<bool> stop{false};
  std::atomic<bool> with_exact{false};
  std::thread feeder([&] {
    while (!stop.load()) {
      (void)longer->publish("longer");
      if (with_exact.load()) (void)exact->publish("exact");
      std::this_thread::sleep_for(20ms);
    }
  });
  // During this second only "/exact/topic" is being fed, so an exact wait must come back empty. A
  // prefix match would have returned "longer".
  auto before = ws.wait_for_message("/exact", 1s, TopicMatch::Exact);
  with_exact.store(true);
  // Both topics are fed now, and the longer one must still be passed over.
  auto message = ws.wait_for_message("/exact", 20s, TopicMatch::Exact);
  stop.store(true);
  feeder.join();
  ASSERT_TRUE(before.has_value() && message.has_value());
  EXPECT_FALSE(before->has_value());
  EXPECT_EQ(message->value_or(""), "exact");
}

// Callbacks call back into their own node while it is dispatching to them, so the node must not
// hold a lock they need, nor break when its subscriptions or timers change in the middle of a
// pass.
TEST_F(WsNodeTest, CallbacksMaySubscribeMakeTimersAndDestroySubscriptionsOfTheirOwnNode) {
  Node ws = ws_node("ws-reentrant");
  Node zmq = zmq_node("zmq-reentrant");
  auto publisher = zmq.create_publisher_raw_with_hwm("/re/first");
  auto second = zmq.create_publisher_raw_with_hwm("/re/second");
  ASSERT_TRUE(publisher && second);
  Inbox at_second;
  std::atomic<int> first_calls{0}, timer_calls{0};
  // The callback needs its own id, which is known only after it has been subscribed. That works
  // because nothing spins the node until the id has been stored, so no call can find this empty.
  std::optional<std::uint64_t> own_id;
  std::expected<std::uint64_t, errors::BusError> from_callback_sub, from_callback_timer;
  std::expected<void, errors::BusError> from_callback_destroy;
  auto first = make_topic_callback([&](std::string_view) {
    // Only the first message does the work; later ones are just counted.
    if (first_calls.fetch_add(1) != 0) return;
    // The three results are kept and checked after the poll, outside the callback.
    from_callback_sub = ws.create_subscription_raw_inner("/re/second", std::nullopt, at_second.callback());
    from_callback_timer = ws.create_timer(10ms, make_timer_callback([&] { ++timer_calls; }));
    from_callback_destroy = ws.destroy_subscription(*own_id);
  });
  auto id = ws.create_subscription_raw_inner("/re/first", std::nullopt, first);
  ASSERT_TRUE(id.has_value());
  own_id = *id;
  // Polled on this thread, as a single-threaded program would.
  ASSERT_TRUE(eventually([&] {
    (void)publisher->publish("go");
    (void)ws.spin_once(20ms);
    return first_calls.load() > 0;
  }));
  // The subscription and the timer made inside the callback must really work, which the loop after
  // these checks shows with a message and a tick.
  ASSERT_TRUE(from_callback_sub.has_value()) << from_callback_sub.error().to_string();
  ASSERT_TRUE(from_callback_timer.has_value());
  EXPECT_TRUE(from_callback_destroy.has_value());
  EXPECT_TRUE(eventually([&] {
    (void)second->publish("then");
    (void)ws.spin_once(20ms);
    return at_second.count("then") > 0 && timer_calls.load() > 0;
  }));
  // The callback that destroyed itself runs no more (at most the messages
  // queued before its destroy).
  const int after = first_calls.load();
  for (int i = 0; i < 10; ++i) {
    (void)publisher->publish("go");
    (void)ws.spin_once(20ms);
  }
  // Ten more publishes may add one call at most: with 1 call so far the limit is 2, and a
  // subscription that survived its destroy would go well past it.
  EXPECT_LE(first_calls.load(), after + 1);
  // A timer callback that cancels itself and makes another.
  std::atomic<int> once{0}, next{0};
  // Filled in before the next spin_once, for the same reason as own_id above.
  std::optional<std::uint64_t> timer_id;
  auto t = ws.create_timer(5ms, make_timer_callback([&] {
    ++once;
    (void)ws.cancel_timer(*timer_id);
    (void)ws.create_timer(5ms, make_timer_callback([&] { ++next; }));
  }));
  ASSERT_TRUE(t.has_value());
  timer_id = *t;
  EXPECT_TRUE(eventually([&] {
    (void)ws.spin_once(20ms);
    // More than two ticks show that the replacement timer repeats, while once staying at 1 shows
    // that the cancel took hold from inside the timer's own callback.
    return next.load() > 2;
  }));
  EXPECT_EQ(once.load(), 1);
}

// A message on "/ov/b/x" matches both "/ov" and "/ov/b". The callable registered under both must
// get it once, and callables that differ must each get their own copy.
TEST_F(WsNodeTest, OverlappingSubscriptionsRunEachCallbackOncePerMessage) {
  Node ws = ws_node("ws-overlap");
  Node zmq = zmq_node("zmq-overlap");
  Inbox short_topic, long_topic, both;
  // One callable is used for two subscriptions; calling callback() twice would make two, and each
  // would then rightly receive the message.
  auto both_cb = both.callback();
  ASSERT_TRUE(ws.create_subscription_raw_inner("/ov", std::nullopt, short_topic.callback()).has_value());
  ASSERT_TRUE(ws.create_subscription_raw_inner("/ov/b", std::nullopt, long_topic.callback()).has_value());
  ASSERT_TRUE(ws.create_subscription_raw_inner("/ov", std::nullopt, both_cb).has_value());
  ASSERT_TRUE(ws.create_subscription_raw_inner("/ov/b", std::nullopt, both_cb).has_value());
  Spinner spin(ws);
  auto deep = zmq.create_publisher_raw_with_hwm("/ov/b/x");
  // Matching is by leading characters and not by path segments, so "/ovz" falls under "/ov" but
  // not under "/ov/b".
  auto shallow = zmq.create_publisher_raw_with_hwm("/ovz");
  ASSERT_TRUE(deep && shallow);
  // Both streams are open once each callback has had a warm-up message.
  ASSERT_TRUE(eventually([&] {
    (void)deep->publish("warm");
    std::this_thread::sleep_for(20ms);
    return short_topic.count("warm") > 0 && long_topic.count("warm") > 0;
  }));
  // A publisher drops what its high-water mark cannot hold: pace the
  // messages, and judge those that came through.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(deep->publish(fmt::format("m{}", i)).has_value());
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(publish_until_seen(*shallow, short_topic, "z"));
  // Leaves time for a late duplicate to arrive before the counting starts.
  std::this_thread::sleep_for(300ms);
  int arrived = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string m = fmt::format("m{}", i);
    // A message that reached neither topic was dropped on the way and is skipped. One that reached
    // either of them must be in all three inboxes exactly once.
    if (short_topic.count(m) == 0 && long_topic.count(m) == 0) continue;
    ++arrived;
    EXPECT_EQ(short_topic.count(m), 1u) << m;
    EXPECT_EQ(long_topic.count(m), 1u) << m;
    EXPECT_EQ(both.count(m), 1u) << m;
  }
  // At least half of the 20 messages must have been compared, or the loop could pass by skipping
  // everything.
  EXPECT_GE(arrived, 10);
  EXPECT_EQ(long_topic.count("z"), 0u);
  // "z" may have been published more than once, so the two counts are compared with each other and
  // not with 1.
  EXPECT_EQ(both.count("z"), short_topic.count("z"));
}

// One callable under /rc and also, now and then, under /rc/b: while its
// /rc/b stream opens (and after its /rc/b subscription goes) the messages
// under /rc/b still reach it through the open /rc stream, each once. A
// callback under /rc alone sees every message that stream carried, so it
// is the measure.
TEST_F(WsNodeTest, ACallableUnderOverlappingTopicsMissesNothingWhileItsLongerStreamOpens) {
  Node ws = ws_node("ws-overlap-race");
  Node zmq = zmq_node("zmq-overlap-race");
  Inbox shared, measure;
  // Used again for "/rc/b" in each round, so the node sees one callable under two topics. The
  // measure has a callable of its own and stays under "/rc" throughout.
  auto shared_cb = shared.callback();
  ASSERT_TRUE(ws.create_subscription_raw_inner("/rc", std::nullopt, shared_cb).has_value());
  ASSERT_TRUE(ws.create_subscription_raw_inner("/rc", std::nullopt, measure.callback()).has_value());
  Spinner spin(ws);
  auto publisher = zmq.create_publisher_raw_with_hwm("/rc/b/x");
  ASSERT_TRUE(publisher.has_value());
  ASSERT_TRUE(publish_until_seen(*publisher, measure, "warm"));
  // Runs on across the rounds, so no payload repeats: 4 rounds of 40 + 20 messages give m0 to
  // m239.
  int sent = 0;
  for (int round = 0; round < 4; ++round) {
    auto longer = ws.create_subscription_raw_inner("/rc/b", std::nullopt, shared_cb);
    ASSERT_TRUE(longer.has_value());
    // Publishing starts right after the subscribe, with no wait for the new stream, so these 40
    // messages cover the time in which it opens.
    for (int i = 0; i < 40; ++i, ++sent) {
      ASSERT_TRUE(publisher->publish(fmt::format("m{}", sent)).has_value());
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(ws.destroy_subscription(*longer).has_value());
    // These 20 go out right after the longer subscription is destroyed, when the callable must be
    // served through "/rc" alone again.
    for (int i = 0; i < 20; ++i, ++sent) {
      ASSERT_TRUE(publisher->publish(fmt::format("m{}", sent)).has_value());
      std::this_thread::sleep_for(1ms);
    }
  }
  // Seeing "end" shows that the open stream is still delivering; the pause after it lets
  // stragglers and duplicates come in.
  ASSERT_TRUE(publish_until_seen(*publisher, measure, "end"));
  std::this_thread::sleep_for(300ms);
  int arrived = 0;
  for (int i = 0; i < sent; ++i) {
    const std::string m = fmt::format("m{}", i);
    // A message that the measure did not get was lost before the open stream, so it says nothing
    // about the shared callable.
    if (measure.count(m) == 0) continue;
    ++arrived;
    EXPECT_EQ(shared.count(m), 1u) << m;
  }
  // With 240 sent, at least 120 must have been compared.
  EXPECT_GE(arrived, sent / 2);
  // The totals also cover "warm" and "end", which may repeat, and would expose an extra delivery
  // that the loop skipped because the measure never had that message.
  EXPECT_EQ(shared.size(), measure.size());
}

}  // namespace
}  // namespace korvane::runtime::ws_test
