// Who runs a round, and how everyone else waits.
//
// One thread at a time holds the round: it takes it under the mutex, runs
// the round's steps with the mutex held and the round's own callbacks with
// the mutex released, and gives it back. A thread that wants a round while
// another holds it waits on `turn`. A thread that wants the mutex for any
// other operation counts itself in `waiters` and raises the wake-up: the
// round's poll then returns at once, and no round is taken while anyone
// waits, so the operation gets in between two rounds at the latest. Nobody
// spins: every wait is on the mutex, on `turn`, or in the round's poll.
#include "runtime/executor.hpp"

#include <condition_variable>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "runtime/callback_batch.hpp"
#include "runtime/executor_state.hpp"
#include "runtime/nested_calls.hpp"
#include "runtime/round.hpp"
#include "zmq_helpers/context.hpp"

namespace korvane::runtime {

using errors::BusError;
using Unexpected = std::unexpected<BusError>;
using Lock = std::unique_lock<std::mutex>;

struct ExecutorHandle::Shared {
  Shared(std::shared_ptr<zmq::context_t> context, std::optional<WorkerPool> pool)
      : state(std::move(context), std::move(pool)) {}
  ~Shared();

  std::mutex mutex;  // "executor mutex"
  // A round was given back, or a waiter got the mutex.
  std::condition_variable turn;
  // Threads on their way to the mutex for an operation.
  std::atomic<int> waiters{0};
  bool round_held = false;
  std::thread::id round_thread;
  ExecutorState state;
};

namespace {

using Shared = ExecutorHandle::Shared;

// Who asks for rounds: a caller's thread (spin, spin_once) ends its rounds
// when the executor is started meanwhile; the background thread does not.
enum class Runner { Caller, Background };

void join_or_release(std::thread& thread) {
  // A callback on the background thread may be the one that stops or waits:
  // the thread cannot join itself, so it is let go and ends on its own.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else if (thread.joinable()) {
    thread.join();
  }
}

// Takes the mutex at once while nobody holds it, keeping what this thread's
// batch of callbacks holds; otherwise the batch lets go first, since the
// mutex's holder may wait for a callback on another thread.
void lock_keeping_batch(Lock& lock) {
  if (lock.try_lock()) return;
  CallbackBatch::pause();
  lock.lock();
}

Lock lock_keeping_batch(std::mutex& mutex) {
  Lock lock(mutex, std::defer_lock);
  lock_keeping_batch(lock);
  return lock;
}

Lock acquire(Shared& shared) {
  shared.waiters.fetch_add(1, std::memory_order_acq_rel);
  shared.state.poll_set.waker->wake();
  Lock lock = lock_keeping_batch(shared.mutex);
  shared.waiters.fetch_sub(1, std::memory_order_acq_rel);
  shared.turn.notify_all();
  return lock;
}

bool may_go_on(const Shared& shared, Runner runner) {
  if (shared.state.closed) return false;
  if (runner == Runner::Background) return shared.state.running->is_running();
  return !shared.state.started;
}

// The checks of spin, spin_once and start on the calling thread.
std::expected<void, BusError> refuse_run(Shared& shared, std::string_view operation) {
  ExecutorState& state = shared.state;
  if (state.closed) return Unexpected(BusError::closed());
  if (state.started) {
    return Unexpected(BusError::protocol(fmt::format("{}() cannot run while start() is active", operation)));
  }
  if (shared.round_held && shared.round_thread == std::this_thread::get_id()) {
    // A callback of this thread's round: waiting for the round would wait
    // for itself, and a round inside a round would run callbacks of one
    // group at the same time.
    return Unexpected(
        BusError::protocol(fmt::format("{}() cannot run inside a callback of its executor's round", operation)));
  }
  return Executor(state).prepare_for_spin();
}

// Waits until no round runs and nobody waits for the mutex, then takes the
// round. False when the runner may not go on (the executor closed, or was
// started under a caller, or a background runner was told to stop).
bool take_round(Shared& shared, Lock& lock, Runner runner) {
  const auto ready = [&] {
    return !may_go_on(shared, runner) ||
           (!shared.round_held && shared.waiters.load(std::memory_order_acquire) == 0);
  };
  if (!ready() && CallbackBatch::holds()) {
    // The batch lets go before the wait, and outside the mutex.
    lock.unlock();
    CallbackBatch::pause();
    lock.lock();
  }
  shared.turn.wait(lock, ready);
  if (!may_go_on(shared, runner)) return false;
  shared.round_held = true;
  shared.round_thread = std::this_thread::get_id();
  return true;
}

void give_round(Shared& shared) {
  shared.round_held = false;
  shared.turn.notify_all();
}

// A step of the round that this thread holds while one of its callbacks
// waits on a call of `service`: the callback, not a round, has the thread.
void hold_round(Shared& shared, std::string_view service) {
  Lock lock = acquire(shared);
  if (shared.state.closed) return;
  Round(shared.state, 0, shared.waiters).hold(service);
}

// Runs jobs of the round's own thread with the mutex released; false when
// the round may not go on once it has the mutex again. Their replies raise
// no wake-up: the round's next step flushes them, and a round that may not
// go on leaves them to the next round's first flush.
bool run_inline(Shared& shared, Lock& lock, std::vector<Job> jobs, Runner runner) {
  if (jobs.empty()) return true;
  lock.unlock();
  {
    const std::function<void(std::string_view)> keep_round = [&shared](std::string_view service) {
      hold_round(shared, service);
    };
    const RoundCallbacks marked(*shared.state.poll_set.waker);
    const CallbackHoldMark held(CallbackHold{.round = shared.state.poll_set.waker.get(), .keep_round = &keep_round});
    for (auto& job : jobs) run_contained(job, "callback");
    jobs.clear();
  }
  lock_keeping_batch(lock);
  return !shared.state.closed && (runner == Runner::Background || !shared.state.started);
}

// One round by the holder of the round, with the mutex held on entry and
// on return, within a batch of callbacks that its caller opened before it
// took the mutex and closes after it let go of it. A round whose executor
// was closed or taken over while its callbacks ran stops there and touches
// nothing more.
bool run_round(Shared& shared, Lock& lock, std::int64_t timeout_ms, Runner runner) {
  Round round(shared.state, timeout_ms, shared.waiters);
  if (run_inline(shared, lock, round.begin(), runner) && run_inline(shared, lock, round.poll(), runner) &&
      run_inline(shared, lock, round.finish(), runner)) {
    round.end();
  }
  return round.did_work();
}

// Rounds until the runner may not go on; each round is taken anew, so that
// operations and other runners get in between.
void run_rounds(Shared& shared, Runner runner) {
  const auto running = shared.state.running;
  // One batch for every round: while callbacks keep coming, the rounds go
  // on without giving back what their batch holds.
  const CallbackBatch batch;
  while (running->is_running()) {
    CallbackBatch::pause_when_due();
    Lock lock = lock_keeping_batch(shared.mutex);
    if (!take_round(shared, lock, runner)) return;
    run_round(shared, lock, kDefaultSpinTimeoutMs, runner);
    give_round(shared);
  }
}

// The background thread holds the executor only while a round runs: when
// the last handle goes, the executor is released and the thread ends.
void run_background(const std::weak_ptr<Shared>& weak) {
  const CallbackBatch batch;
  for (;;) {
    const auto shared = weak.lock();
    if (!shared || !shared->state.running->is_running()) return;
    CallbackBatch::pause_when_due();
    Lock lock = lock_keeping_batch(shared->mutex);
    if (!take_round(*shared, lock, Runner::Background)) return;
    run_round(*shared, lock, kDefaultSpinTimeoutMs, Runner::Background);
    give_round(*shared);
  }
}

std::int64_t timeout_to_ms(std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout) return kDefaultSpinTimeoutMs;
  if (timeout->count() <= 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count();
}

// Ends the rounds and takes the background thread out, for joining outside
// the mutex.
std::optional<std::thread> end_rounds(Shared& shared) {
  std::optional<std::thread> background;
  shared.state.running->request_stop();
  background.swap(shared.state.background);
  shared.turn.notify_all();
  shared.state.poll_set.waker->wake();
  return background;
}

}  // namespace

ExecutorHandle::Shared::~Shared() {
  // The last handle went: stop. No round runs (the background thread holds
  // the executor while it runs one), and no other thread can reach it. The
  // background thread may be the one that releases it, between two rounds.
  CallbackBatch::pause();
  if (state.closed) return;
  std::optional<std::thread> background = end_rounds(*this);
  if (background) join_or_release(*background);
  ExecutorState::Released released = state.close_down();
}

std::expected<ExecutorHandle::Guard, BusError> ExecutorHandle::lock() const {
  return Guard(acquire(*shared_), shared_->state);
}

std::expected<void, BusError> ExecutorHandle::spin() const {
  {
    Lock lock = acquire(*shared_);
    if (auto refused = refuse_run(*shared_, "spin"); !refused) return refused;
    if (!shared_->state.running->begin()) return {};
  }
  run_rounds(*shared_, Runner::Caller);
  shared_->state.running->take_stop();
  return {};
}

std::expected<bool, BusError> ExecutorHandle::spin_once(std::optional<std::chrono::nanoseconds> timeout) const {
  const CallbackBatch batch;
  CallbackBatch::pause_when_due();
  Lock lock = acquire(*shared_);
  if (auto refused = refuse_run(*shared_, "spin_once"); !refused) return Unexpected(refused.error());
  if (!take_round(*shared_, lock, Runner::Caller)) {
    // Closed or started while another thread's round ran.
    if (auto refused = refuse_run(*shared_, "spin_once"); !refused) return Unexpected(refused.error());
    return false;
  }
  const bool worked = run_round(*shared_, lock, timeout_to_ms(timeout), Runner::Caller);
  give_round(*shared_);
  return worked;
}

std::expected<void, BusError> ExecutorHandle::start() const {
  Lock lock = acquire(*shared_);
  ExecutorState& state = shared_->state;
  if (state.closed) return Unexpected(BusError::closed());
  if (state.started) return {};
  if (auto prepared = Executor(state).prepare_for_spin(); !prepared) return prepared;
  state.started = true;
  // A stop requested before: started, and its rounds are over already.
  if (!state.running->begin()) return {};
  try {
    // Its first round waits, like any other, for a round in progress (this
    // may be called from one of its callbacks) to end.
    std::thread thread([weak = std::weak_ptr<Shared>(shared_)] { run_background(weak); });
    if (state.background) state.background->detach();
    state.background.emplace(std::move(thread));
  } catch (const std::system_error&) {
    // The executor stays started with nothing to run, and stop closes it.
    state.running->request_stop();
    return Unexpected(BusError::protocol("failed to spawn thread"));
  }
  return {};
}

std::expected<void, BusError> ExecutorHandle::stop() const {
  std::optional<std::thread> background;
  {
    Lock lock = acquire(*shared_);
    if (shared_->state.closed) return {};
    background = end_rounds(*shared_);
  }
  if (background) join_or_release(*background);
  ExecutorState::Released released;
  {
    Lock lock = acquire(*shared_);
    if (shared_->state.closed) return {};
    released = shared_->state.close_down();
    shared_->turn.notify_all();
  }
  // Released here, outside the mutex: the last pool copy joins its workers,
  // whose callbacks may be waiting for the mutex.
  return {};
}

std::expected<void, BusError> ExecutorHandle::wait() const {
  std::optional<std::thread> background;
  {
    Lock lock = acquire(*shared_);
    background.swap(shared_->state.background);
  }
  if (background) join_or_release(*background);
  return {};
}

std::expected<ExecutorHandle, BusError> make_executor(std::shared_ptr<zmq::context_t> context,
                                                     std::optional<WorkerPool> pool) {
  try {
    return ExecutorHandle(std::make_shared<ExecutorHandle::Shared>(std::move(context), std::move(pool)));
  } catch (const std::system_error& e) {
    return Unexpected(BusError::protocol(fmt::format("create executor wake-up: {}", e.what())));
  }
}

std::expected<ExecutorHandle, BusError> SingleThreadedExecutor::create() {
  auto context = zmq_helpers::started_context();
  if (!context) return std::unexpected(context.error());
  return with_context(std::move(*context));
}

std::expected<ExecutorHandle, BusError> SingleThreadedExecutor::with_context(std::shared_ptr<zmq::context_t> context) {
  return make_executor(std::move(context), std::nullopt);
}

std::expected<ExecutorHandle, BusError> MultiThreadedExecutor::create(std::size_t threads) {
  auto context = zmq_helpers::started_context();
  if (!context) return std::unexpected(context.error());
  return with_context(std::move(*context), threads);
}

std::expected<ExecutorHandle, BusError> MultiThreadedExecutor::with_context(std::shared_ptr<zmq::context_t> context,
                                                                           std::size_t threads) {
  auto pool = WorkerPool::create(threads);
  if (!pool) return Unexpected(BusError::protocol(pool.error()));
  return make_executor(std::move(context), std::move(*pool));
}

}  // namespace korvane::runtime
