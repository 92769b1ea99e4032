// The WebSocket session of /ws against a real message bus, through a raw
// client socket that writes and reads the WebSocket frames byte by byte:
// input over a limit ends the session with a Close frame without a status
// code; a Close after publishes is answered after every publish's TRAILER;
// a stop whose grace runs out while the publish thread holds a batch leaves
// that thread nothing to post to.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "broker/handle/gateway.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_connect.hpp"
#include "support/message_bus_fixture.hpp"
#include "ws_gateway/message.hpp"
#include "ws_gateway/server.hpp"

namespace korvane::ws_gateway {
namespace {

using namespace std::chrono_literals;
using broker::handle::SocketAddress;
using broker::handle::WsGatewayHandle;

constexpr std::uint64_t kMiB = 1u << 20;

// A client frame's header: masked with a key of zeros, which leaves the
// payload as it is.
std::string frame_header(unsigned opcode, bool final, std::uint64_t length) {
  std::string header(1, static_cast<char>((final ? 0x80 : 0) | opcode));
  if (length < 126) {
    header += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    header += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) header += static_cast<char>((length >> shift) & 0xFF);
  } else {
    header += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((length >> shift) & 0xFF);
  }
  return header + std::string(4, '\0');
}

std::string client_frame(unsigned opcode, const std::string& payload) {
  return frame_header(opcode, true, payload.size()) + payload;
}

// A V3 frame as it travels: type, stream id and the rest, little-endian.
std::string le32(std::uint32_t value) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
  return out;
}

std::string publish_request(std::uint32_t stream_id, const std::string& topic, const std::string& body) {
  const auto size = static_cast<std::uint16_t>(topic.size());
  return std::string(1, '\x01') + le32(stream_id) + '\x02' + static_cast<char>(size & 0xFF) +
         static_cast<char>(size >> 8) + topic + body;
}

struct Trailer {
  std::uint32_t stream_id;
  std::uint32_t status;
};

std::optional<Trailer> trailer_of(const std::string& frame) {
  if (frame.size() < 13 || frame[0] != '\x04') return std::nullopt;
  auto at = [&](std::size_t i) {
    std::uint32_t value = 0;
    for (int b = 3; b >= 0; --b) value = (value << 8) | static_cast<unsigned char>(frame[i + b]);
    return value;
  };
  return Trailer{at(1), at(9)};
}

struct ServerFrame {
  unsigned opcode;
  std::string payload;
};

// A WebSocket client that speaks the wire itself.
class RawWebSocket {
 public:
  explicit RawWebSocket(std::uint16_t port) {
    fd_ = test::connect_loopback(port);
    if (fd_ < 0) return;
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    while (received_.find("\r\n\r\n") == std::string::npos) {
      if (!receive_some()) return;
    }
    const auto end = received_.find("\r\n\r\n") + 4;
    upgraded_ = received_.starts_with("HTTP/1.1 101 ");
    received_.erase(0, end);
  }
  ~RawWebSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool upgraded() const { return upgraded_; }

  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  // The next frame from the server, or none once the connection has ended.
  std::optional<ServerFrame> next() {
    for (;;) {
      if (auto frame = parse()) return frame;
      if (!receive_some()) return std::nullopt;
    }
  }

  // Every frame until the server ends the connection.
  std::vector<ServerFrame> until_closed() {
    std::vector<ServerFrame> frames;
    while (auto frame = next()) frames.push_back(std::move(*frame));
    return frames;
  }

 private:
  bool receive_some() {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  std::optional<ServerFrame> parse() {
    if (received_.size() < 2) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(received_.data());
    std::size_t head = 2;
    std::uint64_t length = bytes[1] & 0x7F;
    if (length >= 126) {
      const std::size_t extra = length == 126 ? 2 : 8;
      if (received_.size() < 2 + extra) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | bytes[2 + i];
      head += extra;
    }
    if (received_.size() < head + length) return std::nullopt;
    ServerFrame frame{bytes[0] & 0x0Fu, received_.substr(head, static_cast<std::size_t>(length))};
    received_.erase(0, head + static_cast<std::size_t>(length));
    return frame;
  }

  int fd_ = -1;
  bool upgraded_ = false;
  std::string received_;
};

class WsSession : public testing::Test {
 protected:
  void SetUp() override {
    GatewayConfig config;
    config.message_xpub = bus_.xpub(test::Transport::Tcp);
    config.message_xsub = bus_.xsub(test::Transport::Tcp);
    // Well-formed endpoints with no broker behind them.
    config.service_frontend = "tcp://127.0.0.1:3";
    config.action_frontend = "tcp://127.0.0.1:5";
    auto handle = WsGatewayHandle::start(*SocketAddress::parse("127.0.0.1:0"), std::move(config));
    ASSERT_TRUE(handle.has_value()) << handle.error().chain();
    gateway_.emplace(std::move(*handle));
  }

  std::uint16_t port() const { return gateway_->bound_address().port(); }

  test::MessageBusFixture bus_;
  std::optional<WsGatewayHandle> gateway_;
};

struct OverLimit {
  const char* name;
  // What the client sends: everything up to the header that goes over.
  std::string (*bytes)();
};

const OverLimit kOverLimit[] = {
    {"frame_one_byte_over_16_MiB", [] { return frame_header(2, true, 16 * kMiB + 1); }},
    {"frame_announcing_512_MiB", [] { return frame_header(2, true, 512 * kMiB); }},
    {"frame_announcing_2_to_the_63", [] { return frame_header(2, true, std::uint64_t{1} << 63); }},
    {"message_one_byte_over_64_MiB_in_frames_of_16_MiB",
     [] {
       const std::string part(16 * kMiB, 'x');
       std::string bytes = frame_header(2, false, part.size()) + part;
       for (int i = 0; i < 3; ++i) bytes += frame_header(0, false, part.size()) + part;
       return bytes + frame_header(0, true, 1);
     }},
};

void PrintTo(const OverLimit& row, std::ostream* out) { *out << row.name; }

class OverLimitInput : public WsSession, public testing::WithParamInterface<OverLimit> {};

TEST_P(OverLimitInput, EndsTheSessionWithTheWarningThenACloseWithoutStatus) {
  test_support::LogCapture logs(common::log::Level::Warn);
  RawWebSocket client(port());
  ASSERT_TRUE(client.upgraded());
  // The session serves before the input over the limit.
  client.send(client_frame(2, std::string("\x05\x09\x00\x00\x00\x00\x00\x00\x00", 9)));
  auto pong = client.next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 2u);
  client.send(GetParam().bytes());
  const auto frames = client.until_closed();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 8u);
  EXPECT_EQ(frames[0].payload, "");
  EXPECT_TRUE(logs.find([](const test_support::LogEntry& entry) {
    return entry.level == common::log::Level::Warn && entry.target == "korvane::ws_gateway::ws" &&
           entry.message.starts_with("websocket recv error: ");
  }));
}

INSTANTIATE_TEST_SUITE_P(Rows, OverLimitInput, testing::ValuesIn(kOverLimit),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WsSession, ACloseAfterPublishesIsAnsweredAfterEveryPublishsTrailer) {
  constexpr std::uint32_t kPublishes = 64;
  for (int round = 0; round < 5; ++round) {
    RawWebSocket client(port());
    ASSERT_TRUE(client.upgraded());
    std::string bytes;
    for (std::uint32_t id = 1; id <= kPublishes; ++id) bytes += client_frame(2, publish_request(id, "/closing", "x"));
    bytes += client_frame(8, std::string("\x03\xE8", 2));
    client.send(bytes);
    const auto frames = client.until_closed();
    ASSERT_FALSE(frames.empty());
    std::vector<bool> answered(kPublishes + 1, false);
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      const auto trailer = trailer_of(frames[i].payload);
      ASSERT_TRUE(trailer) << "frame " << i;
      ASSERT_LE(trailer->stream_id, kPublishes);
      EXPECT_EQ(trailer->status, 0u) << "stream " << trailer->stream_id;
      answered[trailer->stream_id] = true;
    }
    for (std::uint32_t id = 1; id <= kPublishes; ++id) EXPECT_TRUE(answered[id]) << "round " << round << " stream " << id;
    EXPECT_EQ(frames.back().opcode, 8u);
    EXPECT_EQ(frames.back().payload, std::string("\x03\xE8", 2));
  }
}

// Holds the publish thread back with its next batch in hand until released.
class HeldPublishThread {
 public:
  HeldPublishThread() {
    set_publish_hook_for_tests([this](bool answered) {
      std::unique_lock lock(mutex_);
      if (answered) {
        answered_ = true;
      } else {
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
      }
      changed_.notify_all();
    });
  }
  ~HeldPublishThread() {
    release();
    set_publish_hook_for_tests(nullptr);
  }

  bool wait_holding() { return wait([&] { return holding_; }); }
  bool wait_answered() { return wait([&] { return answered_; }); }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  template <class Condition>
  bool wait(Condition condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, condition);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
  bool answered_ = false;
};

TEST_F(WsSession, AStopWhoseGraceRunsOutWhileThePublishThreadHoldsABatchLeavesItNothingToPostTo) {
  // Freed memory is overwritten, so that a post to a destroyed I/O context
  // crashes instead of passing unseen.
  mallopt(M_PERTURB, 0xA5);
  HeldPublishThread held;
  {
    RawWebSocket client(port());
    ASSERT_TRUE(client.upgraded());
    client.send(client_frame(2, publish_request(1, "/held", "x")));
    ASSERT_TRUE(held.wait_holding());
    test_support::LogCapture logs(common::log::Level::Warn);
    EXPECT_TRUE(gateway_->stop().has_value());
    // The answer still owed kept the I/O thread busy past the grace.
    EXPECT_TRUE(logs.find([](const test_support::LogEntry& entry) {
      return entry.message.find("still busy after the") != std::string::npos;
    }));
  }
  gateway_.reset();
  held.release();
  EXPECT_TRUE(held.wait_answered());
  mallopt(M_PERTURB, 0);
}

}  // namespace
}  // namespace korvane::ws_gateway
