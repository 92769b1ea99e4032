// One federated broker "A" against raw sockets playing its peer "X": a ROUTER
// standing in for X's backend (where A's link connects) and a DEALER with the
// identity "fed/X" standing in for X's link to A's backend.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "broker/handle/service_bus_handle.hpp"
#include "support/log_capture.hpp"
#include "support/raw_peer.hpp"
#include "support/service_bus_fixture.hpp"

namespace korvane::test_support {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kCorr = "fedreq/0123456789abcdef0123456789abcdef/";

bool is_ready_fed(const RawFrames& f) { return f.size() == 5 && f[1] == "READY_FED"; }

class FederatedLoopTest : public ::testing::Test {
 protected:
  explicit FederatedLoopTest(ServiceBusOptions options = {.heartbeat_timeout_ms = 60'000})
      : x_backend_(zmq::socket_type::router, context_), a_(with_peer(options)) {}

  ServiceBusOptions with_peer(ServiceBusOptions options) {
    options.broker_id = "A";
    options.peers = {{x_backend_.bind("tcp://127.0.0.1:0"), "X"}};
    return options;
  }

  // X's link into A's backend, having advertised `service` from origin X.
  RawPeer x_link(const std::string& service) {
    RawPeer link(zmq::socket_type::dealer, context_, "fed/X");
    link.connect(a_.backend());
    link.send({"READY_FED", service, "X", "X"});
    EXPECT_TRUE(a_.wait_workers(service, 1));
    return link;
  }

  RawPeer local_worker(const std::string& service) {
    RawPeer worker(zmq::socket_type::dealer, context_, "W");
    worker.connect(a_.backend());
    worker.send({"READY", service});
    EXPECT_TRUE(a_.wait_workers(service, 1));
    return worker;
  }

  // The next message at X's backend that is not an advertisement or a
  // heartbeat of A's link.
  std::optional<RawFrames> x_receives() {
    return x_backend_.recv_until([](const RawFrames& f) { return !is_ready_fed(f) && f[1] != "HEARTBEAT"; });
  }

  std::shared_ptr<zmq::context_t> context_ = std::make_shared<zmq::context_t>();
  RawPeer x_backend_;
  ServiceBusFixture a_;
};

TEST_F(FederatedLoopTest, AServiceServedAtAIsAnnouncedToThePeerAsAsOwn) {
  auto worker = local_worker("svc");
  EXPECT_EQ(x_backend_.recv_until(is_ready_fed), (RawFrames{"fed/A", "READY_FED", "svc", "A", "A"}));
}

TEST_F(FederatedLoopTest, ARequestThatHasComeRoundALoopIsRefusedOnTheLinkAndOthersReachTheWorker) {
  auto worker = local_worker("svc");
  ASSERT_TRUE(x_backend_.recv_until(is_ready_fed));
  for (const std::string& first : {kCorr + "X,A", kCorr + "A", kCorr + "Y,A,Z"}) {
    SCOPED_TRACE(first);
    x_backend_.send({"fed/A", first, "svc", "looped", "b"});
    EXPECT_EQ(x_receives(), (RawFrames{"fed/A", first, "svc", "looped", "NO_WORKER\0svc"s}));
  }
  struct Row {
    std::string first;
    std::string path;
  };
  int n = 0;
  for (const Row& row : {Row{kCorr + "X", "X,A"}, Row{"peer-client", "X,A"}, Row{kCorr + "Y", "Y,X,A"}}) {
    SCOPED_TRACE(row.first);
    const std::string id = "r-" + std::to_string(++n);
    x_backend_.send({"fed/A", row.first, "svc", id, "b"});
    // The refused requests never reached the worker: this is its next one.
    auto forwarded = worker.recv();
    ASSERT_TRUE(forwarded);
    EXPECT_TRUE(std::regex_match((*forwarded)[0], std::regex("fedreq/[0-9a-f]{32}/" + row.path))) << (*forwarded)[0];
    EXPECT_EQ((RawFrames{forwarded->begin() + 1, forwarded->end()}), (RawFrames{"svc", id, "b"}));
    worker.send({(*forwarded)[0], "svc", id, "done"});
    EXPECT_EQ(x_receives(), (RawFrames{"fed/A", row.first, "svc", id, "done"}));
  }
}

TEST_F(FederatedLoopTest, AnAdvertisementWhoseHopsHoldAIsIgnored) {
  RawPeer link(zmq::socket_type::dealer, context_, "fed/X");
  link.connect(a_.backend());
  link.send({"READY_FED", "looped", "Z", "Z,A"});
  link.send({"READY_FED", "svc", "Z", "Z,X"});
  ASSERT_TRUE(a_.wait_workers("svc", 1));
  EXPECT_FALSE(a_.row("looped"));
}

TEST_F(FederatedLoopTest, AReplyIsTakenOnlyFromTheLinkTheRequestWentToAndWithItsRequestId) {
  auto link = x_link("svc");
  RawPeer client(zmq::socket_type::dealer, context_, "C");
  client.connect(a_.frontend());
  client.send({"svc", "r-1", "body"});
  auto forwarded = link.recv();
  ASSERT_TRUE(forwarded);
  const std::string corr = (*forwarded)[0];
  EXPECT_TRUE(std::regex_match(corr, std::regex("fedreq/[0-9a-f]{32}/A"))) << corr;
  EXPECT_EQ((RawFrames{forwarded->begin() + 1, forwarded->end()}), (RawFrames{"svc", "r-1", "body"}));

  // A local worker that echoes the correlation id, and the right link with
  // another request id: both dropped. The impostor's later READY shows its
  // forged reply was read first.
  RawPeer impostor(zmq::socket_type::dealer, context_, "W");
  impostor.connect(a_.backend());
  impostor.send({corr, "svc", "r-1", "forged"});
  impostor.send({"READY", "marker"});
  ASSERT_TRUE(a_.wait_workers("marker", 1));
  link.send({corr, "svc", "r-other", "wrong id"});
  link.send({corr, "svc", "r-1", "real"});
  EXPECT_EQ(client.recv(), (RawFrames{"svc", "r-1", "real"}));
  // Delivered once: a repeat of the reply finds nothing outstanding.
  link.send({corr, "svc", "r-1", "again"});
  client.send({"svc", "r-2", "body"});
  auto second = link.recv();
  ASSERT_TRUE(second);
  link.send({(*second)[0], "svc", "r-2", "second"});
  EXPECT_EQ(client.recv(), (RawFrames{"svc", "r-2", "second"}));
}

TEST_F(FederatedLoopTest, WhenThePeersLinkWithdrawsItsLastServiceItsRequestsAreAnsweredWorkerDied) {
  auto link = x_link("svc");
  RawPeer client(zmq::socket_type::dealer, context_, "C");
  client.connect(a_.frontend());
  client.send({"svc", "r-1", "body"});
  ASSERT_TRUE(link.recv());
  link.send({"DISCONNECT", "svc"});
  EXPECT_EQ(client.recv(), (RawFrames{"svc", "r-1", "WORKER_DIED\0svc"s}));
  EXPECT_TRUE(a_.wait_workers("svc", 0));
  EXPECT_EQ(a_.row("svc")->worker_died, 1u);
}

class FederatedRefreshTest : public FederatedLoopTest {
 protected:
  FederatedRefreshTest() : FederatedLoopTest({.heartbeat_timeout_ms = 300}) {}
};

// A peer that swept A's link identity (its heartbeats lost while the
// connection stayed up) relearns A's services: A repeats its announcements
// once per heartbeat time-out even though nothing changed.
TEST_F(FederatedRefreshTest, AnnouncementsAreRepeatedUnchangedOncePerHeartbeatTimeout) {
  RawPeer worker(zmq::socket_type::dealer, context_, "W");
  worker.connect(a_.backend());
  worker.send({"READY", "svc"});
  int announcements = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        worker.send({"HEARTBEAT", "svc"});
        if (auto f = x_backend_.recv(milliseconds(20)); f && is_ready_fed(*f)) {
          EXPECT_EQ(*f, (RawFrames{"fed/A", "READY_FED", "svc", "A", "A"}));
          ++announcements;
        }
        return announcements >= 3;
      },
      seconds(10)));
}

TEST(FederatedStartTest, TheNoticeNamesAFreshIdAndThePeerCountAndTheBannerTheFederation) {
  LogCapture logs(common::log::Level::Info);
  broker::ServiceBusConfig config;
  config.frontend_bind = "tcp://127.0.0.1:0";
  config.backend_bind = "tcp://127.0.0.1:0";
  config.bind_all = false;
  config.peers = {{"tcp://127.0.0.1:1", "b"}, {"tcp://127.0.0.1:2", ""}};
  ::testing::internal::CaptureStdout();
  auto bus = broker::handle::ServiceBusBroker::start_with_zmq(std::make_shared<zmq::context_t>(), config, nullptr);
  ASSERT_TRUE(bus) << bus.error().chain();
  // The notice is printed before the loop's first round; the stop waits for it.
  const bool stopped = bus->stop().has_value();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(std::regex_match(out, std::regex("service_bus_broker federation enabled\n  broker_id: "
                                               "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\n"
                                               "  peers: 2\n")))
      << out;
  auto banner = logs.find([](const LogEntry& e) { return e.message.starts_with("service_bus_broker broker started"); });
  ASSERT_TRUE(banner);
  EXPECT_TRUE(banner->message.ends_with("body opaque\n  federation: 2 peer(s)")) << banner->message;
}

TEST(FederatedStartTest, APeerEndpointThatCannotBeConnectedEndsTheLoopWithItsStep) {
  broker::ServiceBusConfig config;
  config.frontend_bind = "tcp://127.0.0.1:0";
  config.backend_bind = "tcp://127.0.0.1:0";
  config.bind_all = false;
  config.peers = {{"bogus://nowhere", "b"}};
  auto bus = broker::handle::ServiceBusBroker::start_with_zmq(std::make_shared<zmq::context_t>(), config, nullptr);
  ASSERT_TRUE(bus) << bus.error().chain();
  auto stopped = bus->stop();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().chain().starts_with(
      "service_bus exited with error: federated broker loop: connect federation DEALER to bogus://nowhere: "))
      << stopped.error().chain();
}

}  // namespace
}  // namespace korvane::test_support
