// The frames that federated message buses exchange, and the rules that keep
// messages from leaving their broker or circling between brokers.
//
// A federated message is topic, payload, hop path: the payload stays the
// second frame, where every subscriber reads it, and the hop path follows it.
// A broker without peers runs the library's proxy and hands such a message to
// its subscribers unchanged; they ignore frames after the second, so they get
// the payload and never the hop path.
//
// A hop path is the broker ids the message has passed, joined by "," with no
// spaces, oldest first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::broker::message_bus {

inline constexpr std::size_t kLocalFrames = 2;
inline constexpr std::size_t kFederatedFrames = 3;
inline constexpr std::size_t kTopicFrame = 0;
inline constexpr std::size_t kPayloadFrame = 1;
inline constexpr std::size_t kHopFrame = 2;

// "/korvane" or anything under "/korvane/", once white space is trimmed at
// both ends: the system's own topics, which never leave their broker.
bool is_reserved_topic(std::string_view topic);


}  // namespace korvane::broker::message_bus
