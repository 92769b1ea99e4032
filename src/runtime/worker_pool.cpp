#include "runtime/worker_pool.hpp"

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

constexpr std::string_view kTarget = "korvane::runtime::worker_pool";

struct SharedReceiver {
  std::mutex mutex;  // "worker pool recv mutex"
  common::Receiver<Job> receiver;
};

void worker_loop(const std::shared_ptr<SharedReceiver>& shared) {
  for (;;) {
    common::RecvResult<Job> next;
    {
      // Idle workers queue on this lock; the holder waits for the next job.
      std::lock_guard lock(shared->mutex);
      next = shared->receiver.recv();
    }
    if (!next) return;
    run_contained(*next, "worker pool job");
  }
}

}  // namespace

bool run_contained(Job& job, std::string_view what) noexcept {
  try {
    job();
    return true;
  } catch (const std::exception& e) {
    KORVANE_ERROR(kTarget, "{} panicked: {}", what, e.what());
  } catch (...) {
    KORVANE_ERROR(kTarget, "{} panicked: {}", what, "unknown exception");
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
  inner->sender.emplace(std::move(sender));
  for (std::size_t i = 0; i < n; ++i) {
    try {
      inner->threads.emplace_back([shared, i] {
        common::set_current_thread_name(fmt::format("korvane-worker-{}", i));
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
    }
  }
}

std::size_t WorkerPool::thread_count() const { return inner_->count; }

}  // namespace korvane::runtime
