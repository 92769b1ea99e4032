// ReadyFlag: raised by the simulation after each pose it publishes, never
// lowered. Waiters block on a condition instead of polling the flag; raising
// an already raised flag costs one atomic load.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace korvane::tank {

class ReadyFlag {
 public:
  void raise() {
    if (raised_.load(std::memory_order_acquire)) return;
    {
      std::lock_guard lock(mu_);
      raised_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }

  bool raised() const { return raised_.load(std::memory_order_acquire); }

  // True when the flag was raised by `deadline`.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return raised(); });
  }

 private:
  std::atomic<bool> raised_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

}  // namespace korvane::tank
