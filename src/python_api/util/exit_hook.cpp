/*
 * Holds stop callbacks in one mutex-guarded, process-wide table and drains it from a Python atexit
 * handler. Owners add and remove entries by key while the program runs. At exit the handler takes
 * the whole table, runs it, then waits for callbacks in flight.
 */
#include "python_api/util/exit_hook.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "python_api/util/gil.hpp"
#include "python_api/util/ref.hpp"
#include "python_api/util/types.hpp"

namespace korvane::python_api::util::exit_hook {
namespace {

struct Registry {
  std::mutex mutex;
  std::uint64_t next = 1;
  // Ordered by rising key, so stops run oldest first: after keys 1, 2, 3 and remove(2), exit runs
  // 1, then 3.
  std::map<std::uint64_t, Stop> stops;
};

Registry*& registry_slot() {
  // Leaked on purpose: owners may unregister while statics are torn down.
  static Registry* r = new Registry;
  return r;
}

Registry& registry() { return *registry_slot(); }

// How long exit waits for callbacks still running. One may be blocked for
// good (a call without a time-out to a broker stopped just now); the process
// must exit all the same.
constexpr std::chrono::seconds kCallbackGrace{3};

void warn_still_running(int callbacks) {
  const std::string line = fmt::format(
      "korvane._native: {} callback(s) still running {} after exit began; exiting without waiting for them\n",
      callbacks, common::duration_debug(kCallbackGrace));
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  (void)std::fflush(stderr);
}

PyObject* run_at_exit(PyObject*) {
  gil::begin_exit();
  std::map<std::uint64_t, Stop> stops;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Taken under the mutex but run outside it, so a stop that calls remove() does not deadlock.
    stops.swap(r.stops);
  }
  int still_running = 0;
  {
    // Running callbacks need the interpreter lock to finish; holding it here would use up the
    // whole grace.
    gil::Released released;
    for (auto& [key, stop] : stops) stop();
    still_running = gil::wait_for_callbacks(kCallbackGrace);
  }
  if (still_running > 0) warn_still_running(still_running);
  // Comes last: from here a callback returning from a blocking section parks its thread and is
  // never counted out.
  gil::end_exit();
  return none();
}

PyMethodDef kHook{"_korvane_exit_hook", noargs_method<&run_at_exit>(), METH_NOARGS, nullptr};

}  // namespace

std::uint64_t add(Stop stop) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const std::uint64_t key = r.next++;
  r.stops.emplace(key, std::move(stop));
  return key;
}

void remove(std::uint64_t key) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // A key the exit hook already took is absent, and erasing it does nothing.
  r.stops.erase(key);
}

void forget_inherited() { registry_slot() = new Registry; }

PyResult<void> install() {
  const Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return std::unexpected(Raised{});
  const Ref hook = Ref::steal(PyCFunction_NewEx(&kHook, nullptr, nullptr));
  if (!hook) return std::unexpected(Raised{});
  // atexit runs handlers in reverse order, so those registered earlier run after this hook.
  const Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!registered) return std::unexpected(Raised{});
  return {};
}

}  // namespace korvane::python_api::util::exit_hook
