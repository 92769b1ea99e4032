// Slot<T>: a one-shot value between any two parties, of which either side
// may be a plain thread or an asynchronous task. The receiver learns
// when the sender went away without a value. A task waits by installing a
// wake function, which the sender calls after it stored the value or left;
// a thread waits on the condition variable. The sender may also leave a mark
// without waking anyone, which tells a receiver that finds it gone without
// a value how far it got.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvane::common {

namespace detail {
template <class T>
struct SlotState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool sender_gone = false;
  bool marked = false;
  std::function<void()> wake;  // set by a waiting task
};
}  // namespace detail

template <class T>
class SlotSender {
 public:
  SlotSender() = default;
  explicit SlotSender(std::shared_ptr<detail::SlotState<T>> state) : state_(std::move(state)) {}
  SlotSender(SlotSender&&) noexcept = default;
  SlotSender& operator=(SlotSender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SlotSender() { finish(std::nullopt); }

  // At most once; later calls, and calls after the receiver left, do nothing.
  void send(T value) { finish(std::optional<T>(std::move(value))); }

  // Wakes nobody; the receiver reads it with marked().
  void mark() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->marked = true;
  }

 private:
  void finish(std::optional<T> value) {
    if (!state_) return;
    std::function<void()> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (value) state_->value = std::move(value);
      state_->sender_gone = true;
      wake = std::move(state_->wake);
    }
    state_->ready.notify_all();
    if (wake) wake();
    state_.reset();
  }

  std::shared_ptr<detail::SlotState<T>> state_;
};

template <class T>
class SlotReceiver {
 public:
  SlotReceiver() = default;
  explicit SlotReceiver(std::shared_ptr<detail::SlotState<T>> state) : state_(std::move(state)) {}

  // Blocks the calling thread; none when the sender left without a value.
  std::optional<T> wait() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->sender_gone; });
    return std::move(state_->value);
  }

  // Blocks the calling thread for at most `limit`: whether the sender is
  // done (then wait() returns at once).
  bool wait_for(std::chrono::nanoseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->ready.wait_for(lock, limit, [&] { return state_->sender_gone; });
  }

  bool marked() const {
    std::lock_guard lock(state_->mutex);
    return state_->marked;
  }

  // Without waiting: whether the sender is done, and if so its value.
  bool ready(std::optional<T>& out) {
    std::lock_guard lock(state_->mutex);
    if (!state_->sender_gone) return false;
    out = std::move(state_->value);
    return true;
  }

  // Installs the function the sender calls when it is done; false (nothing
  // installed) when it is done already.
  bool on_ready(std::function<void()> wake) {
    std::lock_guard lock(state_->mutex);
    if (state_->sender_gone) return false;
    state_->wake = std::move(wake);
    return true;
  }

 private:
  std::shared_ptr<detail::SlotState<T>> state_;
};

template <class T>
std::pair<SlotSender<T>, SlotReceiver<T>> make_slot() {
  auto state = std::make_shared<detail::SlotState<T>>();
  return {SlotSender<T>(state), SlotReceiver<T>(state)};
}

}  // namespace korvane::common
