/*
 * Sets Python exceptions from C++ and returns Raised, the marker that the interpreter's error
 * indicator is set. New errors go through raise, while argument_error rewrites a TypeError already
 * pending. PendingError takes the indicator away and can put it back. All of this needs the
 * interpreter lock.
 */
#include "python_api/util/errors.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "python_api/util/ref.hpp"

namespace korvane::python_api::util {
namespace {

// The internal-fault class: made once, on first use, and kept for the life
// of the process.
PyObject* internal_fault_type() {
  // Based on BaseException, so a Python "except Exception" lets it through.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "korvane._native.InternalFault", "A broken invariant inside a call into korvane._native.",
      PyExc_BaseException, nullptr);
  return type;
}

// str(value), or an empty text when even that fails.
std::string text_of(PyObject* value) {
  Ref text = Ref::steal(PyObject_Str(value));
  if (!text) {
    // Dropped so that a failing __str__ does not replace the error being described.
    PyErr_Clear();
    return {};
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

}  // namespace

Raised raise(PyObject* type, std::string_view text) {
  // The length is passed along, so text needs no terminating null. The indicator takes its own
  // reference and the temporary is released here.
  PyErr_SetObject(type, Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())))
                            .get());
  return {};
}

Raised bus_err(const errors::BusError& error) { return raise(PyExc_RuntimeError, error.to_string()); }

Raised context_err(const errors::Error& error) { return raise(PyExc_RuntimeError, error.message()); }

Raised internal_fault(std::string_view text) {
  // Written before raising, so the fault shows even if Python code swallows the exception.
  const std::string line = fmt::format("korvane._native: internal fault: {}\n", text);
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  (void)std::fflush(stderr);
  PyObject* type = internal_fault_type();
  if (type == nullptr) return {};  // the class could not be made; its error is set
  return raise(type, text);
}

// Needs a pending exception; one that is no TypeError stays as it is. For "payload", "'str' object
// cannot be converted to 'PyBytes'" becomes "argument 'payload': 'str' object cannot be converted
// to 'PyBytes'".
Raised argument_error(std::string_view param) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return {};
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // The fetched value may be a bare message; the traceback and cause calls below need a real
  // exception instance.
  PyErr_NormalizeException(&type, &value, &traceback);
  const Ref type_ref = Ref::steal(type);
  const Ref traceback_ref = Ref::steal(traceback);
  Ref cause = Ref::steal(value);
  if (traceback_ref && cause) PyException_SetTraceback(cause.get(), traceback_ref.get());

  const std::string text = fmt::format("argument '{}': {}", param, cause ? text_of(cause.get()) : std::string());
  Ref message = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  Ref error = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!error) return {};
  // PyException_SetCause takes over the reference, hence release.
  if (cause) PyException_SetCause(error.get(), cause.release());
  PyErr_SetObject(PyExc_TypeError, error.get());
  return {};
}

// Fetching clears the indicator, so other Python calls can run before restore. With nothing
// pending the three parts stay null.
PendingError::PendingError() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  type_ = Ref::steal(type);
  value_ = Ref::steal(value);
  traceback_ = Ref::steal(traceback);
}

// Hands the references over and replaces whatever error is set by then; three nulls clear the
// indicator.
void PendingError::restore() { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }

// Gives the short name without its module. Clears its own errors, as it is used while a message is
// being built.
std::string type_name(PyObject* object) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  return text_of(name.get());
}

}  // namespace korvane::python_api::util
