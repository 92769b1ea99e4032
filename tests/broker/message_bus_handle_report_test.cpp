// The parts every bus handle shares: waiting for the bound endpoints and
// joining a broker thread, with the texts of each outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "broker/handle/bus_handles.hpp"
#include "support/message_bus_fixture.hpp"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using broker::handle::bus_handles::BrokerThread;
using broker::handle::bus_handles::BusBody;
using broker::handle::bus_handles::ReportSender;
using broker::handle::bus_handles::StopFlag;
using broker::handle::bus_handles::start_bus_thread;

// The test gets no flag back from a failed start, so it can't raise it itself. The body leaves its
// loop once the flag is up, which means saw_stop can turn true only if the start raised the flag
// when it gave up waiting. Both shared pointers are captured by value, so the thread still has
// valid storage if it outlives this scope.
TEST(RecvBoundEndpoints, TimeoutRaisesTheStopFlagSoTheThreadEnds) {
  auto saw_stop = std::make_shared<std::atomic<bool>>(false);
  auto report = std::make_shared<ReportSender>();
  auto started = start_bus_thread(
      "test bus",
      [saw_stop, report](StopFlag shutdown, ReportSender sender) {
        *report = std::move(sender);  // kept, never used: the report never comes
        while (!shutdown->load()) std::this_thread::sleep_for(1ms);
        saw_stop->store(true);
        return errors::Result<void>{};
      },
      200ms);

  ASSERT_FALSE(started);
  // The 200ms limit passed above appears in the text as seconds, 0.2s.
  EXPECT_EQ(started.error().message(), "test bus failed to report bound endpoints: timed out after 0.2s");
  // The flag is noticed on another thread, after a sleep of about 1 ms, so the test polls here
  // instead of reading saw_stop once.
  EXPECT_TRUE(wait_until([&] { return saw_stop->load(); }));
}

// The body's result is the thread's whole outcome, and message is the full text the start must
// return for it.
struct UnreportedRow {
  const char* name;
  std::function<errors::Result<void>()> body;
  const char* message;
};

class EndedWithoutReport : public ::testing::TestWithParam<UnreportedRow> {};

TEST_P(EndedWithoutReport, StartFailsWithTheThreadsOutcome) {
  // Neither the flag nor the sender is used, so the body ends with nothing sent. The body is
  // copied into the closure, so the new thread doesn't reach into the test's parameter.
  auto started = start_bus_thread("test bus", [body = GetParam().body](StopFlag, ReportSender) { return body(); });

  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EndedWithoutReport,
    ::testing::Values(
        UnreportedRow{"error_chain",
                      [] {
                        return errors::Result<void>(std::unexpected(
                            errors::Error("Address already in use").context("bind tcp://0.0.0.0:1")));
                      },
                      "test bus failed to report bound endpoints: bind tcp://0.0.0.0:1: Address already in use"},
        UnreportedRow{"panic",
                      []() -> errors::Result<void> { throw std::runtime_error("boom"); },
                      "test bus failed to report bound endpoints: thread panicked: boom"},
        UnreportedRow{"success", [] { return errors::Result<void>{}; },
                      "test bus failed to report bound endpoints: thread exited without reporting binds"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartBusThread, ReturnsTheReportedPairNoEarlierThan50msAfterTheReport) {
  auto reported_at = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
  auto started = start_bus_thread("test bus", [reported_at](StopFlag shutdown, ReportSender sender) {
    // The time is stored before the send. Stored after it, the starting thread could already be
    // counting its 50 ms, and the measured gap would come out too short.
    reported_at->store(std::chrono::steady_clock::now().time_since_epoch().count());
    (void)sender.send({"tcp://first", "tcp://second"});
    while (!shutdown->load()) std::this_thread::sleep_for(1ms);
    return errors::Result<void>{};
  });
  // Read before the assertions, so that their own time can't make a wait that was too short look
  // long enough.
  const auto returned_at = std::chrono::steady_clock::now();

  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ(started->endpoints.first, "tcp://first");
  EXPECT_EQ(started->endpoints.second, "tcp://second");
  // Both times are raw tick counts of steady_clock, so 50ms is converted to the same ticks: with
  // nanosecond ticks, 50,000,000.
  EXPECT_GE(returned_at.time_since_epoch().count() - reported_at->load(),
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(50ms).count());
  // The body loops until this flag is raised, and no RunningBus is made here to do it.
  started->shutdown->store(true);
}

// For an error, message is the outermost text and chain adds the causes behind it. For a panic the
// two are equal, as the exception's text is already part of the message.
struct JoinRow {
  const char* name;
  std::function<errors::Result<void>()> body;
  const char* message;  // empty: success
  const char* chain;
};

class JoinBrokerThread : public ::testing::TestWithParam<JoinRow> {};

TEST_P(JoinBrokerThread, ReportsTheOutcomeUnderTheName) {
  auto thread = BrokerThread::spawn([body = GetParam().body] { return body(); });
  ASSERT_TRUE(thread);

  auto joined = broker::handle::bus_handles::join_broker_thread("service_bus", std::move(*thread));

  // The success row is recognised by its empty message and returns early, because a successful
  // result has no error for the checks below to read.
  if (std::string(GetParam().message).empty()) {
    EXPECT_TRUE(joined) << joined.error().chain();
    return;
  }
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message(), GetParam().message);
  EXPECT_EQ(joined.error().chain(), GetParam().chain);
}

// In the error row the join adds a layer of its own: the cause under "broker loop" gives the chain
// "service_bus exited with error: broker loop: cause", while message() stays at "service_bus
// exited with error".
INSTANTIATE_TEST_SUITE_P(
    Rows, JoinBrokerThread,
    ::testing::Values(
        JoinRow{"success", [] { return errors::Result<void>{}; }, "", ""},
        JoinRow{"error",
                [] { return errors::Result<void>(std::unexpected(errors::Error("cause").context("broker loop"))); },
                "service_bus exited with error", "service_bus exited with error: broker loop: cause"},
        JoinRow{"panic", []() -> errors::Result<void> { throw std::logic_error("bad state"); },
                "service_bus thread panicked: bad state", "service_bus thread panicked: bad state"}),
    [](const auto& info) { return std::string(info.param.name); });

// The body reports first and fails only once it is told to stop, so the start succeeds and the
// failure can surface only through stop().
TEST(RunningBus, StopJoinsOnceAndReportsAFailureAfterTheReport) {
  auto started = start_bus_thread("test bus", [](StopFlag shutdown, ReportSender sender) {
    (void)sender.send({"a", "b"});
    while (!shutdown->load()) std::this_thread::sleep_for(1ms);
    return errors::Result<void>(std::unexpected(errors::Error("loop failed")));
  });
  ASSERT_TRUE(started);
  broker::handle::bus_handles::RunningBus bus("test_bus", started->shutdown, std::move(started->thread));

  // The first stop has to raise the flag, or the body would never return to be joined. It hands
  // over the thread's failure; the second finds nothing left to join and succeeds, so a failure is
  // reported once.
  auto first = bus.stop();
  auto second = bus.stop();

  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().chain(), "test_bus exited with error: loop failed");
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace korvane::test
