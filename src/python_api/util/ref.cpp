#include "python_api/util/ref.hpp"

#include "python_api/util/for_lock_holder.hpp"
#include "python_api/util/gil.hpp"

namespace korvane::python_api::util {
namespace {

ForLockHolder<PyObject*>*& deferred_slot() {
  // Leaked on purpose: a runtime thread may defer a release during exit.
  static auto* d = new ForLockHolder<PyObject*>;
  return d;
}

ForLockHolder<PyObject*>& deferred() { return *deferred_slot(); }

int drain_pending(void*) {
  drain_deferred_releases();
  return 0;
}

}  // namespace

void Ref::reset() {
  PyObject* object = std::exchange(object_, nullptr);
  if (object == nullptr) return;
  if (gil::holds_lock()) {
    Py_DECREF(object);
    return;
  }
  // A program that makes no further call into the module (a publisher
  // asleep after a burst of large payloads) still has them released: the
  // interpreter runs the drain at its next check. A full queue of pending
  // calls leaves it to the next call into the module.
  if (deferred().leave(object) && !gil::exiting()) (void)Py_AddPendingCall(&drain_pending, nullptr);
}

void forget_inherited_releases() { deferred_slot() = new ForLockHolder<PyObject*>; }

void drain_deferred_releases() {
  if (gil::exiting()) return;
  for (PyObject* object : deferred().take()) Py_DECREF(object);
}

}  // namespace korvane::python_api::util
