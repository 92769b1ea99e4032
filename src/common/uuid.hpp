// Random version-4 UUIDs in the two written forms the system uses.
#pragma once

#include <string>

namespace korvane::common {

// 32 lower-case hexadecimal digits: request ids, goal ids.
std::string uuid_v4_simple();

// 36 characters, 8-4-4-4-12 lower-case hexadecimal digits: broker ids,
// endpoint ids, session ids.
std::string uuid_v4_hyphenated();

}  // namespace korvane::common
