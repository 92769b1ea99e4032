// The classes of the module: heap types made from a spec, whose instances
// keep a C++ value beside the Python header, and the entry wrappers every
// function, method and property goes through.
//
// An instance of a thread-bound class may only be used on the thread that
// made it: a use from another thread raises the internal-fault exception
// ("{class} is unsendable, but sent to another thread") before anything
// changes; a release on another thread reports "{class} is unsendable, but is
// being dropped on another thread" through the unraisable hook, frees the
// memory and leaves the value, and whatever it owns, in place. An instance
// inherited by a forked child is refused and leaked there (fork.hpp). Every method
// holds its object shared or exclusively for the call (the in-use rule); a
// conflicting call raises RuntimeError "Already borrowed" or
// "Already mutably borrowed".
//
// The entry wrappers mark the lock as held for the call and turn a C++
// exception into the internal-fault exception, so none crosses into Python.
#pragma once

#include <cxxabi.h>

#include <new>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/current_exception.hpp"
#include "python_api/util/errors.hpp"
#include "python_api/util/fork.hpp"
#include "python_api/util/gil.hpp"
#include "python_api/util/python.hpp"
#include "python_api/util/ref.hpp"

namespace korvane::python_api::util {

// Who may use an object, and whether a call is using it now.
struct Binding {
  bool thread_bound = false;
  std::thread::id owner = std::this_thread::get_id();
  // > 0: that many shared uses; -1: one exclusive use.
  int uses = 0;
  std::uint64_t generation = fork::generation();

  bool on_owner_thread() const { return !thread_bound || owner == std::this_thread::get_id(); }
  bool inherited() const { return generation != fork::generation(); }
};

template <typename T>
struct Object {
  PyObject ob_base;
  Binding binding;
  T value;
};

enum class Use { Shared, Exclusive };

// Raises TypeError "No constructor defined for {name}".
PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// The thread rule's report when an object is released on a foreign thread.
void report_foreign_release(std::string_view class_name);
Raised foreign_use(std::string_view class_name);
Raised conflicting_use(Use wanted);

// What a class needs beyond its C++ value; all pointers are static data.
struct ClassSpec {
  const char* qualified_name;  // "korvane._native.KorvaneBroker"
  const char* doc;             // class docstring, with a text signature line when constructible
  bool thread_bound;
  PyMethodDef* methods;        // null-terminated, or null
  PyGetSetDef* properties;     // null-terminated, or null
  newfunc construct;           // null: the class has no constructor
  const PyType_Slot* extra = nullptr;  // further slots, ending with {0, nullptr}, or null
};

// A held use of an object; releases it at the end of the call.
template <typename T>
class Using {
 public:
  Using(Object<T>* object, Use use) : object_(object) {
    int& uses = object_->binding.uses;
    uses = use == Use::Exclusive ? -1 : uses + 1;
  }
  Using(Using&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Using(const Using&) = delete;
  Using& operator=(const Using&) = delete;
  ~Using() {
    if (object_ == nullptr) return;
    int& uses = object_->binding.uses;
    uses = uses < 0 ? 0 : uses - 1;
  }

  T& operator*() const { return object_->value; }
  T* operator->() const { return &object_->value; }

 private:
  Object<T>* object_;
};

template <typename T>
class Class {
 public:
  // Builds the type on the module and keeps it for instances and checks.
  static PyResult<PyObject*> create(PyObject* module, const ClassSpec& spec, std::string_view name) {
    name_ = name;
    std::vector<PyType_Slot> slots{
        {Py_tp_doc, const_cast<char*>(spec.doc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
        {Py_tp_new, reinterpret_cast<void*>(spec.construct != nullptr ? spec.construct : &refuse_construction)},
    };
    if (spec.methods != nullptr) slots.push_back({Py_tp_methods, spec.methods});
    if (spec.properties != nullptr) slots.push_back({Py_tp_getset, spec.properties});
    for (const PyType_Slot* slot = spec.extra; slot != nullptr && slot->slot != 0; ++slot) slots.push_back(*slot);
    slots.push_back({0, nullptr});
    PyType_Spec type_spec{spec.qualified_name, static_cast<int>(sizeof(Object<T>)), 0, Py_TPFLAGS_DEFAULT, slots.data()};
    PyObject* type = PyType_FromModuleAndSpec(module, &type_spec, nullptr);
    if (type == nullptr) return std::unexpected(Raised{});
    type_ = reinterpret_cast<PyTypeObject*>(type);
    thread_bound_ = spec.thread_bound;
    return type;
  }

  static PyTypeObject* type() { return type_; }
  static std::string_view name() { return name_; }

  // A new instance owning `value`, bound to the calling thread when the
  // class is thread-bound.
  static PyResult<Ref> make(T value) { return make_as(type_, std::move(value)); }

  static PyResult<Ref> make_as(PyTypeObject* type, T value) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return std::unexpected(Raised{});
    auto* object = reinterpret_cast<Object<T>*>(self);
    new (&object->binding) Binding{thread_bound_};
    new (&object->value) T(std::move(value));
    return Ref::steal(self);
  }

  static bool is_instance(PyObject* object) { return PyObject_TypeCheck(object, type_); }

  // The object's value for one call, under the thread and the in-use rules.
  static PyResult<Using<T>> use(PyObject* self, Use use) {
    auto* object = reinterpret_cast<Object<T>*>(self);
    if (object->binding.inherited()) return std::unexpected(fork::inherited_use(name_));
    if (!object->binding.on_owner_thread()) return std::unexpected(foreign_use(name_));
    const int uses = object->binding.uses;
    if (uses < 0 || (use == Use::Exclusive && uses > 0)) return std::unexpected(conflicting_use(use));
    return Using<T>(object, use);
  }

 private:
  static void dealloc(PyObject* self) {
    gil::Entered entered;
    PyTypeObject* type = Py_TYPE(self);
    auto* object = reinterpret_cast<Object<T>*>(self);
    if (object->binding.inherited()) {
      // Leaked: its teardown would wait on threads and locks of the parent (fork.hpp).
    } else if (object->binding.on_owner_thread()) {
      object->value.~T();
    } else {
      report_foreign_release(name_);
    }
    auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    release(self);
    Py_DECREF(type);
  }

  static inline PyTypeObject* type_ = nullptr;
  static inline std::string_view name_;
  static inline bool thread_bound_ = false;
};

// Entry wrappers: `F` is the plain function; the wrapper is what Python calls.
template <typename F>
PyObject* guarded(F&& f) {
  gil::Entered entered;
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    internal_fault(::korvane::common::describe_current_exception());
    return nullptr;
  }
}

template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyObject* with_keywords(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return F(self, args, kwargs); });
}

template <PyObject* (*F)(PyObject*)>
PyObject* without_args(PyObject* self, PyObject*) {
  return guarded([&] { return F(self); });
}

template <PyObject* (*F)(PyObject*)>
PyObject* getter(PyObject* self, void*) {
  return guarded([&] { return F(self); });
}

template <PyObject* (*F)(PyTypeObject*, PyObject*, PyObject*)>
PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return F(type, args, kwargs); });
}

// The PyMethodDef members for each kind of wrapper.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction keywords_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&with_keywords<F>));
}

template <PyObject* (*F)(PyObject*)>
PyCFunction noargs_method() {
  return &without_args<F>;
}

// None, as a new reference.
inline PyObject* none() { return Py_NewRef(Py_None); }

}  // namespace korvane::python_api::util
