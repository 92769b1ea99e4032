// The building blocks of the federated action loop on their own: remote routes and
// their sweep, the choice of a route for a goal, links and the peers they
// learn, and the advertisements sent over links.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/action_bus/advertise.hpp"
#include "broker/action_bus/goal_dispatch.hpp"
#include "broker/action_bus/links.hpp"
#include "broker/action_bus/routes.hpp"
#include "common/time.hpp"
#include "support/raw_peer.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::broker::action_bus::bridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::RawFrames;
using test_support::RawPeer;

TEST(RemoteActionsTest, SweepDropsRoutesSilentStrictlyLongerThanTheTimeoutAndNamesEachActionAndLink) {
  RemoteActions remote;
  const Clock::time_point t0{};
  remote.upsert("/b", 1, "x", "x", t0);
  remote.upsert("/a", 1, "x", "x", t0);
  remote.upsert("/a", 0, "y", "y", t0);
  // One nanosecond later than the others. At the sweep they have been silent for 7500 ms + 1 ns
  // and go, while /c has been silent for exactly 7500 ms and stays.
  remote.upsert("/c", 0, "y", "y", t0 + 1ns);
  const auto stale = remote.sweep_dead(t0 + 7500ms + 1ns, 7500ms);
  // Stale routes come ordered by link and then by action, not in the order they were added.
  EXPECT_EQ(stale, (std::vector<StaleRoute>{{0, "/a"}, {1, "/a"}, {1, "/b"}}));
  EXPECT_EQ(remote.routes("/a"), nullptr);
  ASSERT_NE(remote.routes("/c"), nullptr);
  EXPECT_TRUE(remote.has_link(0));
  // A link counts as present while some route uses it: /c still holds link 0, and link 1 lost both
  // of its routes.
  EXPECT_FALSE(remote.has_link(1));
  EXPECT_TRUE(remote.sweep_dead(t0 + 7500ms + 1ns, 7500ms).empty());
  // A time-out of u64 max milliseconds ("never") sweeps nothing, ever.
  EXPECT_TRUE(remote.sweep_dead(Clock::time_point::max(), common::millis_to_duration(UINT64_MAX)).empty());
  // Silent for nearly the clock's whole range, /c still stands: neither converting the huge
  // timeout nor comparing with it may wrap round.
  EXPECT_NE(remote.routes("/c"), nullptr);
}

TEST(RemoteActionsTest, UpsertReplacesTheLinksRouteAndHeartbeatNeverCreatesOne) {
  RemoteActions remote;
  const Clock::time_point t0{};
  remote.upsert("/a", 0, "x", "x", t0);
  // The same action over the same link replaces the first route, origin and hops included, so with
  // link 1 there are two routes and not three.
  remote.upsert("/a", 0, "y", "y,z", t0);
  remote.upsert("/a", 1, "w", "w", t0);
  ASSERT_NE(remote.routes("/a"), nullptr);
  ASSERT_EQ(remote.routes("/a")->size(), 2u);
  EXPECT_EQ((*remote.routes("/a"))[0].hops, "y,z");
  // Link 1 is known for /a, but a heartbeat counts per action as well as per link, so /b stays
  // unknown.
  EXPECT_FALSE(remote.heartbeat_peer(1, "/b", t0));
  EXPECT_EQ(remote.routes("/b"), nullptr);
  EXPECT_TRUE(remote.heartbeat_peer(1, "/a", t0 + 5s));
  // Link 1 was refreshed at this very moment, while link 0 has been silent for 5 s against a
  // timeout of 1 s.
  EXPECT_EQ(remote.sweep_dead(t0 + 5s, 1s), (std::vector<StaleRoute>{{0, "/a"}}));
  remote.remove_action_peer(1, "/a");
  // Removing an action's last route removes its entry: the answer is null, not an empty list.
  EXPECT_EQ(remote.routes("/a"), nullptr);
}

// `path` lists the brokers a goal has passed, separated by commas; an empty optional in `expected`
// means that no route may be used.
struct RouteRow {
  const char* name;
  std::vector<RemoteRoute> routes;
  std::string path;
  std::vector<std::optional<std::size_t>> expected;  // links chosen by successive goals
};

TEST(SelectRemoteTest, ChoosesRoundRobinAmongRoutesThatPassNoBrokerOfThePath) {
  // A route is barred when a broker of its origin or hops is on the path. With path "x,a,b" the
  // route "a,c" falls to its hop a, though its origin c is absent. Names compare as whole
  // elements: "ab" matches neither "a" nor "b", and the gap in "a,,b" does not match the gaps in
  // "c,,".
  const RouteRow rows[] = {
      {"two links alternate", {{"a", "a", {}, 0}, {"c", "c", {}, 1}}, "b", {0, 1, 0}},
      {"origin on the path", {{"a", "a", {}, 0}, {"c", "c", {}, 1}}, "a,a,b", {1, 1}},
      {"hop on the path", {{"c", "a,c", {}, 0}}, "x,a,b", {std::nullopt}},
      {"whole elements only", {{"x", "ab,bc", {}, 0}}, "a,b,c", {0}},
      {"prefix is no element", {{"ab", "ab", {}, 0}}, "a,b", {0}},
      {"empty hop never matches", {{"c", "c,,", {}, 0}}, "a,,b", {0}},
  };
  for (const RouteRow& row : rows) {
    SCOPED_TRACE(row.name);
    RemoteActions remote;
    for (const RemoteRoute& r : row.routes) remote.upsert("/nav", r.link, r.origin, r.hops, {});
    // The cursor outlives a single choice, which is what makes successive goals alternate 0, 1, 0;
    // a new map per row starts each rotation afresh.
    WorkerRegistry::Map<std::uint64_t> cursors;
    for (const auto& want : row.expected) {
      const auto got = dispatch::select_remote(remote, cursors, "/nav", row.path);
      EXPECT_EQ(got ? std::optional<std::size_t>(got->link) : std::nullopt, want);
    }
  }
}

class LinkTest : public ::testing::Test {
 protected:
  // Adds one router per link, so routers_[i] faces links[i] as long as a test stores the links in
  // the order it makes them.
  PeerLink link_to(std::string_view peer_id) {
    // The count before the push gives each inproc name a number of its own within the context.
    const std::string endpoint = "inproc://fed-link-" + std::to_string(routers_.size());
    routers_.push_back(std::make_unique<RawPeer>(zmq::socket_type::router, context_));
    routers_.back()->bind(endpoint);
    auto link = remote::connect_peer(*context_, endpoint, "b", peer_id, 8, 8);
    EXPECT_TRUE(link.has_value());
    return std::move(*link);
  }
  // Nothing more arrives: a marker sent after everything else comes first.
  void expect_quiet(std::size_t i, PeerLink& link) {
    RawPeer& router = *routers_[i];
    const std::vector<std::string_view> mark{"MARK"};
    // Sent straight on the socket, past the advertising code, so the marker is never taken for an
    // advertisement.
    ASSERT_TRUE(korvane::zmq_helpers::send_parts(link.socket, mark).has_value());
    EXPECT_EQ(router.recv(), (RawFrames{"fed/b", "MARK"}));
  }

  // Outlives the links, which are locals of the test bodies; closing a ZeroMQ context waits until
  // its sockets are closed.
  std::shared_ptr<zmq::context_t> context_ = std::make_shared<zmq::context_t>();
  std::vector<std::unique_ptr<RawPeer>> routers_;
};

TEST_F(LinkTest, LinkCannotConnectToAMalformedEndpoint) {
  auto link = remote::connect_peer(*context_, "nowhere", "b", "a", 8, 8);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().message(), "connect action federation DEALER to nowhere");
}

TEST_F(LinkTest, UnnamedLinkAdoptsTheFirstUnknownPeerAndLaterOnesAreTiedToNoLink) {
  std::vector<PeerLink> links;
  links.push_back(link_to("a"));
  links.push_back(link_to(""));
  // A link already named "a" is found first, so the unnamed link stays free for a stranger.
  EXPECT_EQ(remote::learn_peer_broker_id(links, "a"), 0u);
  EXPECT_EQ(remote::learn_peer_broker_id(links, "c"), 1u);
  // The adopted name is stored in the link itself, so the next lookup of "c" finds it by name.
  EXPECT_EQ(links[1].peer_id, "c");
  EXPECT_EQ(remote::learn_peer_broker_id(links, "c"), 1u);
  // No unnamed link is left to adopt "d", and link 1 keeps the name it has.
  EXPECT_EQ(remote::learn_peer_broker_id(links, "d"), std::nullopt);
}

TEST_F(LinkTest, SyncSendsOnlyChangesAndHeartbeatsWhatWasAdvertised) {
  std::vector<PeerLink> links;
  links.push_back(link_to("a"));
  WorkerRegistry registry;
  RemoteActions remote;
  registry.register_local("w1", "/nav", {});
  advertise::sync_all_advertisements(links, registry, remote, "b");
  EXPECT_EQ(routers_[0]->recv(), (RawFrames{"fed/b", "READY_FED", "/nav", "b", "b"}));
  // Nothing changed since the last sync, so nothing may be sent.
  advertise::sync_all_advertisements(links, registry, remote, "b");
  expect_quiet(0, links[0]);
  // Takes neither registry nor routes: what to refresh comes from what the links recorded as
  // advertised.
  advertise::send_peer_heartbeats(links);
  EXPECT_EQ(routers_[0]->recv(), (RawFrames{"fed/b", "HEARTBEAT", "/nav"}));
  // w1 was the sole server of /nav, so the next sync has to withdraw the action.
  registry.remove("w1");
  advertise::sync_all_advertisements(links, registry, remote, "b");
  EXPECT_EQ(routers_[0]->recv(), (RawFrames{"fed/b", "DISCONNECT", "/nav"}));
  advertise::send_peer_heartbeats(links);
  expect_quiet(0, links[0]);
}

TEST_F(LinkTest, LearnedRoutesGoOnlyToKnownPeersNotOnTheirPathNorBackOverTheirOwnLink) {
  std::vector<PeerLink> links;
  links.push_back(link_to("a"));
  links.push_back(link_to("c"));
  links.push_back(link_to(""));
  WorkerRegistry registry;
  RemoteActions remote;
  remote.upsert("/nav", 0, "a", "a", {});
  // Reaches nobody: link 0 is where it came from, c is already on its path, and the third link's
  // peer has no name to check against the path.
  remote.upsert("/dock", 0, "c", "c,a", {});
  registry.register_local("w1", "/arm", {});
  // A remote route for an action that is also served locally must not change how /arm is offered.
  remote.upsert("/arm", 1, "c", "c", {});
  advertise::sync_all_advertisements(links, registry, remote, "b");

  // Reads until 200 ms pass in silence, then sorts, so the order in which actions are sent does
  // not matter.
  auto received = [&](std::size_t i) {
    std::vector<RawFrames> frames;
    while (auto f = routers_[i]->recv(200ms)) frames.push_back(*f);
    std::sort(frames.begin(), frames.end());
    return frames;
  };
  // A local action is always offered as this broker's own.
  EXPECT_EQ(received(0), (std::vector<RawFrames>{{"fed/b", "READY_FED", "/arm", "b", "b"}}));
  EXPECT_EQ(received(1), (std::vector<RawFrames>{{"fed/b", "READY_FED", "/arm", "b", "b"},
                                                 {"fed/b", "READY_FED", "/nav", "a", "a,b"}}));
  EXPECT_EQ(received(2), (std::vector<RawFrames>{{"fed/b", "READY_FED", "/arm", "b", "b"}}));
}

}  // namespace
}  // namespace korvane::broker::action_bus::bridge
