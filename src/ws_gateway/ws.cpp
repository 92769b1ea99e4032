/*
 * Keeps a locked table of close callbacks for open sessions, and moves an accepted connection from
 * Asio's type-erased socket to one typed on its io_context. The descriptor changes owner on the
 * way, and each early return ends the connection before a session starts.
 */
#include <utility>
// Boost 1.74's Asio needs <utility> before its own headers.
#include "ws_gateway/ws.hpp"

#include <unistd.h>

#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "ws_gateway/ws_session.hpp"

namespace korvane::ws_gateway {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kLogWs = "korvane::ws_gateway::ws";

}  // namespace

std::uint64_t WsSessions::add(std::function<void()> close) {
  std::lock_guard lock(mutex_);
  // Ids count up from 1, so 0 never names a session.
  open_.emplace(++next_, std::move(close));
  return next_;
}

void WsSessions::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  open_.erase(id);
}

void WsSessions::close_all() {
  std::lock_guard lock(mutex_);
  // Callbacks run under the mutex: one that called add() or remove() directly would deadlock.
  for (auto& [id, close] : open_) close();
}

void start_ws_session(tcp::socket socket, std::string read_ahead, const HttpRequest& request, const CorsPolicy& cors,
                      std::shared_ptr<WsGatewayState> state, std::shared_ptr<WsSessions> sessions) {
  std::vector<std::pair<std::string, std::string>> extra;
  if (auto allowed = cors.allow_origin(request.header("Origin"), request.header("Host"))) {
    extra.emplace_back("Access-Control-Allow-Origin", std::move(*allowed));
  }
  extra.emplace_back("Vary", std::string(CorsPolicy::kVary));
  auto executor = socket.get_executor();
  // Points into the local `executor`, which must therefore outlive `own`'s construction; null for
  // any other executor type.
  const auto* context_executor = executor.target<asio::io_context::executor_type>();
  if (!context_executor) {
    KORVANE_WARN(kLogWs, "websocket session dropped: its socket does not run on an io_context");
    return;
  }
  boost::system::error_code ec;
  // Read before release(), after which the socket has no descriptor to ask.
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return;
  const auto handle = socket.release(ec);
  if (ec) return;
  SessionSocket own(*context_executor);
  if (own.assign(protocol, handle, ec); ec) {
    ::close(handle);
    return;
  }
  run_ws_session(std::move(own), std::move(read_ahead), request, std::move(extra), std::move(state),
                 std::move(sessions));
}

}  // namespace korvane::ws_gateway
