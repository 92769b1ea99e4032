// Two federated service brokers end to end: clients at A, workers at B (and
// at A), real sockets throughout.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "errors/bus_error.hpp"
#include "service_bus/client.hpp"
#include "service_bus/worker_thread.hpp"
#include "support/raw_peer.hpp"
#include "support/service_bus_fixture.hpp"
#include "federated_brokers.hpp"

namespace korvane::test_support {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using errors::BusErrorKind;
using service_bus::ServiceClient;
using service_bus::WorkerThread;

ServiceClient client_of(ServiceBusFixture& bus, const std::string& transport = "tcp") {
  auto client = ServiceClient::with_context_hwm(bus.context(), bus.frontend(transport), 4, 4);
  EXPECT_TRUE(client) << client.error().to_string();
  return std::move(*client);
}

// The tag in each answer tells which broker's worker served the call: tag B turns hello into
// B:hello.
WorkerThread echo_worker(ServiceBusFixture& bus, const std::string& service, const std::string& tag) {
  return WorkerThread::spawn_service(service, bus.backend(),
                                     [tag](std::string_view in) { return tag + ":" + std::string(in); });
}

// A raw worker at `bus` that announced `service`, known at `seen_at` once its
// gauge there reads 1.
RawPeer raw_worker(ServiceBusFixture& bus, ServiceBusFixture& seen_at, const std::string& service) {
  RawPeer worker(zmq::socket_type::dealer, bus.context(), "W");
  worker.connect(bus.backend());
  worker.send({"READY", service});
  EXPECT_TRUE(seen_at.wait_workers(service, 1)) << "the worker's service did not reach the other broker";
  return worker;
}

TEST(TwoBrokersTest, AClientAtACallsAServiceWhoseOnlyWorkerIsAtB) {
  struct Row {
    const char* name;
    bool tcp;
  };
  for (const Row row : {Row{"links over ipc", false}, Row{"calls over tcp", true}}) {
    SCOPED_TRACE(row.name);
    // Both directories exist before either broker, so A can be given B's IPC endpoint while B is
    // not yet running; ZeroMQ keeps retrying a connect until the other side binds.
    TempDir dir_a;
    TempDir dir_b;
    ServiceBusFixture a({.heartbeat_timeout_ms = 60'000,
                         .broker_id = "A",
                         .peers = {{service_backend_ipc(dir_b.path()), "B"}},
                         .ipc_dir = dir_a.path()});
    // Over tcp, B's link (which carries B's announcements, A's requests and
    // their answers) reaches A's TCP backend, known once A runs.
    const std::string a_backend = row.tcp ? a.backend("tcp") : service_backend_ipc(dir_a.path());
    ServiceBusFixture b(
        {.heartbeat_timeout_ms = 60'000, .broker_id = "B", .peers = {{a_backend, "A"}}, .ipc_dir = dir_b.path()});
    auto worker = echo_worker(b, "echo", "B");
    // Without this wait the first call could reach A before B's announcement of echo did.
    ASSERT_TRUE(a.wait_workers("echo", 1));

    auto client = client_of(a);
    EXPECT_EQ(client.call("echo", "hello", std::nullopt, seconds(5)), "B:hello");
    RawPeer dealer(zmq::socket_type::dealer, a.context(), "D");
    dealer.connect(a.frontend());
    dealer.send({"echo", "d-1", "x"});
    EXPECT_EQ(dealer.recv(), (RawFrames{"echo", "d-1", "B:x"}));
    // The client's call and the dealer's each pass through both brokers, so each broker counts 2.
    EXPECT_EQ(a.row("echo")->calls, 2u);
    EXPECT_EQ(b.row("echo")->calls, 2u);

    // The gauge follows the remote worker, so readiness checks at A work.
    std::move(worker).stop();
    EXPECT_TRUE(a.wait_workers("echo", 0));
  }
}

TEST(TwoBrokersTest, ALocalWorkerIsPreferredOverARemoteOne) {
  FederatedBrokers brokers({{"A", {"B"}}, {"B", {"A"}}});
  auto remote = echo_worker(brokers["B"], "svc", "B");
  ASSERT_TRUE(brokers["A"].wait_workers("svc", 1));
  auto local = echo_worker(brokers["A"], "svc", "A");
  // The gauge at A adds local and remote workers: one here and one at B make 2. Waiting for it
  // ensures that both are candidates before the calls start.
  ASSERT_TRUE(brokers["A"].wait_workers("svc", 2));
  auto client = client_of(brokers["A"]);
  // Six calls in a row must all go to A; a broker that took turns between the two workers would
  // give B:x among them.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(client.call("svc", "x", std::nullopt, seconds(5)), "A:x") << i;
  std::move(local).stop();
  ASSERT_TRUE(brokers["A"].wait_workers("svc", 1));
  EXPECT_EQ(client.call("svc", "x", std::nullopt, seconds(5)), "B:x");
}

TEST(TwoBrokersTest, ARemoteWorkerThatDiesWithTheRequestGivesWorkerDied) {
  struct Row {
    const char* name;
    bool disconnects;
  };
  for (const Row row : {Row{"says DISCONNECT", true}, Row{"falls silent", false}}) {
    SCOPED_TRACE(row.name);
    // Calls wait far longer than the silent worker takes to be swept.
    const ServiceBusOptions options{.heartbeat_timeout_ms = row.disconnects ? 60'000u : 2'000u,
                                    .pending_timeout_ms = 60'000};
    FederatedBrokers brokers({{"A", {"B"}, options}, {"B", {"A"}, options}});
    auto worker = raw_worker(brokers["B"], brokers["A"], "svc");
    auto client = client_of(brokers["A"]);
    auto reply = std::async(std::launch::async, [&] { return client.call("svc", "x", "r-1", seconds(30)); });
    // Taking the request first makes sure that B has handed the call to the worker; a DISCONNECT
    // before that would leave B without a worker that has a call in hand.
    auto request = worker.recv();
    ASSERT_TRUE(request);
    ASSERT_EQ(request->size(), 4u);
    EXPECT_TRUE((*request)[0].starts_with("fedreq/")) << (*request)[0];
    if (row.disconnects) worker.send({"DISCONNECT", "svc"});
    const auto answer = reply.get();
    ASSERT_FALSE(answer);
    // B notices the death and counts it, and the error kind, with the service name as its text,
    // travels back over the link to A's client.
    EXPECT_EQ(answer.error().kind(), BusErrorKind::WorkerDied);
    EXPECT_EQ(answer.error().text(), "svc");
    EXPECT_EQ(brokers["B"].row("svc")->worker_died, 1u);
  }
}

TEST(TwoBrokersTest, ASilentRemoteWorkerGivesNoWorkerAtThePendingTimeoutAndItsLateReplyIsDropped) {
  // A gives up after 300 ms while B would wait 60 s and the client 30 s, so it is A's time-out
  // that ends the call.
  FederatedBrokers brokers({{"A", {"B"}, {.heartbeat_timeout_ms = 60'000, .pending_timeout_ms = 300}},
                            {"B", {"A"}, {.heartbeat_timeout_ms = 60'000, .pending_timeout_ms = 60'000}}});
  auto worker = raw_worker(brokers["B"], brokers["A"], "svc");
  auto client = client_of(brokers["A"]);
  const auto start = Clock::now();
  auto reply = std::async(std::launch::async, [&] { return client.call("svc", "x", "r-1", seconds(30)); });
  auto request = worker.recv();
  ASSERT_TRUE(request);
  const auto answer = reply.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), BusErrorKind::NoWorker);
  // The clock started before the call was sent, so the measured time includes all of A's wait and
  // cannot be shorter than 300 ms.
  EXPECT_GE(Clock::now() - start, milliseconds(300));
  EXPECT_EQ(brokers["A"].row("svc")->pending_timeouts, 1u);

  // The late reply goes no further than A; the next call gets its own.
  worker.send({(*request)[0], "svc", "r-1", "late"});
  auto next = std::async(std::launch::async, [&] { return client.call("svc", "y", "r-2", seconds(30)); });
  auto second = worker.recv();
  ASSERT_TRUE(second);
  // One socket keeps its messages in order, so B reads the late answer before this one. Had A
  // passed it on, it would have been on its way to the client first.
  worker.send({(*second)[0], "svc", "r-2", "on time"});
  EXPECT_EQ(next.get(), "on time");
}

TEST(TwoBrokersTest, ACallWhosePeerBrokerGoesAwayIsAnsweredNoWorkerAtThePendingTimeout) {
  FederatedBrokers brokers({{"A", {"B"}, {.heartbeat_timeout_ms = 60'000, .pending_timeout_ms = 300}},
                            {"B", {"A"}, {.heartbeat_timeout_ms = 60'000, .pending_timeout_ms = 60'000}}});
  auto worker = raw_worker(brokers["B"], brokers["A"], "svc");
  auto client = client_of(brokers["A"]);
  auto reply = std::async(std::launch::async, [&] { return client.call("svc", "x", "r-1", seconds(30)); });
  // Once the worker has the request, A has sent the call on and holds it as pending, so stopping B
  // cuts off a call in progress.
  ASSERT_TRUE(worker.recv());
  const auto stopped_at = Clock::now();
  ASSERT_TRUE(brokers["B"].broker().stop());
  const auto answer = reply.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), BusErrorKind::NoWorker);
  EXPECT_EQ(answer.error().text(), "svc");
  // The client itself would wait 30 s, so an answer within 10 s must come from A's 300 ms
  // time-out.
  EXPECT_LT(Clock::now() - stopped_at, seconds(10));
}

// Every call for B's service funnels through the one pipe of B's link
// identity at A, and B's answers through its one link: a burst of calls from
// many clients, far beyond the service marks (4), is still answered in full.
TEST(TwoBrokersTest, ABurstOfConcurrentCallsToARemoteServiceIsAnsweredInFull) {
  constexpr int kClients = 48;
  FederatedBrokers brokers({{"A", {"B"}}, {"B", {"A"}}});
  auto worker = raw_worker(brokers["B"], brokers["A"], "svc");
  std::vector<RawPeer> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(zmq::socket_type::dealer, brokers["A"].context(), "C" + std::to_string(i));
    clients.back().connect(brokers["A"].frontend());
  }
  // No client waits for another, so up to 48 calls, twelve times the mark of 4, are under way at
  // once.
  for (int i = 0; i < kClients; ++i) clients[i].send({"svc", "r-" + std::to_string(i), "x"});
  std::vector<RawFrames> requests;
  // The worker takes in all 48 requests before it answers one, so the answers then go back as a
  // second burst.
  for (int i = 0; i < kClients; ++i) {
    auto request = worker.recv();
    ASSERT_TRUE(request) << "request " << i << " of " << kClients << " was lost";
    requests.push_back(std::move(*request));
  }
  // r[0] is the address to return to and r[2] the caller's request id, which is repeated in the
  // body: r-7 is answered with done r-7.
  for (const RawFrames& r : requests) worker.send({r[0], r[1], r[2], "done " + r[2]});
  for (int i = 0; i < kClients; ++i) {
    const std::string id = "r-" + std::to_string(i);
    EXPECT_EQ(clients[i].recv(), (RawFrames{"svc", id, "done " + id})) << "client " << i;
  }
}

TEST(TwoBrokersTest, AfterAPeerRestartsTheServicesAdvertisedToItAreKnownThereAgain) {
  // A heartbeat time-out far beyond the test: the peer relearns because the
  // link reconnected, not by the periodic refresh.
  const ServiceBusOptions options{.heartbeat_timeout_ms = 600'000};
  FederatedBrokers brokers({{"A", {"B"}, options}, {"B", {"A"}, options}});
  auto worker = echo_worker(brokers["B"], "echo", "B");
  ASSERT_TRUE(brokers["A"].wait_workers("echo", 1));
  {
    // The block closes this client before A restarts, so the call after the restart uses a new
    // connection.
    auto client = client_of(brokers["A"], "ipc");
    EXPECT_EQ(client.call("echo", "before", std::nullopt, seconds(5)), "B:before");
  }
  brokers["A"].restart();
  // B and its worker keep running, so A can count 1 again only if B repeats its announcement to
  // the new A.
  EXPECT_TRUE(brokers["A"].wait_workers("echo", 1, seconds(10)));
  auto client = client_of(brokers["A"], "ipc");
  EXPECT_EQ(client.call("echo", "after", std::nullopt, seconds(5)), "B:after");
}

}  // namespace
}  // namespace korvane::test_support
