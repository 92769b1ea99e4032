// The bare Publisher and Subscriber: raw access to the message bus without a
// node. Each object makes a ZeroMQ context of its own and one socket on it,
// connected from construction until the object is released (linger 0, so
// queued messages go with it). Both are bound to their creating thread.
#pragma once

#include "python_api/util/errors.hpp"
#include "python_api/util/python.hpp"

namespace korvane::python_api::bare {

util::PyResult<PyObject*> create_publisher_class(PyObject* module);
util::PyResult<PyObject*> create_subscriber_class(PyObject* module);

}  // namespace korvane::python_api::bare
