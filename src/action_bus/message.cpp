/*
 * Converts action kinds to their wire words and back through a single table indexed by the enum's
 * value, so the two directions cannot disagree.
 */
#include "action_bus/message.hpp"

#include <fmt/format.h>

#include <array>

#include "common/text.hpp"

namespace korvane::action_bus {

namespace {

// The order must follow ActionKind: Result is 2, and index 2 holds "RESULT".
constexpr std::array<std::string_view, 4> kWords{"GOAL", "FEEDBACK", "RESULT", "CANCEL"};

}  // namespace

std::string_view to_wire(ActionKind kind) { return kWords[static_cast<std::size_t>(kind)]; }

std::expected<ActionKind, errors::BusError> action_kind_from_wire(std::string_view word) {
  // The position of the matching word is the kind's value.
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == word) return static_cast<ActionKind>(i);
  }
  return std::unexpected(
      errors::BusError::protocol(fmt::format("unknown action kind: {}", common::debug_quote(word))));
}

}  // namespace korvane::action_bus
