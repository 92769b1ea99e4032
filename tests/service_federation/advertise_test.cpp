// What a federated broker announces over its links, checked on the wire at
// raw ROUTER sockets standing in for the peers' backends.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/service_bus/advertise.hpp"
#include "broker/service_bus/links.hpp"
#include "broker/worker_registry.hpp"
#include "support/raw_peer.hpp"
#include "support/service_bus_fixture.hpp"

namespace korvane::broker::service_bus {
namespace {

using test_support::RawFrames;
using test_support::RawPeer;
using test_support::wait_until;
using Clock = std::chrono::steady_clock;

// The marker as a peer reads it: the link sends MARK alone, and the ROUTER puts the link's
// identity in front.
const RawFrames kMark = {"fed/A", "MARK"};

// The announcement as it arrives at a peer. origin is the broker that serves the service, and hops
// lists the brokers the route has passed, ending with the sender.
RawFrames ready_fed(const std::string& service, const std::string& origin, const std::string& hops) {
  return {"fed/A", "READY_FED", service, origin, hops};
}

// links_[i] and peers_[i] are the two ends of one connection, since add_link appends to both.
// Changes to registry_ send nothing by themselves; the frames go out when a test calls sync() or
// send_peer_heartbeats().
class AdvertiseTest : public ::testing::Test {
 protected:
  // A link from broker "A" to a fresh peer backend, connected and known to
  // carry frames before the test uses it.
  void add_link(const std::string& peer_id) {
    peers_.push_back(std::make_unique<RawPeer>(zmq::socket_type::router, context_));
    const std::string endpoint = peers_.back()->bind("tcp://127.0.0.1:0");
    // Marks wide enough that a burst of a test's frames is never refused.
    auto link = connect_peer(*context_, endpoint, "A", peer_id, 100, 100);
    ASSERT_TRUE(link) << link.error().chain();
    links_.push_back(std::move(*link));
    const std::string_view ping[] = {"PING"};
    // Sending is refused until the connection is up, so it is retried and stops at the first
    // success. Reading that one PING back leaves the peer's queue empty, so what a test reads next
    // is its own.
    ASSERT_TRUE(wait_until([&] { return send_on_link(links_.back(), ping); }));
    ASSERT_EQ(peers_.back()->recv(), (RawFrames{"fed/A", "PING"}));
  }

  void sync() { sync_all_advertisements(links_, registry_, "A"); }

  // The link's next frames after everything it sent so far: a marker sent
  // now comes next exactly when nothing else was sent before it.
  void expect_nothing_more(std::size_t link) {
    const std::string_view mark[] = {"MARK"};
    ASSERT_TRUE(send_on_link(links_[link], mark));
    EXPECT_EQ(peers_[link]->recv(), kMark) << "link " << link;
  }

  // Declared first and so released last: the links and peers are destroyed before this handle
  // goes, and ending a ZeroMQ context waits until its sockets are closed.
  std::shared_ptr<zmq::context_t> context_ = std::make_shared<zmq::context_t>();
  std::vector<std::unique_ptr<RawPeer>> peers_;
  std::vector<PeerLink> links_;
  WorkerRegistry registry_;
};

TEST_F(AdvertiseTest, AServiceServedHereIsAnnouncedAsOwnOverEveryLinkEvenToThePeerItWasLearnedFrom) {
  add_link("b2");
  add_link("b3");
  add_link("");
  // The last three arguments are the peer the route came from, its origin and its hops. Here b2
  // serves S itself, so all three are the same.
  registry_.register_federated("fed/b2", "S", Clock::now(), "b2", "b2", "b2");
  registry_.register_local("W", "S", Clock::now());
  sync();
  for (std::size_t i = 0; i < links_.size(); ++i) {
    // The local worker takes precedence over the learned route: origin and hops are both A, and b2
    // gets this too although it is on the learned route. The marker shows that the route by way of
    // b2 was not sent as well.
    EXPECT_EQ(peers_[i]->recv(), ready_fed("S", "A", "A")) << "link " << i;
    expect_nothing_more(i);
  }
}

TEST_F(AdvertiseTest, ALearnedRouteGoesOnlyToKnownPeersItHasNotPassed) {
  add_link("b4");
  add_link("b2");
  add_link("b3");
  add_link("");
  // S starts at b3 and came by way of b2, so neither may get it back. Of the four links just b4
  // gets it, with A added to the hops: b3,b2 becomes b3,b2,A. T is served here and goes over every
  // link.
  registry_.register_federated("fed/b2", "S", Clock::now(), "b2", "b3", "b3,b2");
  registry_.register_local("W", "T", Clock::now());
  sync();
  EXPECT_EQ(peers_[0]->recv(), ready_fed("S", "b3", "b3,b2,A"));
  for (std::size_t i = 0; i < links_.size(); ++i) {
    EXPECT_EQ(peers_[i]->recv(), ready_fed("T", "A", "A")) << "link " << i;
    expect_nothing_more(i);
  }
}

TEST_F(AdvertiseTest, TheLastBindingsRemovalIsWithdrawnOnceAndAnUnchangedRegistrySendsNothing) {
  add_link("b2");
  add_link("b3");
  registry_.register_local("W", "S", Clock::now());
  sync();
  // Repeated with nothing changed, so it must send nothing. The same holds for the second call
  // after the removal: the withdrawal has emptied advertised, which leaves nothing to withdraw
  // again.
  sync();
  registry_.remove("W");
  sync();
  sync();
  for (std::size_t i = 0; i < links_.size(); ++i) {
    EXPECT_EQ(peers_[i]->recv(), ready_fed("S", "A", "A"));
    EXPECT_EQ(peers_[i]->recv(), (RawFrames{"fed/A", "DISCONNECT", "S"}));
    EXPECT_TRUE(links_[i].advertised.empty());
    expect_nothing_more(i);
  }
}

TEST_F(AdvertiseTest, ALinkMarkedForReannouncementSendsEveryAnnouncementAgainOnce) {
  add_link("b2");
  registry_.register_local("W1", "S", Clock::now());
  registry_.register_local("W2", "T", Clock::now());
  sync();
  // The flag makes the next sync repeat what is already in advertised, and that sync clears it. Of
  // the three calls the first two send S and T and the third sends nothing, hence two rounds
  // below.
  links_[0].reannounce = true;
  sync();
  sync();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(peers_[0]->recv(), ready_fed("S", "A", "A")) << round;
    EXPECT_EQ(peers_[0]->recv(), ready_fed("T", "A", "A")) << round;
  }
  EXPECT_FALSE(links_[0].reannounce);
  expect_nothing_more(0);
}

TEST_F(AdvertiseTest, HeartbeatsGoOncePerAnnouncedServiceOverEachLink) {
  add_link("b2");
  add_link("b3");
  registry_.register_local("W1", "S", Clock::now());
  registry_.register_local("W2", "T", Clock::now());
  sync();
  // Heartbeats follow what each link has advertised, so they come after the sync, one for S and
  // one for T on each link.
  send_peer_heartbeats(links_);
  for (std::size_t i = 0; i < links_.size(); ++i) {
    EXPECT_EQ(peers_[i]->recv(), ready_fed("S", "A", "A"));
    EXPECT_EQ(peers_[i]->recv(), ready_fed("T", "A", "A"));
    EXPECT_EQ(peers_[i]->recv(), (RawFrames{"fed/A", "HEARTBEAT", "S"}));
    EXPECT_EQ(peers_[i]->recv(), (RawFrames{"fed/A", "HEARTBEAT", "T"}));
    expect_nothing_more(i);
  }
}

TEST_F(AdvertiseTest, AnAnnouncementThatCouldNotBeSentGoesOutOnceThePeerIsThereAndNoHeartbeatBeforeIt) {
  test_support::TempDir dir;
  const std::string endpoint = "ipc://" + dir.path() + "/peer.ipc";
  // ZeroMQ lets a socket connect to an IPC path that nobody has bound yet and keeps trying in the
  // background.
  auto link = connect_peer(*context_, endpoint, "A", "b2", 4, 4);
  ASSERT_TRUE(link) << link.error().chain();
  links_.push_back(std::move(*link));
  registry_.register_local("W", "S", Clock::now());
  sync();
  // The announcement was refused, so S is not in advertised and no heartbeat is due for it. One
  // sent now would name a service that the peer has not heard of.
  send_peer_heartbeats(links_);
  EXPECT_TRUE(links_[0].advertised.empty());

  RawPeer peer(zmq::socket_type::router, context_);
  peer.bind(endpoint);
  // The connection completes some time after the bind, so sync is repeated; S enters advertised
  // once its announcement has been accepted. That the peer's first message is READY_FED shows that
  // no heartbeat was queued before it.
  ASSERT_TRUE(wait_until([&] {
    sync();
    return links_[0].advertised.contains("S");
  }));
  EXPECT_EQ(peer.recv(), ready_fed("S", "A", "A"));
}

}  // namespace
}  // namespace korvane::broker::service_bus
