// Thread channels, each made as a pair of halves that share one state:
//
//   Channel<T>    bounded or unbounded multi-producer queue. Sends block while
//                 full and fail once the receiver is gone; the receiver sees
//                 Disconnected once every sender is gone and the queue is empty.
//   Oneshot<T>    a single value; the receiver learns when the sender went
//                 away without sending.
//   Broadcast<T>  a ring of fixed capacity; every receiver sees every value
//                 from its own cursor, and one that fell behind by more than
//                 the capacity is told how many it missed (Lagged) once.
//
// Waiting threads sleep on condition variables; every change of state that a
// waiter could be waiting for notifies it. Timed waits take milliseconds (or
// a steady_clock deadline) and saturate, so a huge configured time-out simply
// waits long. All operations are thread-safe; a receiver half may be shared
// by reference between consuming threads. A default-constructed or moved-from
// half of a Channel, Oneshot or Broadcast is detached: sends fail
// Disconnected and receives report Disconnected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/time.hpp"

namespace korvane::common {

enum class RecvError {
  Empty,         // try_recv: nothing available yet
  Timeout,       // the wait ran out
  Disconnected,  // nothing more will come: the sending side is gone
  Lagged,        // broadcast only: values were overwritten before being read
};

template <class T>
using RecvResult = std::expected<T, RecvError>;

enum class SendFailure {
  Full,          // try_send on a full queue; a oneshot that already sent
  Disconnected,  // the receiving side is gone
};

// A failed send hands the value back.
template <class T>
struct SendError {
  SendFailure reason;
  T value;
};

template <class T>
using SendResult = std::expected<void, SendError<T>>;

namespace detail {

using Clock = std::chrono::steady_clock;

template <class T>
struct QueueState {
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;

  bool full() const { return capacity != 0 && queue.size() >= capacity; }
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Channel<T>

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
using Channel = std::pair<Sender<T>, Receiver<T>>;

// A queue holding at most `capacity` values; a capacity of 0 is taken as 1.
template <class T>
Channel<T> make_channel(std::size_t capacity);
template <class T>
Channel<T> make_unbounded_channel();

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Blocks while the queue is full. Fails when the receiver is gone.
  SendResult<T> send(T value) {
    if (!state_) return std::unexpected(SendError<T>{SendFailure::Disconnected, std::move(value)});
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(lock, [&] { return !state_->receiver_alive || !state_->full(); });
    return push(lock, std::move(value));
  }

  // Never blocks: fails with Full or Disconnected.
  SendResult<T> try_send(T value) {
    if (!state_) return std::unexpected(SendError<T>{SendFailure::Disconnected, std::move(value)});
    std::unique_lock lock(state_->mutex);
    if (state_->receiver_alive && state_->full()) {
      return std::unexpected(SendError<T>{SendFailure::Full, std::move(value)});
    }
    return push(lock, std::move(value));
  }

  // True once the receiver is gone, so that every send fails.
  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend Channel<T> make_channel<T>(std::size_t);
  friend Channel<T> make_unbounded_channel<T>();

  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  SendResult<T> push(std::unique_lock<std::mutex>& lock, T value) {
    if (!state_->receiver_alive) {
      return std::unexpected(SendError<T>{SendFailure::Disconnected, std::move(value)});
    }
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->readable.notify_one();
    return {};
  }

  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->readable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // Blocks until a value arrives or every sender is gone (Disconnected).
  RecvResult<T> recv() { return recv_until(detail::Clock::time_point::max()); }

  // Values, then Timeout or Disconnected.
  RecvResult<T> recv_for(std::chrono::milliseconds timeout) { return recv_until(deadline_after(timeout)); }

  RecvResult<T> recv_until(detail::Clock::time_point deadline) {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    const auto ready = [&] { return !state_->queue.empty() || state_->senders == 0; };
    if (deadline == detail::Clock::time_point::max()) {
      state_->readable.wait(lock, ready);
    } else if (!state_->readable.wait_until(lock, deadline, ready)) {
      return std::unexpected(RecvError::Timeout);
    }
    return pop(lock);
  }

  // Never blocks: a value, Empty or Disconnected.
  RecvResult<T> try_recv() {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty() && state_->senders != 0) return std::unexpected(RecvError::Empty);
    return pop(lock);
  }

 private:
  friend Channel<T> make_channel<T>(std::size_t);
  friend Channel<T> make_unbounded_channel<T>();

  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  // Queued values come first, even after the senders are gone.
  RecvResult<T> pop(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) return std::unexpected(RecvError::Disconnected);
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->writable.notify_one();
    return value;
  }

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    // Blocked senders wake up to fail; the unread values are destroyed
    // outside the lock, as their destructors may do anything.
    state_->writable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
Channel<T> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>();
  state->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
Channel<T> make_unbounded_channel() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------
// Oneshot<T>

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool sent = false;
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
using Oneshot = std::pair<OneshotSender<T>, OneshotReceiver<T>>;
template <class T>
Oneshot<T> make_oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Fails with Disconnected when the receiver is gone, Full when a value was
  // already sent.
  SendResult<T> send(T value) {
    if (!state_) return std::unexpected(SendError<T>{SendFailure::Disconnected, std::move(value)});
    {
      std::lock_guard lock(state_->mutex);
      if (state_->sent) return std::unexpected(SendError<T>{SendFailure::Full, std::move(value)});
      if (!state_->receiver_alive) {
        return std::unexpected(SendError<T>{SendFailure::Disconnected, std::move(value)});
      }
      state_->value.emplace(std::move(value));
      state_->sent = true;
    }
    state_->ready.notify_all();
    return {};
  }

  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend Oneshot<T> make_oneshot<T>();

  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or Disconnected when the sender went away without sending
  // (or the value was already taken).
  RecvResult<T> recv() { return recv_until(detail::Clock::time_point::max()); }
  RecvResult<T> recv_for(std::chrono::milliseconds timeout) { return recv_until(deadline_after(timeout)); }

  RecvResult<T> recv_until(detail::Clock::time_point deadline) {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    const auto ready = [&] { return state_->sent || !state_->sender_alive; };
    if (deadline == detail::Clock::time_point::max()) {
      state_->ready.wait(lock, ready);
    } else if (!state_->ready.wait_until(lock, deadline, ready)) {
      return std::unexpected(RecvError::Timeout);
    }
    return take();
  }

  RecvResult<T> try_recv() {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::lock_guard lock(state_->mutex);
    if (!state_->sent && state_->sender_alive) return std::unexpected(RecvError::Empty);
    return take();
  }

 private:
  friend Oneshot<T> make_oneshot<T>();

  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  RecvResult<T> take() {
    if (!state_->value) return std::unexpected(RecvError::Disconnected);
    T value = std::move(*state_->value);
    state_->value.reset();
    return value;
  }

  void release() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
Oneshot<T> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// ---------------------------------------------------------------------------
// Broadcast<T>

// What a broadcast receive failed with; `skipped` counts the values a
// Lagged receiver missed.
struct BroadcastError {
  RecvError kind;
  std::uint64_t skipped = 0;

  friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

template <class T>
using BroadcastResult = std::expected<T, BroadcastError>;

namespace detail {

// Value number s lives in ring[s % capacity] until number s + capacity
// overwrites it.
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : ring(cap) {}

  std::uint64_t oldest() const { return next > ring.size() ? next - ring.size() : 0; }

  std::mutex mutex;
  std::condition_variable sent;
  std::vector<std::optional<T>> ring;
  std::uint64_t next = 0;  // number of the next value to send
  std::size_t senders = 1;
  std::size_t receivers = 1;
};

}  // namespace detail

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;
template <class T>
using Broadcast = std::pair<BroadcastSender<T>, BroadcastReceiver<T>>;

// A ring holding the last `capacity` values; a capacity of 0 is taken as 1.
template <class T>
Broadcast<T> make_broadcast(std::size_t capacity);

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Returns how many receivers the value is offered to; with none there is
  // no one to keep it for, and the value comes back.
  std::expected<std::size_t, T> send(T value) {
    if (!state_) return std::unexpected(std::move(value));
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0) return std::unexpected(std::move(value));
      state_->ring[state_->next % state_->ring.size()] = std::move(value);
      ++state_->next;
    }
    state_->sent.notify_all();
    return receivers;
  }

  // A receiver that sees only values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    if (!state_) return BroadcastReceiver<T>();
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->next);
  }

 private:
  friend Broadcast<T> make_broadcast<T>(std::size_t);

  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->sent.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  // A copy continues from the same cursor, independently.
  BroadcastReceiver(const BroadcastReceiver& other) : state_(other.state_), cursor_(other.cursor_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
    }
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), cursor_(other.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(cursor_, other.cursor_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The next value; Lagged once after falling behind (the cursor then moves
  // to the oldest value still held); Disconnected when every sender is gone
  // and every held value was read.
  BroadcastResult<T> recv() { return recv_until(detail::Clock::time_point::max()); }
  BroadcastResult<T> recv_for(std::chrono::milliseconds timeout) { return recv_until(deadline_after(timeout)); }

  BroadcastResult<T> recv_until(detail::Clock::time_point deadline) {
    if (!state_) return std::unexpected(BroadcastError{RecvError::Disconnected});
    std::unique_lock lock(state_->mutex);
    const auto ready = [&] { return cursor_ < state_->next || state_->senders == 0; };
    if (deadline == detail::Clock::time_point::max()) {
      state_->sent.wait(lock, ready);
    } else if (!state_->sent.wait_until(lock, deadline, ready)) {
      return std::unexpected(BroadcastError{RecvError::Timeout});
    }
    return take();
  }

  BroadcastResult<T> try_recv() {
    if (!state_) return std::unexpected(BroadcastError{RecvError::Disconnected});
    std::lock_guard lock(state_->mutex);
    if (cursor_ == state_->next && state_->senders != 0) return std::unexpected(BroadcastError{RecvError::Empty});
    return take();
  }

 private:
  friend Broadcast<T> make_broadcast<T>(std::size_t);
  friend class BroadcastSender<T>;

  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t cursor)
      : state_(std::move(state)), cursor_(cursor) {}

  BroadcastResult<T> take() {
    const std::uint64_t oldest = state_->oldest();
    if (cursor_ < oldest) {
      const std::uint64_t skipped = oldest - cursor_;
      cursor_ = oldest;
      return std::unexpected(BroadcastError{RecvError::Lagged, skipped});
    }
    if (cursor_ == state_->next) return std::unexpected(BroadcastError{RecvError::Disconnected});
    return *state_->ring[cursor_++ % state_->ring.size()];
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t cursor_ = 0;
};

template <class T>
Broadcast<T> make_broadcast(std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
  return {BroadcastSender<T>(state), BroadcastReceiver<T>(state, 0)};
}

}  // namespace korvane::common
