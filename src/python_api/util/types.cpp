/*
 * Builds the Python errors for refused construction, use on the wrong thread and conflicting use;
 * only the foreign-release report is written out at once, since a deallocator has no caller to
 * raise to.
 */
#include "python_api/util/types.hpp"

#include <fmt/format.h>

namespace korvane::python_api::util {

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded([type]() -> PyObject* {
    const Ref name = Ref::steal(PyType_GetName(type));
    if (!name) return nullptr;
    PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
    return nullptr;
  });
}

void report_foreign_release(std::string_view class_name) {
  PendingError pending;
  raise(PyExc_RuntimeError, fmt::format("{} is unsendable, but is being dropped on another thread", class_name));
  // Consumes the error just raised, so none is left set by the release.
  PyErr_WriteUnraisable(nullptr);
  pending.restore();
}

Raised foreign_use(std::string_view class_name) {
  return internal_fault(fmt::format("{} is unsendable, but sent to another thread", class_name));
}

Raised conflicting_use(Use wanted) {
  // A shared use conflicts only with an exclusive one; an exclusive use gets "Already borrowed"
  // whichever kind is in its way.
  return raise(PyExc_RuntimeError, wanted == Use::Exclusive ? "Already borrowed" : "Already mutably borrowed");
}

}  // namespace korvane::python_api::util
