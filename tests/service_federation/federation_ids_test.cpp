// Federation identities, correlation ids and the learning of a link's peer.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "broker/service_bus/federation_ids.hpp"
#include "broker/service_bus/links.hpp"

namespace korvane::broker::service_bus {
namespace {

using namespace std::string_literals;

TEST(FederationIdsTest, FederationIdentityNeedsThePrefixAndAtLeastOneMoreCharacter) {
  struct Row {
    const char* name;
    std::string identity;
    bool fed;
  };
  // The last three rows each break one rule: the prefix is matched in exact case, 0xff cannot
  // occur in valid UTF-8, and other prefixes do not count.
  const Row rows[] = {
      {"prefix alone", "fed/", false},
      {"one character after it", "fed/b", true},
      {"a broker id", "fed/0b8e7c1e-9a4f-4c55-a0c2-6f1d3f4a5b6c", true},
      {"other letter case", "FED/b", false},
      {"invalid UTF-8", "fed/\xff"s, false},
      {"a worker identity", "worker-1234abcd", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_fed_identity(row.identity), row.fed);
    // The two functions must agree on every row: an identity counts as federated exactly when a
    // broker id can be taken from it.
    EXPECT_EQ(parse_fed_broker_id(row.identity).has_value(), row.fed);
  }
  EXPECT_EQ(parse_fed_broker_id("fed/b2"), "b2");
}

TEST(FederationIdsTest, CorrelationIdCarriesAFreshUuidAndItsHopPath) {
  const std::string id = make_corr_id("b1,b2");
  EXPECT_TRUE(std::regex_match(id, std::regex("fedreq/[0-9a-f]{32}/b1,b2"))) << id;
  EXPECT_NE(make_corr_id("b1,b2"), id);
  const auto parsed = parse_corr_id(id);
  ASSERT_TRUE(parsed);
  // "fedreq/" is 7 characters long and the uuid is 32 hex digits without dashes, so the slash
  // before the path is at index 39.
  EXPECT_EQ(parsed->uuid, id.substr(7, 32));
  EXPECT_EQ(parsed->path, "b1,b2");
  const auto empty_path = parse_corr_id(make_corr_id(""));
  ASSERT_TRUE(empty_path);
  EXPECT_EQ(empty_path->path, "");
}

TEST(FederationIdsTest, TextsThatAreNotCorrelationIdsParseToNothing) {
  // A second slash is needed to end the uuid, so "fedreq/no-slash" fails. The uuid's own form is
  // not checked: "u" passes below.
  for (const std::string& text : {"fedreq"s, "fedreq/no-slash"s, "client-1"s, "fedreq/\xff/a"s, ""s}) {
    EXPECT_FALSE(parse_corr_id(text)) << text;
  }
  // The path is taken as it is, further slashes and all.
  EXPECT_EQ(parse_corr_id("fedreq/u/a/b")->path, "a/b");
}

// The sockets are default-made and belong to no context, which is enough here because learning an
// id does not use them.
PeerLink unconnected(std::optional<std::string> peer_id) {
  return PeerLink{std::move(peer_id), zmq::socket_t(), {}, zmq::socket_t(), false};
}

TEST(FederationIdsTest, APeerIdIsLearnedByTheFirstUnnamedLinkOnce) {
  std::vector<PeerLink> links;
  links.push_back(unconnected("b"));
  links.push_back(unconnected(std::nullopt));
  links.push_back(unconnected(std::nullopt));
  // c goes to links[1], the first without a name. Repeating c, or giving b, which links[0] already
  // has, changes nothing. Later d takes links[2], and e finds no unnamed link and is dropped.
  learn_peer_broker_id(links, "c");
  learn_peer_broker_id(links, "c");
  learn_peer_broker_id(links, "b");
  EXPECT_EQ(links[0].peer_id, "b");
  EXPECT_EQ(links[1].peer_id, "c");
  EXPECT_EQ(links[2].peer_id, std::nullopt);
  learn_peer_broker_id(links, "d");
  learn_peer_broker_id(links, "e");
  EXPECT_EQ(links[2].peer_id, "d");
}

}  // namespace
}  // namespace korvane::broker::service_bus
