// CallbackGroup: the rule by which every callback of the node runtime runs.
// Without a pool a job runs at once on the calling thread. With a pool, a
// Reentrant group's jobs run on any free worker, concurrently; a
// MutuallyExclusive group's jobs run one at a time in submission order,
// occupying at most one worker. Copies of a group share its state.
//
// A job that throws is contained: its worker goes on and its group goes on
// with the jobs queued behind it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/worker_pool.hpp"

namespace korvane::runtime {

enum class CallbackGroupType { MutuallyExclusive, Reentrant };

class CallbackGroup {
 public:
  // Takes the next process-wide id (1, 2, 3, ...).
  explicit CallbackGroup(CallbackGroupType kind);

  std::uint64_t id() const { return id_; }
  CallbackGroupType kind() const { return kind_; }

  // Runs `job` by the rule above. Never fails.
  void run(const std::optional<WorkerPool>& pool, Job job) const;

  // Whether a job of this group is queued on or running in a pool
  // (MutuallyExclusive groups with a pool only).
  bool busy() const;

 private:
  struct ExclusiveState {
    std::mutex mutex;  // "callback group mutex"; never held while a job runs
    std::deque<Job> queue;
    bool running = false;
  };

  static void submit_exclusive(const WorkerPool& pool, const std::shared_ptr<ExclusiveState>& state,
                               std::uint64_t id, Job job);
  static void dispatch_exclusive(WorkerPool::Weak pool, std::shared_ptr<ExclusiveState> state, std::uint64_t id,
                                 Job job);

  std::shared_ptr<ExclusiveState> state_;
  std::uint64_t id_;
  CallbackGroupType kind_;
};

}  // namespace korvane::runtime
