/*
 * Runs posted jobs on a thread started by the first post and ended by dropping the job sender, and
 * reports a unary stream's entry or refusal on its reply slot.
 */
#include "runtime/ws_runtime/records.hpp"

#include <exception>

#include "common/thread_name.hpp"

namespace korvane::runtime::ws_runtime {

SerialRunner::~SerialRunner() {
  {
    std::lock_guard lock(mutex_);
    // Once the queued jobs are done, the missing sender ends the receive loop; otherwise the join
    // would never return.
    jobs_.reset();
  }
  if (!thread_.joinable()) return;
  // A thread cannot join itself. The loop uses only its own captures, so it can outlive the
  // runner.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialRunner::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (!jobs_) {
    auto [tx, rx] = common::make_unbounded_channel<std::function<void()>>();
    jobs_.emplace(std::move(tx));
    thread_ = std::thread([rx = std::move(rx), name = thread_name_]() mutable {
      common::set_current_thread_name(name);
      while (auto job = rx.recv()) {
        try {
          (*job)();
        } catch (...) {
          // A callback that throws must not end the jobs after it.
        }
      }
    });
  }
  (void)jobs_->send(std::move(job));
}

void ConnCmd::Start::mark_entered() {
  if (auto* unary = std::get_if<StreamKind::Unary>(&kind.kind)) unary->reply.mark();
}

void ConnCmd::Start::refuse(errors::BusError error) {
  if (auto* unary = std::get_if<StreamKind::Unary>(&kind.kind)) unary->reply.send(std::unexpected(error));
  start_reply.send(std::unexpected(std::move(error)));
}

}  // namespace korvane::runtime::ws_runtime
