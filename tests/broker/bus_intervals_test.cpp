// Every interval option of the service and action buses at 0, 1 and u64 max
// (what a user writes for "never"): small values act at the next tick, the
// largest means "practically never", and none of them wraps into the past.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "errors/bus_error.hpp"
#include "support/action_bus_fixture.hpp"
#include "support/raw_peer.hpp"
#include "support/service_bus_fixture.hpp"

namespace korvane::test_support {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

enum class Option { HeartbeatInterval, HeartbeatTimeout, PendingTimeout };

struct Row {
  const char* name;
  Option option;
  std::uint64_t value;
};

const Row kRows[] = {
    {"heartbeat interval 0", Option::HeartbeatInterval, 0},
    {"heartbeat interval 1", Option::HeartbeatInterval, 1},
    {"heartbeat interval u64 max", Option::HeartbeatInterval, kNever},
    {"heartbeat timeout 0", Option::HeartbeatTimeout, 0},
    {"heartbeat timeout 1", Option::HeartbeatTimeout, 1},
    {"heartbeat timeout u64 max", Option::HeartbeatTimeout, kNever},
    {"pending timeout 0", Option::PendingTimeout, 0},
    {"pending timeout 1", Option::PendingTimeout, 1},
    {"pending timeout u64 max", Option::PendingTimeout, kNever},
};

// Ticks every 20 ms, workers live and requests wait 60 s, but for the
// option under test.
template <typename Options>
Options options_for(const Row& row) {
  Options options;
  options.heartbeat_interval_ms = 20;
  options.heartbeat_timeout_ms = 60'000;
  options.pending_timeout_ms = 60'000;
  switch (row.option) {
    case Option::HeartbeatInterval:
      options.heartbeat_interval_ms = row.value;
      options.pending_timeout_ms = 0;
      break;
    case Option::HeartbeatTimeout:
      options.heartbeat_timeout_ms = row.value;
      break;
    case Option::PendingTimeout:
      options.pending_timeout_ms = row.value;
      break;
  }
  return options;
}

// What the row must show: with a queued request and a silent worker, does
// the tick answer the request "NO_WORKER", and does it sweep the worker?
struct Expect {
  bool answers_queued;
  bool sweeps_worker;
};

Expect expected(const Row& row) {
  const bool never = row.value == kNever;
  switch (row.option) {
    case Option::HeartbeatInterval:
      return {!never, false};
    case Option::HeartbeatTimeout:
      return {false, !never};
    case Option::PendingTimeout:
      return {!never, false};
  }
  return {};
}

const std::string kNoWorkerBody = "NO_WORKER\0nobody"s;

TEST(BusIntervalsTest, ServiceBusIntervalOptionsAtZeroOneAndU64Max) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const Expect expect = expected(row);
    ServiceBusFixture bus(options_for<ServiceBusOptions>(row));
    RawPeer worker(zmq::socket_type::dealer, bus.context(), "W");
    worker.connect(bus.backend());
    worker.send({"READY", "svc"});
    ASSERT_TRUE(bus.wait_workers("svc", 1) || expect.sweeps_worker);
    RawPeer client(zmq::socket_type::dealer, bus.context(), "C");
    client.connect(bus.frontend());
    client.send({"nobody", "q", "x"});

    if (expect.answers_queued) {
      EXPECT_EQ(client.recv(), (RawFrames{"nobody", "q", kNoWorkerBody}));
    } else {
      EXPECT_FALSE(client.recv(300ms)) << "a queued request was answered";
    }
    if (expect.sweeps_worker) {
      EXPECT_TRUE(bus.wait_workers("svc", 0));
      continue;
    }
    // The silent worker is still there and still served.
    EXPECT_EQ(bus.row("svc")->workers, 1u);
    client.send({"svc", "r", "y"});
    EXPECT_EQ(worker.recv(), (RawFrames{"C", "svc", "r", "y"}));
  }
}

TEST(BusIntervalsTest, ActionBusIntervalOptionsAtZeroOneAndU64Max) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const Expect expect = expected(row);
    ActionBusFixture bus(options_for<ActionBusOptions>(row));
    RawPeer worker(zmq::socket_type::dealer, bus.context(), "W");
    worker.connect(bus.backend());
    worker.send({"READY", "nav"});
    ASSERT_TRUE(bus.wait_workers("nav", 1) || expect.sweeps_worker);
    auto client = bus.client();
    ASSERT_TRUE(client->submit_goal("nobody", "", "q").has_value());

    auto answer = client->recv_message(expect.answers_queued ? 5000ms : 300ms);
    if (expect.answers_queued) {
      ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
      EXPECT_EQ(answer->body, errors::build_error_body("NO_WORKER", "nobody"));
    } else {
      EXPECT_FALSE(answer.has_value()) << "a queued goal was answered";
    }
    if (expect.sweeps_worker) {
      EXPECT_TRUE(bus.wait_workers("nav", 0));
      continue;
    }
    EXPECT_EQ(bus.row("nav").workers, 1u);
    ASSERT_TRUE(client->submit_goal("nav", "go", "g").has_value());
    auto goal = worker.recv();
    ASSERT_TRUE(goal);
    EXPECT_EQ((*goal)[2], "g");
  }
}

}  // namespace
}  // namespace korvane::test_support
