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
// At interpreter exit the module's exit hook stops what the module started.
// From the moment it begins, Acquired refuses to take the lock (the callback
// is dropped) and the hook waits, with the lock given up and for a few
// seconds at most, for callbacks that are already running: one blocked in a
// call without a time-out to a broker the hook has just stopped would
// otherwise keep the process from ever exiting. From the moment it ends, a blocking section that
// returns parks its thread instead of taking the lock back: 3.11 ends such a
// thread in the middle of its C++ frames once finalisation has begun. The
// thread that ran the hook is never parked: later exit handlers run on it.
#pragma once

#include <chrono>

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

// A runtime thread's call into Python. entered() is false once the exit hook
// has begun: the caller then drops the call without touching Python.
class Acquired {
 public:
  Acquired();
  ~Acquired();
  Acquired(const Acquired&) = delete;
  Acquired& operator=(const Acquired&) = delete;

  bool entered() const { return entered_; }

 private:
  bool entered_ = false;
  PyGILState_STATE state_{};
};

// The exit hook's moments: begin_exit refuses new callbacks;
// wait_for_callbacks (called without the lock) returns once none is running
// or `limit` has passed, with the number still running; end_exit makes every
// later end of a blocking section park its thread.
void begin_exit();
int wait_for_callbacks(std::chrono::milliseconds limit);
void end_exit();
bool exiting();

}  // namespace korvane::python_api::util::gil
