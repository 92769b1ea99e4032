/*
 * Runs a body on its own thread and passes its result back through a slot that the thread and the
 * handle share. The body's result or caught exception is stored before the thread ends, and join()
 * reads it afterwards.
 */
#include "broker/broker_thread.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/current_exception.hpp"

namespace korvane::broker {

errors::Result<BrokerThread> BrokerThread::spawn(Body body) {
  BrokerThread out;
  out.slot_ = std::make_shared<Slot>();
  try {
    out.thread_ = std::thread([slot = out.slot_, body = std::move(body)]() mutable {
      try {
        slot->outcome.emplace(body());
      } catch (...) {
        slot->outcome.emplace(std::unexpected(ThreadPanic{common::describe_current_exception()}));
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(errors::Error(fmt::format("failed to spawn thread: {}", e.what())));
  }
  return out;
}

BrokerThread& BrokerThread::operator=(BrokerThread&& other) noexcept {
  if (this != &other) {
    // Assigning to a std::thread that is still joinable terminates the process, so the old thread
    // is waited for first.
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(other.thread_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

BrokerThread::~BrokerThread() {
  if (thread_.joinable()) thread_.join();
}

// Call this once, on a joinable thread. The completed join makes the slot readable without a lock.
ThreadOutcome BrokerThread::join() {
  thread_.join();
  ThreadOutcome outcome = std::move(*slot_->outcome);
  slot_.reset();
  return outcome;
}

void BrokerThread::release() {
  thread_.detach();
  slot_.reset();
}

}  // namespace korvane::broker
