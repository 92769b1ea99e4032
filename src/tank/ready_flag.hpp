// ReadyFlag: raised by the simulation after each pose it publishes, never
// lowered. Waiters block on a condition instead of polling the flag, or, when
// they must not hold a thread, register a wake-up; raising an already raised
// flag costs one atomic load.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace korvane::tank {

class ReadyFlag : public std::enable_shared_from_this<ReadyFlag> {
 public:
  void raise() {
    if (raised_.load(std::memory_order_acquire)) return;
    std::map<std::uint64_t, std::function<void()>> wakes;
    {
      std::lock_guard lock(mu_);
      raised_.store(true, std::memory_order_release);
      wakes.swap(wakes_);
    }
    cv_.notify_all();
    for (auto& [id, wake] : wakes) wake();
  }

  // Calls `wake` once the flag is raised, from the raising thread without
  // waiting, or at once when it is raised already. Dropping the returned
  // registration cancels the call. The flag must be owned by a shared_ptr.
  std::shared_ptr<void> on_raise(std::function<void()> wake) {
    std::unique_lock lock(mu_);
    if (raised()) {
      lock.unlock();
      wake();
      return nullptr;
    }
    const std::uint64_t id = ++last_wake_;
    wakes_.emplace(id, std::move(wake));
    return std::shared_ptr<void>(nullptr, [weak = weak_from_this(), id](void*) {
      if (auto flag = weak.lock()) {
        std::lock_guard lock(flag->mu_);
        flag->wakes_.erase(id);
      }
    });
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
  std::map<std::uint64_t, std::function<void()>> wakes_;
  std::uint64_t last_wake_ = 0;
};

}  // namespace korvane::tank
