#include "runtime/callback_group.hpp"

#include <atomic>
#include <utility>

#include "runtime/nested_calls.hpp"

namespace korvane::runtime {
namespace {

std::atomic<std::uint64_t> next_group_id{1};

}  // namespace

CallbackGroup::CallbackGroup(CallbackGroupType kind)
    : state_(std::make_shared<ExclusiveState>()),
      id_(next_group_id.fetch_add(1, std::memory_order_relaxed)),
      kind_(kind) {}

void CallbackGroup::run(const std::optional<WorkerPool>& pool, Job job) const {
  if (!pool) {
    run_contained(job, "callback");
  } else if (kind_ == CallbackGroupType::Reentrant) {
    pool->submit(std::move(job));
  } else {
    submit_exclusive(*pool, state_, id_, std::move(job));
  }
}

bool CallbackGroup::busy() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

void CallbackGroup::submit_exclusive(const WorkerPool& pool, const std::shared_ptr<ExclusiveState>& state,
                                     std::uint64_t id, Job job) {
  {
    std::lock_guard lock(state->mutex);
    if (state->running) {
      state->queue.push_back(std::move(job));
      return;
    }
    state->running = true;
  }
  pool.submit([pool = pool.weak(), state, id, job = std::move(job)]() mutable {
    dispatch_exclusive(std::move(pool), std::move(state), id, std::move(job));
  });
}

// The next job of the group goes to the back of the pool's queue only once
// this one has returned (or thrown), so the group never overlaps itself and
// never holds more than one worker. While the job runs, the group waits for
// it (nested_calls.hpp). The queued job holds the pool weakly: releasing the
// pool's last copy joins its workers, and once the pool is closing, the
// worker that ran a job of the group runs the rest of the group's queue
// itself, as the pool's workers drain its own queue.
void CallbackGroup::dispatch_exclusive(WorkerPool::Weak pool, std::shared_ptr<ExclusiveState> state,
                                       std::uint64_t id, Job job) {
  for (;;) {
    {
      const CallbackHoldMark held(CallbackHold{.group = id});
      run_contained(job, "callback");
    }
    job = nullptr;
    {
      std::lock_guard lock(state->mutex);
      if (state->queue.empty()) {
        state->running = false;
        return;
      }
      job = std::move(state->queue.front());
      state->queue.pop_front();
    }
    // The copy taken here may turn out to be the last one, released on this
    // worker: the pool then closes and lets this thread go without waiting
    // for itself, and the job just queued is drained like any other.
    if (auto live = pool.lock()) {
      live->submit([pool, state, id, next = std::move(job)]() mutable {
        dispatch_exclusive(std::move(pool), std::move(state), id, std::move(next));
      });
      return;
    }
  }
}

}  // namespace korvane::runtime
