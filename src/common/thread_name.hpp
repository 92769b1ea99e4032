// Names the calling thread for debuggers, top and /proc. Linux keeps at most
// 15 bytes of a thread's name; longer names are cut there, never inside a
// UTF-8 sequence. Logs should keep using the full name.
#pragma once

#include <string_view>

namespace korvane::common {

// Best effort: a name the system refuses leaves the thread as it was.
void set_current_thread_name(std::string_view name);

}  // namespace korvane::common
