/*
 * Checks, repairs and prints text, and writes seconds and durations in decimal. The UTF-8
 * functions walk their input with utf8_sequence, which judges one sequence at a time and reports
 * how far to step when it is malformed. debug_quote repairs its input first, then decodes it
 * character by character to choose the escapes. The nanosecond forms share decimal_with_fraction,
 * so no floating-point rounding enters them.
 */
#include "common/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>

namespace korvane::common {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `pos`, or 0 with `consumed` set to the
// length of the maximal invalid subpart (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t pos, std::size_t& consumed) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  consumed = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  // These bound the second byte only. E0 and F0 raise lo to shut out overlong forms, ED lowers hi
  // to shut out the surrogates, and F4 lowers it to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) return 0;
    const unsigned char c = byte(pos + k);
    const bool ok = (k == 1) ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return 0;
    // Counts the bytes accepted so far, so a later failure reports them as one subpart: E2 82 41
    // returns 0 with consumed 2, and 41 is then read afresh as 'A'.
    consumed = k + 1;
  }
  return need + 1;
}

// Needs a len that utf8_sequence returned for pos, since nothing is checked again here. C2 A0
// gives (2 << 6) | 0x20 = U+00A0.
char32_t decode_valid(std::string_view s, std::size_t pos, std::size_t len) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  switch (len) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

// Integer part plus up to nine fractional digits, trailing zeros dropped.
std::string decimal_with_fraction(std::uint64_t whole, std::uint64_t frac, std::uint64_t divisor) {
  std::string out = fmt::format("{}", whole);
  if (frac == 0) return out;
  out += '.';
  // Expects frac below divisor, a power of ten. With 5'000'000 of 1'000'000'000 the digits are 0,
  // 0, 5 and frac is then 0, which ends the loop at ".005".
  for (std::uint64_t d = divisor / 10; d > 0 && frac > 0; d /= 10) {
    out += static_cast<char>('0' + frac / d);
    frac %= d;
  }
  return out;
}

}  // namespace

bool utf8_valid(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t consumed = 0;
    const std::size_t len = utf8_sequence(bytes, pos, consumed);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t consumed = 0;
    const std::size_t len = utf8_sequence(bytes, pos, consumed);
    if (len == 0) {
      out += kReplacement;
      pos += consumed;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  // Once the text is valid, utf8_sequence cannot return 0, which would keep the loop below at one
  // position for ever.
  const std::string valid = utf8_valid(text) ? std::string(text) : utf8_lossy(text);
  std::string out = "\"";
  for (std::size_t pos = 0; pos < valid.size();) {
    std::size_t consumed = 0;
    const std::size_t len = utf8_sequence(valid, pos, consumed);
    const char32_t cp = decode_valid(valid, pos, len);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(valid, pos, len);
        }
    }
    pos += len;
  }
  out += '"';
  return out;
}

std::string shortest_seconds(double seconds) {
  // Fixed notation is longest for tiny values: around 1e-308 it needs some 330 characters, so the
  // conversion fits and its error code is not read.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string shortest_seconds(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  // Negated in unsigned arithmetic: -ns overflows for nanoseconds::min().
  const std::uint64_t magnitude = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  // The sign is written apart from the digits, so -500'000'000 ns keeps it although its whole part
  // is 0: "-0.5".
  return (ns < 0 ? "-" : "") +
         decimal_with_fraction(magnitude / 1'000'000'000, magnitude % 1'000'000'000, 1'000'000'000);
}

std::string duration_debug(std::chrono::nanoseconds d) {
  // A negative duration counts as zero and prints as "0ns".
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return decimal_with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000) + "s";
  if (ns >= 1'000'000) return decimal_with_fraction(ns / 1'000'000, ns % 1'000'000, 1'000'000) + "ms";
  if (ns >= 1'000) return decimal_with_fraction(ns / 1'000, ns % 1'000, 1'000) + "\xC2\xB5s";
  return fmt::format("{}ns", ns);
}

}  // namespace korvane::common
