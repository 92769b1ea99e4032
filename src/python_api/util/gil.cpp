#include "python_api/util/gil.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/time.hpp"
#include "python_api/util/for_lock_holder.hpp"
#include "python_api/util/kept_exit.hpp"
#include "python_api/util/ref.hpp"
#include "runtime/callback_batch.hpp"

namespace korvane::python_api::util::gil {
namespace {

// How many of this thread's guards hold the lock right now.
thread_local int t_depth = 0;
// How many calls into Python from the runtime this thread is inside.
thread_local int t_callbacks = 0;
thread_local std::uint64_t t_began_at = 0;

// Callbacks in flight and the exit hook's moments, under one mutex so that a
// callback either starts before the hook begins or not at all.
struct ExitState {
  std::mutex mutex;
  std::condition_variable idle;
  std::condition_variable never;
  int callbacks = 0;
  // Written under the mutex; read without it where only the flag matters.
  std::atomic<bool> exiting{false};
  std::atomic<bool> parked{false};
  // The thread that ran the hook goes on running later exit handlers.
  std::thread::id hook_thread;
};

ExitState*& state_slot() {
  // Leaked on purpose: threads may still consult it while statics are torn down.
  static ExitState* s = new ExitState;
  return s;
}

ExitState& state() { return *state_slot(); }

// A runtime thread keeps the thread state its first call into Python made
// until the thread ends: made and torn down on every call, it would cost more
// than most callbacks, and would lose what Python keeps per thread (a
// threading.local, the thread's current_thread()) between two callbacks.
//
// The state cannot be deleted by its own thread as the thread ends: that
// takes the lock, and a thread that joins a runtime thread may hold it (an
// object released from Python joins the threads it owns). So the next
// thread that holds the lock deletes it. 3.11 lets any thread do that; from
// 3.12 on, deleting another thread's state also unbinds the deleting
// thread's own, so there the states are made and torn down per call as
// before.
bool keeps_thread_states() { return Py_Version < 0x030C0000; }

struct KeptThreadState {
  PyThreadState* kept = nullptr;
  ~KeptThreadState();
};

thread_local KeptThreadState t_kept;

// Thread states of ended runtime threads, for the next thread that holds
// the lock to delete.
ForLockHolder<PyThreadState*>*& retired_slot() {
  // Leaked on purpose, like ExitState.
  static auto* r = new ForLockHolder<PyThreadState*>;
  return r;
}

ForLockHolder<PyThreadState*>& retired() { return *retired_slot(); }

KeptThreadState::~KeptThreadState() {
  // From the exit hook on, finalisation deletes what is left.
  if (kept == nullptr || state().exiting.load()) return;
  retired().leave(kept);
}

// The lock is held.
void delete_retired_thread_states() {
  if (state().exiting.load()) return;
  for (PyThreadState* ended : retired().take()) {
    PyThreadState_Clear(ended);
    PyThreadState_Delete(ended);
  }
}

// How long a batch keeps the lock, and for how many calls at most, before
// it gives the lock back for the next call to take anew: the interpreter's
// default switch interval, so the other threads get their turn as they
// would between two threads running Python. The interpreter itself asks for
// the lock while a callback runs Python code; these bounds also hold for
// callables that run none (a builtin such as list.append).
constexpr auto kBatchHold = std::chrono::milliseconds(5);
constexpr int kBatchCalls = 1024;

struct Batch {
  // Only calls into Python made at this depth share the batch's lock: a call
  // made inside a callback (from a blocking call, which gave the lock up)
  // takes its own.
  int callbacks_at_open = 0;
  bool held = false;
  PyGILState_STATE state{};
  std::chrono::steady_clock::time_point held_since{};
  int calls = 0;
  // Batches opened inside this one at the same depth and not closed yet.
  int inner = 0;
};

// This thread's open batches, innermost last.
thread_local std::vector<Batch> t_batches;

int batch_for_this_call() {
  if (t_batches.empty() || t_batches.back().callbacks_at_open != t_callbacks) return -1;
  return static_cast<int>(t_batches.size()) - 1;
}

void give_back(Batch& batch) {
  batch.held = false;
  PyGILState_Release(batch.state);
}

// From the exit hook on, the hook waits for the lock as soon as no callback
// runs.
bool due(const Batch& batch) {
  return batch.calls >= kBatchCalls || state().exiting.load() ||
         std::chrono::steady_clock::now() - batch.held_since >= kBatchHold;
}

[[noreturn]] void park_forever() {
  ExitState& s = state();
  std::unique_lock lock(s.mutex);
  for (;;) s.never.wait(lock);
}

}  // namespace

// A callback that outlasted the exit hook may be ended by the interpreter at
// any moment: its thread releases nothing from then on.
bool holds_lock() { return t_depth > 0 && !(t_callbacks > 0 && state().parked.load()); }

Entered::Entered() {
  ++t_depth;
  drain_deferred_releases();
  delete_retired_thread_states();
}

Entered::~Entered() { --t_depth; }

Released::Released() : state_(PyEval_SaveThread()), depth_(t_depth) { t_depth = 0; }

Released::~Released() {
  ExitState& s = state();
  if (s.parked.load() && std::this_thread::get_id() != s.hook_thread) park_forever();
  // A thread that asked for the lock before the exit hook ended may get it
  // only once finalisation has begun; the interpreter then ends the thread
  // by a forced unwind, which must not leave this destructor: it parks here.
  try {
    PyEval_RestoreThread(state_);
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
  t_depth = depth_;
}

Acquired::Acquired() {
  ExitState& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.exiting) return;
    ++s.callbacks;
  }
  uncaught_ = std::uncaught_exceptions();
  batch_ = batch_for_this_call();
  ++t_callbacks;
  if (batch_ < 0 || !t_batches[batch_].held) {
    take();
    if (batch_ >= 0) {
      Batch& batch = t_batches[batch_];
      batch.held = true;
      batch.state = state_;
      batch.held_since = std::chrono::steady_clock::now();
      batch.calls = 0;
    }
  }
  entered_ = true;
  ++t_depth;
  outer_began_at_ = std::exchange(t_began_at, kept_exit::raised_count());
  drain_deferred_releases();
  delete_retired_thread_states();
}

Acquired::~Acquired() noexcept(false) {
  if (!entered_ || left_) return;
  // No C++ exception in flight: a forced unwind, which the interpreter
  // starts in a thread it ends. Its thread state is gone and the lock is not
  // this thread's; the callback stays counted, since it never ended.
  if (std::uncaught_exceptions() <= uncaught_) return;
  release();
}

void Acquired::leave() {
  if (!entered_ || left_) return;
  release();
}

void Acquired::take() {
  const bool without_state =
      t_kept.kept == nullptr && keeps_thread_states() && PyGILState_GetThisThreadState() == nullptr;
  state_ = PyGILState_Ensure();
  if (without_state) {
    // One more count keeps the state made here past this call's release.
    (void)PyGILState_Ensure();
    t_kept.kept = PyGILState_GetThisThreadState();
  }
}

void Acquired::release() {
  left_ = true;
  t_began_at = outer_began_at_;
  --t_depth;
  if (batch_ < 0) {
    PyGILState_Release(state_);
  } else {
    Batch& batch = t_batches[batch_];
    ++batch.calls;
    if (due(batch)) give_back(batch);
  }
  --t_callbacks;
  ExitState& s = state();
  std::lock_guard lock(s.mutex);
  if (--s.callbacks == 0) s.idle.notify_all();
}

void park_ended_thread() { park_forever(); }

// A batch opened inside another at the same depth (a round inside a spin) is
// part of it: what the outer one holds stays held.
void open_batch() {
  if (const int batch = batch_for_this_call(); batch >= 0) {
    ++t_batches[batch].inner;
    return;
  }
  t_batches.push_back(Batch{.callbacks_at_open = t_callbacks});
}

void close_batch() {
  Batch& batch = t_batches.back();
  if (batch.inner > 0) {
    --batch.inner;
    return;
  }
  if (batch.held) give_back(batch);
  t_batches.pop_back();
}

bool batch_holds() {
  const int batch = batch_for_this_call();
  return batch >= 0 && t_batches[batch].held;
}

void pause_batch() {
  if (batch_holds()) give_back(t_batches[batch_for_this_call()]);
}

void pause_batch_when_due() {
  if (batch_holds() && due(t_batches[batch_for_this_call()])) give_back(t_batches[batch_for_this_call()]);
}

void install_batch_hooks() {
  runtime::install_callback_batch_hooks(
      {&open_batch, &close_batch, &batch_holds, &pause_batch, &pause_batch_when_due});
}

std::uint64_t callback_began_at() { return t_began_at; }

void begin_exit() {
  ExitState& s = state();
  std::lock_guard lock(s.mutex);
  s.hook_thread = std::this_thread::get_id();
  s.exiting = true;
}

int wait_for_callbacks(std::chrono::milliseconds limit) {
  ExitState& s = state();
  std::unique_lock lock(s.mutex);
  s.idle.wait_until(lock, common::deadline_after(limit), [&s] { return s.callbacks == 0; });
  return s.callbacks;
}

void end_exit() {
  ExitState& s = state();
  std::lock_guard lock(s.mutex);
  s.parked = true;
}

bool exiting() { return state().exiting.load(std::memory_order_relaxed); }

// The parent's runtime threads, their callbacks in flight and their thread
// states (the interpreter drops those itself) are not in the child.
void forget_inherited() {
  auto* fresh = new ExitState;
  // A fork made inside a callback: the forking thread's own callbacks go on
  // in the child and are counted out as they return.
  fresh->callbacks = t_callbacks;
  state_slot() = fresh;
  retired_slot() = new ForLockHolder<PyThreadState*>;
}

}  // namespace korvane::python_api::util::gil
