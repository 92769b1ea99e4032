/*
 * Checks the text helpers: quoting for debug output, repair and validation of UTF-8, and printing
 * of seconds and durations. Both tests walk a table of named rows, and the UTF-8 table feeds each
 * input to three functions so that their views of the same bytes are compared side by side.
 */
#include "common/text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace korvane::common {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

// UTF-8 encoding of U+FFFD, the replacement character that stands in for invalid bytes.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// An invalid stretch is replaced once per longest prefix that could still start a valid sequence.
// F0 9F 98 is such a prefix, so it yields one replacement. ED cannot be followed by A0, so ED A0
// 80 yields three, and F4 90 80 80 yields four. In "a\xC3(b" only C3 is replaced, and the bracket
// after it survives.
TEST(Text, QuotesDecodesAndChecksUtf8) {
  struct Row {
    const char* name;
    std::string_view input;
    std::string quoted;  // debug_quote
    std::string lossy;   // utf8_lossy
    bool valid;          // utf8_valid
  };
  // The row with named escapes needs the sv suffix and the explicit length 4, since a plain
  // literal would end at its zero byte.
  const Row rows[] = {
      {"plain", "abc", "\"abc\"", "abc", true},
      {"empty", "", "\"\"", "", true},
      {"double quote escaped", "a\"b", R"("a\"b")", "a\"b", true},
      {"single quote kept", "it's", R"("it's")", "it's", true},
      {"backslash", "a\\b", R"("a\\b")", "a\\b", true},
      {"named escapes", "\n\r\t\0"sv, R"("\n\r\t\0")", std::string("\n\r\t\0", 4), true},
      {"escape character", "\x1b[0m", R"("\u{1b}[0m")", "\x1b[0m", true},
      {"delete and C1 control", "\x7f\xC2\x85", R"("\u{7f}\u{85}")", "\x7f\xC2\x85", true},
      {"printable non-ASCII kept", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\"",
       "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"truncated four-byte sequence is one subpart", "\xF0\x9F\x98", fmt::format("\"{}\"", kFffd), std::string(kFffd),
       false},
      {"two bytes that never start a sequence", "\xFF\xFE", fmt::format("\"{}\"", repeat(kFffd, 2)), repeat(kFffd, 2),
       false},
      {"overlong lead then stray continuation", "\xE0\x80", fmt::format("\"{}\"", repeat(kFffd, 2)), repeat(kFffd, 2),
       false},
      {"surrogate is three subparts", "\xED\xA0\x80", fmt::format("\"{}\"", repeat(kFffd, 3)), repeat(kFffd, 3), false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fmt::format("\"{}\"", repeat(kFffd, 4)), repeat(kFffd, 4), false},
      {"invalid between valid text", "a\xC3(b", fmt::format("\"a{}(b\"", kFffd), fmt::format("a{}(b", kFffd), false},
      {"lone continuation byte", "\x80", fmt::format("\"{}\"", kFffd), std::string(kFffd), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(debug_quote(row.input), row.quoted);
    EXPECT_EQ(utf8_lossy(row.input), row.lossy);
    EXPECT_EQ(utf8_valid(row.input), row.valid);
  }
}

// Seconds are printed in plain decimals, never with an exponent. The most negative duration has 19
// digits, more than a double can hold, and its magnitude does not fit a signed 64-bit count, so it
// guards against both shortcuts. The debug form uses the largest unit that gives at least 1: 1500
// ms prints as 1.5s, 500 ms stays 500ms, and 1'000'001 ns becomes 1.000001ms.
TEST(Text, PrintsSecondsAndDurations) {
  struct Row {
    const char* name;
    // A callable and not a value, so that one table can cover two functions and both double and
    // duration arguments.
    std::function<std::string()> print;
    std::string expected;
  };
  const Row rows[] = {
      {"whole seconds", [] { return shortest_seconds(2.0); }, "2"},
      {"half a second", [] { return shortest_seconds(0.5); }, "0.5"},
      {"small value without exponent", [] { return shortest_seconds(1e-7); }, "0.0000001"},
      {"large value without exponent", [] { return shortest_seconds(1e21); }, "1000000000000000000000"},
      {"shortest digits that read back", [] { return shortest_seconds(0.1); }, "0.1"},
      {"zero", [] { return shortest_seconds(0.0); }, "0"},
      {"duration in seconds", [] { return shortest_seconds(std::chrono::nanoseconds(2s)); }, "2"},
      {"duration below a second", [] { return shortest_seconds(std::chrono::nanoseconds(1500ms)); }, "1.5"},
      {"one nanosecond", [] { return shortest_seconds(1ns); }, "0.000000001"},
      {"negative duration", [] { return shortest_seconds(std::chrono::nanoseconds(-250ms)); }, "-0.25"},
      {"most negative duration",
       [] { return shortest_seconds(std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min())); },
       "-9223372036.854775808"},
      {"debug 2s", [] { return duration_debug(2s); }, "2s"},
      {"debug 500ms", [] { return duration_debug(500ms); }, "500ms"},
      {"debug 1500ms", [] { return duration_debug(1500ms); }, "1.5s"},
      {"debug 250us", [] { return duration_debug(250us); }, "250\xC2\xB5s"},
      {"debug 10ns", [] { return duration_debug(10ns); }, "10ns"},
      {"debug zero", [] { return duration_debug(0ns); }, "0ns"},
      {"debug keeps every digit", [] { return duration_debug(1'000'001ns); }, "1.000001ms"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.print(), row.expected);
  }
}

}  // namespace
}  // namespace korvane::common
