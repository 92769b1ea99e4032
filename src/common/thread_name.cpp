#include "common/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace korvane::common {
namespace {

constexpr std::size_t kMaxNameBytes = 15;
// A UTF-8 sequence is at most four bytes, so a cut never moves back more
// than three; anything else is not UTF-8 and is cut as bytes.
constexpr std::size_t kMaxBackoff = 3;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string os_thread_name(std::string_view name) {
  name = name.substr(0, name.find('\0'));
  if (name.size() <= kMaxNameBytes) return std::string(name);
  std::size_t cut = kMaxNameBytes;
  for (std::size_t back = 0; back < kMaxBackoff && cut > 0 && is_continuation(name[cut]); ++back) --cut;
  if (is_continuation(name[cut])) cut = kMaxNameBytes;
  return std::string(name.substr(0, cut));
}

}  // namespace

void set_current_thread_name(std::string_view name) {
  const std::string os_name = os_thread_name(name);
  pthread_setname_np(pthread_self(), os_name.c_str());
}

}  // namespace korvane::common
