/*
 * Exposes a node's parameter store to Python as functions that take the node object as `self`.
 * Calls with arguments bind and convert them first, then claim the node through
 * `node::Class::use`, shared for reads and exclusive for changes, and only then reach
 * `parameters()`. Results go back as dicts, lists, bools or None. Runtime errors pass through
 * `fail`, while a failed bind, conversion or claim returns null directly.
 */
#include "python_api/parameters.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "python_api/node.hpp"
#include "python_api/util/args.hpp"

namespace korvane::python_api::parameters {
namespace {

using runtime::ParameterValue;
using util::PyResult;
using util::Ref;
using util::Use;

// Returning null lets a caller end in one conditional expression, since a null result is how
// CPython learns that an exception is pending.
PyObject* fail(const errors::BusError& error) {
  util::bus_err(error);
  return nullptr;
}

// bool first (a bool is an int to Python), then a signed 64-bit integer,
// then anything the interpreter converts to a double, then str.
PyResult<ParameterValue> value_from_py(PyObject* value) {
  if (PyBool_Check(value)) return ParameterValue::Bool(value == Py_True);
  // Floats skip the integer attempt, so 2.0 stays a double. Other objects go through `__index__`,
  // which accepts integer-like types as well as int.
  if (!PyFloat_Check(value)) {
    Ref index = Ref::steal(PyNumber_Index(value));
    if (index) {
      int overflow = 0;
      const long long integer = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      // -1 is both a real value and the error marker, so only -1 with an exception pending is
      // refused. An int outside 64 bits sets `overflow` and falls through to the double branch:
      // 2**63 is stored as the double 9223372036854775808.0.
      if (overflow == 0 && !(integer == -1 && PyErr_Occurred())) return ParameterValue::Integer(integer);
    }
    // A str arrives here with the TypeError from `PyNumber_Index` pending; it has to be cleared
    // before the next conversion is tried.
    PyErr_Clear();
  }
  // Strings are kept away from the double attempt. An int too large even for a double, such as
  // 10**400, fails there, has its OverflowError cleared and ends at the RuntimeError below.
  if (!PyUnicode_Check(value)) {
    const double number = PyFloat_AsDouble(value);
    if (!(number == -1.0 && PyErr_Occurred())) return ParameterValue::Double(number);
    PyErr_Clear();
  }
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    // Python has already set the exception, for instance for a lone surrogate that UTF-8 cannot
    // encode, so `Raised` only reports it.
    if (text == nullptr) return std::unexpected(util::Raised{});
    // The explicit size keeps text after an embedded NUL.
    return ParameterValue::String(std::string(text, static_cast<std::size_t>(size)));
  }
  return std::unexpected(util::raise(PyExc_RuntimeError, "parameter value must be bool, int, float, or str"));
}

// Inverse of `value_from_py`: the alternative held picks the Python type, so an integer 1 comes
// back as int and a true bool as True. The final branch takes whatever is not bool, integer or
// double, as a string.
PyObject* value_to_py(const ParameterValue& value) {
  return std::visit(
      [](const auto& held) -> PyObject* {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, bool>) {
          return PyBool_FromLong(held ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return PyLong_FromLongLong(held);
        } else if constexpr (std::is_same_v<T, double>) {
          return PyFloat_FromDouble(held);
        } else {
          return PyUnicode_FromStringAndSize(held.data(), static_cast<Py_ssize_t>(held.size()));
        }
      },
      value.variant());
}

// Decodes as UTF-8 and returns null with an exception set if the bytes are not valid.
PyObject* to_py(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// {"name": ..., "value": ...}, in that order.
PyObject* parameter_to_py(const runtime::Parameter& parameter) {
  Ref dict = Ref::steal(PyDict_New());
  Ref name = Ref::steal(to_py(parameter.name));
  Ref value = Ref::steal(value_to_py(parameter.value));
  if (!dict || !name || !value) return nullptr;
  // The dict takes its own reference, so `name` and `value` still drop theirs on return, on
  // success and failure alike.
  if (PyDict_SetItemString(dict.get(), "name", name.get()) < 0) return nullptr;
  if (PyDict_SetItemString(dict.get(), "value", value.get()) < 0) return nullptr;
  return dict.release();
}

PyObject* str_list(const std::vector<std::string>& items) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& item : items) {
    Ref text = Ref::steal(to_py(item));
    // An early return drops the half-built list through its `Ref`.
    if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
  }
  return list.release();
}

// Binds `names` for `qualname`; the first argument converted as a str.
struct NameCall {
  util::BoundArgs bound;
  // The first argument's text, whatever the method calls it: the YAML loaders keep their document
  // or path here.
  std::string name;
};

// `param` is the name handed to the conversion and should match the signature's first entry. The
// bound arguments travel along so that callers can still read `bound[1]`.
PyResult<NameCall> bind_name(const util::Signature& signature, PyObject* args, PyObject* kwargs,
                             std::string_view param = "name") {
  auto bound = util::bind(signature, args, kwargs);
  if (!bound) return std::unexpected(bound.error());
  auto name = util::to_str(param, (*bound)[0]);
  if (!name) return std::unexpected(name.error());
  return NameCall{std::move(*bound), std::move(*name)};
}

}  // namespace

PyObject* declare_parameter(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Node.declare_parameter", {"name", "value"}, 2, 2};
  auto call = bind_name(kSignature, args, kwargs);
  if (!call) return nullptr;
  // Conversion can run the argument's own `__index__` or `__float__`, so it finishes before the
  // node is claimed.
  auto value = value_from_py(call->bound[1]);
  if (!value) return nullptr;
  auto node = node::Class::use(self, Use::Exclusive);
  if (!node) return nullptr;
  // `*node` unwraps the result, the second star reaches the `PyNode`, and its arrow gives the
  // runtime node.
  auto declared = (**node)->parameters().declare(call->name, std::move(*value));
  return declared ? parameter_to_py(*declared) : fail(declared.error());
}

PyObject* get_parameter(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Node.get_parameter", {"name"}, 1, 1};
  auto call = bind_name(kSignature, args, kwargs);
  if (!call) return nullptr;
  auto node = node::Class::use(self, Use::Shared);
  if (!node) return nullptr;
  auto parameter = (**node)->parameters().get(call->name);
  return parameter ? parameter_to_py(*parameter) : fail(parameter.error());
}

PyObject* set_parameter(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Node.set_parameter", {"name", "value"}, 2, 2};
  auto call = bind_name(kSignature, args, kwargs);
  if (!call) return nullptr;
  auto value = value_from_py(call->bound[1]);
  if (!value) return nullptr;
  auto node = node::Class::use(self, Use::Exclusive);
  if (!node) return nullptr;
  auto set = (**node)->parameters().set(call->name, std::move(*value));
  return set ? util::none() : fail(set.error());
}

PyObject* has_parameter(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Node.has_parameter", {"name"}, 1, 1};
  auto call = bind_name(kSignature, args, kwargs);
  if (!call) return nullptr;
  auto node = node::Class::use(self, Use::Shared);
  if (!node) return nullptr;
  // Any error from `get` becomes False here, where `get_parameter` would raise it.
  return PyBool_FromLong((**node)->parameters().get(call->name).has_value() ? 1 : 0);
}

PyObject* undeclare_parameter(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Node.undeclare_parameter", {"name"}, 1, 1};
  auto call = bind_name(kSignature, args, kwargs);
  if (!call) return nullptr;
  auto node = node::Class::use(self, Use::Exclusive);
  if (!node) return nullptr;
  auto removed = (**node)->parameters().undeclare(call->name);
  return removed ? util::none() : fail(removed.error());
}

PyObject* list_parameters(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Both arguments may be left out: prefixes then stay an empty list and depth becomes 0.
  static const util::Signature kSignature{"Node.list_parameters", {"prefixes", "depth"}, 2, 0};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  std::vector<std::string> prefixes;
  if (!util::absent((*bound)[0])) {
    auto given = util::to_str_list("prefixes", (*bound)[0]);
    if (!given) return nullptr;
    prefixes = std::move(*given);
  }
  auto depth = util::with_default(util::to_u64, "depth", (*bound)[1], std::uint64_t{0});
  if (!depth) return nullptr;
  auto node = node::Class::use(self, Use::Shared);
  if (!node) return nullptr;
  const runtime::ListParametersResult listed = (**node)->parameters().list_parameters(prefixes, *depth);
  Ref dict = Ref::steal(PyDict_New());
  Ref names = Ref::steal(str_list(listed.names));
  Ref found = Ref::steal(str_list(listed.prefixes));
  // One check covers all three objects; those that were created are released by their `Ref`s.
  if (!dict || !names || !found) return nullptr;
  if (PyDict_SetItemString(dict.get(), "names", names.get()) < 0) return nullptr;
  if (PyDict_SetItemString(dict.get(), "prefixes", found.get()) < 0) return nullptr;
  return dict.release();
}

PyObject* list_all_parameters(PyObject* self) {
  auto node = node::Class::use(self, Use::Shared);
  if (!node) return nullptr;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  // The shared claim lasts until the function returns, so it covers the whole loop.
  for (const runtime::Parameter& parameter : (**node)->parameters().list_all()) {
    Ref item = Ref::steal(parameter_to_py(parameter));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* load_parameters_from_yaml_str(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Node.load_parameters_from_yaml_str", {"yaml"}, 1, 1};
  // Passing "yaml" makes the conversion use this method's own argument name instead of the default
  // "name".
  auto call = bind_name(kSignature, args, kwargs, "yaml");
  if (!call) return nullptr;
  auto node = node::Class::use(self, Use::Exclusive);
  if (!node) return nullptr;
  auto loaded = (**node)->parameters().load_from_yaml_str(call->name);
  return loaded ? util::none() : fail(loaded.error());
}

PyObject* load_parameters_from_yaml_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Node.load_parameters_from_yaml_file", {"path"}, 1, 1};
  auto call = bind_name(kSignature, args, kwargs, "path");
  if (!call) return nullptr;
  auto node = node::Class::use(self, Use::Exclusive);
  if (!node) return nullptr;
  // The path goes to the runtime as given, and the load runs under the exclusive claim.
  auto loaded = (**node)->parameters().load_from_yaml_file(call->name);
  return loaded ? util::none() : fail(loaded.error());
}

}  // namespace korvane::python_api::parameters
