// The text of the exception being handled, for the top of a thread body that
// turns whatever escaped into a logged or reported panic.
#pragma once

#include <string>

namespace korvane::common {

// what() of a std::exception, else "unknown exception". Only inside a catch
// block.
std::string describe_current_exception();

}  // namespace korvane::common
