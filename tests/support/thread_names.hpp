// How many threads of this process carry a name, as Linux keeps it (15
// bytes): for tests that check a component's threads end with it.
#pragma once

#include <cstddef>
#include <string>

namespace korvane::test {

std::size_t threads_named(const std::string& name);

}  // namespace korvane::test
