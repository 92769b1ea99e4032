// Executors, shutdown handles and callback groups from Python. The executor
// objects wrap one runtime ExecutorHandle each; every call that runs rounds,
// joins a thread or releases the executor does so with the interpreter lock
// given up, since the executor's threads may be waiting for that lock inside
// a Python callback.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "python_api/util/errors.hpp"
#include "python_api/util/python.hpp"
#include "python_api/util/ref.hpp"
#include "runtime/callback_group.hpp"
#include "runtime/executor.hpp"

namespace korvane::python_api::executor {

util::PyResult<PyObject*> create_group_type_class(PyObject* module);
util::PyResult<PyObject*> create_group_class(PyObject* module);
util::PyResult<PyObject*> create_single_class(PyObject* module);
util::PyResult<PyObject*> create_multi_class(PyObject* module);
util::PyResult<PyObject*> create_shutdown_handle_class(PyObject* module);

// A ShutdownHandle on `running`.
util::PyResult<util::Ref> make_shutdown_handle(std::shared_ptr<runtime::RunFlag> running);
// A CallbackGroup object for `group`.
util::PyResult<util::Ref> make_group(runtime::CallbackGroup group);
// A `kind=` argument: a CallbackGroupType.
util::PyResult<runtime::CallbackGroupType> to_group_kind(std::string_view param, PyObject* value);
// A `callback_group=` argument: None (absent) or a CallbackGroup.
util::PyResult<std::optional<runtime::CallbackGroup>> to_group(std::string_view param, PyObject* value);

}  // namespace korvane::python_api::executor
