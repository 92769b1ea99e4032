// Who numbers the streams of a connection. Stream id 0 carries only
// connection-level frames (PING, PONG); a client numbers its streams 1, 3,
// 5, ... from a counter of its connection. The gateway takes any id that is
// not live on the connection, 0 and even ids included.
#pragma once

#include <cstdint>

namespace korvane::ws_rpc {

inline constexpr std::uint32_t kConnectionStreamId = 0;
inline constexpr std::uint32_t kFirstClientStreamId = 1;
inline constexpr std::uint32_t kClientStreamIdStep = 2;

}  // namespace korvane::ws_rpc
