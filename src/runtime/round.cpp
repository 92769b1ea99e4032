#include "runtime/round.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>

#include "common/time.hpp"
#include "runtime/callback_batch.hpp"

namespace korvane::runtime {
namespace {

Instant now() { return std::chrono::steady_clock::now(); }

// Returns once the wake-up is raised, nothing is awaited any more, or the
// spin (capped by the round's own wait) is over.
void spin_for_reply(const Waker& waker, std::int64_t wait_ms) {
  if (wait_ms <= 0 || !waker.awaiting()) return;
  // The reply's handler may need what the round's batch holds.
  CallbackBatch::pause();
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
  keep_workers(at);
  flush(at);
  fire_due_timers();
  return take_inline();
}

void Round::keep_workers(Instant at) {
  if (set_.ready_may_be_owed) {
    send_owed_ready(set_.registrations, at, set_.watch, set_.owing);
    set_.ready_may_be_owed = !set_.owing.empty();
  }
  // The workers are walked for heartbeats only when one falls due, or when
  // the list changed (a new worker's first one falls due an interval on).
  if (at >= set_.next_heartbeat || set_.heartbeats_of != set_.registrations.generation()) {
    set_.heartbeats_of = set_.registrations.generation();
    set_.next_heartbeat = tick_heartbeats(set_.registrations, at, set_.watch, set_.ready_may_be_owed);
  }
}

void Round::hold(std::string_view service) {
  const Instant at = now();
  keep_workers(at);
  flush(at);
  const DispatchContext context{state_.reply_sender, state_.pool, sink_, set_.waker.get()};
  for (Registration& registration : set_.registrations) {
    const auto* worker = std::get_if<ServiceRegistration>(&registration);
    if (worker && worker->name == service) take_batch(registration, context);
  }
  flush(now());
  for (Job& job : inline_) set_.deferred.push_back(std::move(job));
  inline_.clear();
}

std::vector<Job> Round::poll() {
  // The callbacks of the step before ran on this thread and raised nothing.
  flush(now());
  const Instant until = common::saturating_add(now(), std::chrono::milliseconds(timeout_ms_));
  for (;;) {
    const std::int64_t wait = wait_ms(until);
    spin_for_reply(*set_.waker, wait);
    wait_for_sockets(wait);
    if (!nothing_to_do(until)) break;
    // The poll ended for the workers' heartbeats (or for a socket's signal
    // that brought nothing): those due go, and the poll waits out the rest
    // of its time.
    const Instant at = now();
    keep_workers(at);
    flush(at);
  }
  const DispatchContext context{state_.reply_sender, state_.pool, sink_, set_.waker.get()};
  for (std::size_t index : set_.ready.sockets) take_batch(set_.registrations[index], context);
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

// Until none waits, and at most a batch: every other socket, timer and
// heartbeat gets its turn in each round however busy this one is.
void Round::take_batch(Registration& registration, const DispatchContext& context) {
  Taken taken = Taken::Message;
  int count = 0;
  while (count < kDispatchBatch && (taken = dispatch_registration(registration, context)) == Taken::Message) ++count;
  if (taken != Taken::Nothing) set_.watch.used(watch_key_of(registration));
}

void Round::flush(Instant at) {
  set_.outbox.flush(set_.registrations, set_.queued_replies, at, set_.watch);
}

bool Round::fire_due_timers() {
  const bool fired = tick_timers(set_.timers, now(), sink_);
  did_work_ = did_work_ || fired;
  return fired;
}

bool Round::nothing_to_do(Instant until) const {
  if (!set_.ready.sockets.empty() || !set_.ready.monitors.empty() || set_.ready.woken) return false;
  if (waiters_.load(std::memory_order_acquire) > 0) return false;
  const Instant at = now();
  if (at >= until) return false;
  const auto timer = ms_until_next_timer(set_.timers, at);
  return !timer || *timer > 0;
}

std::int64_t Round::wait_ms(Instant until) {
  if (waiters_.load(std::memory_order_acquire) > 0) return 0;
  std::int64_t wait = ms_until(until);
  if (auto next = ms_until_next_timer(set_.timers, now())) wait = std::min(wait, *next);
  // Heartbeats go on time also when the poll may wait longer than their
  // interval.
  if (set_.next_heartbeat != Instant::max()) {
    wait = std::min(wait, std::max<std::int64_t>(ms_until(set_.next_heartbeat), 1));
  }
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
  jobs.swap(set_.deferred);
  if (jobs.empty()) {
    jobs.swap(inline_);
  } else {
    for (Job& job : inline_) jobs.push_back(std::move(job));
    inline_.clear();
  }
  return jobs;
}

}  // namespace korvane::runtime
