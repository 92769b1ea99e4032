// Services from Python: the ServiceClient class (any thread; calls from
// several threads at once take turns on a ZeroMQ client's socket) and the
// Node methods that make service servers and clients.
//
// A service handler is called with the request as bytes and answers with
// any byte sequence; one that raises or answers something else is reported
// (naming the service) and answered with an empty body.
#pragma once

#include "python_api/util/errors.hpp"
#include "python_api/util/python.hpp"

namespace korvane::python_api::services {

util::PyResult<PyObject*> create_client_class(PyObject* module);

// Methods of Node; `self` is the Node object.
PyObject* create_service(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* create_client(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace korvane::python_api::services
