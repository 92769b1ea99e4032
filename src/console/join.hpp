// Joining a console thread with a time limit, so a thread that hangs cannot
// hold up the broker's stop.
#pragma once

#include <chrono>
#include <thread>

namespace korvane::console {

inline constexpr std::chrono::seconds kConsoleJoinLimit{2};

// Joins `thread` through a helper thread and waits at most `limit` for it.
// True when the thread ended in time. Otherwise the helper stays detached
// and joins by itself once the thread ends; when no helper can be started,
// the thread itself is detached. An unjoinable thread counts as ended.
bool join_within(std::thread thread, std::chrono::milliseconds limit = kConsoleJoinLimit);

}  // namespace korvane::console
