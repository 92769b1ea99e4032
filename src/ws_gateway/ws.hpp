// The WebSocket session of /ws. ws_upgrade_refusal() checks an upgrade
// request; start_ws_session() takes the connection over and serves it until
// it ends: the session is the only reader and writer of its socket, starts
// one stream runner per accepted REQUEST, routes CANCEL to it, answers PING,
// refuses what a client must not send, and writes every frame the runners
// queue, in queue order, each its own message, the ones queued together in
// one socket write and nothing held back for later. The frames waiting when
// an inbound message arrives are written before it is handled. Beast stays
// inside ws.cpp.
#pragma once

#include <utility>
// Boost 1.74's Asio needs <utility> before its own headers.
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "ws_gateway/router.hpp"
#include "ws_gateway/server.hpp"
#include "ws_gateway/stream_records.hpp"

namespace korvane::ws_gateway {

// Limits of every gateway connection.
inline constexpr std::size_t kMaxInboundMessage = 64u << 20;
inline constexpr std::size_t kMaxInboundFrame = 16u << 20;
inline constexpr std::size_t kWsBufferBytes = 128u << 10;

// The refusal of a /ws request that cannot be upgraded, or none. Besides the
// WebSocket checks, a request whose Origin is present and is neither one of
// the configured origins nor one of `own_origins` (those of the pages the
// server itself serves) is refused with 403 when origins are configured: a
// page of another site must not drive the buses.
std::optional<HttpResponse> ws_upgrade_refusal(const HttpRequest& request, const CorsPolicy& cors,
                                               const std::vector<std::string>& own_origins);

// The sessions still open, so that a stopping server can close them.
class WsSessions {
 public:
  std::uint64_t add(std::function<void()> close);
  void remove(std::uint64_t id);
  // Closes every open session's socket; each then ends as after a broken
  // connection.
  void close_all();

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> open_;
};

// Answers 101 and runs the session, and the streams it starts, on the
// socket's executor, which must be single-threaded. `read_ahead` holds what
// the client sent after the upgrade request and was read with it.
void start_ws_session(boost::asio::ip::tcp::socket socket, std::string read_ahead, const HttpRequest& request,
                      const CorsPolicy& cors, std::shared_ptr<WsGatewayState> state,
                      std::shared_ptr<WsSessions> sessions);

}  // namespace korvane::ws_gateway
