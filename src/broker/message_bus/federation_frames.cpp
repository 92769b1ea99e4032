#include "broker/message_bus/federation_frames.hpp"

namespace korvane::broker::message_bus {
namespace {

constexpr std::string_view kReserved = "/korvane";

// Unicode White_Space code points.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point of the well-formed sequence of `len` bytes at `s`, or none
// (a value outside Unicode) when the bytes do not form one or are overlong.
char32_t decode(const unsigned char* s, std::size_t len) {
  constexpr char32_t kNone = 0x110000;
  if (len == 1) return s[0] < 0x80 ? s[0] : kNone;
  const unsigned char lead_bits = len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07;
  char32_t c = s[0] & lead_bits;
  for (std::size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xc0) != 0x80) return kNone;
    c = (c << 6) | (s[i] & 0x3f);
  }
  const char32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  return c < least ? kNone : c;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 0;
}

// Strips white space at both ends. White space is at most three bytes long,
// so from the back only the last one to three bytes need decoding.
std::string_view trim(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const std::size_t len = sequence_length(bytes[begin]);
    if (len == 0 || len > end - begin || !is_white_space(decode(bytes + begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t len = 1;
    while (len < 3 && len < end - begin && (bytes[end - len] & 0xc0) == 0x80) ++len;
    if (sequence_length(bytes[end - len]) != len || !is_white_space(decode(bytes + end - len, len))) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

bool is_reserved_topic(std::string_view topic) {
  const std::string_view t = trim(topic);
  if (!t.starts_with(kReserved)) return false;
  return t.size() == kReserved.size() || t[kReserved.size()] == '/';
}

}  // namespace korvane::broker::message_bus
