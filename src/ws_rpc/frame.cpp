/*
 * Translates between Frame values and their bytes on the wire. decode_frame reads the type byte
 * and stream id, then sends a REQUEST through an opcode-specific header parser and a DATA or
 * TRAILER through a length check; malformed input comes back as a FrameFailure. encode_frame
 * writes the same layouts, so a change of field order must be made on both sides together. The
 * subscribe and action helpers build DATA frames straight from views, without an intermediate
 * Frame that would own a copy of the payload.
 */
#include "ws_rpc/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/text.hpp"

namespace korvane::ws_rpc {
namespace {

// These values go on the wire as the first byte of a frame. The encoders write them and
// decode_frame switches on them, so renumbering one breaks peers that still use the old value.
enum : std::uint8_t { kRequest = 1, kData = 2, kCancel = 3, kTrailer = 4, kPing = 5, kPong = 6 };

// One type byte and the u32 stream id, present in every frame.
constexpr std::size_t kCommonHeader = 5;
// The common header plus a u32 length, which counts only the bytes after these nine.
constexpr std::size_t kLengthHeader = 9;

// The unexpected value converts to a FrameResult of whatever type the caller returns. `byte` stays
// 0 for errors that have no offending type or opcode.
std::unexpected<FrameFailure> fail(FrameError error, std::uint8_t byte = 0) {
  return std::unexpected(FrameFailure{error, byte});
}

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Writes into a buffer already sized for it.
void store_u32(char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t load_u32(const char* at) {
  std::uint32_t v = 0;
  // Goes from the last byte down, so the first ends up lowest: 01 02 00 00 gives 513. Without the
  // unsigned cast, a byte of 0x80 or more could sign-extend and overwrite the higher bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(at[i]);
  return v;
}

std::uint16_t load_u16(const char* at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(at[0]) | (static_cast<unsigned char>(at[1]) << 8));
}

// Reads header fields in wire order; every read checks what is left.
class Reader {
 public:
  // `offset` must not exceed the size of `bytes`: left() subtracts unsigned values and would wrap
  // to a huge count. The reads keep this true by moving at_ only after their length check. The
  // view is not owned, so the frame's bytes must outlive the reader.
  Reader(std::string_view bytes, std::size_t offset) : bytes_(bytes), at_(offset) {}

  // Consumes the u16 length and the text together, or nothing on failure. An empty string is valid
  // and takes two bytes. The length is a byte count, not a count of characters.
  FrameResult<std::string> string() {
    if (left() < 2) return fail(FrameError::Truncated);
    const std::size_t n = load_u16(bytes_.data() + at_);
    if (left() < 2 + n) return fail(FrameError::Truncated);
    std::string_view text = bytes_.substr(at_ + 2, n);
    if (!common::utf8_valid(text)) return fail(FrameError::InvalidUtf8);
    at_ += 2 + n;
    return std::string(text);
  }

  // Consumes four bytes whatever `needed` says; a larger value only demands in advance that later
  // fields are there too. A value below 4 would let the load run past the end.
  FrameResult<std::uint32_t> u32(std::size_t needed = 4) {
    if (left() < needed) return fail(FrameError::Truncated);
    const std::uint32_t v = load_u32(bytes_.data() + at_);
    at_ += 4;
    return v;
  }

  std::string rest() const { return std::string(bytes_.substr(at_)); }

 private:
  std::size_t left() const { return bytes_.size() - at_; }
  std::string_view bytes_;
  std::size_t at_;
};

FrameResult<RequestHeader> read_header(std::uint8_t opcode, Reader& in) {
  switch (opcode) {
    case 1: {
      auto topic = in.string();
      if (!topic) return std::unexpected(topic.error());
      auto depth = in.u32();
      if (!depth) return std::unexpected(depth.error());
      // The depth travels as the bit pattern of a signed number, so -1 is sent as FF FF FF FF and
      // comes back as -1 here.
      return Subscribe{std::move(*topic), static_cast<std::int32_t>(*depth)};
    }
    case 2: {
      auto topic = in.string();
      if (!topic) return std::unexpected(topic.error());
      return Publish{std::move(*topic)};
    }
    case 3: {
      auto name = in.string();
      if (!name) return std::unexpected(name.error());
      // The time-out and the next string's length must both be there.
      auto timeout = in.u32(6);
      if (!timeout) return std::unexpected(timeout.error());
      auto request_id = in.string();
      if (!request_id) return std::unexpected(request_id.error());
      return Call{std::move(*name), *timeout, std::move(*request_id)};
    }
    // Only opcode 4 gets here, because decode_request has already refused anything outside 1 to 4.
    default: {
      auto name = in.string();
      if (!name) return std::unexpected(name.error());
      auto goal_id = in.string();
      if (!goal_id) return std::unexpected(goal_id.error());
      auto timeout = in.u32();
      if (!timeout) return std::unexpected(timeout.error());
      return SendGoal{std::move(*name), std::move(*goal_id), *timeout};
    }
  }
}

FrameResult<Frame> decode_request(std::string_view bytes, std::uint32_t stream_id) {
  // decode_frame has made sure of the five common bytes, so this one comparison is enough to make
  // bytes[5] readable.
  if (bytes.size() == kCommonHeader) return fail(FrameError::Truncated);
  const auto opcode = static_cast<std::uint8_t>(bytes[5]);
  if (opcode < 1 || opcode > 4) return fail(FrameError::UnknownOpcode, opcode);
  // Six bytes up to and including the opcode, plus the u16 length of the string that starts every
  // header. The opcode is judged first, so a six-byte frame with opcode 9 is reported as
  // UnknownOpcode, not Truncated.
  if (bytes.size() < 8) return fail(FrameError::Truncated);
  Reader in(bytes, 6);
  auto header = read_header(opcode, in);
  if (!header) return std::unexpected(header.error());
  // The body has no length of its own: it runs to the end of the message. For a Subscribe, bytes
  // after the depth are ignored.
  std::string body = opcode == 1 ? std::string() : in.rest();
  return frame::Request{stream_id, std::move(*header), std::move(body)};
}

// The bytes of a DATA or TRAILER frame after its length field, if all there.
FrameResult<std::string_view> length_prefixed(std::string_view bytes) {
  if (bytes.size() < kLengthHeader) return fail(FrameError::Truncated);
  const std::uint32_t length = load_u32(bytes.data() + 5);
  // Subtracting the header from the size, rather than adding it to the length, cannot overflow.
  // Surplus bytes are accepted and dropped: a 12-byte frame with length 2 yields bytes 9 and 10.
  if (bytes.size() - kLengthHeader < length) return fail(FrameError::Truncated);
  return bytes.substr(kLengthHeader, length);
}

FrameResult<void> put_string(std::string& out, std::string_view text) {
  // Checked before anything is written, and it keeps the cast to u16 below from cutting off the
  // length.
  if (text.size() > kMaxWireString) return fail(FrameError::StringTooLong);
  put_u16(out, static_cast<std::uint16_t>(text.size()));
  out.append(text);
  return {};
}

FrameResult<void> put_header(std::string& out, const RequestHeader& header) {
  // The opcode is the alternative's position in RequestHeader plus one, so reordering that variant
  // changes the protocol. The fields below must follow the order in which read_header takes them.
  out.push_back(static_cast<char>(header.index() + 1));
  return std::visit(
      [&out](const auto& h) -> FrameResult<void> {
        using H = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<H, Subscribe>) {
          if (auto ok = put_string(out, h.topic); !ok) return ok;
          put_u32(out, static_cast<std::uint32_t>(h.qos_depth));
        } else if constexpr (std::is_same_v<H, Publish>) {
          return put_string(out, h.topic);
        } else if constexpr (std::is_same_v<H, Call>) {
          if (auto ok = put_string(out, h.service_name); !ok) return ok;
          put_u32(out, h.timeout_ms);
          return put_string(out, h.request_id);
        } else {
          if (auto ok = put_string(out, h.action_name); !ok) return ok;
          if (auto ok = put_string(out, h.goal_id); !ok) return ok;
          put_u32(out, h.timeout_ms);
        }
        return {};
      },
      header);
}

// One buffer of the final size: type, stream id, the u32 length, then room
// for `length` bytes that the caller fills from `out.data() + 9`.
FrameResult<std::string> sized_frame(std::uint8_t type, std::uint32_t stream_id, std::size_t length) {
  // On platforms with a 64-bit size_t a length can exceed the field; it is refused before the
  // buffer is allocated.
  if (length > std::numeric_limits<std::uint32_t>::max()) return fail(FrameError::TooLarge);
  std::string out(kLengthHeader + length, '\0');
  out[0] = static_cast<char>(type);
  store_u32(out.data() + 1, stream_id);
  store_u32(out.data() + 5, static_cast<std::uint32_t>(length));
  return out;
}

// For the frames without a payload: the length field stays zero, which makes them nine bytes long.
// decode_frame needs only the first five of those and ignores the rest.
std::string fixed_frame(std::uint8_t type, std::uint32_t stream_id) {
  std::string out(kLengthHeader, '\0');
  out[0] = static_cast<char>(type);
  store_u32(out.data() + 1, stream_id);
  return out;
}

}  // namespace

std::string FrameFailure::to_string() const {
  switch (error) {
    case FrameError::Truncated:
      return "truncated websocket frame";
    case FrameError::UnknownFrameType:
      // fmt prints a uint8_t as a number, so type 65 reads "65", not "A".
      return fmt::format("unknown frame type {}", byte);
    case FrameError::UnknownOpcode:
      return fmt::format("unknown opcode {}", byte);
    case FrameError::InvalidUtf8:
      return "invalid utf-8 in frame";
    case FrameError::StringTooLong:
      return "string too long";
    case FrameError::TooLarge:
      return "frame too large";
  }
  return "invalid websocket frame";
}

std::uint32_t stream_id_of(const Frame& frame) {
  // Works because each alternative has a stream_id member; a new frame type needs one as well to
  // compile.
  return std::visit([](const auto& f) { return f.stream_id; }, frame);
}

FrameResult<Frame> decode_frame(std::string_view bytes) {
  if (bytes.size() < kCommonHeader) return fail(FrameError::Truncated);
  const auto type = static_cast<std::uint8_t>(bytes[0]);
  // Read before the type is examined, since its place is the same in every frame.
  const std::uint32_t stream_id = load_u32(bytes.data() + 1);
  switch (type) {
    case kCancel:
      return frame::Cancel{stream_id};
    case kPing:
      return frame::Ping{stream_id};
    case kPong:
      return frame::Pong{stream_id};
    case kData: {
      auto payload = length_prefixed(bytes);
      if (!payload) return std::unexpected(payload.error());
      return frame::Data{stream_id, std::string(*payload)};
    }
    case kTrailer: {
      auto rest = length_prefixed(bytes);
      if (!rest) return std::unexpected(rest.error());
      // The length covers the u32 status as well as the message, so less than 4 cannot hold a
      // status. Exactly 4 means an empty message.
      if (rest->size() < 4) return fail(FrameError::Truncated);
      const std::string_view message = rest->substr(4);
      if (!common::utf8_valid(message)) return fail(FrameError::InvalidUtf8);
      return frame::Trailer{stream_id, load_u32(rest->data()), std::string(message)};
    }
    case kRequest:
      return decode_request(bytes, stream_id);
    default:
      return fail(FrameError::UnknownFrameType, type);
  }
}

FrameResult<std::string> encode_frame(const Frame& frame) {
  return std::visit(
      [](const auto& f) -> FrameResult<std::string> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, frame::Data>) {
          auto out = sized_frame(kData, f.stream_id, f.payload.size());
          if (out) std::memcpy(out->data() + kLengthHeader, f.payload.data(), f.payload.size());
          return out;
        } else if constexpr (std::is_same_v<F, frame::Trailer>) {
          // The extra 4 is the status: the message "no" gives a length of 6 and a frame of 15
          // bytes.
          auto out = sized_frame(kTrailer, f.stream_id, 4 + f.message.size());
          if (!out) return out;
          store_u32(out->data() + kLengthHeader, f.status);
          std::memcpy(out->data() + kLengthHeader + 4, f.message.data(), f.message.size());
          return out;
        } else if constexpr (std::is_same_v<F, frame::Request>) {
          std::string out;
          // Only a size hint to save reallocations; longer header strings still make the buffer
          // grow.
          out.reserve(kCommonHeader + 1 + f.body.size() + 16);
          out.push_back(static_cast<char>(kRequest));
          put_u32(out, f.stream_id);
          // A string that is too long may be found after earlier fields were written. The partial
          // buffer is local and is dropped with the error.
          if (auto ok = put_header(out, f.header); !ok) return std::unexpected(ok.error());
          // A Subscribe has no body on the wire, so one set on the Request is silently left out
          // and does not survive a round trip.
          if (!std::holds_alternative<Subscribe>(f.header)) out.append(f.body);
          return out;
        } else if constexpr (std::is_same_v<F, frame::Cancel>) {
          return fixed_frame(kCancel, f.stream_id);
        } else if constexpr (std::is_same_v<F, frame::Ping>) {
          return fixed_frame(kPing, f.stream_id);
        } else {
          return fixed_frame(kPong, f.stream_id);
        }
      },
      frame);
}

FrameResult<void> check_subscribe_data(std::string_view topic, std::size_t message_size) {
  if (topic.size() > kMaxWireString) return fail(FrameError::StringTooLong);
  if (2 + topic.size() + message_size > std::numeric_limits<std::uint32_t>::max()) return fail(FrameError::TooLarge);
  return {};
}

FrameResult<void> append_subscribe_head(std::string& out, std::uint32_t stream_id, std::string_view topic,
                                        std::size_t message_size) {
  // Runs before the first append, so a refusal leaves `out` as it was, including frames already
  // collected in it.
  if (auto fits = check_subscribe_data(topic, message_size); !fits) return fits;
  // Counts the message although it is not appended here, so exactly `message_size` bytes must
  // follow. A 5-byte topic and a 100-byte message give a length of 107 and a head of 16 bytes.
  const std::size_t length = 2 + topic.size() + message_size;
  out.push_back(static_cast<char>(kData));
  put_u32(out, stream_id);
  put_u32(out, static_cast<std::uint32_t>(length));
  put_u16(out, static_cast<std::uint16_t>(topic.size()));
  out.append(topic);
  return {};
}

FrameResult<std::string> encode_subscribe_data(std::uint32_t stream_id, std::string_view topic,
                                               std::string_view message) {
  std::string out;
  if (auto head = append_subscribe_head(out, stream_id, topic, message.size()); !head) {
    return std::unexpected(head.error());
  }
  out.reserve(out.size() + message.size());
  out.append(message);
  return out;
}

// Takes the payload of a decoded DATA frame, not the whole frame. The message is whatever follows
// the topic and may be empty: 02 00 `abx` splits into `ab` and `x`.
FrameResult<std::pair<std::string, std::string>> decode_subscribe_data(std::string_view payload) {
  if (payload.size() < 2) return fail(FrameError::Truncated);
  const std::size_t n = load_u16(payload.data());
  if (payload.size() - 2 < n) return fail(FrameError::Truncated);
  const std::string_view topic = payload.substr(2, n);
  if (!common::utf8_valid(topic)) return fail(FrameError::InvalidUtf8);
  return std::pair{std::string(topic), std::string(payload.substr(2 + n))};
}

std::string encode_action_data(std::uint32_t stream_id, std::uint8_t kind, std::string_view body) {
  // A goal body comes from one ZeroMQ frame and fits in memory; the length
  // field saturates rather than wraps for anything beyond 4 GiB.
  const std::size_t length = 1 + body.size();
  std::string out(kLengthHeader + length, '\0');
  out[0] = static_cast<char>(kData);
  store_u32(out.data() + 1, stream_id);
  store_u32(out.data() + 5, static_cast<std::uint32_t>(std::min<std::size_t>(length, UINT32_MAX)));
  out[kLengthHeader] = static_cast<char>(kind);
  std::memcpy(out.data() + kLengthHeader + 1, body.data(), body.size());
  return out;
}

std::uint32_t wire_timeout_ms(std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout) return 0;
  // A zero or negative time-out is sent as 0, the same value as no time-out; this return also
  // keeps it from being raised to 1 by the clamp below.
  if (timeout->count() <= 0) return 0;
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(*timeout).count();
  // Clamped as a 64-bit count before the narrowing cast, which would otherwise wrap. 400
  // microseconds floor to 0 and become 1, 2.9 ms becomes 2, and 50 days become the u32 maximum.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 1, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace korvane::ws_rpc
