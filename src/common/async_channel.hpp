// Channels between Asio coroutines and plain threads.
//
// A coroutine waits through its Waker, one per coroutine: a timer on the
// coroutine's strand that any thread can cut short. A coroutine that waits
// for one of several sources arms its Waker on each and sleeps once; whatever
// wakes it, it looks at its sources again in its own order. Plain threads
// block on the queue's condition variable instead.
//
// AsyncQueue<T> is a bounded (or unbounded) multi-producer, single-consumer
// queue. A put that finds it full fails with Full (try_send), waits on the
// strand (async_send) or blocks the thread (send); every put fails with
// Disconnected once the receiver is gone. Coroutines waiting for room stand
// in line: each value taken wakes the first of them only, so many senders
// stuck on one queue cost one wake-up per freed slot, not one each. The
// receiver sees Disconnected once every sender is gone and the queue is
// empty. The timers count as work of their io_context, so the context does
// not run dry while a coroutine waits.
//
// GCC 12 destroys temporaries of a co_await expression twice, which frees
// twice whatever such a temporary owns. So an awaited call that needs a
// string, a message or a handle takes it by reference to a named object (as
// async_send does), and an awaitable made from such temporaries is named
// first and then awaited: `auto step = f(std::move(x)); co_await
// std::move(step);`.
#pragma once

#include <utility>
// Boost 1.74's Asio needs <utility> before its own headers.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/channel.hpp"

namespace korvane::common {

// The wake-up of one coroutine. Create it on the coroutine's own strand and
// wait on it only from that coroutine.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  explicit Waker(boost::asio::any_io_executor strand) : timer_(std::move(strand)) {}

  static boost::asio::awaitable<std::shared_ptr<Waker>> for_this_coroutine() {
    co_return std::make_shared<Waker>(co_await boost::asio::this_coro::executor);
  }

  // From any thread. The cut runs on the strand: at once when the caller is
  // already on it (the coroutine is then either waiting, and the cut ends
  // the wait, or between waits, and its next wait sees the wake), posted
  // otherwise, so that it lands after a wait that the coroutine has begun
  // in the current step. A wake that a wait took up before the cut arrived
  // cuts nothing: it must not end a later wait early.
  void wake() {
    {
      std::lock_guard lock(mutex_);
      if (pending_) return;
      pending_ = true;
    }
    boost::asio::dispatch(timer_.get_executor(), [self = shared_from_this()] {
      std::lock_guard lock(self->mutex_);
      if (self->pending_) self->timer_.cancel();
    });
  }

  // Returns after a wake() since the last wait; possibly at once.
  // (The wait itself, without a coroutine frame of its own around it.)
  boost::asio::awaitable<void> wait() { return wait_until(boost::asio::steady_timer::time_point::max()); }

  // As wait(), and also once `deadline` has passed.
  boost::asio::awaitable<void> wait_until(boost::asio::steady_timer::time_point deadline) {
    {
      std::lock_guard lock(mutex_);
      if (pending_) {
        pending_ = false;
        co_return;
      }
    }
    timer_.expires_at(deadline);
    boost::system::error_code ignored;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    std::lock_guard lock(mutex_);
    pending_ = false;
  }

 private:
  std::mutex mutex_;
  bool pending_ = false;
  boost::asio::steady_timer timer_;
};

namespace detail {

// A coroutine sender waiting for room. It keeps its ticket when it has to
// get back in line (room it was woken for went to another sender), so it
// keeps its place too.
struct WaitingSender {
  enum class Place { Out, InLine, Woken };

  std::shared_ptr<Waker> waker;
  std::uint64_t ticket = 0;
  Place place = Place::Out;
};

template <class T>
struct AsyncQueueState {
  std::mutex mutex;
  std::condition_variable writable;  // plain-thread senders
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::shared_ptr<Waker> reader;        // armed by the receiver
  std::deque<WaitingSender*> line;      // coroutine senders waiting for room, by ticket
  std::uint64_t last_ticket = 0;

  bool full() const { return capacity != 0 && queue.size() >= capacity; }

  // The caller holds the mutex in each of these.
  void line_up(WaitingSender& sender) {
    if (sender.place == WaitingSender::Place::InLine) return;
    if (sender.ticket == 0) sender.ticket = ++last_ticket;
    const auto at = std::lower_bound(line.begin(), line.end(), sender.ticket,
                                     [](const WaitingSender* s, std::uint64_t ticket) { return s->ticket < ticket; });
    line.insert(at, &sender);
    sender.place = WaitingSender::Place::InLine;
  }

  void leave_line(WaitingSender& sender) {
    if (sender.place == WaitingSender::Place::InLine) std::erase(line, &sender);
    sender.place = WaitingSender::Place::Out;
  }

  // The waker of the first sender in line, to be woken once the mutex is
  // released; none when nobody waits.
  std::shared_ptr<Waker> next_in_line() {
    if (line.empty()) return nullptr;
    WaitingSender* first = line.front();
    line.pop_front();
    first->place = WaitingSender::Place::Woken;
    return first->waker;
  }

  // The receiver is gone: every sender in line is told.
  std::vector<std::shared_ptr<Waker>> empty_line() {
    std::vector<std::shared_ptr<Waker>> woken;
    for (WaitingSender* sender : line) {
      sender->place = WaitingSender::Place::Out;
      woken.push_back(sender->waker);
    }
    line.clear();
    return woken;
  }
};

}  // namespace detail

template <class T>
class AsyncSender;
template <class T>
class AsyncReceiver;
template <class T>
using AsyncChannel = std::pair<AsyncSender<T>, AsyncReceiver<T>>;

// capacity 0: unbounded.
template <class T>
AsyncChannel<T> make_async_channel(std::size_t capacity);

template <class T>
class AsyncSender {
 public:
  AsyncSender() = default;
  AsyncSender(const AsyncSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  AsyncSender(AsyncSender&&) noexcept = default;
  AsyncSender& operator=(AsyncSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~AsyncSender() { release(); }

  SendResult<T> try_send(T value) {
    if (!state_) return std::unexpected(SendError<T>{SendFailure::Disconnected, std::move(value)});
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) {
      return std::unexpected(SendError<T>{SendFailure::Disconnected, std::move(value)});
    }
    if (state_->full()) return std::unexpected(SendError<T>{SendFailure::Full, std::move(value)});
    push(lock, std::move(value));
    return {};
  }

  // Blocks the calling thread while full; for plain threads only.
  SendResult<T> send(T value) {
    if (!state_) return std::unexpected(SendError<T>{SendFailure::Disconnected, std::move(value)});
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(lock, [&] { return !state_->receiver_alive || !state_->full(); });
    if (!state_->receiver_alive) {
      return std::unexpected(SendError<T>{SendFailure::Disconnected, std::move(value)});
    }
    push(lock, std::move(value));
    return {};
  }

  // Waits on `waker` while full; false once the receiver is gone. `value`
  // is moved from when it is queued.
  // A wake from another source the waker is armed on leaves the sender in
  // line; room that it was woken for and does not take (its coroutine is
  // destroyed, or the receiver went) goes to the next in line.
  boost::asio::awaitable<bool> async_send(T& value, Waker& waker) {
    if (!state_) co_return false;
    struct Waiting {
      std::shared_ptr<detail::AsyncQueueState<T>> state;
      detail::WaitingSender sender;
      ~Waiting() {
        std::shared_ptr<Waker> next;
        {
          std::lock_guard lock(state->mutex);
          if (sender.place == detail::WaitingSender::Place::Woken && state->receiver_alive && !state->full()) {
            next = state->next_in_line();
          }
          state->leave_line(sender);
        }
        if (next) next->wake();
      }
    } waiting{state_, {waker.shared_from_this()}};
    for (;;) {
      {
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) co_return false;
        if (!state_->full()) {
          state_->leave_line(waiting.sender);
          push(lock, std::move(value));
          co_return true;
        }
        state_->line_up(waiting.sender);
      }
      co_await waker.wait();
    }
  }

  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend AsyncChannel<T> make_async_channel<T>(std::size_t);
  explicit AsyncSender(std::shared_ptr<detail::AsyncQueueState<T>> state) : state_(std::move(state)) {}

  void push(std::unique_lock<std::mutex>& lock, T value) {
    state_->queue.push_back(std::move(value));
    std::shared_ptr<Waker> reader = std::move(state_->reader);
    lock.unlock();
    if (reader) reader->wake();
  }

  void release() {
    if (!state_) return;
    std::shared_ptr<Waker> reader;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) reader = std::move(state_->reader);
    }
    if (reader) reader->wake();
    state_.reset();
  }

  std::shared_ptr<detail::AsyncQueueState<T>> state_;
};

template <class T>
class AsyncReceiver {
 public:
  AsyncReceiver() = default;
  AsyncReceiver(const AsyncReceiver&) = delete;
  AsyncReceiver& operator=(const AsyncReceiver&) = delete;
  AsyncReceiver(AsyncReceiver&&) noexcept = default;
  AsyncReceiver& operator=(AsyncReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~AsyncReceiver() { release(); }

  // A value, Empty, or Disconnected once the senders are gone and it is empty.
  RecvResult<T> try_recv() {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty()) {
      return std::unexpected(state_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
    }
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    std::shared_ptr<Waker> next = state_->next_in_line();
    lock.unlock();
    state_->writable.notify_one();
    if (next) next->wake();
    return value;
  }

  // Arms `waker` for the next value or the end; false when one is there
  // already, so the caller looks again instead of waiting.
  bool arm(Waker& waker) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty() || state_->senders == 0) return false;
    state_->reader = waker.shared_from_this();
    return true;
  }

  // The number of values waiting.
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  friend AsyncChannel<T> make_async_channel<T>(std::size_t);
  explicit AsyncReceiver(std::shared_ptr<detail::AsyncQueueState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    std::shared_ptr<Waker> reader;
    std::vector<std::shared_ptr<Waker>> senders;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      reader = std::move(state_->reader);
      senders = state_->empty_line();
    }
    state_->writable.notify_all();
    for (auto& sender : senders) sender->wake();
    state_.reset();
  }

  std::shared_ptr<detail::AsyncQueueState<T>> state_;
};

template <class T>
AsyncChannel<T> make_async_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::AsyncQueueState<T>>();
  state->capacity = capacity;
  return {AsyncSender<T>(state), AsyncReceiver<T>(state)};
}

}  // namespace korvane::common
