#include "runtime/round.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>

namespace korvane::runtime {
namespace {

Instant now() { return std::chrono::steady_clock::now(); }

// Returns once the wake-up is raised, nothing is awaited any more, or the
// spin (capped by the round's own wait) is over.
void spin_for_reply(const Waker& waker, std::int64_t wait_ms) {
  if (wait_ms <= 0 || !waker.awaiting()) return;
  const auto deadline = now() + std::min<std::chrono::microseconds>(kReplySpin, std::chrono::milliseconds(wait_ms));
  // Yielding keeps the CPU free for the thread that computes the reply.
  while (!waker.raised() && waker.awaiting()) {
    sched_yield();
    if (now() >= deadline) return;
  }
}

// The whole milliseconds from now until `deadline`, a fraction counted as a
// whole one: a wait of that long never ends before it.
std::int64_t ms_until(Instant deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now()).count();
  return std::max<std::int64_t>(left, 0);
}

}  // namespace

Round::Round(ExecutorState& state, std::int64_t timeout_ms, const std::atomic<int>& waiters)
    : state_(state),
      set_(state.poll_set),
      timeout_ms_(std::max<std::int64_t>(timeout_ms, 0)),
      waiters_(waiters),
      sink_([this](const CallbackGroup& group, Job job) {
        if (state_.pool) {
          group.run(state_.pool, std::move(job));
        } else {
          inline_.push_back(std::move(job));
        }
      }) {}

std::vector<Job> Round::begin() {
  // Whoever raised the wake-up so far is served by this round: its replies
  // by the flush below, a thread waiting for the mutex by the waiter count.
  set_.waker->reset();
  const Instant at = now();
  if (set_.ready_may_be_owed) {
    send_owed_ready(set_.registrations, at, set_.watch, set_.owing);
    set_.ready_may_be_owed = !set_.owing.empty();
  }
  // The workers are walked for heartbeats only when one falls due, or when
  // the list changed (a new worker's first one falls due an interval on).
  if (at >= set_.next_heartbeat || set_.heartbeats_of != set_.registrations.generation()) {
    set_.heartbeats_of = set_.registrations.generation();
    set_.next_heartbeat = tick_heartbeats(set_.registrations, at, set_.watch);
  }
  flush(at);
  fire_due_timers();
  return take_inline();
}

std::vector<Job> Round::poll() {
  // The callbacks of the step before ran on this thread and raised nothing.
  flush(now());
  const std::int64_t wait = wait_ms();
  spin_for_reply(*set_.waker, wait);
  wait_for_sockets(wait);
  const DispatchContext context{state_.reply_sender, state_.pool, sink_};
  for (std::size_t index : set_.ready.sockets) {
    Registration& registration = set_.registrations[index];
    // Until none waits, and at most a batch: every other socket, timer and
    // heartbeat gets its turn in each round however busy this one is.
    Taken taken = Taken::Message;
    int count = 0;
    while (count < kDispatchBatch && (taken = dispatch_registration(registration, context)) == Taken::Message) ++count;
    if (taken != Taken::Nothing) set_.watch.used(watch_key_of(registration));
  }
  for (std::size_t index : set_.ready.monitors) {
    dispatch_connection_events(set_.registrations[index], set_.watch);
    set_.ready_may_be_owed = true;
  }
  did_work_ = did_work_ || !set_.ready.sockets.empty();
  return take_inline();
}

std::vector<Job> Round::finish() {
  flush(now());
  fire_due_timers();
  return take_inline();
}

void Round::end() { flush(now()); }

void Round::flush(Instant at) {
  set_.outbox.flush(set_.registrations, set_.queued_replies, at, set_.watch);
}

bool Round::fire_due_timers() {
  const bool fired = tick_timers(set_.timers, now(), sink_);
  did_work_ = did_work_ || fired;
  return fired;
}

std::int64_t Round::wait_ms() {
  if (waiters_.load(std::memory_order_acquire) > 0) return 0;
  std::int64_t wait = timeout_ms_;
  if (auto next = ms_until_next_timer(set_.timers, now())) wait = std::min(wait, *next);
  if (auto drop = set_.outbox.next_drop(set_.registrations)) wait = std::min(wait, ms_until(*drop));
  return wait;
}

// Waits for the sockets, the wake-up and the workers' connection monitors,
// and for room on the sockets that a reply or a "READY" waits for.
void Round::wait_for_sockets(std::int64_t wait_ms) {
  set_.watch.follow(set_.registrations);
  set_.want_room = set_.outbox.waiting_for_room();
  set_.want_room.insert(set_.want_room.end(), set_.owing.begin(), set_.owing.end());
  set_.watch.wait(*set_.waker, set_.want_room, wait_ms, set_.ready);
}

std::vector<Job> Round::take_inline() {
  std::vector<Job> jobs;
  jobs.swap(inline_);
  return jobs;
}

}  // namespace korvane::runtime
