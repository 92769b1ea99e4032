// A gateway on an ephemeral loopback port with no broker behind it, and a
// raw HTTP client that speaks to it byte by byte.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/handle/gateway.hpp"
#include "support/loopback_connect.hpp"
#include "ws_gateway/server.hpp"

namespace korvane::ws_gateway::testing_gateway {

// One blocking loopback connection; every read waits at most 10 s.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(test::connect_loopback(port)) {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Sends the request and reads until the server closes (Connection: close).
  std::string exchange(std::string_view request) {
    send(request);
    return read_until_close();
  }

  // What arrives until the server closes, or the read waited 10 s.
  std::string read_until_close() {
    std::string out;
    while (read_some(out) > 0) {
    }
    return out;
  }

  // What arrives until `out` holds `text`, the server closes or the read
  // waited 10 s.
  std::string read_until(std::string_view text) {
    std::string out;
    while (out.find(text) == std::string::npos && read_some(out) > 0) {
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

  // True when nothing has arrived and the connection is still open.
  bool open_and_quiet() {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
  }

 private:
  ssize_t read_some(std::string& out) {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    return n;
  }

  int fd_ = -1;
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

inline Reply parse(const std::string& raw) {
  Reply reply;
  const auto split = raw.find("\r\n\r\n");
  reply.head = raw.substr(0, split);
  reply.body = split == std::string::npos ? "" : raw.substr(split + 4);
  if (raw.size() > 12) reply.status = std::stoi(raw.substr(9, 3));
  return reply;
}

inline discovery::DiscoverResponse sample_document() {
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
  void start(std::vector<std::string> origins = {}, std::function<void(Router&)> mount = {},
             RequestTimeouts timeouts = {}) {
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
    config.request_timeouts = timeouts;
    auto handle = broker::handle::WsGatewayHandle::start(*broker::handle::SocketAddress::parse("127.0.0.1:0"),
                                                         std::move(config));
    ASSERT_TRUE(handle.has_value()) << handle.error().chain();
    gateway_.emplace(std::move(*handle));
  }

  std::uint16_t port() const { return gateway_->bound_address().port(); }

  Reply request(const std::string& method, const std::string& path, const std::string& extra = "") {
    RawClient client(port());
    EXPECT_TRUE(client.connected());
    return parse(client.exchange(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra +
                                 "\r\n"));
  }

  std::optional<broker::handle::WsGatewayHandle> gateway_;
};

}  // namespace korvane::ws_gateway::testing_gateway
