// HighWaterMark: the send and receive high-water marks of one socket.
#pragma once

#include <cstdint>

namespace korvane::runtime {

struct HighWaterMark {
  std::int32_t snd = 0;
  std::int32_t rcv = 0;

  bool operator==(const HighWaterMark&) const = default;
};

// The least send mark of a node's publisher made without marks of its own
// (ZeroMQ's default): its pipe to the broker is drained by the node's I/O
// thread, which a busy machine may keep from running for a while; a mark of
// a few messages would drop a steady stream whenever it does. The pipe holds
// more only while the broker does not read; a subscriber that does not read
// never fills it. Marks given for the publisher replace it.
inline constexpr std::int32_t kMinPublisherSendHwm = 1000;

}  // namespace korvane::runtime
