// How failures leave the module. A function that sets a Python exception
// returns `Raised` (through PyResult), so a caller can tell "exception set"
// from a value without looking at the interpreter's error state.
//
// Bus errors and context chains become RuntimeError with their display text
// (a chain shows its outermost message only). A broken invariant inside a
// call becomes the internal-fault exception: a class derived directly from
// BaseException, so that `except Exception` does not swallow it, made on
// first use and never added to the module.
#pragma once

#include <expected>
#include <string_view>

#include "errors/bus_error.hpp"
#include "errors/error.hpp"
#include "python_api/util/python.hpp"
#include "python_api/util/ref.hpp"

namespace korvane::python_api::util {

// A Python exception is set on the calling thread.
struct Raised {};

template <typename T>
using PyResult = std::expected<T, Raised>;

// Each sets the exception and returns Raised, so `return std::unexpected(...)`
// and `return nullptr` callers both read naturally.
Raised raise(PyObject* type, std::string_view text);
Raised bus_err(const errors::BusError& error);
Raised context_err(const errors::Error& error);
// Also writes the text to standard error, as every fault is.
Raised internal_fault(std::string_view text);

// The current exception, if it is a TypeError, becomes a new TypeError
// "argument '{param}': {text}" whose cause is the original; any other
// exception passes unchanged.
Raised argument_error(std::string_view param);

// The exception set on this thread, taken out and kept aside: dropped with
// the object unless restore() sets it again.
class PendingError {
 public:
  PendingError();
  void restore();

 private:
  Ref type_, value_, traceback_;
};

// "int", "str": the type name of `object`, for error texts.
std::string type_name(PyObject* object);

}  // namespace korvane::python_api::util
