// One message of the action bus as a client sees it, and its kind word.
// The kinds keep this order: other parts of the system use the position
// (a WebSocket goal's data byte is the position plus 1).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "errors/bus_error.hpp"

namespace korvane::action_bus {

enum class ActionKind { Goal = 0, Feedback = 1, Result = 2, Cancel = 3 };

// "GOAL", "FEEDBACK", "RESULT", "CANCEL".
std::string_view to_wire(ActionKind kind);

// Exact and case-sensitive; anything else is
// Protocol("unknown action kind: \"word\"").
std::expected<ActionKind, errors::BusError> action_kind_from_wire(std::string_view word);

struct ActionMessage {
  std::string action_name;
  std::string goal_id;
  ActionKind kind = ActionKind::Goal;
  std::string body;  // opaque; a RESULT may carry an error reply body

  bool operator==(const ActionMessage&) const = default;
};

}  // namespace korvane::action_bus
