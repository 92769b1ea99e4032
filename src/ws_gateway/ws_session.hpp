// The WebSocket session of one /ws connection, once the upgrade has been
// accepted: it answers 101 and serves the connection until it ends. The
// session is the only reader and writer of its socket, starts one stream
// runner per accepted REQUEST, routes CANCEL to it, answers PING, refuses
// what a client must not send, and writes every frame the runners queue, in
// queue order, each its own message, the ones queued together in one socket
// write and nothing held back for later. The frames waiting when an inbound
// message arrives are written before it is handled; those waiting when a
// client's Close arrives, and the answers to the publishes read before it,
// are written before the Close is answered. Input over a limit ends the
// session with a Close frame without status code.
#pragma once

#include <utility>
// Boost 1.74's Asio needs <utility> before its own headers.
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "ws_gateway/router.hpp"
#include "ws_gateway/stream_records.hpp"
#include "ws_gateway/ws.hpp"

namespace korvane::ws_gateway {

// A TCP socket that names its io_context's executor by its own type.
using SessionSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Answers `request` with 101, carrying `extra` headers, and runs the
// session, and the streams it starts, on the socket's io_context, which
// must be single-threaded. `read_ahead` holds what the client sent after
// the upgrade request and was read with it. The session is in `sessions`
// while it runs.
void run_ws_session(SessionSocket socket, std::string read_ahead, const HttpRequest& request,
                    std::vector<std::pair<std::string, std::string>> extra, std::shared_ptr<WsGatewayState> state,
                    std::shared_ptr<WsSessions> sessions);

}  // namespace korvane::ws_gateway
