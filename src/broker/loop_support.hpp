// What every service and action broker loop does alike: the answer codes
// they send, the poll-and-tick skeleton, and receiving without waiting.
#pragma once

#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>
#include <zmq.hpp>

#include "common/time.hpp"
#include "errors/error.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::broker {

inline constexpr std::string_view kNoWorker = "NO_WORKER";
inline constexpr std::string_view kWorkerDied = "WORKER_DIED";

// The longest poll of a broker loop, so the shutdown flag is read at least
// this often.
inline constexpr std::chrono::milliseconds kMaxPollWait{200};

// Runs `iterate` (one poll round, returning errors::Result<void>) until the
// flag is seen raised, before the first round or after any; the first error
// ends it.
template <typename Iterate>
errors::Result<void> run_until_shutdown(const std::atomic<bool>& shutdown, Iterate&& iterate) {
  while (!shutdown.load(std::memory_order_acquire)) {
    if (auto r = iterate(); !r) return r;
  }
  return {};
}

// The housekeeping tick of a loop: due every `interval` (saturating, so a
// u64-max interval never comes) after the previous one ran.
class Tick {
 public:
  explicit Tick(std::chrono::milliseconds interval)
      : interval_(interval), next_(common::deadline_after(interval)) {}

  bool due(std::chrono::steady_clock::time_point now) const { return now >= next_; }
  void ran(std::chrono::steady_clock::time_point now) { next_ = common::saturating_add(now, interval_); }
  // How long the next poll may wait, for the tick or for `also` if sooner.
  std::chrono::milliseconds poll_wait(
      std::chrono::steady_clock::time_point also = std::chrono::steady_clock::time_point::max()) const {
    return common::poll_wait_until(std::min(next_, also), kMaxPollWait);
  }

 private:
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point next_;
};

// One message from `socket` when `item` polled readable; nothing when it did
// not, or when the message was gone after all (EAGAIN). Other failures come
// back under `context`.
inline errors::Result<std::optional<zmq_helpers::Frames>> receive_ready(zmq::socket_ref socket,
                                                                        const zmq_pollitem_t& item,
                                                                        const char* context) {
  if (!(item.revents & ZMQ_POLLIN)) return std::nullopt;
  auto frames = zmq_helpers::recv_multipart(socket, ZMQ_DONTWAIT);
  if (frames) return std::optional<zmq_helpers::Frames>(std::move(*frames));
  if (frames.error().zmq_errno() == EAGAIN) return std::nullopt;
  return std::unexpected(errors::Error::from(frames.error()).context(context));
}

// Polls `items` for at most `wait`; an error comes back as "poll".
template <typename Items>
errors::Result<void> poll_items(Items& items, std::chrono::milliseconds wait) {
  for (zmq_pollitem_t& item : items) item.revents = 0;
  if (auto ready = zmq_helpers::poll(items, wait); !ready) {
    return std::unexpected(errors::Error::from(ready.error()).context("poll"));
  }
  return {};
}

}  // namespace korvane::broker
