/*
 * Feeds tables of peer texts through the parsers for message, service and action peers, then folds
 * whole option lists into a KorvaneConfig. Failures come back as an error with a list of levels,
 * outermost first, and the tests compare that list in full, so both wording and nesting are fixed.
 * The option tests reuse one config over several calls, because what a call leaves untouched
 * matters as much as what it sets.
 */
#include "broker/parse_config/peers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/parse_config/federation_opts.hpp"

namespace korvane::broker::parse_config {
namespace {

// A bare host gets the tcp scheme and XPUB port 15561. XSUB is rebuilt from the parsed number
// minus one, while the XPUB text stays as typed: "+1" survives in the first endpoint and becomes 0
// in the second. An empty host passes through.
TEST(PeerText, MessagePeerDerivesXsubOnePortBelowXpub) {
  const struct {
    const char* text;
    MessagePeer peer;
  } cases[] = {
      {"host", {"tcp://host:15561", "tcp://host:15560"}},
      {"10.0.0.5:7000", {"tcp://10.0.0.5:7000", "tcp://10.0.0.5:6999"}},
      {"tcp://[::1]:7000", {"tcp://[::1]:7000", "tcp://[::1]:6999"}},
      {"tcp://h:+1", {"tcp://h:+1", "tcp://h:0"}},
      {"tcp://:7000", {"tcp://:7000", "tcp://:6999"}},
  };
  for (const auto& row : cases) {
    auto peer = message_peer_from_xpub(row.text);
    ASSERT_TRUE(peer.has_value()) << row.text << ": " << peer.error().chain();
    EXPECT_EQ(*peer, row.peer) << row.text;
  }
}

TEST(PeerText, MessagePeerFailuresNameTheReason) {
  const struct {
    const char* text;
    std::vector<std::string> levels;
  } cases[] = {
      {"tcp://[::1]", {"invalid IPv6 peer endpoint (expected tcp://[addr]:port)"}},
      {"tcp://host", {"peer XPUB endpoint missing port"}},
      {"tcp://host:0", {"peer XPUB port must be > 0 so XSUB can use port - 1"}},
      {"tcp://host:70000", {"invalid peer XPUB port: 70000", "number too large to fit in target type"}},
      {"tcp://host:", {"invalid peer XPUB port: ", "cannot parse integer from empty string"}},
      {"tcp://host: 1", {"invalid peer XPUB port:  1", "invalid digit found in string"}},
      {"ipc:///tmp/x", {"message peer must be tcp://\u2026, got ipc:///tmp/x"}},
      {"TCP://host:1", {"message peer must be tcp://\u2026, got TCP://host:1"}},
  };
  for (const auto& row : cases) {
    auto peer = message_peer_from_xpub(row.text);
    ASSERT_FALSE(peer.has_value()) << row.text;
    EXPECT_EQ(peer.error().levels(), row.levels) << row.text;
  }
}

TEST(PeerText, BackendPeersSplitAnIdOnlyWhenBothSidesAreMeaningful) {
  const struct {
    const char* text;
    std::string service_endpoint;
    std::string action_endpoint;
    std::string broker_id;
  } cases[] = {
      {"b2=tcp://10.0.0.2:15663", "tcp://10.0.0.2:15663", "tcp://10.0.0.2:15663", "b2"},
      {"10.0.0.2:15663", "tcp://10.0.0.2:15663", "tcp://10.0.0.2:15663", ""},
      {"hostb", "tcp://hostb:15663", "tcp://hostb:15665", ""},
      {"tcp://hostb:15663", "tcp://hostb:15663", "tcp://hostb:15663", ""},
      {"tcp://h=x:1", "tcp://h=x:1", "tcp://h=x:1", ""},
      {"=tcp://hostb:1", "=tcp://hostb:1", "=tcp://hostb:1", ""},
      {"=h", "tcp://=h:15663", "tcp://=h:15665", ""},
      {"b2=", "tcp://b2=:15663", "tcp://b2=:15665", ""},
      {"b=h:1", "tcp://h:1", "tcp://h:1", "b"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(service_peer_from_backend(row.text), (ServicePeer{row.service_endpoint, row.broker_id})) << row.text;
    EXPECT_EQ(action_peer_from_backend(row.text), (ActionPeer{row.action_endpoint, row.broker_id})) << row.text;
  }
}

TEST(FederationOpts, NonEmptyBrokerIdGoesToAllBusesAndPeersAppendInOrder) {
  KorvaneConfig config;
  config.service.peers.push_back({"tcp://earlier:1", ""});
  // An empty id counts as not given.
  ASSERT_TRUE(apply_federation_opts(config, std::string(""), {}, {}, {}).has_value());
  EXPECT_EQ(config.message.broker_id, "");

  ASSERT_TRUE(apply_federation_opts(config, std::string("b1"), {"h:7000"}, {"s=tcp://s:1"}, {"a"}).has_value());
  EXPECT_EQ(config.message.broker_id, "b1");
  EXPECT_EQ(config.service.broker_id, "b1");
  EXPECT_EQ(config.action.broker_id, "b1");
  EXPECT_EQ(config.message.peers, (std::vector<MessagePeer>{{"tcp://h:7000", "tcp://h:6999"}}));
  EXPECT_EQ(config.service.peers, (std::vector<ServicePeer>{{"tcp://earlier:1", ""}, {"tcp://s:1", "s"}}));
  EXPECT_EQ(config.action.peers, (std::vector<ActionPeer>{{"tcp://a:15665", ""}}));

  ASSERT_TRUE(apply_federation_opts(config, std::nullopt, {}, {}, {}).has_value());
  EXPECT_EQ(config.message.broker_id, "b1");
}

// Message peers are applied first and nothing is rolled back: "good:2" stays in the config, while
// the service and action lists are never reached.
TEST(FederationOpts, BadMessagePeerStopsBeforeLaterPeers) {
  KorvaneConfig config;
  auto applied = apply_federation_opts(config, std::nullopt, {"good:2", "tcp://bad"}, {"s"}, {"a"});
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().levels(),
            (std::vector<std::string>{"invalid message peer tcp://bad", "peer XPUB endpoint missing port"}));
  EXPECT_EQ(config.message.peers.size(), 1u);
  EXPECT_TRUE(config.service.peers.empty());
  EXPECT_TRUE(config.action.peers.empty());
}

}  // namespace
}  // namespace korvane::broker::parse_config
