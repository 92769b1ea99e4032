/*
 * Signals raise one process-wide atomic; a detached thread started by install() polls it, raises
 * the caller's flag once and ends.
 */
#include "shutdown/shutdown.hpp"

#include <fmt/format.h>

#include <csignal>
#include <system_error>
#include <thread>

namespace korvane {
namespace {

std::atomic<bool> SHUTDOWN{false};
// A signal handler may touch an atomic only if it is lock-free.
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

extern "C" void ctrlc_set_flag::handle(int) { SHUTDOWN.store(true, std::memory_order_release); }

std::expected<void, std::string> shutdown::install(Flag flag) {
  // Cleared before the watcher starts, or it would act on an earlier signal.
  SHUTDOWN.store(false, std::memory_order_release);
  try {
    std::thread([flag = std::move(flag)] {
      while (!SHUTDOWN.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      flag->store(true, std::memory_order_release);
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("failed to spawn thread: {}", e.what()));
  }
  std::signal(SIGINT, &ctrlc_set_flag::handle);
  std::signal(SIGTERM, &ctrlc_set_flag::handle);
  return {};
}

}  // namespace korvane
