/*
 * Drives the gateway over real loopback connections to check its routes, CORS headers, pipelining
 * and shutdown, and asks the CORS policy and the start function directly for decisions that need
 * no client. Tests on the fixture call `start()` first, since requests and raw clients need the
 * port it bound. The shutdown tests keep a client connected across `stop()`, so they see both how
 * long the stop takes and whether the server closes its side.
 */
#include "ws_gateway/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "broker/handle/gateway.hpp"
#include "ws_gateway/gateway_fixture.hpp"

namespace korvane::ws_gateway {
namespace {

using broker::handle::ApiListener;
using broker::handle::SocketAddress;
using broker::handle::WsGatewayHandle;
using testing_gateway::GatewayServer;
using testing_gateway::parse;
using testing_gateway::RawClient;
using testing_gateway::Reply;
using testing_gateway::sample_document;

TEST_F(GatewayServer, DiscoverServesTheDocumentWithTheBoundApiUrl) {
  start();
  const Reply reply = request("GET", "/api/v1/discover");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  auto expected = sample_document();
  // The served document differs from the sample in its URL, which has to carry the port really
  // bound; the body is then compared byte for byte.
  expected.api_url = "http://127.0.0.1:" + std::to_string(port());
  EXPECT_EQ(reply.body, discovery::write_discover_json(expected));
  EXPECT_TRUE(gateway_->stop().has_value());
}

TEST_F(GatewayServer, RoutingAnswersHeadNotFoundAndMethodNotAllowed) {
  start();
  const Reply get = request("GET", "/api/v1/discover");
  const Reply head = request("HEAD", "/api/v1/discover");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // A HEAD answer announces the length of the body a GET would carry, though it sends none.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(request("POST", "/api/v1/discover", "Content-Length: 0\r\n").status, 405);
  const Reply missing = request("GET", "/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
}

TEST_F(GatewayServer, OptionsOnAnyPathIsAnsweredByTheCorsLayer) {
  start({"*"});
  // The last path has no route, yet OPTIONS gets 200 there, so the CORS answer must come before
  // routing can turn it into a 404.
  for (const char* path : {"/ws", "/api/v1/discover", "/does/not/exist"}) {
    const Reply reply = request("OPTIONS", path, "Origin: http://a\r\n");
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body, "") << path;
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*") << path;
    EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), "GET,POST,DELETE,OPTIONS") << path;
    EXPECT_EQ(reply.header("Access-Control-Allow-Headers"), "*") << path;
    EXPECT_EQ(reply.header("Vary"), "Origin,Access-Control-Request-Method,Access-Control-Request-Headers") << path;
  }
}

// One request against one configuration. An empty `sent` or `host` means the request lacks that
// header; an empty `allowed` means no origin is granted.
struct OriginCase {
  const char* name;
  std::vector<std::string> configured;
  std::optional<std::string> sent;
  std::optional<std::string> host;
  std::optional<std::string> allowed;
};

TEST(Cors, AllowOriginTable) {
  const std::vector<std::string> own{"http://127.0.0.1:80", "http://localhost:80"};
  const OriginCase cases[] = {
      {"none_configured_another_site", {}, "http://x", "127.0.0.1:80", std::nullopt},
      {"none_configured_own_origin", {}, "http://localhost:80", "127.0.0.1:80", "http://localhost:80"},
      {"none_configured_origin_of_the_host", {}, "http://robot:80", "robot:80", "http://robot:80"},
      {"origin_of_the_host_on_another_port", {}, "http://robot:81", "robot:80", std::nullopt},
      {"none_configured_no_origin", {}, std::nullopt, "127.0.0.1:80", std::nullopt},
      {"any_when_asked_for", {"*"}, "http://x", "127.0.0.1:80", "*"},
      {"any_without_origin", {"*"}, std::nullopt, std::nullopt, "*"},
      {"exact_match_echoed", {"http://a", "http://b"}, "http://b", "127.0.0.1:80", "http://b"},
      {"own_beside_configured", {"http://a"}, "http://127.0.0.1:80", "127.0.0.1:80", "http://127.0.0.1:80"},
      {"case_differs", {"http://a"}, "HTTP://A", "127.0.0.1:80", std::nullopt},
      {"trailing_slash", {"http://a"}, "http://a/", "127.0.0.1:80", std::nullopt},
      {"empty_origin_matches_nothing", {""}, "http://a", "127.0.0.1:80", std::nullopt},
      {"no_origin_header", {"http://a"}, std::nullopt, "127.0.0.1:80", std::nullopt},
  };
  for (const auto& c : cases) {
    auto policy = CorsPolicy::build(c.configured, own);
    ASSERT_TRUE(policy.has_value()) << c.name;
    EXPECT_EQ(policy->allow_origin(c.sent, c.host), c.allowed) << c.name;
  }
  // One bad entry fails the whole list, even beside a good one. The explicit length 3 keeps the
  // zero byte inside the string; without it the literal would end after `a`.
  for (const std::string& bad : std::vector<std::string>{"http://a\nb", "http://a\x7f", std::string("a\0b", 3)}) {
    auto policy = CorsPolicy::build({"http://ok", bad});
    ASSERT_FALSE(policy.has_value());
    EXPECT_EQ(policy.error().message(), "invalid --cors-origin");
  }
  // Not every unusual byte is refused: a tab and bytes above 0x7F are accepted.
  EXPECT_TRUE(CorsPolicy::build({"http://a\tb", "http://\xC3\xA9"}).has_value());
}

TEST(GatewayStart, BadOriginFailsBeforeBindingAndBusyAddressFailsTheBind) {
  GatewayConfig bad;
  bad.cors_origins = {"x\ny"};
  // The error must be the origin's and not a bind error, which shows that the origins are checked
  // first.
  auto refused = WsGatewayHandle::start(*SocketAddress::parse("127.0.0.1:0"), bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid --cors-origin");

  // Held by a listener of the test's own: a gateway's listener belongs to
  // its thread, which, for a gateway without buses, may have ended and
  // closed it before the second start binds.
  auto holder = ApiListener::bind(*SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(holder.has_value());
  // Port 0 lets the system choose, so the address to collide with is known only once the holder is
  // bound.
  const std::string taken = holder->address().to_string();
  auto second = WsGatewayHandle::start(*SocketAddress::parse(taken), GatewayConfig{});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "bind API listen " + taken);
}

// Two requests sent in one go are answered in order on the one connection;
// the first answer is far larger than the socket takes at once, so most of
// it waits for room, and both still arrive whole.
TEST_F(GatewayServer, PipelinedRequestsAreAnsweredInOrderAndABodyLargerThanTheSocketGoesOutWhole) {
  std::string big(16 << 20, '\0');
  // The letters step by 7 modulo 26 (a, h, o, v, c and so on) and repeat only after 26 bytes, so a
  // lost or repeated chunk shows up unless its size is a multiple of 26.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
  start({}, [&big](Router& router) {
    router.add("/big", "GET", [&big](const HttpRequest&) { return HttpResponse::text(200, "text/plain", big); });
    router.add("/small", "GET", [](const HttpRequest&) { return HttpResponse::text(200, "text/plain", "second"); });
  });
  RawClient client(port());
  ASSERT_TRUE(client.connected());
  const std::string raw = client.exchange(
      "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const Reply first = parse(raw);
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(first.header("Content-Length"), std::to_string(big.size()));
  // `parse` leaves everything after the first header block in `body`, the second answer included,
  // so the body may be longer than its Content-Length.
  ASSERT_GE(first.body.size(), big.size());
  EXPECT_TRUE(first.body.compare(0, big.size(), big) == 0);
  // The second answer must begin exactly where the first one's announced length ends.
  const Reply second = parse(first.body.substr(big.size()));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.header("Connection"), "close");
  EXPECT_EQ(second.body, "second");
}

TEST_F(GatewayServer, StopClosesIdleConnectionsAndASecondStopDoesNothing) {
  start();
  RawClient idle(port());
  ASSERT_TRUE(idle.connected());
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(gateway_->stop().has_value());
  // An idle connection does not hold the server for the grace period.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  EXPECT_TRUE(idle.closed_by_server());
  // Stopping again is not an error: the handle stays usable and reports success.
  EXPECT_TRUE(gateway_->stop().has_value());
}

// A connection the listener accepts just as the stop begins races the close
// of the listener and the close of idle connections; round after round, the
// stop neither crashes nor waits out the grace period.
TEST_F(GatewayServer, StopRacingAFreshConnectionEndsPromptlyEveryTime) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    start();
    // No request is sent, so the stop follows the connect at once and may find the connection not
    // yet accepted, or only just.
    RawClient fresh(port());
    ASSERT_TRUE(fresh.connected());
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(gateway_->stop().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_TRUE(fresh.closed_by_server());
    // Dropping the stopped gateway here lets the next round start from an empty handle.
    gateway_.reset();
  }
}

}  // namespace
}  // namespace korvane::ws_gateway
