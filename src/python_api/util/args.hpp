// Arguments from Python: binding positional and keyword arguments to a
// signature, and the converters every function, method and constructor uses.
//
// Binding follows the text signature and raises TypeError in the
// interpreter's usual wording, naming the function by its qualified name.
// Converters refuse a value of the wrong type with TypeError
// "argument '{param}': ..." (the original error kept as its cause); a value
// outside its width raises OverflowError unchanged. A parameter whose default
// is None treats None as absent (see absent()); every other parameter
// refuses None like any value of the wrong type.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python_api/util/errors.hpp"
#include "python_api/util/python.hpp"
#include "python_api/util/seconds.hpp"

namespace korvane::python_api::util {

struct Signature {
  // "KorvaneBroker.start": how the interpreter's messages name the function.
  std::string_view qualname;
  std::vector<std::string_view> names;
  // The first `positional` parameters may be given by position; the rest are
  // keyword-only.
  std::size_t positional = 0;
  // The first `required` parameters must be given.
  std::size_t required = 0;
};

// One borrowed reference per parameter, null where the caller gave none.
using BoundArgs = std::vector<PyObject*>;

PyResult<BoundArgs> bind(const Signature& signature, PyObject* args, PyObject* kwargs);

// Null or None.
inline bool absent(PyObject* value) { return value == nullptr || value == Py_None; }

PyResult<std::string> to_str(std::string_view param, PyObject* value);
PyResult<std::int32_t> to_i32(std::string_view param, PyObject* value);
PyResult<std::uint32_t> to_u32(std::string_view param, PyObject* value);
PyResult<std::uint64_t> to_u64(std::string_view param, PyObject* value);
PyResult<bool> to_bool(std::string_view param, PyObject* value);
PyResult<std::vector<std::string>> to_str_list(std::string_view param, PyObject* value);

template <typename T>
using Converter = PyResult<T> (*)(std::string_view, PyObject*);

// Nothing given is `fallback`; None is refused.
template <typename T>
PyResult<T> with_default(Converter<T> convert, std::string_view param, PyObject* value, T fallback) {
  if (value == nullptr) return fallback;
  return convert(param, value);
}

// Python's float conversion, then seconds_from_double; a refusal raises the
// internal-fault exception "cannot convert float seconds to Duration: ...".
PyResult<Seconds> to_seconds(std::string_view param, PyObject* value);

}  // namespace korvane::python_api::util
