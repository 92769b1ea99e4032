/*
 * Wraps a shared ZeroMQ context in a Python object and takes it out again for calls that accept a
 * context argument. Construction accepts no arguments and reports a failed context as a Python
 * exception; the conversion hands out another shared reference.
 */
#include "python_api/context.hpp"

#include <fmt/format.h>

#include "python_api/util/errors.hpp"
#include "python_api/util/types.hpp"
#include "zmq_helpers/context.hpp"

namespace korvane::python_api::context {
namespace {

using Class = util::Class<PyContext>;

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Context", {}, 0, 0};
  if (!util::bind(kSignature, args, kwargs)) return nullptr;
  auto context = zmq_helpers::started_context();
  if (!context) return (util::bus_err(context.error()), nullptr);
  auto made = Class::make_as(type, PyContext{std::move(*context)});
  return made ? made->release() : nullptr;
}

const util::ClassSpec kSpec{
    "korvane._native.Context", "Context()\n--\n\n", false, nullptr, nullptr, &util::constructor<&construct>,
};

}  // namespace

util::PyResult<PyObject*> create_class(PyObject* module) { return Class::create(module, kSpec, "Context"); }

util::PyResult<std::shared_ptr<zmq::context_t>> to_context(std::string_view param, PyObject* value) {
  // The type is checked before the object is used as a PyContext. The TypeError is raised first,
  // and argument_error then adds the parameter's name.
  if (!Class::is_instance(value)) {
    util::raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Context'", util::type_name(value)));
    return std::unexpected(util::argument_error(param));
  }
  auto context = Class::use(value, util::Use::Shared);
  if (!context) return std::unexpected(context.error());
  // Copying the shared_ptr lets the ZeroMQ context outlive its Python object.
  return (*context)->context;
}

}  // namespace korvane::python_api::context
