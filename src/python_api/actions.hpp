// Actions from Python: ActionClient and ActionGoalHandle (any thread, several
// at once), the per-goal ActionGoalContext of a streaming server, and the
// Node methods that make action servers and clients.
//
// A goal's outcome, its error included, stays in the goal's state: every
// wait for it, timed or not, sees the same one, and a timed wait that runs
// out leaves nothing behind. A goal's feedback callback may not wait for its
// own goal's result: that wait would hold up the very thread that delivers
// the result, so it is refused.
#pragma once

#include "python_api/util/errors.hpp"
#include "python_api/util/python.hpp"

namespace korvane::python_api::actions {

util::PyResult<PyObject*> create_goal_context_class(PyObject* module);
util::PyResult<PyObject*> create_client_class(PyObject* module);
util::PyResult<PyObject*> create_goal_handle_class(PyObject* module);

// Methods of Node; `self` is the Node object.
PyObject* create_action_server(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* create_action_client(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* connect_action_client(PyObject* self);

}  // namespace korvane::python_api::actions
