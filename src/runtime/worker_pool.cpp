#include "runtime/worker_pool.hpp"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "common/channel.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"

namespace korvane::runtime {
namespace {

constexpr std::string_view kLogWorkerPool = "korvane::runtime::worker_pool";

// How long the worker that holds the queue stays awake for a next job that
// is due soon. Waking a sleeping thread costs tens of microseconds (far more
// on a virtual machine than a short handler takes), so a steady stream of
// requests is served by a worker that never went to sleep. Whether the next
// job is due soon is judged by the last wait: a pool whose jobs come further
// apart than this sleeps at once and costs no CPU while idle.
constexpr auto kIdleSpin = std::chrono::microseconds(500);

struct SharedReceiver {
  std::mutex mutex;  // "worker pool recv mutex"
  common::Receiver<Job> receiver;
  // Jobs queued so far: a staying-awake worker watches it without locking.
  std::atomic<std::uint64_t> queued{0};
  // How long the queue's holder last waited for a job; under `mutex`.
  std::chrono::steady_clock::duration last_wait{std::chrono::steady_clock::duration::max()};
  // Workers running a job; on a line of its own, away from `queued`, which
  // a worker staying awake reads without pause.
  alignas(64) std::atomic<std::size_t> busy{0};
};

thread_local const SharedReceiver* pool_of_thread = nullptr;

common::RecvResult<Job> wait_awake(SharedReceiver& shared, std::uint64_t seen,
                                   std::chrono::steady_clock::time_point began) {
  const auto deadline = began + kIdleSpin;
  // Yielding rather than pausing: the threads this pool waits for (ZeroMQ's
  // I/O threads among them) get the CPU whenever they are runnable.
  while (shared.queued.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < deadline) {
    sched_yield();
  }
  return shared.receiver.recv();
}

// The next job, or the end of the queue; called by the holder of `mutex`.
common::RecvResult<Job> next_job(SharedReceiver& shared) {
  const std::uint64_t seen = shared.queued.load(std::memory_order_acquire);
  auto next = shared.receiver.try_recv();
  if (next || next.error() != common::RecvError::Empty) return next;
  const auto began = std::chrono::steady_clock::now();
  next = shared.last_wait <= kIdleSpin ? wait_awake(shared, seen, began) : shared.receiver.recv();
  shared.last_wait = std::chrono::steady_clock::now() - began;
  return next;
}

void worker_loop(const std::shared_ptr<SharedReceiver>& shared) {
  pool_of_thread = shared.get();
  for (;;) {
    common::RecvResult<Job> next;
    {
      // Idle workers queue on this lock; the holder waits for the next job.
      std::lock_guard lock(shared->mutex);
      next = next_job(*shared);
    }
    if (!next) return;
    shared->busy.fetch_add(1, std::memory_order_relaxed);
    run_contained(*next, "worker pool job");
    shared->busy.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace

bool run_contained(Job& job, std::string_view what) noexcept {
  try {
    job();
    return true;
  } catch (const std::exception& e) {
    KORVANE_ERROR(kLogWorkerPool, "{} panicked: {}", what, e.what());
  } catch (...) {
    KORVANE_ERROR(kLogWorkerPool, "{} panicked: {}", what, "unknown exception");
  }
  return false;
}

struct WorkerPool::Inner {
  ~Inner() {
    {
      std::lock_guard lock(send_mutex);
      sender.reset();  // closes the channel: workers drain it and leave
    }
    std::vector<std::thread> joining;
    {
      std::lock_guard lock(thread_mutex);
      joining.swap(threads);
    }
    // The last copy may be released by a job on one of the pool's own
    // threads; that thread cannot wait for itself, so it is let go.
    for (auto& t : joining) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
  }

  std::mutex send_mutex;  // "worker pool send mutex"
  std::optional<common::Sender<Job>> sender;
  std::shared_ptr<SharedReceiver> receiver;
  std::mutex thread_mutex;  // "worker pool thread mutex"
  std::vector<std::thread> threads;
  std::size_t count = 0;
};

std::expected<WorkerPool, std::string> WorkerPool::create(std::size_t threads) {
  const std::size_t n = threads == 0 ? 1 : threads;
  auto [sender, receiver] = common::make_unbounded_channel<Job>();
  auto shared = std::make_shared<SharedReceiver>();
  shared->receiver = std::move(receiver);
  auto inner = std::make_shared<Inner>();
  inner->count = n;
  inner->receiver = shared;
  inner->sender.emplace(std::move(sender));
  for (std::size_t i = 0; i < n; ++i) {
    try {
      inner->threads.emplace_back([shared, i] {
        // Short enough that Linux keeps the index within its 15 bytes.
        common::set_current_thread_name(fmt::format("korv-wrk-{}", i));
        worker_loop(shared);
      });
    } catch (const std::system_error& e) {
      // Releasing `inner` closes the channel; started threads end on their own.
      return std::unexpected(fmt::format("spawn worker pool thread: {}", e.what()));
    }
  }
  return WorkerPool(std::move(inner));
}

void WorkerPool::submit(Job job) const {
  // A job that is not taken is destroyed outside the lock: it may hold the
  // last copy of this very pool.
  std::optional<Job> dropped;
  {
    std::lock_guard lock(inner_->send_mutex);
    if (!inner_->sender) {
      dropped.emplace(std::move(job));
    } else if (auto sent = inner_->sender->send(std::move(job)); !sent) {
      dropped.emplace(std::move(sent.error().value));
    } else {
      inner_->receiver->queued.fetch_add(1, std::memory_order_release);
    }
  }
}

std::size_t WorkerPool::thread_count() const { return inner_->count; }

std::size_t WorkerPool::free_threads() const {
  const std::size_t busy = inner_->receiver->busy.load(std::memory_order_relaxed);
  return busy < inner_->count ? inner_->count - busy : 0;
}

const void* WorkerPool::of_this_thread() { return pool_of_thread; }

const void* WorkerPool::identity() const { return inner_->receiver.get(); }

WorkerPool::Weak WorkerPool::weak() const {
  Weak handle;
  handle.inner_ = inner_;
  return handle;
}

std::optional<WorkerPool> WorkerPool::Weak::lock() const {
  auto inner = inner_.lock();
  if (!inner) return std::nullopt;
  return WorkerPool(std::move(inner));
}

}  // namespace korvane::runtime
