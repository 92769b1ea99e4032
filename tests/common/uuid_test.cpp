/*
 * Checks random version 4 UUIDs in their plain and hyphenated forms. Two tests compare many
 * generated ids with a character pattern, and the third gathers ids from several threads into one
 * set, where a duplicate would show as a missing element.
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane::common {
namespace {

// Matches a pattern where 'x' is any lower-case hex digit, 'v' one of the
// variant digits 8, 9, a, b and every other character stands for itself.
bool matches(std::string_view id, std::string_view pattern) {
  // Equal lengths are needed before the loop, which uses one index for both strings.
  if (id.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    const bool ok = pattern[i] == 'x'   ? hex
                    : pattern[i] == 'v' ? (c == '8' || c == '9' || c == 'a' || c == 'b')
                                        : c == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// Version nibble 4 and variant bits 10xx at their places.
constexpr std::string_view kSimple = "xxxxxxxxxxxx4xxxvxxxxxxxxxxxxxxx";
// The same layout as kSimple with hyphens after digits 8, 12, 16 and 20.
constexpr std::string_view kHyphenated = "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx";

TEST(Uuid, SimpleFormIs32LowerCaseHexDigitsOfAVersion4Uuid) {
  // The digits are random, so a wrong version or variant digit could match by chance in a single
  // draw; 200 draws make that negligible.
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4_simple();
    ASSERT_TRUE(matches(id, kSimple)) << id;
  }
}

TEST(Uuid, HyphenatedFormIs36CharactersOfAVersion4Uuid) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4_hyphenated();
    ASSERT_TRUE(matches(id, kHyphenated)) << id;
  }
}

TEST(Uuid, IdsFromSeveralThreadsAreAllDistinct) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::mutex mutex;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < kPerThread; ++i) {
        std::string hyphenated = uuid_v4_hyphenated();
        // Without hyphens both forms are comparable, so an id repeated across the two forms is
        // caught as well.
        std::erase(hyphenated, '-');
        mine.push_back(uuid_v4_simple());
        mine.push_back(std::move(hyphenated));
      }
      // Each thread fills its own vector and locks once at the end, so the threads generate ids at
      // the same time instead of queueing for the mutex.
      std::lock_guard lock(mutex);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& thread : threads) thread.join();
  // Two ids per round, four threads and 2000 rounds make 16000.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(2 * kThreads * kPerThread));
}

}  // namespace
}  // namespace korvane::common
