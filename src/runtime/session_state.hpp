// ConnectionState: where a node's broker session stands. Displaying a state
// writes its word: "created", "discovering", "connecting", "connected",
// "reconnecting", "shutdown". Nothing leaves `shutdown`.
#pragma once

#include <fmt/format.h>

#include <iosfwd>
#include <string_view>

namespace korvane::runtime {

enum class ConnectionState { created, discovering, connecting, connected, reconnecting, shutdown };

std::string_view display_word(ConnectionState state);

std::ostream& operator<<(std::ostream& out, ConnectionState state);

}  // namespace korvane::runtime

template <>
struct fmt::formatter<korvane::runtime::ConnectionState> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(korvane::runtime::ConnectionState state, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(korvane::runtime::display_word(state), ctx);
  }
};
