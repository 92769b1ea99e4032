// The interpreter lock as the module's threads see it.
//
// The stable ABI cannot ask whether the current thread holds the lock, so the
// guards keep their own count per thread: a call from Python counts as held
// (Entered), a blocking section gives the lock up and back (Released), and a
// runtime thread that calls into Python takes it through the thread-state
// ensure and release pair (Acquired), which works whether or not that thread
// has run Python before. Ref asks holds_lock() to choose between releasing
// now and deferring.
//
// Within a batch of callbacks (runtime/callback_batch.hpp: an executor's
// round), the lock the first call into Python took is kept for the calls
// after it: beside a Python thread that computes, each take waits up to the
// interpreter's switch interval, and a stream of callbacks that took it one
// by one fell behind. The batch gives the lock back before its thread waits
// (pause), once it has held it for a switch interval or a number of calls,
// so that the other threads still run, and when it closes. Between two
// calls the lock counts as not held (holds_lock() is false): what is
// released there is deferred. A blocking call inside a callback gives the
// lock up as anywhere else.
//
// At interpreter exit the module's exit hook stops what the module started.
// From the moment it begins, Acquired refuses to take the lock (the callback
// is dropped) and the hook waits, with the lock given up and for a few
// seconds at most, for callbacks that are already running: one blocked in a
// call without a time-out to a broker the hook has just stopped would
// otherwise keep the process from ever exiting. From the moment it ends, a blocking section that
// returns parks its thread instead of taking the lock back: 3.11 ends such a
// thread in the middle of its C++ frames once finalisation has begun. A
// section that asked for the lock back just before the hook ended, and gets
// it only once finalisation has begun, parks its thread as well. The
// thread that ran the hook is never parked: later exit handlers run on it.
//
// A callback still running when the hook ends is abandoned: the interpreter
// ends its thread (by a forced unwind) when it next asks for the lock back
// during finalisation. From the hook's end on, such a thread releases no
// Python object (Ref defers, and the deferred releases never run), and
// call_into_python stops the unwind and parks the thread for good instead of
// letting it release a thread state that is gone or unwind through the
// runtime's frames.
#pragma once

#include <cxxabi.h>

#include <chrono>
#include <cstdint>

#include "python_api/util/python.hpp"

namespace korvane::python_api::util::gil {

bool holds_lock();

// A call from Python: the thread holds the lock for the guard's lifetime.
class Entered {
 public:
  Entered();
  ~Entered();
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
};

// Gives the lock up for a blocking call and takes it back at the end. The
// caller holds the lock. Nothing Python may be touched inside.
class Released {
 public:
  Released();
  ~Released();
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;

 private:
  PyThreadState* state_;
  int depth_;
};

// Runs `f` with the lock given up and returns its result.
template <typename F>
auto without_lock(F&& f) {
  Released released;
  return f();
}

// A runtime thread's call into Python; used through call_into_python.
// entered() is false once the exit hook has begun: the call is then dropped
// without touching Python. leave() gives the lock back on the normal path;
// the destructor gives it back when a C++ exception leaves the call, and
// leaves the thread state alone in a forced unwind (the interpreter ended
// the thread, which no longer holds the lock).
class Acquired {
 public:
  Acquired();
  ~Acquired() noexcept(false);
  Acquired(const Acquired&) = delete;
  Acquired& operator=(const Acquired&) = delete;

  bool entered() const { return entered_; }
  void leave();

 private:
  void take();
  void release();

  bool entered_ = false;
  bool left_ = false;
  // The batch whose lock this call shares (its index), or -1.
  int batch_ = -1;
  int uncaught_ = 0;
  std::uint64_t outer_began_at_ = 0;
  PyGILState_STATE state_{};
};

// The kept_exit::raised_count() as the innermost call into Python of this
// thread began.
std::uint64_t callback_began_at();

// Where a thread that the interpreter ended during finalisation stays.
[[noreturn]] void park_ended_thread();

// Runs `body` on a runtime thread with the lock taken, or returns `dropped`
// without touching Python once exit has begun.
template <typename R, typename F>
R call_into_python(R dropped, F&& body) {
  try {
    Acquired acquired;
    if (!acquired.entered()) return dropped;
    R result = body();
    acquired.leave();
    return result;
  } catch (abi::__forced_unwind&) {
    park_ended_thread();
  }
}

template <typename F>
void call_into_python(F&& body) {
  call_into_python(false, [&body] {
    body();
    return true;
  });
}

// The runtime's batches of callbacks (runtime/callback_batch.hpp) reach the
// lock through these hooks.
void open_batch();
void close_batch();
bool batch_holds();
void pause_batch();
void pause_batch_when_due();
void install_batch_hooks();

// The exit hook's moments: begin_exit refuses new callbacks;
// wait_for_callbacks (called without the lock) returns once none is running
// or `limit` has passed, with the number still running; end_exit makes every
// later end of a blocking section park its thread.
void begin_exit();
int wait_for_callbacks(std::chrono::milliseconds limit);
void end_exit();
bool exiting();

// In a forked child: the callbacks in flight and the retired thread states
// of the parent's threads are forgotten (their records are new ones).
void forget_inherited();

}  // namespace korvane::python_api::util::gil
