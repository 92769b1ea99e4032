// What a gateway bridge operation completes with: its value or the RpcStatus
// that ends the stream. The bridges never fail in any other way.
#pragma once

#include <expected>

#include "ws_gateway/rpc_status.hpp"

namespace korvane::ws_gateway {

template <class T = void>
using RpcResult = std::expected<T, RpcStatus>;

}  // namespace korvane::ws_gateway
