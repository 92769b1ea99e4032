#include "python_api/util/exit_hook.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "python_api/util/gil.hpp"
#include "python_api/util/ref.hpp"
#include "python_api/util/types.hpp"

namespace korvane::python_api::util::exit_hook {
namespace {

struct Registry {
  std::mutex mutex;
  std::uint64_t next = 1;
  std::map<std::uint64_t, Stop> stops;
};

Registry& registry() {
  // Leaked on purpose: owners may unregister while statics are torn down.
  static Registry* r = new Registry;
  return *r;
}

PyObject* run_at_exit(PyObject*) {
  gil::begin_exit();
  std::map<std::uint64_t, Stop> stops;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    stops.swap(r.stops);
  }
  {
    gil::Released released;
    for (auto& [key, stop] : stops) stop();
    gil::wait_for_callbacks();
  }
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
  r.stops.erase(key);
}

PyResult<void> install() {
  const Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return std::unexpected(Raised{});
  const Ref hook = Ref::steal(PyCFunction_NewEx(&kHook, nullptr, nullptr));
  if (!hook) return std::unexpected(Raised{});
  const Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!registered) return std::unexpected(Raised{});
  return {};
}

}  // namespace korvane::python_api::util::exit_hook
