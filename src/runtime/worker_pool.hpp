// WorkerPool: n threads ("korv-wrk-{i}") that run jobs from one
// unbounded queue. Copies share the pool; releasing the last copy closes the
// queue, lets the workers drain what was queued and joins them. A job that
// throws is logged and contained: its worker thread goes on.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvane::runtime {

// A unit of work, run exactly once; it owns what it needs.
using Job = std::move_only_function<void()>;

// Runs the job, catching whatever it throws (logged under `what`). Returns
// false when the job threw.
bool run_contained(Job& job, std::string_view what) noexcept;

class WorkerPool {
 public:
  // n = 0 is taken as 1. Fails with "spawn worker pool thread: {reason}".
  static std::expected<WorkerPool, std::string> create(std::size_t threads);

  // Queues the job for the next free worker; dropped silently once the pool
  // is shutting down.
  void submit(Job job) const;

  std::size_t thread_count() const;
  // Threads not running a job now; a job that just ended or began may
  // still be counted as it was.
  std::size_t free_threads() const;

  // The pool whose worker runs the calling thread (as `identity` names it),
  // or null on any other thread.
  static const void* of_this_thread();
  const void* identity() const;

  // A handle that does not keep the pool running: a job queued on the pool
  // that will queue more holds this, so that releasing the last copy still
  // closes the queue and joins the workers, whatever is queued.
  class Weak;
  Weak weak() const;

 private:
  struct Inner;
  explicit WorkerPool(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Inner> inner_;
};

class WorkerPool::Weak {
 public:
  // The pool, while a copy of it is held somewhere; none once its last copy
  // is released (it is then draining or gone).
  std::optional<WorkerPool> lock() const;

 private:
  friend class WorkerPool;
  std::weak_ptr<WorkerPool::Inner> inner_;
};

}  // namespace korvane::runtime
