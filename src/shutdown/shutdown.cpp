#include "shutdown/shutdown.hpp"

#include <csignal>
#include <thread>

namespace korvane {
namespace {

std::atomic<bool> SHUTDOWN{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

extern "C" void ctrlc_set_flag::handle(int) { SHUTDOWN.store(true, std::memory_order_release); }

void shutdown::install(Flag flag) {
  SHUTDOWN.store(false, std::memory_order_release);
  try {
    std::thread([flag = std::move(flag)] {
      while (!SHUTDOWN.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      flag->store(true, std::memory_order_release);
    }).detach();
  } catch (const std::system_error&) {
    // No watcher could carry a signal to the flag: keep the default handlers
    // so that Ctrl+C still ends the process instead of being swallowed.
    return;
  }
  std::signal(SIGINT, &ctrlc_set_flag::handle);
  std::signal(SIGTERM, &ctrlc_set_flag::handle);
}

}  // namespace korvane
