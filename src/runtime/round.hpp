// One round of an executor, in the order it runs:
//   1. begin:  "READY"s owed, heartbeats that are due, replies out, due
//              timers;
//   2. poll:   replies out (those of the timers just run), wait for the
//              sockets (no longer than the next timer, a reply that may be
//              dropped, or another thread that wants the mutex; heartbeats
//              that fall due meanwhile go without ending the wait), then
//              dispatch every readable socket;
//   3. finish: replies out, due timers;
//   4. end:    replies out, so that those of the callbacks just run leave in
//              the same round.
// While a callback of the round's own thread waits on a service call, the
// call itself runs hold() in between (nested_calls.hpp).
// Each step runs with the executor's mutex held and hands back the jobs that
// must run on the round's own thread (all of them without a worker pool);
// the caller runs those with the mutex released, so no callback ever runs
// under it. With a pool the jobs go to the pool within the step.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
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

  // One step of a round that waits for a callback of its own thread while
  // that callback waits on a call of `service` (nested_calls.hpp): owed
  // "READY"s, heartbeats and replies go out, and the requests for
  // `service` are taken, the callback's own refused and the others' kept
  // for the round's next step.
  void hold(std::string_view service);

  // Whether a timer fired or a socket was readable.
  bool did_work() const { return did_work_; }

 private:
  void keep_workers(Instant at);
  void take_batch(Registration& registration, const DispatchContext& context);
  bool fire_due_timers();
  // Whether the poll that just returned before `until` found nothing to do:
  // no socket, monitor, wake-up, waiter or due timer.
  bool nothing_to_do(Instant until) const;
  std::int64_t wait_ms(Instant until);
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
