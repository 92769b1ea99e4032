// The service broker loop end to end: a ServiceBusBroker per test, raw
// clients and workers checking the frames on both sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_peer.hpp"
#include "service_bus/client.hpp"
#include "service_bus/worker_thread.hpp"
#include "support/loop_kind.hpp"
#include "support/service_bus_fixture.hpp"

namespace korvane::test_support {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Drives a running broker over real sockets and checks the exact frames that reach clients and
// workers, along with the service's metrics row. A client sends service, request id and body,
// preceded by an empty frame if it uses the REQ envelope; the worker gets the client's identity in
// front of those three and sends the same four frames back. The broker takes the identity off
// again and restores the client's envelope. Tests that depend on which worker gets a request first
// wait for the worker gauge, because connecting and sending return before the broker has read
// anything.
const std::string kNoWorkerSvcBody = "NO_WORKER\0svc"s;
// The s suffix keeps the full length of the literal; a plain C string would end at the zero byte
// and lose the service name.
const std::string kDiedBody = "WORKER_DIED\0svc"s;

// A DEALER adds no empty frame of its own, so what the test sends and receives is the bare
// envelope. The fixed identity is what the worker will see as the first frame.
RawPeer dealer_client(ServiceBusFixture& bus, const std::string& identity, const std::string& transport = "tcp") {
  RawPeer client(zmq::socket_type::dealer, bus.context(), identity);
  client.connect(bus.frontend(transport));
  return client;
}

// A raw worker that announced `service` and is known to the broker once
// the service's gauge reads `expected_workers`.
RawPeer raw_worker(ServiceBusFixture& bus, const std::string& identity, const std::string& service,
                   std::uint64_t expected_workers = 1) {
  RawPeer worker(zmq::socket_type::dealer, bus.context(), identity);
  worker.connect(bus.backend());
  worker.send({"READY", service});
  // This has to be an EXPECT: a gtest ASSERT returns without a value and cannot be used in a
  // function that returns a peer.
  EXPECT_TRUE(bus.wait_workers(service, expected_workers)) << identity << " did not register";
  return worker;
}

// Every test runs against the loop of a broker without peers and the one
// with peers.
class ServiceBusLoopTest : public testing::TestWithParam<LoopKind> {
 protected:
  ServiceBusOptions loop(ServiceBusOptions options) const { return with_loop(GetParam(), std::move(options)); }
  // Raw workers never heartbeat: unless a test is about the sweep, they
  // must outlive a slow machine.
  ServiceBusOptions loop() const { return loop({.heartbeat_timeout_ms = 60'000}); }
};

INSTANTIATE_TEST_SUITE_P(BothLoops, ServiceBusLoopTest,
                         testing::Values(LoopKind::WithoutPeers, LoopKind::WithPeers),
                         loop_kind_name);

TEST_P(ServiceBusLoopTest, ReqAndDealerClientsAreAnsweredInTheirOwnEnvelopeOnEveryTransport) {
  struct Row {
    const char* client_transport;
    const char* worker_transport;
  };
  // The middle row crosses transports: an inproc client is answered by a worker on TCP.
  for (const Row row : {Row{"tcp", "tcp"}, Row{"inproc", "tcp"}, Row{"ipc", "ipc"}}) {
    SCOPED_TRACE(row.client_transport);
    ServiceBusFixture bus(loop());
    auto worker = service_bus::WorkerThread::spawn_service("echo", bus.backend(row.worker_transport),
                                                          [](std::string_view in) { return "echo:" + std::string(in); });
    ASSERT_TRUE(bus.wait_workers("echo", 1));

    // An inproc endpoint can be reached only from the same ZeroMQ context, so the client shares
    // the broker's.
    auto client =
        service_bus::ServiceClient::with_context_hwm(bus.context(), bus.frontend(row.client_transport), 4, 4);
    ASSERT_TRUE(client) << client.error().to_string();
    auto reply = client->call("echo", "hello", "req-1", std::chrono::seconds(5));
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(*reply, "echo:hello");

    auto dealer = dealer_client(bus, "dealer-1", row.client_transport);
    dealer.send({"echo", "d-1", "x"});
    // This request had no empty first frame, so the reply must begin with the service name.
    EXPECT_EQ(dealer.recv(), (RawFrames{"echo", "d-1", "echo:x"}));
    std::move(worker).stop();
  }
}

TEST_P(ServiceBusLoopTest, QueuedRequestsSentInOneBurstToANewWorkerAllArriveAndAreAnswered) {
  // The broker's pipes hold only their marks (4): a worker that turns up for
  // a queue of requests gets them all at once, and so does their client
  // when the answers come back in a run.
  ServiceBusFixture bus(loop({.heartbeat_timeout_ms = 10000, .pending_timeout_ms = 10000}));
  auto client = dealer_client(bus, "many");
  // Twelve times the mark of 4, so the burst cannot fit into one pipe at its mark.
  constexpr int kCalls = 48;
  for (int i = 0; i < kCalls; ++i) client.send({"echo", "id-" + std::to_string(i), "body-" + std::to_string(i)});

  auto worker = raw_worker(bus, "W", "echo");
  for (int i = 0; i < kCalls; ++i) {
    auto request = worker.recv();
    ASSERT_TRUE(request) << "request " << i << " of " << kCalls << " never reached the worker";
    ASSERT_EQ(request->size(), 4u);
    // Sending the four frames back as they came makes this worker an echo; the identity in frame 0
    // routes the answer.
    worker.send({(*request)[0], (*request)[1], (*request)[2], (*request)[3]});
  }
  // Replies are ticked off by number, so their order does not matter. Exactly 48 are read, so a
  // duplicate would leave some other number unticked and the count below at 47 or less.
  std::vector<bool> seen(kCalls, false);
  for (int i = 0; i < kCalls; ++i) {
    auto reply = client.recv();
    ASSERT_TRUE(reply) << "reply " << i << " of " << kCalls << " never came";
    ASSERT_EQ(reply->size(), 3u);
    // Skips the three characters of "id-": "id-17" gives 17.
    const int n = std::stoi((*reply)[1].substr(3));
    EXPECT_EQ((*reply)[2], "body-" + std::to_string(n));
    seen[n] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kCalls);
}

// Short frames are held inside the message and long ones on the heap; both
// kinds of body, with zero bytes, cross the broker unchanged each way, for
// REQ-envelope and DEALER clients.
TEST_P(ServiceBusLoopTest, BodiesOfEverySizePassUnchangedBothWays) {
  ServiceBusFixture bus(loop());
  auto worker = raw_worker(bus, "W", "svc");
  RawPeer req(zmq::socket_type::dealer, bus.context(), "R");
  req.connect(bus.frontend());
  auto dealer = dealer_client(bus, "D");
  for (const std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{100}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string request(size, 'q');
    std::string answer(size, 'a');
    // Puts a zero byte in the middle, at index 2 for the 5-byte body, so code treating a body as C
    // text would cut it to 2 bytes. An empty body has no place for one.
    if (size > 0) request[size / 2] = answer[size / 2] = '\0';
    // This peer is a DEALER that writes the empty delimiter by hand. A real REQ socket would strip
    // it from the reply, and the test could not see that it came back.
    req.send({"", "svc", "r", request});
    ASSERT_EQ(worker.recv(), (RawFrames{"R", "svc", "r", request}));
    worker.send({"R", "svc", "r", answer});
    EXPECT_EQ(req.recv(), (RawFrames{"", "svc", "r", answer}));
    dealer.send({"svc", "d", request});
    ASSERT_EQ(worker.recv(), (RawFrames{"D", "svc", "d", request}));
    worker.send({"D", "svc", "d", answer});
    EXPECT_EQ(dealer.recv(), (RawFrames{"svc", "d", answer}));
  }
}

TEST_P(ServiceBusLoopTest, RequestsOfOneServiceGoRoundRobinOverThreeWorkers) {
  ServiceBusFixture bus(loop());
  std::vector<RawPeer> workers;
  // Waiting for the gauge to reach 1, 2 and 3 in turn fixes the registration order, which the
  // expected rotation below depends on.
  for (int i = 1; i <= 3; ++i) workers.push_back(raw_worker(bus, "W" + std::to_string(i), "svc", i));
  auto client = dealer_client(bus, "C");
  for (int r = 1; r <= 6; ++r) client.send({"svc", "r" + std::to_string(r), "b" + std::to_string(r)});
  for (int r = 1; r <= 6; ++r) {
    const std::string id = "r" + std::to_string(r);
    // Requests 1 to 3 go to W1, W2 and W3, and request 4 starts over: (4 - 1) % 3 is 0, which is
    // W1.
    EXPECT_EQ(workers[(r - 1) % 3].recv(), (RawFrames{"C", "svc", id, "b" + std::to_string(r)})) << id;
  }
}

TEST_P(ServiceBusLoopTest, QueuedRequestIsServedOnceAWorkerAnnouncesItself) {
  ServiceBusFixture bus(loop({.heartbeat_timeout_ms = 60'000, .pending_timeout_ms = 60'000}));
  auto client = dealer_client(bus, "C");
  client.send({"svc", "r1", "body"});
  ASSERT_TRUE(wait_until([&] { return !bus.row("svc").has_value(); }));
  RawPeer worker(zmq::socket_type::dealer, bus.context(), "W");
  worker.connect(bus.backend());
  // The READY alone must bring the waiting request to this worker; the client sends nothing more.
  worker.send({"READY", "svc"});
  auto forwarded = worker.recv();
  ASSERT_EQ(forwarded, (RawFrames{"C", "svc", "r1", "body"}));
  worker.send({"C", "svc", "r1", "done"});
  EXPECT_EQ(client.recv(), (RawFrames{"svc", "r1", "done"}));
  EXPECT_EQ(bus.row("svc")->calls, 1u);
}

TEST_P(ServiceBusLoopTest, RequestWithNoWorkerIsAnsweredNoWorkerAfterPendingTimeout) {
  ServiceBusFixture bus(loop({.pending_timeout_ms = 300}));
  auto client = service_bus::ServiceClient::with_context_hwm(bus.context(), bus.frontend(), 4, 4);
  ASSERT_TRUE(client);
  // Taken before the call, so the measured time covers the whole wait in the queue.
  const auto start = Clock::now();
  auto reply = client->call("svc", "x", std::nullopt, std::chrono::seconds(10));
  ASSERT_FALSE(reply);
  // The client turns the broker's NO_WORKER answer into an error of its own kind, with the service
  // name as its text.
  EXPECT_EQ(reply.error().kind(), errors::BusErrorKind::NoWorker);
  EXPECT_EQ(reply.error().text(), "svc");
  EXPECT_GE(Clock::now() - start, milliseconds(300));
  const auto row = bus.row("svc");
  ASSERT_TRUE(row);
  // A request that times out in the queue counts both as an error and as a pending timeout, but
  // not as a call, since no worker was given it.
  EXPECT_EQ(row->errors, 1u);
  EXPECT_EQ(row->pending_timeouts, 1u);
  EXPECT_EQ(row->calls, 0u);

  // The same client goes on without a rebuild once a worker is there.
  auto worker = service_bus::WorkerThread::spawn_service("svc", bus.backend(), [](std::string_view) { return "ok"; });
  ASSERT_TRUE(bus.wait_workers("svc", 1));
  EXPECT_EQ(client->call("svc", "x", std::nullopt, std::chrono::seconds(5)), "ok");
  std::move(worker).stop();
}

TEST_P(ServiceBusLoopTest, RequestBeyondMaxPendingIsRefusedAtOnce) {
  struct Row {
    const char* name;
    std::uint64_t max_pending;
  };
  for (const Row row : {Row{"two may wait", 2}, Row{"none may wait", 0}}) {
    SCOPED_TRACE(row.name);
    ServiceBusFixture bus(loop({.pending_timeout_ms = 60'000, .max_pending = row.max_pending}));
    auto client = dealer_client(bus, "C");
    // Sends one request more than may wait. With a limit of 2, r0 and r1 are queued and r2 is
    // refused; with 0, r0 itself is refused.
    for (std::uint64_t r = 0; r <= row.max_pending; ++r) client.send({"svc", "r" + std::to_string(r), "x"});
    const std::string refused = "r" + std::to_string(row.max_pending);
    EXPECT_EQ(client.recv(), (RawFrames{"svc", refused, kNoWorkerSvcBody}));
    const auto metrics = bus.row("svc");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->errors, 1u);
    // The refusal is an error but not a time-out: the queue's limit of 60 seconds has not run out
    // for anyone.
    EXPECT_EQ(metrics->pending_timeouts, 0u);
  }
}

TEST_P(ServiceBusLoopTest, DisconnectingWorkerHasEachRequestAnsweredWorkerDiedInItsClientsEnvelope) {
  ServiceBusFixture bus(loop());
  auto worker = raw_worker(bus, "W", "svc");
  RawPeer req(zmq::socket_type::req, bus.context(), "R");
  req.connect(bus.frontend());
  auto dealer = dealer_client(bus, "D");
  req.send({"svc", "q1", "a"});
  ASSERT_EQ(worker.recv(), (RawFrames{"R", "svc", "q1", "a"}));
  dealer.send({"svc", "q2", "b"});
  // Both requests are read before the worker leaves, so both are certainly in its hands when it
  // disconnects.
  ASSERT_EQ(worker.recv(), (RawFrames{"D", "svc", "q2", "b"}));

  worker.send({"DISCONNECT", "svc"});
  // A REQ socket takes only replies that carry the delimiter back.
  EXPECT_EQ(req.recv(), (RawFrames{"svc", "q1", kDiedBody}));
  EXPECT_EQ(dealer.recv(), (RawFrames{"svc", "q2", kDiedBody}));
  ASSERT_TRUE(bus.wait_workers("svc", 0));
  const auto row = bus.row("svc");
  // Calls are counted when a request goes to a worker, so these two stay counted even though they
  // ended as errors.
  EXPECT_EQ(row->calls, 2u);
  EXPECT_EQ(row->errors, 2u);
  EXPECT_EQ(row->worker_died, 2u);

  // Its late reply is not passed on: the client's next message answers its
  // next request.
  worker.send({"D", "svc", "q2", "late"});
  // Messages on one connection arrive in order, so once this READY shows in the gauge, the late
  // reply before it has been read too.
  worker.send({"READY", "svc"});
  ASSERT_TRUE(bus.wait_workers("svc", 1));
  dealer.send({"svc", "q3", "c"});
  ASSERT_EQ(worker.recv(), (RawFrames{"D", "svc", "q3", "c"}));
  worker.send({"D", "svc", "q3", "fresh"});
  EXPECT_EQ(dealer.recv(), (RawFrames{"svc", "q3", "fresh"}));
}

TEST_P(ServiceBusLoopTest, SilentWorkerIsSweptAndGetsNoRequestsUntilItAnnouncesAgain) {
  ServiceBusFixture bus(loop({.heartbeat_timeout_ms = 400, .pending_timeout_ms = 300}));
  // The worker is last heard at its READY, so the time-out runs from before
  // that was sent.
  const auto start = Clock::now();
  auto worker = raw_worker(bus, "W", "svc");
  auto client = dealer_client(bus, "C");
  client.send({"svc", "r1", "x"});
  // The worker takes the request and then stays silent, leaving the broker to answer for it when
  // the sweep removes the worker.
  ASSERT_TRUE(worker.recv());
  EXPECT_EQ(client.recv(), (RawFrames{"svc", "r1", kDiedBody}));
  EXPECT_GE(Clock::now() - start, milliseconds(400));
  EXPECT_EQ(bus.row("svc")->workers, 0u);

  // Heartbeats do not bring a swept worker back.
  worker.send({"HEARTBEAT", "svc"});
  // If the heartbeat had revived the worker, r2 would have been forwarded to it. Instead it waits
  // out the 300 ms in the queue and is refused.
  client.send({"svc", "r2", "x"});
  EXPECT_EQ(client.recv(), (RawFrames{"svc", "r2", kNoWorkerSvcBody}));
  worker.send({"READY", "svc"});
  ASSERT_TRUE(bus.wait_workers("svc", 1));
  client.send({"svc", "r3", "x"});
  // Passes over anything else that may reach the worker before r3.
  EXPECT_EQ(worker.recv_until([](const RawFrames& f) { return f.size() == 4 && f[2] == "r3"; }),
            (RawFrames{"C", "svc", "r3", "x"}));
}

TEST_P(ServiceBusLoopTest, ReplyIsAcceptedOnlyFromTheWorkerTheRequestWentTo) {
  ServiceBusFixture bus(loop());
  auto w1 = raw_worker(bus, "W1", "svc", 1);
  auto w2 = raw_worker(bus, "W2", "svc", 2);
  auto client = dealer_client(bus, "C");
  // The rotation decides who gets what in this test: r1 goes to W1, the probe's p1 to W2, and r2
  // to W1 again.
  client.send({"svc", "r1", "x"});
  ASSERT_EQ(w1.recv(), (RawFrames{"C", "svc", "r1", "x"}));

  w2.send({"C", "svc", "r1", "forged"});
  w2.send({"C", "svc", "never-sent", "ghost"});
  // Let the broker see W2's forgeries before W1's answer: W2's next request
  // shows that everything it sent before has been read.
  auto probe = dealer_client(bus, "P");
  probe.send({"svc", "p1", "x"});
  ASSERT_EQ(w2.recv(), (RawFrames{"P", "svc", "p1", "x"}));

  w1.send({"C", "svc", "r1", "real"});
  EXPECT_EQ(client.recv(), (RawFrames{"svc", "r1", "real"}));
  client.send({"svc", "r2", "y"});
  ASSERT_EQ(w1.recv(), (RawFrames{"C", "svc", "r2", "y"}));
  w1.send({"C", "svc", "r2", "second"});
  EXPECT_EQ(client.recv(), (RawFrames{"svc", "r2", "second"}));
  // The three calls are r1, p1 and r2; the two forged replies added nothing.
  EXPECT_EQ(bus.row("svc")->calls, 3u);
}

TEST_P(ServiceBusLoopTest, MalformedClientMessagesAreDroppedAndExtraFramesIgnored) {
  ServiceBusFixture bus(loop());
  auto worker = raw_worker(bus, "W", "svc");
  auto client = dealer_client(bus, "C");
  client.send({"svc", "too-short"});
  client.send({"", "r", "empty service"});
  client.send({"\xff", "r", "not utf-8"});
  // With the client's identity in front, as the broker sees it, these five frames make six.
  client.send({"", "svc", "r", "b", "delimiter but six frames"});
  client.send({"svc", "r5", "body", "extra"});
  // The client's messages arrive in order, so r5 being the first to reach the worker shows that
  // the four before it were not forwarded. Its fourth frame is left out.
  EXPECT_EQ(worker.recv(), (RawFrames{"C", "svc", "r5", "body"}));
  // Dropped messages must not create a row either, or bad input could add service names to the
  // metrics.
  EXPECT_EQ(bus.metrics()->snapshot().services.size(), 1u);
}

TEST_P(ServiceBusLoopTest, WorkerControlMessagesOfOtherShapesAreIgnored) {
  ServiceBusFixture bus(loop());
  RawPeer worker(zmq::socket_type::dealer, bus.context(), "W");
  worker.connect(bus.backend());
  worker.send({"READY", "other", "extra"});
  worker.send({"ready", "other"});
  worker.send({"READY", "svc"});
  // The two odd messages were sent first on the same connection, so by now they have been read and
  // the missing row below is conclusive.
  ASSERT_TRUE(bus.wait_workers("svc", 1));
  EXPECT_FALSE(bus.row("other"));
}

TEST_P(ServiceBusLoopTest, WorkerMovingToAnotherServiceLeavesTheFirstServicesGauge) {
  ServiceBusFixture bus(loop());
  auto worker = raw_worker(bus, "W", "A");
  worker.send({"READY", "B"});
  ASSERT_TRUE(bus.wait_workers("B", 1));
  // The row of the first service remains, with its gauge back at 0.
  EXPECT_EQ(bus.row("A")->workers, 0u);
  auto client = dealer_client(bus, "C");
  // Sent before rb, so if the worker were still bound to A it would see ra first.
  client.send({"A", "ra", "x"});
  client.send({"B", "rb", "x"});
  EXPECT_EQ(worker.recv(), (RawFrames{"C", "B", "rb", "x"}));
}

TEST_P(ServiceBusLoopTest, AnsweredCallsCountCallsAndLatency) {
  ServiceBusFixture bus(loop());
  auto worker = raw_worker(bus, "W", "svc");
  auto client = dealer_client(bus, "C");
  client.send({"svc", "r1", "x"});
  ASSERT_TRUE(worker.recv());
  std::this_thread::sleep_for(milliseconds(30));  // the latency to be measured, not a wait for a condition
  worker.send({"C", "svc", "r1", "y"});
  ASSERT_TRUE(client.recv());
  const auto row = bus.row("svc");
  EXPECT_EQ(row->calls, 1u);
  EXPECT_EQ(row->errors, 0u);
  EXPECT_EQ(row->workers, 1u);
  // The first sample becomes the average unchanged, so after one call this is that call's own
  // latency, at least the 30 ms slept.
  EXPECT_GE(row->avg_latency_ms, 30u);
  EXPECT_GT(row->last_call_at_ms, 0u);
  // The answer must also remove the call's start entry, or entries would pile up with every call
  // served.
  EXPECT_EQ(bus.metrics()->pending_starts(), 0u);
}

}  // namespace
}  // namespace korvane::test_support
