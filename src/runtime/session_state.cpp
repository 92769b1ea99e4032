/*
 * Gives each connection state its lower-case word, and streams a state as that same word.
 */
#include "runtime/session_state.hpp"

#include <ostream>

namespace korvane::runtime {

// The views point at string literals, so they never dangle.
std::string_view display_word(ConnectionState state) {
  switch (state) {
    case ConnectionState::created:
      return "created";
    case ConnectionState::discovering:
      return "discovering";
    case ConnectionState::connecting:
      return "connecting";
    case ConnectionState::connected:
      return "connected";
    case ConnectionState::reconnecting:
      return "reconnecting";
    case ConnectionState::shutdown:
      return "shutdown";
  }
  // Reached only by a value no case names, such as one cast from an integer.
  return "shutdown";
}

std::ostream& operator<<(std::ostream& out, ConnectionState state) { return out << display_word(state); }

}  // namespace korvane::runtime
