#include "runtime/round.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <span>

#include "zmq_helpers/socket.hpp"

namespace korvane::runtime {
namespace {

Instant now() { return std::chrono::steady_clock::now(); }

bool has_pending(zmq::socket_ref socket) {
  try {
    return (socket.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0;
  } catch (const zmq::error_t&) {
    return false;
  }
}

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
  send_owed_ready(set_.registrations, at);
  tick_heartbeats(set_.registrations, at);
  set_.outbox.flush(set_.registrations, set_.queued_replies, at);
  fire_due_timers();
  return take_inline();
}

std::vector<Job> Round::poll() {
  // The callbacks of the step before ran on this thread and raised nothing.
  set_.outbox.flush(set_.registrations, set_.queued_replies, now());
  const std::int64_t wait = wait_ms();
  spin_for_reply(*set_.waker, wait);
  poll_sockets(wait);
  const DispatchContext context{state_.reply_sender, state_.pool, sink_};
  for (std::size_t index : set_.readable) {
    Registration& registration = set_.registrations[index];
    int taken = 0;
    do {
      dispatch_registration(registration, context);
    } while (++taken < kDispatchBatch && has_pending(socket_of(registration)));
  }
  did_work_ = did_work_ || !set_.readable.empty();
  return take_inline();
}

std::vector<Job> Round::finish() {
  set_.outbox.flush(set_.registrations, set_.queued_replies, now());
  fire_due_timers();
  return take_inline();
}

void Round::end() { set_.outbox.flush(set_.registrations, set_.queued_replies, now()); }

bool Round::fire_due_timers() {
  const bool fired = tick_timers(set_.timers, now(), sink_);
  did_work_ = did_work_ || fired;
  return fired;
}

std::int64_t Round::wait_ms() const {
  if (waiters_.load(std::memory_order_acquire) > 0) return 0;
  std::int64_t wait = timeout_ms_;
  if (auto next = ms_until_next_timer(set_.timers, now())) wait = std::min(wait, *next);
  if (auto drop = set_.outbox.next_drop(set_.registrations)) wait = std::min(wait, ms_until(*drop));
  return wait;
}

// Polls the sockets, the wake-up and the workers' connection monitors, and
// collects the indices of readable sockets. The wake-up comes right after
// the sockets, so a socket's item index is its registration's index.
void Round::poll_sockets(std::int64_t wait_ms) {
  auto& items = set_.items;
  items.clear();
  set_.readable.clear();
  for (auto& r : set_.registrations) {
    zmq::socket_ref socket = socket_of(r);
    const WorkerSocket* worker = worker_socket_of(r);
    const bool wants_room = set_.outbox.waits_for_room(socket) || (worker && worker->ready_owed);
    const short events = wants_room ? ZMQ_POLLIN | ZMQ_POLLOUT : ZMQ_POLLIN;
    items.push_back(zmq_pollitem_t{socket.handle(), 0, events, 0});
  }
  const std::size_t wake = items.size();
  items.push_back({nullptr, set_.waker->fd(), ZMQ_POLLIN, 0});
  for (auto& r : set_.registrations) {
    if (auto* worker = worker_socket_of(r)) items.push_back({worker->monitor.handle(), 0, ZMQ_POLLIN, 0});
  }
  auto polled = zmq_helpers::poll(items, std::chrono::milliseconds(wait_ms));
  if (!polled || *polled == 0) return;
  // Drained before the flush that follows: a reply queued after this point
  // raises it anew.
  if (items[wake].revents & ZMQ_POLLIN) set_.waker->drain();
  for (std::size_t i = 0; i < wake; ++i) {
    if (items[i].revents & ZMQ_POLLIN) set_.readable.push_back(i);
  }
  // A worker whose monitor speaks connected anew (it says "READY" again) or
  // lost its broker (a reply held for it may be dropped).
  std::size_t monitor = wake + 1;
  for (auto& r : set_.registrations) {
    if (!worker_socket_of(r)) continue;
    if (items[monitor++].revents & ZMQ_POLLIN) dispatch_connection_events(r);
  }
}

std::vector<Job> Round::take_inline() {
  std::vector<Job> jobs;
  jobs.swap(inline_);
  return jobs;
}

}  // namespace korvane::runtime
