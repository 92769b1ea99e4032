// No peer can stall the service bus: a client that never reads its replies,
// and a flood of random frames from a client and a worker that then go
// away, leave every other client served at once. Run against both loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "service_bus/client.hpp"
#include "service_bus/worker_thread.hpp"
#include "support/log_capture.hpp"
#include "support/loop_kind.hpp"
#include "support/raw_peer.hpp"
#include "support/service_bus_fixture.hpp"

namespace korvane::test_support {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

class ServiceBusStallTest : public testing::TestWithParam<LoopKind> {
 protected:
  ServiceBusOptions loop(ServiceBusOptions options = {}) const { return with_loop(GetParam(), std::move(options)); }
};

INSTANTIATE_TEST_SUITE_P(BothLoops, ServiceBusStallTest,
                         testing::Values(LoopKind::WithoutPeers, LoopKind::WithPeers), loop_kind_name);

service_bus::WorkerThread echo_worker(ServiceBusFixture& bus, const std::string& service) {
  auto worker = service_bus::WorkerThread::spawn_service(service, bus.backend(),
                                                        [](std::string_view in) { return std::string(in); });
  EXPECT_TRUE(bus.wait_workers(service, 1));
  return worker;
}

// `calls` calls of another client, each of which must be answered, and how
// long they took together.
void other_client_calls(ServiceBusFixture& bus, int calls, Clock::duration* took) {
  auto client = service_bus::ServiceClient::with_context_hwm(bus.context(), bus.frontend(), 4, 4);
  ASSERT_TRUE(client) << client.error().to_string();
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto reply = client->call("echo", "ping", std::nullopt, 5s);
    ASSERT_TRUE(reply) << "call " << i << ": " << reply.error().to_string();
    EXPECT_EQ(*reply, "ping");
  }
  *took = Clock::now() - start;
}

std::size_t drop_warnings(const LogCapture& log, const std::string& peer) {
  const auto entries = log.entries();
  return std::count_if(entries.begin(), entries.end(), [&](const LogEntry& e) {
    return e.level == common::log::Level::Warn && e.message.find(peer) != std::string::npos;
  });
}

TEST_P(ServiceBusStallTest, ClientThatNeverReadsDoesNotDelayAnotherClientsCalls) {
  struct Row {
    const char* name;
    int requests;
    std::size_t body_size;
    bool overflows;  // more replies than the broker keeps room for
  };
  for (const Row row : {Row{"60 requests of 256 KiB", 60, 256 * 1024, false},
                        Row{"3000 requests of 16 KiB", 3000, 16 * 1024, true}}) {
    SCOPED_TRACE(row.name);
    LogCapture log(common::log::Level::Warn);
    // Room in the queue for every request: a worker slowed by a busy machine
    // then falls behind without refusals, and every reply is an echo.
    ServiceBusFixture bus(loop({.heartbeat_timeout_ms = 60'000,
                                .pending_timeout_ms = 60'000,
                                .max_pending = static_cast<std::uint64_t>(row.requests)}));
    auto worker = echo_worker(bus, "echo");
    RawPeer stuck(zmq::socket_type::dealer, bus.context(), "stuck");
    stuck.socket().set(zmq::sockopt::rcvhwm, 1);
    stuck.socket().set(zmq::sockopt::rcvbuf, 4096);
    stuck.connect(bus.frontend());
    const std::string body(row.body_size, 'x');
    for (int i = 0; i < row.requests; ++i) stuck.send({"echo", "s" + std::to_string(i), body});

    if (row.overflows) {
      // The replies the stuck client cannot take are dropped, counted as
      // errors of the service, and warned about once.
      ASSERT_TRUE(wait_until([&] { return drop_warnings(log, "stuck") > 0; }, 60s));
      EXPECT_EQ(drop_warnings(log, "stuck"), 1u);
      // The drop is counted just after it is warned about.
      EXPECT_TRUE(wait_until([&] { return bus.row("echo")->errors > 0; }, 10s));
    }
    // Every request of the stuck client has reached the worker: the other
    // client's calls queue behind none of them.
    ASSERT_TRUE(wait_until(
        [&] { return bus.row("echo") && bus.row("echo")->calls >= static_cast<std::uint64_t>(row.requests); }, 60s));
    // The stuck client stays connected, and another one is served at once.
    Clock::duration took{};
    other_client_calls(bus, 20, &took);
    EXPECT_LT(took, 5s);
    EXPECT_LE(drop_warnings(log, "stuck"), 1u);
    std::move(worker).stop();
  }
}

// A worker that stops reading has its pipe fill: what it cannot take goes to
// the next worker of its service, or waits in the queue, or is refused
// "NO_WORKER" when the queue is full, and what it holds is answered
// "WORKER_DIED" when it leaves. Every request is answered exactly once.
TEST_P(ServiceBusStallTest, RequestsAStuckWorkerCannotTakeGoElsewhereAndEachIsAnsweredOnce) {
  ServiceBusFixture bus(loop({.heartbeat_timeout_ms = 60'000, .pending_timeout_ms = 60'000}));
  RawPeer stuck(zmq::socket_type::dealer, bus.context(), "stuck");
  stuck.socket().set(zmq::sockopt::rcvhwm, 1);
  stuck.socket().set(zmq::sockopt::rcvbuf, 4096);
  stuck.connect(bus.backend());
  stuck.send({"READY", "svc"});
  ASSERT_TRUE(bus.wait_workers("svc", 1));

  RawPeer client(zmq::socket_type::dealer, bus.context(), "C");
  client.connect(bus.frontend());
  constexpr int kRequests = 3000;
  const std::string body(16 * 1024, 'b');
  for (int i = 0; i < kRequests; ++i) client.send({"svc", std::to_string(i), body});

  std::vector<std::string> answers(kRequests);
  std::string first;
  int answered = 0;
  const auto take = [&](std::chrono::milliseconds wait) {
    auto reply = client.recv(wait);
    if (!reply) return false;
    EXPECT_EQ(reply->size(), 3u);
    const int id = std::stoi((*reply)[1]);
    EXPECT_TRUE(answers[id].empty()) << "request " << id << " was answered twice";
    answers[id] = (*reply)[2] == body ? "echo" : (*reply)[2];
    if (answered++ == 0) first = answers[id];
    return true;
  };
  // The stuck worker's pipe fills and the queue after it: refusals come back.
  ASSERT_TRUE(take(30s)) << "nothing came back while the worker was stuck";
  EXPECT_EQ(first, "NO_WORKER\0svc"s);

  auto echo = service_bus::WorkerThread::spawn_service("svc", bus.backend(),
                                                      [](std::string_view in) { return std::string(in); });
  ASSERT_TRUE(bus.wait_workers("svc", 2));
  stuck.send({"DISCONNECT", "svc"});
  while (answered < kRequests && take(30s)) {
  }
  EXPECT_EQ(answered, kRequests);
  const auto count = [&](const std::string& what) { return std::count(answers.begin(), answers.end(), what); };
  EXPECT_GT(count("WORKER_DIED\0svc"s), 0) << "the stuck worker held none";
  EXPECT_EQ(count("echo") + count("WORKER_DIED\0svc"s) + count("NO_WORKER\0svc"s), kRequests);
  std::move(echo).stop();
}

// Random frames, some shaped as requests, replies and control messages,
// from one client and one worker socket, both closed at once after.
TEST_P(ServiceBusStallTest, FloodOfRandomFramesFromPeersThatCloseLeavesTheBusAnswering) {
  ServiceBusFixture bus(loop({.heartbeat_timeout_ms = 60'000, .pending_timeout_ms = 60'000}));
  std::mt19937 random(14);
  const auto bytes = [&](std::size_t max) {
    std::string s(std::uniform_int_distribution<std::size_t>(0, max)(random), '\0');
    for (char& c : s) c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
    return s;
  };
  const auto message = [&](std::vector<std::string> shaped) {
    if (std::uniform_int_distribution<int>(0, 2)(random) != 0) return shaped;
    RawFrames frames(std::uniform_int_distribution<std::size_t>(1, 7)(random));
    for (std::string& f : frames) f = bytes(40);
    return frames;
  };
  {
    RawPeer client(zmq::socket_type::dealer, bus.context(), "flood-client");
    RawPeer worker(zmq::socket_type::dealer, bus.context(), "flood-worker");
    client.connect(bus.frontend());
    worker.connect(bus.backend());
    worker.send({"READY", "svc"});
    ASSERT_TRUE(bus.wait_workers("svc", 1));
    for (int i = 0; i < 3000; ++i) {
      const std::string id = std::to_string(i);
      client.send(message({i % 2 ? "svc" : "nobody", id, bytes(200)}));
      worker.send(message(i % 3 ? RawFrames{"flood-client", "svc", id, bytes(200)} : RawFrames{"HEARTBEAT", "svc"}));
    }
  }
  auto real = echo_worker(bus, "echo");
  Clock::duration took{};
  other_client_calls(bus, 20, &took);
  EXPECT_LT(took, 5s);
  std::move(real).stop();
}

}  // namespace
}  // namespace korvane::test_support
