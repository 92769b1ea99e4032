// PendingQueue: the requests or goals a broker loop holds while no worker
// (or route) can take them, in arrival order, up to a fixed number. At each
// tick every one is offered again; one that still cannot go is answered once
// it has waited strictly longer than the pending time-out. The wait is
// measured through the saturating helper, so a time-out of u64 max means
// "never" and a clock that reads earlier than the arrival means "not yet".
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

#include "common/time.hpp"
#include "errors/error.hpp"

namespace korvane::broker {

// `T` has `enqueued_at`, a steady_clock time point.
template <typename T>
class PendingQueue {
 public:
  explicit PendingQueue(std::uint64_t limit) : limit_(limit) {}

  bool full() const { return items_.size() >= limit_; }
  std::size_t size() const { return items_.size(); }
  // Queues `item` unless the queue is full; returns whether it did.
  bool push(T item) {
    if (full()) return false;
    items_.push_back(std::move(item));
    return true;
  }
  std::deque<T>& items() { return items_; }

  // Offers each item, in order, to `place` (errors::Result<bool>: whether it
  // went); one that did not go and has expired goes to `expire`
  // (errors::Result<void>), the others stay, in their order. The first error
  // ends the retry; the items not yet offered are dropped with it (the loop
  // ends on it).
  template <typename Place, typename Expire>
  errors::Result<void> retry(std::chrono::steady_clock::time_point now, std::chrono::milliseconds timeout,
                             Place&& place, Expire&& expire) {
    std::deque<T> waiting = std::exchange(items_, {});
    for (T& item : waiting) {
      auto placed = place(item);
      if (!placed) return std::unexpected(std::move(placed.error()));
      if (*placed) continue;
      if (common::has_expired(item.enqueued_at, timeout, now)) {
        if (auto r = expire(item); !r) return r;
        continue;
      }
      items_.push_back(std::move(item));
    }
    return {};
  }

 private:
  std::uint64_t limit_;
  std::deque<T> items_;
};

}  // namespace korvane::broker
