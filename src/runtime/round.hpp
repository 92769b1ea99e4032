// One round of an executor, in the order it runs:
//   1. begin:  "READY"s owed, heartbeats that are due, replies out, due
//              timers;
//   2. poll:   replies out (those of the timers just run), wait for the
//              sockets (no longer than the next timer, a reply that may be
//              dropped, or another thread that wants the mutex), then
//              dispatch every readable socket;
//   3. finish: replies out, due timers;
//   4. end:    replies out, so that those of the callbacks just run leave in
//              the same round.
// Each step runs with the executor's mutex held and hands back the jobs that
// must run on the round's own thread (all of them without a worker pool);
// the caller runs those with the mutex released, so no callback ever runs
// under it. With a pool the jobs go to the pool within the step.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "runtime/dispatch.hpp"
#include "runtime/executor_state.hpp"

namespace korvane::runtime {

class Round {
 public:
  // `waiters` counts the threads on their way to the executor's mutex: while
  // one is, the poll does not wait.
  Round(ExecutorState& state, std::int64_t timeout_ms, const std::atomic<int>& waiters);
  Round(const Round&) = delete;
  Round& operator=(const Round&) = delete;

  std::vector<Job> begin();
  std::vector<Job> poll();
  std::vector<Job> finish();
  void end();

  // Whether a timer fired or a socket was readable.
  bool did_work() const { return did_work_; }

 private:
  bool fire_due_timers();
  std::int64_t wait_ms();
  void wait_for_sockets(std::int64_t wait_ms);
  void flush(Instant at);
  std::vector<Job> take_inline();

  ExecutorState& state_;
  PollSet& set_;
  const std::int64_t timeout_ms_;
  const std::atomic<int>& waiters_;
  std::vector<Job> inline_;
  const JobSink sink_;
  bool did_work_ = false;
};

}  // namespace korvane::runtime
