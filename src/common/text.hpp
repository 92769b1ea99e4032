// Text forms shared by every subsystem: debug quoting, UTF-8 decoding and
// checking, and the printed forms of seconds and durations.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace korvane::common {

// Quoted debug form: "a\"b"; escapes \" \\ \n \r \t \0, other control
// characters and U+007F as \u{..}; invalid UTF-8 is replaced by U+FFFD first.
std::string debug_quote(std::string_view text);

// Decodes UTF-8, replacing each maximal invalid subpart by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool utf8_valid(std::string_view bytes);

// Seconds in the shortest decimal form that reads back to the same value,
// never with an exponent: 2, 0.5, 0.001.
std::string shortest_seconds(double seconds);
std::string shortest_seconds(std::chrono::nanoseconds d);

// Debug form of a duration: 2s, 500ms, 1.5s, 250µs, 10ns.
std::string duration_debug(std::chrono::nanoseconds d);

}  // namespace korvane::common
