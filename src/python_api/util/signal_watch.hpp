// A call that waits without a limit on the main thread never returns for a
// pending Ctrl+C to take effect, so it looks for one itself: between its
// rounds, it takes the interpreter lock and runs the interpreter's pending
// signal handlers (a KeyboardInterrupt from SIGINT's, say), and raises an
// exception that a callback on another thread kept aside (kept_exit.hpp).
// It looks at most every kEvery, so a busy loop takes the lock rarely; an
// idle round lasts 250 ms, which bounds how late a Ctrl+C takes effect.
#pragma once

#include <chrono>
#include <functional>

namespace korvane::python_api::util {

class SignalWatch {
 public:
  static constexpr std::chrono::milliseconds kEvery{50};
  // How long one bounded wait of a watched call lasts between two looks.
  static constexpr std::chrono::milliseconds kSlice{250};

  // Called without the lock: false once a handler raised, the exception set
  // on this thread for the call to return when it has the lock back. On any
  // thread but the main one it never looks, and goes on.
  bool go_on();

  // Whether this call looks at all (it is on the main thread).
  bool watching() const { return watching_; }
  // For a runtime call that asks whether to keep waiting while it waits
  // without a limit: go_on() when the call has no limit and this one looks,
  // else nothing to ask. The watch outlives the call.
  std::function<bool()> keep_waiting(bool limited);
  // A handler raised: the exception is set on this thread.
  bool raised() const { return raised_; }

  SignalWatch();

 private:
  bool watching_;
  bool raised_ = false;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace korvane::python_api::util
