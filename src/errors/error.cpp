/*
 * Joins the stored levels outermost first: "start", "bind", "in use" give "start: bind: in use".
 */
#include "errors/error.hpp"

namespace korvane::errors {

std::string Error::chain() const {
  std::string out;
  for (const std::string& level : levels_) {
    if (!out.empty()) out += ": ";
    out += level;
  }
  return out;
}

}  // namespace korvane::errors
