// The V3 wire as the gateway speaks it: the frame codec and status codes of
// ws_rpc, which the WebSocket client runtime shares, named in the gateway's
// namespace.
#pragma once

#include "ws_rpc/frame.hpp"
#include "ws_rpc/status.hpp"

namespace korvane::ws_gateway {

namespace frame = ws_rpc::frame;
namespace status_code = ws_rpc::status_code;

using ws_rpc::append_subscribe_head;
using ws_rpc::Call;
using ws_rpc::check_subscribe_data;
using ws_rpc::decode_frame;
using ws_rpc::encode_action_data;
using ws_rpc::encode_frame;
using ws_rpc::Frame;
using ws_rpc::Publish;
using ws_rpc::RequestHeader;
using ws_rpc::RpcStatus;
using ws_rpc::SendGoal;
using ws_rpc::stream_id_of;
using ws_rpc::Subscribe;

}  // namespace korvane::ws_gateway
