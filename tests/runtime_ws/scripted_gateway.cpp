/*
 * Runs a small WebSocket server on a thread of its own, for tests to point a client at. The
 * constructor has the port listening before the thread starts, so url() works at once. serve()
 * takes one connection at a time, answers what it must, and logs frames and times under mutex_,
 * which the accessors lock to return copies. stop_, current_fd_ and the join let the destructor
 * end that thread.
 */
#include <utility>
// Boost 1.74's Asio needs <utility> before its own headers.
#include "scripted_gateway.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace korvane::runtime::ws_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

ScriptedGateway::ScriptedGateway() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes the kernel pick a free one, which getsockname then reports.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 8);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// serve() polls listen_fd_, so it is closed only after the join.
ScriptedGateway::~ScriptedGateway() {
  stop_.store(true);
  // Ends a blocking read of the connection being served.
  if (const int fd = current_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}

std::string ScriptedGateway::url() const { return fmt::format("ws://127.0.0.1:{}/ws", port_); }

std::vector<Received> ScriptedGateway::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}
std::vector<Clock::time_point> ScriptedGateway::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}
std::vector<Clock::time_point> ScriptedGateway::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

// The condition runs without mutex_ held, so it may call received(), opened() or ended(). It is
// tested before the deadline, so even a zero timeout tests it once.
bool ScriptedGateway::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One connection at a time; the destructor ends a blocking read by shutting
// the connection's socket down.
void ScriptedGateway::serve() {
  asio::io_context io;
  int connection = 0;
  while (!stop_.load()) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    // The 20 ms limit lets an idle server notice stop_.
    if (::poll(&pfd, 1, 20) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    asio::ip::tcp::socket socket(io, asio::ip::tcp::v4(), fd);
    websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
    beast::error_code ec;
    ws.accept(ec);
    if (ec) continue;
    // Failed handshakes are not counted, so connection 1 is opened_[0].
    ++connection;
    {
      std::lock_guard lock(mutex_);
      opened_.push_back(Clock::now());
    }
    current_fd_.store(ws.next_layer().native_handle());
    beast::flat_buffer buffer;
    while (!stop_.load()) {
      // Beast appends to the buffer, so the last frame must go first.
      buffer.clear();
      ws.read(buffer, ec);
      if (ec) break;
      const auto data = buffer.cdata();
      auto frame = ws_rpc::decode_frame(std::string_view(static_cast<const char*>(data.data()), data.size()));
      // Undecodable messages are neither answered nor recorded.
      if (!frame) continue;
      std::optional<ws_rpc::Frame> answer;
      if (const auto* ping = std::get_if<ws_rpc::frame::Ping>(&*frame); ping && answer_pings_.load()) {
        answer = ws_rpc::frame::Pong{ping->stream_id};
      } else if (const auto* cancel = std::get_if<ws_rpc::frame::Cancel>(&*frame)) {
        answer = ws_rpc::frame::Trailer{cancel->stream_id, 1, "cancelled"};
      }
      if (answer) {
        ws.binary(true);
        ws.write(asio::buffer(*ws_rpc::encode_frame(*answer)), ec);
      }
      std::lock_guard lock(mutex_);
      // The move comes after the answer because ping and cancel point into the frame.
      received_.push_back(Received{connection, Clock::now(), std::move(*frame)});
    }
    // Cleared while ws still owns the descriptor, so the destructor cannot shut down a reused
    // number.
    current_fd_.store(-1);
    std::lock_guard lock(mutex_);
    ended_.push_back(Clock::now());
  }
}

}  // namespace korvane::runtime::ws_test
