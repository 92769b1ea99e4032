// Context: one ZeroMQ context that a broker, its nodes and its executors can
// share, so that in-process endpoints reach one another. The context lives as
// long as any holder; the Python object is only one of them.
#pragma once

#include <memory>
#include <string_view>
#include <zmq.hpp>

#include "python_api/util/args.hpp"
#include "python_api/util/errors.hpp"

namespace korvane::python_api::context {

struct PyContext {
  std::shared_ptr<zmq::context_t> context;
};

// Builds the class on the module.
util::PyResult<PyObject*> create_class(PyObject* module);

// A `context=` argument: a Context (its ZeroMQ context), or TypeError.
util::PyResult<std::shared_ptr<zmq::context_t>> to_context(std::string_view param, PyObject* value);

}  // namespace korvane::python_api::context
