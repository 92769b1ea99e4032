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

// The least receive mark of an executor's SUB socket while no marks were
// given for its stream. The socket reports room to its I/O thread each time
// it has read half its mark, and the I/O thread goes on reading only then: a
// mark of 8 costs a command and a wake-up of both threads every 4 messages,
// which holds a subscription to about a third of what it reads at 64. What a
// subscriber that stops reading holds grows with it: 64 messages here,
// beside the broker's room for it.
inline constexpr std::int32_t kMinSubscriberReceiveHwm = 64;

// The receive mark an executor's SUB socket uses: the given one, or the
// executor's own with the floor above.
constexpr std::int32_t subscriber_receive_hwm(HighWaterMark marks, bool given) {
  return given || marks.rcv >= kMinSubscriberReceiveHwm ? marks.rcv : kMinSubscriberReceiveHwm;
}

}  // namespace korvane::runtime
