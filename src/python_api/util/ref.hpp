// Ref: an owned reference to a Python object, the only holder of reference
// counts in the module. Dropping it on a thread that holds the interpreter
// lock releases at once; on any other thread the release is deferred until a
// thread of the module next takes the lock. Once the interpreter has begun to
// finalise, deferred releases are kept and never run: the objects may already
// be gone.
#pragma once

#include <utility>

#include "python_api/util/python.hpp"

namespace korvane::python_api::util {

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (null stays empty).
  static Ref steal(PyObject* object) { return Ref(object); }
  // Adds a reference of its own to a borrowed one.
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }

  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller (a Python return value, a stealing call).
  PyObject* release() { return std::exchange(object_, nullptr); }
  void reset();

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Runs the releases deferred by other threads; the caller holds the lock.
void drain_deferred_releases();

// In a forked child: the releases the parent's threads deferred are left
// undone, and their record, whose lock a parent thread may have held, is a
// new one.
void forget_inherited_releases();

}  // namespace korvane::python_api::util
