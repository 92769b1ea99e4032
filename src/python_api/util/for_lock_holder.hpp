// ForLockHolder: what a thread that may not take the interpreter lock leaves
// for the next thread that holds it.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

namespace korvane::python_api::util {

template <typename T>
class ForLockHolder {
 public:
  // True when nothing was left before this item.
  bool leave(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(item);
    return !pending_.exchange(true, std::memory_order_release);
  }

  // Everything left so far; empty without taking the mutex while nothing is
  // left, which every call from Python asks.
  std::vector<T> take() {
    std::vector<T> items;
    if (!pending_.load(std::memory_order_acquire)) return items;
    std::lock_guard lock(mutex_);
    items.swap(items_);
    pending_.store(false, std::memory_order_relaxed);
    return items;
  }

 private:
  std::mutex mutex_;
  std::vector<T> items_;
  std::atomic<bool> pending_{false};
};

}  // namespace korvane::python_api::util
