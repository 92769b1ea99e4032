#include "ws_gateway/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "broker/handle/gateway.hpp"

namespace korvane::ws_gateway {
namespace {

using broker::handle::SocketAddress;
using broker::handle::WsGatewayHandle;

// One blocking HTTP/1.1 exchange on a fresh loopback connection.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }

  bool connected() const { return connected_; }

  // Sends the request and reads until the server closes (Connection: close).
  std::string exchange(const std::string& request) {
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // True when the server ended the connection: closed after accepting it,
  // or reset it when the listener closed before accepting it.
  bool closed_by_server() {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

struct Reply {
  int status = 0;
  std::string head;
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const auto at = head.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

Reply parse(const std::string& raw) {
  Reply reply;
  const auto split = raw.find("\r\n\r\n");
  reply.head = raw.substr(0, split);
  reply.body = split == std::string::npos ? "" : raw.substr(split + 4);
  if (raw.size() > 12) reply.status = std::stoi(raw.substr(9, 3));
  return reply;
}

discovery::DiscoverResponse sample_document() {
  discovery::DiscoverResponse doc;
  doc.broker_id = "b7";
  doc.advertise_host = "127.0.0.1";
  doc.api_url = "http://127.0.0.1:0";
  doc.message_xsub = "tcp://127.0.0.1:1";
  doc.message_xpub = "tcp://127.0.0.1:2";
  doc.service_frontend = "tcp://127.0.0.1:3";
  doc.service_backend = "tcp://127.0.0.1:4";
  doc.action_frontend = "tcp://127.0.0.1:5";
  doc.action_backend = "tcp://127.0.0.1:6";
  return doc;
}

class GatewayServer : public testing::Test {
 protected:
  void start(std::vector<std::string> origins = {}, std::function<void(Router&)> mount = {}) {
    GatewayConfig config;
    config.mount_console = std::move(mount);
    // Well-formed endpoints with no broker behind them: the gateway's bus
    // clients connect in the background.
    config.message_xpub = "tcp://127.0.0.1:2";
    config.message_xsub = "tcp://127.0.0.1:1";
    config.service_frontend = "tcp://127.0.0.1:3";
    config.action_frontend = "tcp://127.0.0.1:5";
    config.cors_origins = std::move(origins);
    config.discover = std::make_shared<discovery::DiscoverResponse>(sample_document());
    auto handle = WsGatewayHandle::start(*SocketAddress::parse("127.0.0.1:0"), std::move(config));
    ASSERT_TRUE(handle.has_value()) << handle.error().chain();
    gateway_.emplace(std::move(*handle));
  }

  Reply request(const std::string& method, const std::string& path, const std::string& extra = "") {
    RawClient client(gateway_->bound_address().port());
    EXPECT_TRUE(client.connected());
    return parse(client.exchange(method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra +
                                 "\r\n"));
  }

  std::optional<WsGatewayHandle> gateway_;
};

TEST_F(GatewayServer, DiscoverServesTheDocumentWithTheBoundApiUrl) {
  start();
  const Reply reply = request("GET", "/api/v1/discover");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  auto expected = sample_document();
  expected.api_url = "http://127.0.0.1:" + std::to_string(gateway_->bound_address().port());
  EXPECT_EQ(reply.body, discovery::write_discover_json(expected));
  EXPECT_TRUE(gateway_->stop().has_value());
}

TEST_F(GatewayServer, RoutingAnswersHeadNotFoundAndMethodNotAllowed) {
  start();
  const Reply get = request("GET", "/api/v1/discover");
  const Reply head = request("HEAD", "/api/v1/discover");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(request("POST", "/api/v1/discover", "Content-Length: 0\r\n").status, 405);
  const Reply missing = request("GET", "/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
}

TEST_F(GatewayServer, OptionsOnAnyPathIsAnsweredByTheCorsLayer) {
  start();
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

struct OriginCase {
  const char* name;
  std::vector<std::string> configured;
  std::optional<std::string> sent;
  std::optional<std::string> allowed;
};

TEST(Cors, AllowOriginTable) {
  const OriginCase cases[] = {
      {"none_configured_any_origin", {}, "http://x", "*"},
      {"none_configured_no_origin", {}, std::nullopt, "*"},
      {"exact_match_echoed", {"http://a", "http://b"}, "http://b", "http://b"},
      {"case_differs", {"http://a"}, "HTTP://A", std::nullopt},
      {"trailing_slash", {"http://a"}, "http://a/", std::nullopt},
      {"empty_origin_matches_nothing", {""}, "http://a", std::nullopt},
      {"no_origin_header", {"http://a"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto policy = CorsPolicy::build(c.configured);
    ASSERT_TRUE(policy.has_value()) << c.name;
    EXPECT_EQ(policy->allow_origin(c.sent), c.allowed) << c.name;
  }
  for (const std::string& bad : std::vector<std::string>{"http://a\nb", "http://a\x7f", std::string("a\0b", 3)}) {
    auto policy = CorsPolicy::build({"http://ok", bad});
    ASSERT_FALSE(policy.has_value());
    EXPECT_EQ(policy.error().message(), "invalid --cors-origin");
  }
  EXPECT_TRUE(CorsPolicy::build({"http://a\tb", "http://\xC3\xA9"}).has_value());
}

TEST(GatewayStart, BadOriginFailsBeforeBindingAndBusyAddressFailsTheBind) {
  GatewayConfig bad;
  bad.cors_origins = {"x\ny"};
  auto refused = WsGatewayHandle::start(*SocketAddress::parse("127.0.0.1:0"), bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid --cors-origin");

  auto first = WsGatewayHandle::start(*SocketAddress::parse("127.0.0.1:0"), GatewayConfig{});
  ASSERT_TRUE(first.has_value());
  const std::string taken = first->bound_address().to_string();
  auto second = WsGatewayHandle::start(*SocketAddress::parse(taken), GatewayConfig{});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "bind API listen " + taken);
}

// Two requests sent in one go are answered in order on the one connection;
// the first answer is far larger than the socket takes at once, so most of
// it waits for room, and both still arrive whole.
TEST_F(GatewayServer, PipelinedRequestsAreAnsweredInOrderAndABodyLargerThanTheSocketGoesOutWhole) {
  std::string big(16 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
  start({}, [&big](Router& router) {
    router.add("/big", "GET", [&big](const HttpRequest&) { return HttpResponse::text(200, "text/plain", big); });
    router.add("/small", "GET", [](const HttpRequest&) { return HttpResponse::text(200, "text/plain", "second"); });
  });
  RawClient client(gateway_->bound_address().port());
  ASSERT_TRUE(client.connected());
  const std::string raw = client.exchange(
      "GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const Reply first = parse(raw);
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(first.header("Content-Length"), std::to_string(big.size()));
  ASSERT_GE(first.body.size(), big.size());
  EXPECT_TRUE(first.body.compare(0, big.size(), big) == 0);
  const Reply second = parse(first.body.substr(big.size()));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.header("Connection"), "close");
  EXPECT_EQ(second.body, "second");
}

TEST_F(GatewayServer, StopClosesIdleConnectionsAndASecondStopDoesNothing) {
  start();
  RawClient idle(gateway_->bound_address().port());
  ASSERT_TRUE(idle.connected());
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(gateway_->stop().has_value());
  // An idle connection does not hold the server for the grace period.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(gateway_->stop().has_value());
}

// A connection the listener accepts just as the stop begins races the close
// of the listener and the close of idle connections; round after round, the
// stop neither crashes nor waits out the grace period.
TEST_F(GatewayServer, StopRacingAFreshConnectionEndsPromptlyEveryTime) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    start();
    RawClient fresh(gateway_->bound_address().port());
    ASSERT_TRUE(fresh.connected());
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(gateway_->stop().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_TRUE(fresh.closed_by_server());
    gateway_.reset();
  }
}

}  // namespace
}  // namespace korvane::ws_gateway
