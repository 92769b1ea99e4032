/*
 * Tests that topic types and topology guards are registered with the control plane and registered
 * again after a reconnect. Requests go through a real test broker to a ControlPlaneRecorder, and
 * the tests compare the posts it recorded with the expected list, order included. The ledger sends
 * topic types to its own current endpoints, while each guard posts to the endpoint it was started
 * with. ScopedTiming changes process-wide values, so it is set up before the objects that depend
 * on it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "common/log.hpp"
#include "common/uuid.hpp"
#include "control_plane_recorder.hpp"
#include "runtime/control_plane_ledger.hpp"
#include "runtime/topic_type_register.hpp"
#include "support/log_capture.hpp"
#include "support/service_bus_fixture.hpp"

namespace korvane::runtime_test {
namespace {

using namespace std::chrono_literals;
using common::log::Level;
using runtime::ControlPlaneLedger;
using runtime::TopologyEndpointGuard;
using runtime::topic_type_register::register_topic_type;
using test_support::LogCapture;
using test_support::ServiceBusFixture;
using test_support::wait_until;

constexpr const char* kPose = "geometry_msgs.msg.v1.Pose2D";
constexpr const char* kTwist = "geometry_msgs.msg.v1.Twist";

TEST(TopicTypeRegister, PostsTopicAndTypeNameToTheFrontend) {
  ServiceBusFixture bus(recorder_bus());
  ControlPlaneRecorder recorder(bus);

  // The host has no effect because a frontend is given. The call returns after the exchange with
  // the control plane, so the posts can be read at once.
  register_topic_type(bus.frontend(), "ignored", "tcp", "/tank/pose", kPose);

  EXPECT_EQ(recorder.posts(), std::vector<Post>{topic_type_post("/tank/pose", kPose)});
}

TEST(TopicTypeRegister, WithoutControlPlaneLogsTheFailureWithItsEndpoint) {
  // The 300 ms call time-out is the "0.3s" in the log text expected below.
  ScopedTiming timing({.call_timeout = 300ms, .refresh_interval = 1h});
  test_support::ServiceBusOptions options;
  // The broker holds a request without a worker for 60 s, far beyond the call time-out, so the
  // failure logged is the caller's own time-out and not an answer from the broker.
  options.pending_timeout_ms = 60'000;
  ServiceBusFixture bus(options);
  LogCapture logs(Level::Warn);

  register_topic_type(bus.frontend(), "h", "tcp", "/tank/pose", kPose);

  EXPECT_TRUE(logs.find(LogCapture::line(
      Level::Warn, "korvane::runtime::topic_type_register",
      "topic type register /tank/pose -> " + std::string(kPose) + " failed (" + bus.frontend() +
          "): service '/korvane/topic_type/register' timed out after 0.3s")));
}

TEST(TopicTypeRegister, UnknownTransportPostsAndLogsNothing) {
  // Captures from the lowest level up, so that not even a trace line goes unnoticed. With neither
  // a frontend nor a known transport there is no endpoint, and the call has nothing to do.
  LogCapture logs(Level::Trace);
  register_topic_type(std::nullopt, "h", "carrier-pigeon", "/t", kPose);
  EXPECT_TRUE(logs.entries().empty());
}

TEST(ControlPlaneLedger, RememberTopologyKeepsOnlyLiveGuardsInOrderWithoutOwningThem) {
  auto ledger = ControlPlaneLedger::create();
  auto a = TopologyEndpointGuard::start("a", "", "n", "publisher", "/a");
  auto b = TopologyEndpointGuard::start("b", "", "n", "publisher", "/b");
  ledger->remember_topology(a);
  ledger->remember_topology(b);
  // Watches the first guard without owning it: once the test lets go of its pointer, the guard
  // must be gone although the ledger was told of it.
  std::weak_ptr<TopologyEndpointGuard> weak_a = a;

  a.reset();
  auto c = TopologyEndpointGuard::start("c", "", "n", "subscriber", "/c");
  ledger->remember_topology(c);

  EXPECT_TRUE(weak_a.expired());
  // The dead guard leaves no gap or null entry, and the other two keep the order in which they
  // were remembered.
  EXPECT_EQ(ledger->guards(), (std::vector<std::shared_ptr<TopologyEndpointGuard>>{b, c}));
}

// Two buses tell the two destinations apart: the topic type must arrive at the ledger's current
// endpoint, and the guard's registration at the bus the guard was started with.
TEST(ControlPlaneLedger, RestoreNowPostsTopicTypesToCurrentEndpointsAndGuardsToTheirOwn) {
  ScopedTiming timing({.call_timeout = 2s, .refresh_interval = 1h});
  ServiceBusFixture guard_bus(recorder_bus());
  ServiceBusFixture ledger_bus(recorder_bus());
  ControlPlaneRecorder guard_side(guard_bus);
  ControlPlaneRecorder ledger_side(ledger_bus);
  auto ledger = ControlPlaneLedger::create();
  auto live = TopologyEndpointGuard::start("live-id", guard_bus.frontend(), "tank", "publisher", "/tank/pose");
  auto gone = TopologyEndpointGuard::start("gone-id", guard_bus.frontend(), "tank", "subscriber", "/cmd");
  ledger->remember_topology(live);
  ledger->remember_topology(gone);
  // Dropping this guard posts its unregister to its own bus, which is why that post comes first in
  // the expected list. The restore must not register it again.
  gone.reset();
  ledger->remember_topic_type("/tank/pose", kTwist);
  // The second type for the same topic replaces the first, so only kPose may be posted.
  ledger->remember_topic_type("/tank/pose", kPose);
  // The reconnect hook moves the ledger to the broker it now reaches.
  ledger->update_endpoints(ledger_bus.frontend(), "h", "tcp");

  // Does its work on the calling thread, so the posts can be compared right after it without
  // waiting.
  ledger->restore_now();

  EXPECT_EQ(ledger_side.posts(), std::vector<Post>{topic_type_post("/tank/pose", kPose)});
  EXPECT_EQ(guard_side.posts(), (std::vector<Post>{unregister_post("gone-id"),
                                                   register_post("live-id", "tank", "publisher", "/tank/pose")}));
}

TEST(ControlPlaneLedger, RestoreRepostsEverythingFromAThreadOfItsOwn) {
  ScopedTiming timing({.call_timeout = 2s, .refresh_interval = 1h});
  ServiceBusFixture bus(recorder_bus());
  ControlPlaneRecorder recorder(bus);
  auto ledger = ControlPlaneLedger::create();
  ledger->update_endpoints(bus.frontend(), "h", "tcp");
  auto first = TopologyEndpointGuard::start("first", bus.frontend(), "n", "service_client", "/add");
  auto second = TopologyEndpointGuard::start("second", bus.frontend(), "n", "action_server", "/nav");
  ledger->remember_topology(first);
  ledger->remember_topology(second);
  ledger->remember_topic_type("/scan", kPose);

  // Returns before the posts are made, so the check below has to wait for them, unlike with
  // restore_now().
  ledger->restore();

  // The order is fixed: topic types first, then the guards as they were remembered. The whole list
  // is compared, so a post too many or out of place fails the test too.
  const std::vector<Post> expected{topic_type_post("/scan", kPose), register_post("first", "n", "service_client", "/add"),
                                   register_post("second", "n", "action_server", "/nav")};
  EXPECT_TRUE(recorder.wait_for([&](const std::vector<Post>& posts) { return posts == expected; }))
      << ::testing::PrintToString(recorder.posts());
}

TEST(ControlPlaneLedger, RestoreSkipsGuardsWithoutEndpoint) {
  ServiceBusFixture bus(recorder_bus());
  ControlPlaneRecorder recorder(bus);
  auto ledger = ControlPlaneLedger::create();
  // An empty endpoint leaves this guard with nowhere to post. It stands ahead of the other one to
  // show that skipping it does not end the restore.
  auto silent = TopologyEndpointGuard::start("silent", "", "n", "publisher", "/a");
  auto loud = TopologyEndpointGuard::start("loud", bus.frontend(), "n", "publisher", "/b");
  ledger->remember_topology(silent);
  ledger->remember_topology(loud);

  ledger->restore_now();

  EXPECT_EQ(recorder.posts(), std::vector<Post>{register_post("loud", "n", "publisher", "/b")});
}

TEST(ControlPlaneLedger, KeepAliveRepostsEveryIntervalFromOneThreadThatEndsWithTheLedger) {
  // An interval of 50 ms lets several ticks pass quickly; the other tests use an hour where a tick
  // would add posts they do not expect.
  ScopedTiming timing({.call_timeout = 2s, .refresh_interval = 50ms});
  ServiceBusFixture bus(recorder_bus());
  ControlPlaneRecorder recorder(bus);
  auto ledger = ControlPlaneLedger::create();
  ledger->update_endpoints(bus.frontend(), "h", "tcp");
  // Threads of earlier ledgers in this process end on their own.
  ASSERT_TRUE(wait_until([] { return threads_named("korv-meta-refresh") == 0; }));

  ledger->remember_topic_type("/tank/pose", kTwist);
  // Remembering a second time must not start a second thread; the count of exactly one below
  // depends on it.
  ledger->remember_topic_type("/tank/pose", kPose);

  // Remembering alone posts nothing; the keep-alive thread's ticks do.
  EXPECT_TRUE(recorder.wait_count(topic_type_post("/tank/pose", kPose), 2));
  // Waited for: a thread that the keep-alive thread starts (ZeroMQ's own, for
  // each post) carries its name until it names itself.
  EXPECT_TRUE(wait_until([] { return threads_named("korv-meta-refresh") == 1; }));
  // Drops the only reference to the ledger, after which the thread has to end without being told.
  ledger.reset();
  EXPECT_TRUE(wait_until([] { return threads_named("korv-meta-refresh") == 0; }));
}

// Neither a remembered guard nor an endpoint update starts the keep-alive thread; only a topic
// type does. The wait at the top lets threads left by earlier tests end, so that the count belongs
// to this ledger.
TEST(ControlPlaneLedger, NoTopicTypeMeansNoKeepAliveThread) {
  ASSERT_TRUE(wait_until([] { return threads_named("korv-meta-refresh") == 0; }));
  auto ledger = ControlPlaneLedger::create();
  auto guard = TopologyEndpointGuard::start("g", "", "n", "publisher", "/a");
  ledger->remember_topology(guard);
  ledger->update_endpoints(std::nullopt, "h", "tcp");
  EXPECT_EQ(threads_named("korv-meta-refresh"), 0u);
}

}  // namespace
}  // namespace korvane::runtime_test
