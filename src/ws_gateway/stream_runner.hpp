// run_rpc: one RPC stream from its REQUEST to its TRAILER, as a coroutine on
// its session's I/O thread. It bridges the stream to one bus, puts every frame on
// the socket's outbound queue (the TRAILER last) and ends, letting go of its
// command queue so that the session can free the stream id. Subscribe and
// SendGoal streams read their commands; a Call watches its queue only for the
// session's end, which ends the call too, and drops CANCELs; Publish leaves
// it unread. `session` names the connection the stream belongs to, so that
// one connection's calls cannot take the whole service pool. The session
// answers Publish streams itself (MessageGatewayService::queue_publish),
// without a task each; a Publish handed to run_rpc awaits publish_message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ws_gateway/stream_records.hpp"

namespace korvane::ws_gateway {

boost::asio::awaitable<void> run_rpc(std::uint32_t stream_id, std::uint64_t session, RequestHeader header,
                                     std::string body,
                                     std::shared_ptr<WsGatewayState> state, OutboundSender outbound,
                                     CommandReceiver commands);

}  // namespace korvane::ws_gateway
