#include "python_api/util/gil.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "common/time.hpp"
#include "python_api/util/for_lock_holder.hpp"
#include "python_api/util/kept_exit.hpp"
#include "python_api/util/ref.hpp"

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

ExitState& state() {
  // Leaked on purpose: threads may still consult it while statics are torn down.
  static ExitState* s = new ExitState;
  return *s;
}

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
ForLockHolder<PyThreadState*>& retired() {
  // Leaked on purpose, like ExitState.
  static auto* r = new ForLockHolder<PyThreadState*>;
  return *r;
}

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
  PyEval_RestoreThread(state_);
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
  ++t_callbacks;
  const bool without_state =
      t_kept.kept == nullptr && keeps_thread_states() && PyGILState_GetThisThreadState() == nullptr;
  state_ = PyGILState_Ensure();
  if (without_state) {
    // One more count keeps the state made here past this call's release.
    (void)PyGILState_Ensure();
    t_kept.kept = PyGILState_GetThisThreadState();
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

void Acquired::release() {
  left_ = true;
  t_began_at = outer_began_at_;
  --t_depth;
  PyGILState_Release(state_);
  --t_callbacks;
  ExitState& s = state();
  std::lock_guard lock(s.mutex);
  if (--s.callbacks == 0) s.idle.notify_all();
}

void park_ended_thread() { park_forever(); }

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

}  // namespace korvane::python_api::util::gil
