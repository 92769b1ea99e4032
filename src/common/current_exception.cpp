/*
 * Rethrows the exception being handled so typed handlers can extract its text.
 */
#include "common/current_exception.hpp"

#include <exception>

namespace korvane::common {

std::string describe_current_exception() {
  try {
    // Without an active exception this calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace korvane::common
