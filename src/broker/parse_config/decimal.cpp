/*
 * Builds an integer digit by digit, testing before each step that the next digit still fits, so
 * the value never wraps. The scan stops at the first fault it meets: 99999x as uint16_t is too
 * large, not an invalid digit.
 */
#include "broker/parse_config/decimal.hpp"

#include <limits>
#include <type_traits>

namespace korvane::broker::parse_config {

namespace {

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

}  // namespace

template <typename T>
std::expected<T, std::string> parse_decimal(std::string_view text) {
  if (text.empty()) return std::unexpected(kEmpty);
  bool negative = false;
  // For an unsigned type a "-" stays in the text, and the loop refuses it as an invalid digit.
  if (text.front() == '+' || (std::is_signed_v<T> && text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(kInvalidDigit);
  }
  // Accumulate towards the sign so that the most negative value fits.
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
    const T digit = static_cast<T>(c - '0');
    if (negative) {
      // For int32_t at -214748364, a digit 8 passes and gives -2147483648; a digit 9 makes the
      // bound -214748363 and is refused.
      if (value < (std::numeric_limits<T>::min() + digit) / 10) return std::unexpected(kTooSmall);
      value = static_cast<T>(value * 10 - digit);
    } else {
      if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::unexpected(kTooLarge);
      value = static_cast<T>(value * 10 + digit);
    }
  }
  return value;
}

// The template body is visible only here, so a further target type needs a line here and in the
// header, or it will not link.
template std::expected<std::int32_t, std::string> parse_decimal(std::string_view);
template std::expected<std::uint16_t, std::string> parse_decimal(std::string_view);
template std::expected<std::uint32_t, std::string> parse_decimal(std::string_view);
template std::expected<std::uint64_t, std::string> parse_decimal(std::string_view);

}  // namespace korvane::broker::parse_config
