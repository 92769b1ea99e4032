/*
 * Lets a long wait on the main thread notice signals: the constructor fixes whether to look, and
 * go_on() rations the looks by time before taking the interpreter lock.
 */
#include "python_api/util/signal_watch.hpp"

#include "common/time.hpp"
#include "python_api/util/kept_exit.hpp"
#include "python_api/util/python.hpp"

namespace korvane::python_api::util {

// Made with the lock held, by the call before it gives the lock up.
SignalWatch::SignalWatch()
    : watching_(kept_exit::on_main_thread()), next_(common::deadline_after(kEvery)) {}

bool SignalWatch::go_on() {
  if (!watching_) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return true;
  next_ = common::deadline_after(kEvery);
  const PyGILState_STATE state = PyGILState_Ensure();
  // The kept exception is raised only if no signal handler raised, so it cannot replace that
  // handler's exception.
  raised_ = PyErr_CheckSignals() < 0 || kept_exit::raise_here();
  PyGILState_Release(state);
  return !raised_;
}

std::function<bool()> SignalWatch::keep_waiting(bool limited) {
  if (limited || !watching_) return {};
  return [this] { return go_on(); };
}

}  // namespace korvane::python_api::util
