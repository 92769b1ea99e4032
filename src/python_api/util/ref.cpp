#include "python_api/util/ref.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "python_api/util/gil.hpp"

namespace korvane::python_api::util {
namespace {

struct Deferred {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  // Lets every call from Python skip the mutex while nothing is deferred.
  std::atomic<bool> pending{false};
};

Deferred& deferred() {
  // Leaked on purpose: a runtime thread may defer a release during exit.
  static Deferred* d = new Deferred;
  return *d;
}

}  // namespace

void Ref::reset() {
  PyObject* object = std::exchange(object_, nullptr);
  if (object == nullptr) return;
  if (gil::holds_lock()) {
    Py_DECREF(object);
    return;
  }
  Deferred& d = deferred();
  std::lock_guard lock(d.mutex);
  d.objects.push_back(object);
  d.pending.store(true, std::memory_order_release);
}

void drain_deferred_releases() {
  Deferred& d = deferred();
  if (!d.pending.load(std::memory_order_acquire) || gil::exiting()) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(d.mutex);
    objects.swap(d.objects);
    d.pending.store(false, std::memory_order_relaxed);
  }
  for (PyObject* object : objects) Py_DECREF(object);
}

}  // namespace korvane::python_api::util
