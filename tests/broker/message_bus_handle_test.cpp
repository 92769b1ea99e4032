// The message bus handle: start, report, stop, and the failures of each.
#include <gtest/gtest.h>
#include <zmq.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "broker/handle/bus_handles.hpp"
#include "broker/message_bus/bus_thread.hpp"
#include "support/message_bus_fixture.hpp"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using broker::handle::bus_handles::MessageBusBroker;
using broker::message_bus::MessageMetrics;

// Linux lists one directory per live thread of the process under /proc/self/task, so the number of
// entries is the number of threads, those of ZeroMQ included.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// True when `endpoint` can be bound on the context now (so no socket holds
// it). Closing a socket releases its in-process name asynchronously, so
// callers that expect it free wait for that.
bool inproc_free(zmq::context_t& context, const char* endpoint) {
  // In-process names belong to one context, so the probe must be made on the context whose sockets
  // are in question. The C call returns an error code where the C++ bind would throw. A probe that
  // succeeds holds the name itself until its socket is closed on return.
  zmq::socket_t probe(context, zmq::socket_type::pair);
  probe.set(zmq::sockopt::linger, 0);
  return zmq_bind(probe.handle(), endpoint) == 0;
}

// Port 0 asks the system for a free port. Getting it back unchanged would give clients an address
// they can't connect to, so the report must carry the port actually bound.
TEST(MessageBusHandle, ReportsTheResolvedTcpEndpointsWithTheChosenPorts) {
  MessageBusFixture bus;

  const std::string xsub = bus.broker().xsub_endpoint();
  const std::string xpub = bus.broker().xpub_endpoint();

  EXPECT_TRUE(xsub.starts_with("tcp://127.0.0.1:")) << xsub;
  EXPECT_TRUE(xpub.starts_with("tcp://127.0.0.1:")) << xpub;
  EXPECT_NE(xsub, "tcp://127.0.0.1:0");
  EXPECT_NE(xpub, "tcp://127.0.0.1:0");
  EXPECT_NE(xsub, xpub);
}

struct MetricsRow {
  const char* name;
  bool with_metrics;
};

class MessageBusStop : public ::testing::TestWithParam<MetricsRow> {};

// Only the stop is timed, not the fixture's start. The limit has to hold with metrics too, when
// the bus also has a capture thread to end.
TEST_P(MessageBusStop, StopReturnsPromptlyAndASecondStopIsHarmless) {
  MessageBusFixture bus({.with_metrics = GetParam().with_metrics});
  const auto start = std::chrono::steady_clock::now();

  auto stopped = bus.broker().stop();

  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(stopped) << stopped.error().chain();
  EXPECT_LT(took, 500ms);
  auto again = bus.broker().stop();
  EXPECT_TRUE(again) << again.error().chain();
}

INSTANTIATE_TEST_SUITE_P(Rows, MessageBusStop,
                         ::testing::Values(MetricsRow{"without_metrics", false}, MetricsRow{"with_metrics", true}),
                         [](const auto& info) { return std::string(info.param.name); });

class MessageBusCapturePair : public ::testing::TestWithParam<MetricsRow> {};

// The expected value is the negation of with_metrics: with metrics the capture name is held and
// the probe fails, without them it was never bound and the probe succeeds. The control name is
// held in both rows.
TEST_P(MessageBusCapturePair, CaptureEndpointIsTakenOnlyWhenMetricsAreGiven) {
  MessageBusFixture bus({.with_metrics = GetParam().with_metrics});

  EXPECT_EQ(inproc_free(*bus.context(), broker::message_bus::kProxyCaptureEndpoint), !GetParam().with_metrics);
  EXPECT_FALSE(inproc_free(*bus.context(), broker::message_bus::kProxyControlEndpoint));
}

INSTANTIATE_TEST_SUITE_P(Rows, MessageBusCapturePair,
                         ::testing::Values(MetricsRow{"without_metrics", false}, MetricsRow{"with_metrics", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The second bus gets a fresh context, so it can't clash with the first over in-process names,
// only over the XSUB address. The threads are counted while the first bus runs. The test keeps no
// reference to the new context, so the count returns to its old value only when that context's own
// threads are gone too.
TEST(MessageBusHandle, AddressInUseFailsTheStartWithTheBindChainAndLeavesNoThread) {
  MessageBusFixture bus;
  const std::string taken = bus.broker().xsub_endpoint();
  const std::size_t before = thread_count();
  broker::BusConfig config = bus.config();
  config.xsub_bind = taken;

  auto second = MessageBusBroker::start_with_zmq(std::make_shared<zmq::context_t>(), config, nullptr);

  ASSERT_FALSE(second);
  // The chain names the step and the address before the system's reason, so the message shows
  // which of the binds failed.
  EXPECT_EQ(second.error().message(),
            "message bus failed to report bound endpoints: bind " + taken + ": zmq error: Address already in use");
  EXPECT_TRUE(wait_until([&] { return thread_count() == before; }));
}

// The XSUB socket and its aliases were bound before the XPUB bind failed;
// all of them are released, so the same configuration starts on the same
// context once the XPUB address is free. In-process names are released
// asynchronously after a close, hence the retries.
TEST(MessageBusHandle, FailedStartLeavesNothingBound) {
  // The first bus serves only to occupy an XPUB address. The second configuration gets an IPC
  // directory of its own, so its aliases don't meet those of the first and the XPUB bind is what
  // fails.
  MessageBusFixture bus;
  auto context = std::make_shared<zmq::context_t>();
  broker::BusConfig config = bus.config();
  config.bind_opts.ipc_dir += "/second";
  config.xpub_bind = bus.broker().xpub_endpoint();
  ASSERT_FALSE(MessageBusBroker::start_with_zmq(context, config, nullptr));
  config.xpub_bind = "tcp://127.0.0.1:0";

  EXPECT_TRUE(wait_until([&] {
    // A retry counts only if the bus both starts and stops. One that fails to start is simply
    // tried again on the same context until the names are free.
    auto retried = MessageBusBroker::start_with_zmq(context, config, nullptr);
    return retried && retried->stop().has_value();
  }));
}

// Metrics are on so that there is a capture endpoint to release as well. The context is still used
// after the handle is gone: a name that can be bound again shows that the socket holding it was
// closed, though stop() was never called.
TEST(MessageBusHandle, DestroyingAnUnstoppedHandleEndsItsThreads) {
  MessageBusFixture bus({.with_metrics = true});
  auto& context = *bus.context();

  bus.broker_slot().reset();

  EXPECT_TRUE(wait_until([&] { return inproc_free(context, broker::message_bus::kProxyControlEndpoint); }));
  EXPECT_TRUE(wait_until([&] { return inproc_free(context, broker::message_bus::kProxyCaptureEndpoint); }));
}

TEST(MessageBusHandle, WithoutMetricsTheHandleHoldsAnEmptyObjectThatStaysEmpty) {
  MessageBusFixture bus;
  auto pub = bus.publisher();
  auto sub = bus.subscriber("");
  // A message has to pass the bus first; otherwise an empty snapshot would show only that there
  // was nothing to count.
  ASSERT_TRUE(publish_until_received(pub, sub, "/counted?", "x"));

  ASSERT_NE(bus.broker().metrics(), nullptr);
  const auto snapshot = bus.broker().metrics()->snapshot();
  EXPECT_TRUE(snapshot.rows.empty());
  EXPECT_EQ(snapshot.total_messages, 0u);
  EXPECT_EQ(snapshot.total_bytes, 0u);
}

// The configuration is a copy of the one the fixture's running bus was made from, so the aliases
// are turned off to keep the two buses from claiming the same names.
TEST(MessageBusHandle, KeepsTheMetricsObjectItWasGiven) {
  MessageBusFixture bus;
  auto metrics = MessageMetrics::create();
  broker::BusConfig config = bus.config();
  config.bind_aliases = false;

  auto started = MessageBusBroker::start_with_zmq(std::make_shared<zmq::context_t>(), config, metrics);

  ASSERT_TRUE(started) << started.error().chain();
  // Compares the pointers, not the counts: the caller must be able to read the bus's traffic
  // through the object it passed in.
  EXPECT_EQ(started->metrics(), metrics);
}

}  // namespace
}  // namespace korvane::test
