/*
 * Checks how a thread name is shortened to what the system can store, by setting it on a new
 * thread and reading it back through pthread. Linux keeps 15 bytes and a terminating zero.
 */
#include "common/thread_name.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <string_view>
#include <thread>

namespace korvane::common {
namespace {

using namespace std::string_view_literals;

// Names a fresh thread and reads its name back from the system.
std::string name_seen_by_system(std::string_view name) {
  std::string seen;
  // A thread of its own keeps the test runner's name unchanged, and the join makes reading seen
  // safe afterwards.
  std::thread([&] {
    set_current_thread_name(name);
    char buf[64] = {};
    // A failed read leaves seen empty, which matches no row.
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) seen = buf;
  }).join();
  return seen;
}

// A character that would cross the limit is dropped whole. Eight two-byte characters take 16
// bytes, so seven remain, 14 bytes long. With 12 letters a three-byte character just fits, while
// after 14 letters it does not.
TEST(ThreadName, NamesAreCutTo15BytesOnACharacterBoundary) {
  struct Row {
    const char* name;
    std::string_view input;
    std::string expected;
  };
  const Row rows[] = {
      {"short name kept", "korv-session", "korv-session"},
      {"exactly 15 bytes kept", "korv-console-pu", "korv-console-pu"},
      {"long name cut", "korv-topo-refresh", "korv-topo-refre"},
      {"numbered worker cut", "korvane-worker-12", "korvane-worker-"},
      {"two-byte characters", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4",
       "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"},
      {"three-byte character fitting exactly", "korvane-tank\xE2\x82\xAC", "korvane-tank\xE2\x82\xAC"},
      {"three-byte character across the limit", "abcdefghijklmn\xE2\x82\xAC", "abcdefghijklmn"},
      {"four-byte character across the limit", "abcdefghijklm\xF0\x9F\x98\x80", "abcdefghijklm"},
      {"embedded zero ends the name", "ws-zmq\0pub"sv, "ws-zmq"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(name_seen_by_system(row.input), row.expected);
  }
}

}  // namespace
}  // namespace korvane::common
