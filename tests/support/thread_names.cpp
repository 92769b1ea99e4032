/*
 * Cuts the name to 15 bytes and compares it with the comm file of each task; a thread that ends
 * meanwhile cannot be read and is not counted.
 */
#include "support/thread_names.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace korvane::test {

std::size_t threads_named(const std::string& name) {
  const std::string cut = name.substr(0, 15);
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == cut) ++count;
  }
  return count;
}

}  // namespace korvane::test
