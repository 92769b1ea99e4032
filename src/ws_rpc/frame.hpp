// The V3 frame codec of the WebSocket RPC protocol: one frame per binary
// WebSocket message. Integers are little-endian; a string is a u16 length and
// that many bytes of UTF-8. Pure functions: a decoded Frame owns its bytes.
//
// Frame types (wire value = position + 1): REQUEST, DATA, CANCEL, TRAILER,
// PING, PONG. Request opcodes (position + 1): Subscribe, Publish, Call,
// SendGoal. Decoding checks UTF-8 in header strings and trailer messages,
// never in bodies or payloads; encoding refuses a header string of 65536
// bytes or more and then produces nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace korvane::ws_rpc {

enum class FrameError {
  Truncated,
  UnknownFrameType,
  UnknownOpcode,
  InvalidUtf8,
  StringTooLong,
  TooLarge,  // a length that the 32-bit field cannot express
};

// A decoding or encoding failure; `byte` is the offending type or opcode.
struct FrameFailure {
  FrameError error;
  std::uint8_t byte = 0;

  // "truncated websocket frame", "unknown frame type {}", ...
  std::string to_string() const;
  bool operator==(const FrameFailure&) const = default;
};

template <class T>
using FrameResult = std::expected<T, FrameFailure>;

inline constexpr std::size_t kMaxWireString = 65535;

struct Subscribe {
  std::string topic;
  std::int32_t qos_depth = 0;
  bool operator==(const Subscribe&) const = default;
};
struct Publish {
  std::string topic;
  bool operator==(const Publish&) const = default;
};
struct Call {
  std::string service_name;
  std::uint32_t timeout_ms = 0;
  std::string request_id;
  bool operator==(const Call&) const = default;
};
struct SendGoal {
  std::string action_name;
  std::string goal_id;
  std::uint32_t timeout_ms = 0;
  bool operator==(const SendGoal&) const = default;
};
using RequestHeader = std::variant<Subscribe, Publish, Call, SendGoal>;

namespace frame {
struct Request {
  std::uint32_t stream_id = 0;
  RequestHeader header;
  std::string body;
  bool operator==(const Request&) const = default;
};
struct Data {
  std::uint32_t stream_id = 0;
  std::string payload;
  bool operator==(const Data&) const = default;
};
struct Cancel {
  std::uint32_t stream_id = 0;
  bool operator==(const Cancel&) const = default;
};
struct Trailer {
  std::uint32_t stream_id = 0;
  std::uint32_t status = 0;
  std::string message;
  bool operator==(const Trailer&) const = default;
};
struct Ping {
  std::uint32_t stream_id = 0;
  bool operator==(const Ping&) const = default;
};
struct Pong {
  std::uint32_t stream_id = 0;
  bool operator==(const Pong&) const = default;
};
}  // namespace frame

using Frame = std::variant<frame::Request, frame::Data, frame::Cancel, frame::Trailer, frame::Ping, frame::Pong>;

std::uint32_t stream_id_of(const Frame& frame);

FrameResult<Frame> decode_frame(std::string_view bytes);
FrameResult<std::string> encode_frame(const Frame& frame);

// A whole DATA frame whose payload is [u16 topic length][topic][message].
FrameResult<std::string> encode_subscribe_data(std::uint32_t stream_id, std::string_view topic,
                                               std::string_view message);
// Whether such a frame can carry `topic` and a message of that size.
FrameResult<void> check_subscribe_data(std::string_view topic, std::size_t message_size);
// Appends to `out` such a frame up to its message, which the caller sends
// right behind it: a message of `message_size` bytes need not be copied.
FrameResult<void> append_subscribe_head(std::string& out, std::uint32_t stream_id, std::string_view topic,
                                        std::size_t message_size);
// (topic, message) from the payload of a Subscribe stream's DATA.
FrameResult<std::pair<std::string, std::string>> decode_subscribe_data(std::string_view payload);

// A whole DATA frame whose payload is [kind][body]; kind is the action
// message kind's position + 1.
std::string encode_action_data(std::uint32_t stream_id, std::uint8_t kind, std::string_view body);

// The u32 `timeout_ms` of a Call or SendGoal header for a client's optional
// time-out in whole milliseconds: 0 (no limit) when none is given; a positive
// time-out below one millisecond becomes 1 so that it still limits;
// saturates at u32 max.
std::uint32_t wire_timeout_ms(std::optional<std::chrono::nanoseconds> timeout);

}  // namespace korvane::ws_rpc
