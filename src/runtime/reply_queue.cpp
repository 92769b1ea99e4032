#include "runtime/reply_queue.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

namespace korvane::runtime {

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
  raised_.store(false, std::memory_order_release);
  std::uint64_t value = 0;
  [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
}

void ReplySender::send(ReplyMessage message) const {
  if (sender_.send(std::move(message))) waker_->wake();
}

}  // namespace korvane::runtime
