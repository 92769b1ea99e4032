// Encoding and decoding of the generated protobuf messages. Both make sure
// libprotobuf is silenced first. decode() keeps libprotobuf's rules (unknown
// fields skipped, any field order, last singular value wins, message fields
// merged, repeated fields appended, strings must be UTF-8); when it fails, the
// error names the message and the field: "decode TopicTypeRegister:
// TopicTypeRegister.type_name: invalid UTF-8 in string".
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>
#include <cstdint>
#include <expected>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "errors/error.hpp"
#include "generated/protobuf_silence.hpp"

namespace korvane::generated {

namespace codec_detail {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::io::CodedInputStream;
using WireFormat = google::protobuf::internal::WireFormatLite;

// Levels of context from the failing field down to the reason; empty when
// nothing is wrong at this level.
using Fault = std::vector<std::string>;

// libprotobuf's own default nesting limit.
constexpr int kMaxDepth = 100;

inline void ensure_silent() {
  static const bool installed = (silence_protobuf_logging(), true);
  (void)installed;
}

inline Fault fault(std::string reason) { return {std::move(reason)}; }

// Reads a length prefix and checks it against the bytes left in the limit.
inline Fault read_length(CodedInputStream& in, int& length) {
  uint32_t raw = 0;
  if (!in.ReadVarint32(&raw)) return fault("invalid length");
  const int left = in.BytesUntilLimit();
  if (raw > static_cast<uint32_t>(left)) {
    return fault(fmt::format("length {} runs past the end of the data", raw));
  }
  length = static_cast<int>(raw);
  return {};
}

inline bool expected_wire_type(const FieldDescriptor& field, WireFormat::WireType wire) {
  const auto type = static_cast<WireFormat::FieldType>(field.type());
  if (wire == WireFormat::WireTypeForFieldType(type)) return true;
  return field.is_packable() && wire == WireFormat::WIRETYPE_LENGTH_DELIMITED;
}

inline Fault find_fault(const Descriptor& type, CodedInputStream& in, int depth);

inline Fault check_packed(const FieldDescriptor& field, CodedInputStream& in) {
  int length = 0;
  if (Fault f = read_length(in, length); !f.empty()) return f;
  const auto limit = in.PushLimit(length);
  const auto element_wire = WireFormat::WireTypeForFieldType(static_cast<WireFormat::FieldType>(field.type()));
  while (in.BytesUntilLimit() > 0) {
    uint64_t skipped = 0;
    uint32_t skipped32 = 0;
    const bool ok = element_wire == WireFormat::WIRETYPE_FIXED64   ? in.ReadLittleEndian64(&skipped)
                    : element_wire == WireFormat::WIRETYPE_FIXED32 ? in.ReadLittleEndian32(&skipped32)
                                                                   : in.ReadVarint64(&skipped);
    if (!ok) return fault("truncated packed value");
  }
  in.PopLimit(limit);
  return {};
}

inline Fault check_string(const FieldDescriptor& field, CodedInputStream& in) {
  int length = 0;
  if (Fault f = read_length(in, length); !f.empty()) return f;
  std::string value;
  in.ReadString(&value, length);
  if (field.file()->syntax() == FileDescriptor::SYNTAX_PROTO3 && !common::utf8_valid(value)) {
    return fault("invalid UTF-8 in string");
  }
  return {};
}

inline Fault check_message(const FieldDescriptor& field, CodedInputStream& in, int depth) {
  int length = 0;
  if (Fault f = read_length(in, length); !f.empty()) return f;
  if (depth >= kMaxDepth) return fault("nested too deeply");
  const auto limit = in.PushLimit(length);
  Fault f = find_fault(*field.message_type(), in, depth + 1);
  in.PopLimit(limit);
  return f;
}

inline Fault check_field(const FieldDescriptor& field, uint32_t tag, CodedInputStream& in, int depth) {
  const auto wire = WireFormat::GetTagWireType(tag);
  if (field.is_packable() && wire == WireFormat::WIRETYPE_LENGTH_DELIMITED) return check_packed(field, in);
  if (field.type() == FieldDescriptor::TYPE_STRING) return check_string(field, in);
  if (field.type() == FieldDescriptor::TYPE_MESSAGE) return check_message(field, in, depth);
  if (!WireFormat::SkipField(&in, tag)) return fault("truncated value");
  return {};
}

inline Fault skip_unknown(uint32_t tag, CodedInputStream& in) {
  if (WireFormat::GetTagWireType(tag) == WireFormat::WIRETYPE_LENGTH_DELIMITED) {
    int length = 0;
    if (Fault f = read_length(in, length); !f.empty()) return f;
    in.Skip(length);
    return {};
  }
  if (!WireFormat::SkipField(&in, tag)) return fault("truncated value");
  return {};
}

// Walks the bytes of one message of `type` up to the current limit.
inline Fault find_fault(const Descriptor& type, CodedInputStream& in, int depth) {
  while (in.BytesUntilLimit() > 0) {
    const uint32_t tag = in.ReadTag();
    const int number = WireFormat::GetTagFieldNumber(tag);
    const auto wire = WireFormat::GetTagWireType(tag);
    if (number == 0) return fault("invalid tag");
    if (wire == WireFormat::WIRETYPE_END_GROUP) return fault(fmt::format("unexpected end of group {}", number));
    const FieldDescriptor* field = type.FindFieldByNumber(number);
    if (field != nullptr && expected_wire_type(*field, wire)) {
      if (Fault f = check_field(*field, tag, in, depth); !f.empty()) {
        f.insert(f.begin(), fmt::format("{}.{}", type.name(), field->name()));
        return f;
      }
    } else if (Fault f = skip_unknown(tag, in); !f.empty()) {
      // libprotobuf keeps a known field with an unexpected wire type as unknown.
      f.insert(f.begin(), fmt::format("{} field {}", type.name(), number));
      return f;
    }
  }
  return {};
}

// Explains why libprotobuf rejected `bytes` as a `type`.
inline errors::Error decode_error(const Descriptor& type, std::string_view bytes) {
  CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  in.PushLimit(static_cast<int>(bytes.size()));
  Fault f = find_fault(type, in, 0);
  if (f.empty()) f.push_back("malformed input");
  errors::Error error(std::move(f.back()));
  for (auto level = f.rbegin() + 1; level != f.rend(); ++level) error = std::move(error).context(std::move(*level));
  return std::move(error).context(fmt::format("decode {}", type.name()));
}

}  // namespace codec_detail

// The standard binary encoding, fields in ascending field number.
inline std::string encode(const google::protobuf::MessageLite& message) {
  codec_detail::ensure_silent();
  return message.SerializeAsString();
}

// Replaces `message` by the one `bytes` encode.
inline std::expected<void, errors::Error> decode_into(google::protobuf::Message& message, std::string_view bytes) {
  codec_detail::ensure_silent();
  const google::protobuf::Descriptor& type = *message.GetDescriptor();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(errors::Error(fmt::format("{} bytes is too large", bytes.size()))
                               .context(fmt::format("decode {}", type.name())));
  }
  if (message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return {};
  return std::unexpected(codec_detail::decode_error(type, bytes));
}

template <typename T>
errors::Result<T> decode(std::string_view bytes) {
  T message;
  if (auto done = decode_into(message, bytes); !done) return std::unexpected(std::move(done.error()));
  return message;
}

}  // namespace korvane::generated
