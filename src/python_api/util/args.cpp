/*
 * Lays the arguments of a Python call out as one slot per parameter, then turns single slots into
 * C++ values. bind runs first; its slots borrow their references from args and kwargs, so both
 * must outlive the result. The converters expect a slot that is not null and use the parameter
 * name only for messages. A failure sets a Python exception and travels back as Raised inside
 * std::unexpected, so callers just return. All of this needs the interpreter lock.
 */
#include "python_api/util/args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "python_api/util/ref.hpp"

namespace korvane::python_api::util {
namespace {

// Zero takes the plural too: "0 positional arguments", but "1 positional argument".
std::string plural(std::size_t n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// The verb follows the number given, not the number accepted. With required and positional both 1
// and two given: "f() takes 1 positional argument but 2 were given"; with required 1, positional 2
// and three given: "f() takes from 1 to 2 positional arguments but 3 were given".
Raised too_many_positional(const Signature& s, std::size_t given) {
  const std::string_view verb = given == 1 ? "was" : "were";
  if (s.required == s.positional) {
    return raise(PyExc_TypeError, fmt::format("{}() takes {} but {} {} given", s.qualname,
                                              plural(s.positional, "positional argument"), given, verb));
  }
  return raise(PyExc_TypeError, fmt::format("{}() takes from {} to {} positional arguments but {} {} given",
                                            s.qualname, s.required, s.positional, given, verb));
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists them.
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names are joined without a comma. With three, i = 1 adds ", " and i = 2, the last, adds
    // ", and ".
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// The view points into a buffer that the str object owns, so it is valid only while that object
// lives. On failure, such as a lone surrogate, the exception stays set for the caller to clear or
// pass on.
std::optional<std::string_view> utf8_view(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<std::size_t>(size));
}

// The plain TypeError has to be set first, because argument_error rewrites the pending exception.
Raised wrong_type(std::string_view param, PyObject* value, std::string_view target) {
  raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to '{}'", type_name(value), target));
  return argument_error(param);
}

// numpy's boolean scalar, recognised by name so that numpy is never imported.
bool is_numpy_bool(PyObject* value) {
  const Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  const Ref module = Ref::steal(PyObject_GetAttrString(type.get(), "__module__"));
  const Ref name = Ref::steal(PyObject_GetAttrString(type.get(), "__name__"));
  // A type can hide these attributes or give them other types. That only means "not numpy", so the
  // error is cleared and to_bool can raise its own.
  if (!module || !name || !PyUnicode_Check(module.get()) || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return false;
  }
  const auto m = utf8_view(module.get());
  const auto n = utf8_view(name.get());
  if (!m || !n) {
    PyErr_Clear();
    return false;
  }
  // The scalar's name differs between numpy releases, so both spellings count.
  return *m == "numpy" && (*n == "bool_" || *n == "bool");
}

// An int, or an object with __index__; a float is refused.
PyResult<Ref> index_of(std::string_view param, PyObject* value) {
  // Checked ahead of PyNumber_Index, which would accept a float subclass that defines __index__.
  if (PyFloat_Check(value)) {
    raise(PyExc_TypeError, "'float' object cannot be interpreted as an integer");
    return std::unexpected(argument_error(param));
  }
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) return std::unexpected(argument_error(param));
  return index;
}

}  // namespace

// Fills slots by position, then by keyword, then looks for gaps. With names a, b, c, positional 2
// and required 1, the call f(1, c=3) gives {1, null, 3}; the null tells the caller that b was not
// given.
PyResult<BoundArgs> bind(const Signature& s, PyObject* args, PyObject* kwargs) {
  BoundArgs bound(s.names.size(), nullptr);
  const std::size_t given = args == nullptr ? 0 : static_cast<std::size_t>(PyTuple_Size(args));
  // Must precede the copy below: it keeps i inside bound, as long as positional is no larger than
  // the number of names.
  if (given > s.positional) return std::unexpected(too_many_positional(s, given));
  for (std::size_t i = 0; i < given; ++i) bound[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      const auto name = PyUnicode_Check(key) ? utf8_view(key) : std::nullopt;
      if (!name) {
        // A key that is no str sets no error, while one that cannot be encoded does; clearing
        // makes both end in the same TypeError.
        PyErr_Clear();
        return std::unexpected(raise(PyExc_TypeError, "keywords must be strings"));
      }
      const auto it = std::ranges::find(s.names, *name);
      if (it == s.names.end()) {
        return std::unexpected(
            raise(PyExc_TypeError, fmt::format("{}() got an unexpected keyword argument '{}'", s.qualname, *name)));
      }
      // The position of the name is the index of its slot. Positional values are already in place,
      // so a filled slot means the parameter was given twice, as in f(1, a=2).
      PyObject*& slot = bound[static_cast<std::size_t>(it - s.names.begin())];
      if (slot != nullptr) {
        return std::unexpected(
            raise(PyExc_TypeError, fmt::format("{}() got multiple values for argument '{}'", s.qualname, *name)));
      }
      slot = value;
    }
  }

  std::vector<std::string_view> missing;
  // Runs after the keywords, so a required parameter given by name counts. The missing names are
  // gathered first so that one message lists them all.
  for (std::size_t i = 0; i < s.required; ++i) {
    if (bound[i] == nullptr) missing.push_back(s.names[i]);
  }
  if (!missing.empty()) {
    return std::unexpected(raise(PyExc_TypeError, fmt::format("{}() missing {}: {}", s.qualname,
                                                              plural(missing.size(), "required positional argument"),
                                                              quoted_list(missing))));
  }
  return bound;
}

PyResult<std::string> to_str(std::string_view param, PyObject* value) {
  if (!PyUnicode_Check(value)) return std::unexpected(wrong_type(param, value, "str"));
  const auto text = utf8_view(value);
  // The encoding error is passed on as it is, without the parameter's name.
  if (!text) return std::unexpected(Raised{});
  return std::string(*text);
}

// Reads 64 bits, then narrows: 2147483648 is refused by the check below, while an int too large
// for long long already fails in PyLong_AsLongLong with its own OverflowError.
PyResult<std::int32_t> to_i32(std::string_view param, PyObject* value) {
  auto index = index_of(param, value);
  if (!index) return std::unexpected(index.error());
  const long long n = PyLong_AsLongLong(index->get());
  // -1 is a legal value as well as the error mark, so only PyErr_Occurred tells them apart.
  if (n == -1 && PyErr_Occurred()) return std::unexpected(Raised{});
  if (n > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(raise(PyExc_OverflowError, "signed integer is greater than maximum"));
  }
  if (n < std::numeric_limits<std::int32_t>::min()) {
    return std::unexpected(raise(PyExc_OverflowError, "signed integer is less than minimum"));
  }
  return static_cast<std::int32_t>(n);
}

PyResult<std::uint64_t> to_u64(std::string_view param, PyObject* value) {
  auto index = index_of(param, value);
  if (!index) return std::unexpected(index.error());
  const unsigned long long n = PyLong_AsUnsignedLongLong(index->get());
  // The error mark equals the largest 64-bit value, which is legal input. A negative int ends here
  // with OverflowError.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::unexpected(Raised{});
  return static_cast<std::uint64_t>(n);
}

// Only the upper bound is left to check: 4294967296 passes to_u64 and is refused here, while a
// negative never gets this far.
PyResult<std::uint32_t> to_u32(std::string_view param, PyObject* value) {
  auto n = to_u64(param, value);
  if (!n) return std::unexpected(n.error());
  if (*n > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(raise(PyExc_OverflowError, "out of range integral type conversion attempted"));
  }
  return static_cast<std::uint32_t>(*n);
}

// Compares identity, not truth, so 0, 1 and None are refused.
PyResult<bool> to_bool(std::string_view param, PyObject* value) {
  if (value == Py_True) return true;
  if (value == Py_False) return false;
  if (is_numpy_bool(value)) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return std::unexpected(Raised{});
    return truth == 1;
  }
  return std::unexpected(wrong_type(param, value, "bool"));
}

PyResult<std::vector<std::string>> to_str_list(std::string_view param, PyObject* value) {
  // A str is itself a sequence: without this check "ab" would become the list "a", "b".
  if (PyUnicode_Check(value)) {
    raise(PyExc_TypeError, "a str is not accepted as a list of str");
    return std::unexpected(argument_error(param));
  }
  if (!PySequence_Check(value)) return std::unexpected(wrong_type(param, value, "Sequence"));
  const Py_ssize_t size = PySequence_Size(value);
  // A negative size means that __len__ raised; argument_error adds the parameter name only if that
  // was a TypeError.
  if (size < 0) return std::unexpected(argument_error(param));
  std::vector<std::string> items;
  items.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    const Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return std::unexpected(argument_error(param));
    // A wrong item is reported under the parameter's name, without its index.
    auto text = to_str(param, item.get());
    if (!text) return std::unexpected(text.error());
    items.push_back(std::move(*text));
  }
  return items;
}

PyResult<Seconds> to_seconds(std::string_view param, PyObject* value) {
  const double number = PyFloat_AsDouble(value);
  // A genuine -1.0 sets no error and goes on to seconds_from_double.
  if (number == -1.0 && PyErr_Occurred()) return std::unexpected(argument_error(param));
  auto seconds = seconds_from_double(number);
  if (seconds) return *seconds;
  // Unlike a wrong type, a refused number is an internal fault: it also prints a line to stderr,
  // and a Python "except Exception" does not catch it.
  return std::unexpected(internal_fault(seconds.error() == SecondsRefusal::Negative
                                            ? "cannot convert float seconds to Duration: value is negative"
                                            : "cannot convert float seconds to Duration: value is either too big or NaN"));
}

}  // namespace korvane::python_api::util
