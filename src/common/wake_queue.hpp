// WakeQueue<T>: an unbounded channel from any number of threads to one
// asynchronous receiver. Pushes never block and fail only once the receiver
// has closed its end. The receiver installs a wake function, which a push
// calls only when the receiver has found the queue empty since the last
// wake: a receiver still working through the queue is not woken again for
// every value.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace korvane::common {

template <class T>
class WakeQueue {
 public:
  // False (the value released) when the receiving end is closed.
  bool push(T value) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (receiver_closed_) return false;
      queue_.push_back(std::move(value));
      if (armed_) {
        armed_ = false;
        wake = wake_;
      }
    }
    if (wake) wake();
    return true;
  }

  // The receiver's side: the next value, if any; none arms the wake.
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      armed_ = true;
      return std::nullopt;
    }
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  // True when every sender is gone and nothing is left to take.
  bool senders_gone() const {
    std::lock_guard lock(mutex_);
    return senders_closed_ && queue_.empty();
  }

  // Whether a value is waiting; arms nothing.
  bool has_queued() const {
    std::lock_guard lock(mutex_);
    return !queue_.empty();
  }

  void set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }

  // The receiver is done: later pushes fail; queued values are released,
  // outside the lock.
  void close_receiver() {
    std::deque<T> dropped;
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    wake_ = nullptr;
    dropped.swap(queue_);
  }

  // The senders are done; the receiver is woken to see it.
  void close_senders() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      senders_closed_ = true;
      wake = wake_;
    }
    if (wake) wake();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> queue_;
  std::function<void()> wake_;
  bool receiver_closed_ = false;
  bool senders_closed_ = false;
  bool armed_ = true;
};

}  // namespace korvane::common
