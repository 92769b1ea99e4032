// Turns SIGINT and SIGTERM into a raised shutdown flag. The handler only
// stores to a process-wide atomic; a detached watcher thread carries the news
// to the caller's flag within about 50 ms.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>

namespace korvane::shutdown {

using Flag = std::shared_ptr<std::atomic<bool>>;

// Replaces any SIGINT and SIGTERM handler installed before; a second install
// resets the process flag and adds a second watcher. When no watcher thread
// can be started, no handler is installed (a signal would raise a flag that
// nobody carries on) and the error is "failed to spawn thread: {reason}".
[[nodiscard]] std::expected<void, std::string> install(Flag flag);

}  // namespace korvane::shutdown

namespace korvane::ctrlc_set_flag {

extern "C" void handle(int signum);

}  // namespace korvane::ctrlc_set_flag
