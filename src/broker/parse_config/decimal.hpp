// Strict decimal integers for command-line values and peer ports: digits
// only, with one optional leading "+" (and "-" for signed types); no white
// space, no empty text, no lone sign. Failures carry the reason as text,
// which callers put under their own context message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvane::broker::parse_config {

template <typename T>
std::expected<T, std::string> parse_decimal(std::string_view text);

extern template std::expected<std::int32_t, std::string> parse_decimal(std::string_view);
extern template std::expected<std::uint16_t, std::string> parse_decimal(std::string_view);
extern template std::expected<std::uint32_t, std::string> parse_decimal(std::string_view);
extern template std::expected<std::uint64_t, std::string> parse_decimal(std::string_view);

}  // namespace korvane::broker::parse_config
