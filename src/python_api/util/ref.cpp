#include "python_api/util/ref.hpp"

#include "python_api/util/for_lock_holder.hpp"
#include "python_api/util/gil.hpp"

namespace korvane::python_api::util {
namespace {

ForLockHolder<PyObject*>& deferred() {
  // Leaked on purpose: a runtime thread may defer a release during exit.
  static auto* d = new ForLockHolder<PyObject*>;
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
  deferred().leave(object);
}

void drain_deferred_releases() {
  if (gil::exiting()) return;
  for (PyObject* object : deferred().take()) Py_DECREF(object);
}

}  // namespace korvane::python_api::util
