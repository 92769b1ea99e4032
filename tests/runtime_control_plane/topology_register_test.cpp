/*
 * Checks what registering, refreshing and unregistering a topology endpoint puts on the service
 * bus, and what is logged when nobody answers. Tests with a recorder compare the posts that
 * reached it with the exact posts expected; tests without one compare the captured warnings word
 * for word. Where time matters, a ScopedTiming shortens the call time-out and the refresh
 * interval, or makes the interval so long that no refresh comes. Refresh threads are counted by
 * name over the whole process, so a test that expects an exact count after starting a guard first
 * waits for the count to fall to zero.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>

#include "common/log.hpp"
#include "common/uuid.hpp"
#include "control_plane_recorder.hpp"
#include "errors/bus_error.hpp"
#include "runtime/topology_register.hpp"
#include "support/log_capture.hpp"
#include "support/service_bus_fixture.hpp"

namespace korvane::runtime_test {
namespace {

using namespace std::chrono_literals;
using common::log::Level;
using runtime::TopologyEndpointGuard;
using runtime::topology_register::post_register;
using test_support::LogCapture;
using test_support::LogEntry;
using test_support::ServiceBusFixture;
using test_support::wait_until;

// Tells the lines of the code under test from whatever else the process logs into the same
// capture.
constexpr const char* kTarget = "korvane::runtime::topology_register";

bool from_target(const LogEntry& entry) { return entry.target == kTarget; }

TEST(TopologyRegister, PostRegisterSendsEndpointIdNodeNameKindAndTopic) {
  ServiceBusFixture bus(recorder_bus());
  ControlPlaneRecorder recorder(bus);
  LogCapture logs(Level::Warn);
  const std::string id = common::uuid_v4_hyphenated();

  post_register(bus.frontend(), id, "talker", "publisher", "/chatter");

  // Comparing whole vectors also rules out a repeated or an additional post. Nothing is waited
  // for, so this relies on post_register having its answer before it returns.
  EXPECT_EQ(recorder.posts(), std::vector<Post>{register_post(id, "talker", "publisher", "/chatter")});
  EXPECT_FALSE(logs.find(from_target));
}

TEST(TopologyRegister, GuardRefreshesItsRegistrationEveryIntervalUnderTheSameId) {
  // Short enough that three refreshes arrive in a fraction of a second.
  ScopedTiming timing({.call_timeout = 2s, .refresh_interval = 50ms});
  ServiceBusFixture bus(recorder_bus());
  ControlPlaneRecorder recorder(bus);
  const std::string id = common::uuid_v4_hyphenated();

  auto guard = TopologyEndpointGuard::start(id, bus.frontend(), "listener", "subscriber", "/chatter");

  // start() itself posts nothing: the node's own first post precedes it.
  EXPECT_TRUE(recorder.wait_count(register_post(id, "listener", "subscriber", "/chatter"), 3));
  guard.reset();
  // The thread may outlive reset() for a moment, so its end is polled for and not checked at once.
  EXPECT_TRUE(wait_until([] { return threads_named("korv-topo-refresh") == 0; }));
}

TEST(TopologyRegister, ReleasingTheGuardUnregistersOnceAndEndsItsRefreshThreadAtOnce) {
  // An interval far beyond the test: the thread must be woken, not time out.
  ScopedTiming timing({.call_timeout = 2s, .refresh_interval = 1h});
  ServiceBusFixture bus(recorder_bus());
  ControlPlaneRecorder recorder(bus);
  LogCapture logs(Level::Warn);
  const std::string id = common::uuid_v4_hyphenated();
  // Threads of earlier guards in this process end on their own.
  ASSERT_TRUE(wait_until([] { return threads_named("korv-topo-refresh") == 0; }));
  auto guard = TopologyEndpointGuard::start(id, bus.frontend(), "server", "service_server", "/add");
  // The thread must be seen running first: otherwise the count of zero at the end would also hold
  // for a thread that had never started.
  ASSERT_TRUE(wait_until([] { return threads_named("korv-topo-refresh") == 1; }));

  guard.reset();

  // The unregistration is answered before the release returns.
  EXPECT_EQ(recorder.posts(), std::vector<Post>{unregister_post(id)});
  EXPECT_TRUE(wait_until([] { return threads_named("korv-topo-refresh") == 0; }));
  EXPECT_FALSE(logs.find(from_target));
}

TEST(TopologyRegister, TwoGuardsOfOneTopicAndKindAreUnregisteredIndependently) {
  ScopedTiming timing({.call_timeout = 2s, .refresh_interval = 50ms});
  ServiceBusFixture bus(recorder_bus());
  ControlPlaneRecorder recorder(bus);
  const std::string first_id = common::uuid_v4_hyphenated();
  const std::string second_id = common::uuid_v4_hyphenated();
  // The two guards agree in node, kind and topic, so the id is all that tells their posts apart.
  auto first = TopologyEndpointGuard::start(first_id, bus.frontend(), "n", "publisher", "/t");
  auto second = TopologyEndpointGuard::start(second_id, bus.frontend(), "n", "publisher", "/t");

  first.reset();

  const auto posts = recorder.posts();
  EXPECT_EQ(count_of(posts, unregister_post(first_id)), 1u);
  EXPECT_EQ(count_of(posts, unregister_post(second_id)), 0u);
  // Counted after the first guard is gone, so the two posts waited for next are new ones: with 3
  // seen so far, the wait is for 5.
  const auto refreshes = count_of(posts, register_post(second_id, "n", "publisher", "/t"));
  EXPECT_TRUE(recorder.wait_count(register_post(second_id, "n", "publisher", "/t"), refreshes + 2));
  second.reset();
  EXPECT_EQ(count_of(recorder.posts(), unregister_post(second_id)), 1u);
}

TEST(TopologyRegister, GuardWithoutEndpointHasNoThreadAndPostsAndLogsNothing) {
  ServiceBusFixture bus(recorder_bus());
  ControlPlaneRecorder recorder(bus);
  // Captures from Trace up, so that even a debug line would fail the test.
  LogCapture logs(Level::Trace);
  ASSERT_TRUE(wait_until([] { return threads_named("korv-topo-refresh") == 0; }));

  auto guard = TopologyEndpointGuard::start(common::uuid_v4_hyphenated(), "", "n", "action_client", "/nav");
  EXPECT_EQ(threads_named("korv-topo-refresh"), 0u);
  guard.reset();

  EXPECT_TRUE(recorder.posts().empty());
  EXPECT_TRUE(logs.entries().empty());
}

// Without a control plane every post waits out its time-out or takes the
// broker's refusal, logs one warning, and returns normally.
enum class Where { BusFrontend, InprocAlias, NothingListening };

// One way for a post to fail. The shorter of the two time-outs decides the error: with 50 ms at
// the broker and 10 s at the caller the broker's refusal comes first, with 60 000 ms and 300 ms
// the caller gives up first.
struct NoControlPlaneCase {
  const char* name;
  std::uint64_t pending_timeout_ms;
  std::chrono::milliseconds call_timeout;
  Where where;
  // Called inside the test, so the text is built then and not while the cases are being
  // registered.
  std::string (*error_text)();
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const NoControlPlaneCase& c, std::ostream* out) { *out << c.name; }

class PostWithoutControlPlane : public ::testing::TestWithParam<NoControlPlaneCase> {};

// The 0.3s is the 300 ms call_timeout of the cases that use this text, so the two must change
// together.
std::string timed_out_text() { return "service '/korvane/topology/register' timed out after 0.3s"; }
std::string no_worker_text() { return errors::BusError::no_worker("/korvane/topology/register").to_string(); }

std::string endpoint_for(Where where, const ServiceBusFixture& bus) {
  switch (where) {
    case Where::BusFrontend:
      return bus.frontend();
    case Where::InprocAlias:
      // Reached on the post's own new context, where nothing is bound.
      return bus.frontend("inproc");
    case Where::NothingListening:
      return "tcp://127.0.0.1:1";
  }
  return "";
}

TEST_P(PostWithoutControlPlane, LogsOneWarningAndReturns) {
  const auto& param = GetParam();
  ScopedTiming timing({.call_timeout = param.call_timeout, .refresh_interval = 1h});
  test_support::ServiceBusOptions options;
  options.pending_timeout_ms = param.pending_timeout_ms;
  ServiceBusFixture bus(options);
  LogCapture logs(Level::Warn);
  const std::string id = common::uuid_v4_hyphenated();

  post_register(endpoint_for(param.where, bus), id, "talker", "publisher", "/chatter");

  // The line names the id, the kind and the topic, but not the node.
  const std::string line = "topology register " + id + " (publisher /chatter): " + param.error_text();
  std::vector<LogEntry> ours;
  // Lines of other targets are left out, as a warning from elsewhere would break the exact count
  // of one.
  for (const auto& entry : logs.entries()) {
    if (from_target(entry)) ours.push_back(entry);
  }
  ASSERT_EQ(ours.size(), 1u) << line;
  EXPECT_EQ(ours[0].level, Level::Warn);
  EXPECT_EQ(ours[0].message, line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PostWithoutControlPlane,
    ::testing::Values(
        NoControlPlaneCase{"BrokerWithoutWorkerAnswersNoWorker", 50, 10s, Where::BusFrontend, no_worker_text},
        NoControlPlaneCase{"NoAnswerWithinTheTimeout", 60'000, 300ms, Where::BusFrontend, timed_out_text},
        NoControlPlaneCase{"InprocAddressOnAFreshContext", 50, 300ms, Where::InprocAlias, timed_out_text},
        // A REQ socket with immediate set cannot hand its request to any peer, and
        // its send runs out of the call's time.
        NoControlPlaneCase{"NoBrokerListening", 50, 300ms, Where::NothingListening, timed_out_text}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TopologyRegister, GuardStillWorksWithoutControlPlaneAndLogsItsFailedUnregistration) {
  ScopedTiming timing({.call_timeout = 300ms, .refresh_interval = 50ms});
  test_support::ServiceBusOptions options;
  // Far above the 300 ms call time-out, so the caller's limit ends each post here and not a
  // refusal by the broker.
  options.pending_timeout_ms = 60'000;
  ServiceBusFixture bus(options);
  LogCapture logs(Level::Warn);
  const std::string id = common::uuid_v4_hyphenated();
  const std::string refresh_line =
      "topology register " + id + " (subscriber /scan): service '/korvane/topology/register' timed out after 0.3s";

  auto guard = TopologyEndpointGuard::start(id, bus.frontend(), "n", "subscriber", "/scan");
  EXPECT_TRUE(logs.wait_for(LogCapture::line(Level::Warn, kTarget, refresh_line), 10s));
  const auto started = std::chrono::steady_clock::now();
  guard.reset();
  // The release waits for an answer to its unregistration, and as nobody serves it, the whole 300
  // ms pass. A shorter time would mean that reset() had returned before the post was over.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

  EXPECT_TRUE(logs.find(LogCapture::line(
      Level::Warn, kTarget,
      "topology unregister " + id + ": service '/korvane/topology/unregister' timed out after 0.3s")));
  EXPECT_TRUE(wait_until([] { return threads_named("korv-topo-refresh") == 0; }));
}

}  // namespace
}  // namespace korvane::runtime_test
