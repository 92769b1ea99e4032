#include "runtime/reply_queue.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

namespace korvane::runtime {
namespace {

// The wake-up of the round whose callbacks run on this thread, if any.
thread_local const Waker* round_on_this_thread = nullptr;

}  // namespace

Waker::Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Waker::~Waker() { ::close(fd_); }

void Waker::wake() const {
  if (raised_.exchange(true, std::memory_order_acq_rel)) return;
  const std::uint64_t one = 1;
  // A full counter (EAGAIN) is raised already, which is all a wake needs.
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void Waker::reset() const {
  if (raised_.load(std::memory_order_acquire)) drain();
}

void Waker::drain() const {
  // Read first, then clear: a wake() between the two finds the flag still
  // raised and leaves the eventfd alone, and what it announced is served by
  // the flush that follows the drain. Cleared first, that wake would write a
  // count this read then swallows, leaving the flag raised over an empty
  // eventfd: every later wake() would return early until the next round.
  std::uint64_t value = 0;
  [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
  raised_.store(false, std::memory_order_release);
}

RoundCallbacks::RoundCallbacks(const Waker& waker) : previous_(round_on_this_thread) {
  round_on_this_thread = &waker;
}

RoundCallbacks::~RoundCallbacks() { round_on_this_thread = previous_; }

bool RoundCallbacks::inside(const Waker& waker) { return round_on_this_thread == &waker; }

void ReplySender::send(ReplyMessage message) const {
  if (sender_.send(std::move(message)) && !RoundCallbacks::inside(*waker_)) waker_->wake();
}

}  // namespace korvane::runtime
