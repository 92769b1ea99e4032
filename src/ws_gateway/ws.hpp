// The /ws endpoint as the HTTP server sees it: the upgrade's checks
// (ws_gateway/ws_upgrade.hpp), the registry of the sessions still open, and
// the hand-over of an upgraded connection to its session
// (ws_gateway/ws_session.hpp). Beast stays out of this header.
#pragma once

#include <utility>
// Boost 1.74's Asio needs <utility> before its own headers.
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ws_gateway/router.hpp"
#include "ws_gateway/server.hpp"
#include "ws_gateway/stream_records.hpp"
#include "ws_gateway/ws_upgrade.hpp"

namespace korvane::ws_gateway {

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
// socket's executor, which must be a single-threaded io_context's.
// `read_ahead` holds what the client sent after the upgrade request and was
// read with it.
void start_ws_session(boost::asio::ip::tcp::socket socket, std::string read_ahead, const HttpRequest& request,
                      const CorsPolicy& cors, std::shared_ptr<WsGatewayState> state,
                      std::shared_ptr<WsSessions> sessions);

}  // namespace korvane::ws_gateway
