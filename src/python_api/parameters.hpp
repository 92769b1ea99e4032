// The parameter methods of Node: a thin layer over the node's
// ParameterStore, with the conversions between Python values and
// parameters. Nothing here waits, so the interpreter lock stays held.
#pragma once

#include "python_api/util/python.hpp"

namespace korvane::python_api::parameters {

PyObject* declare_parameter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_parameter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_parameter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* has_parameter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* undeclare_parameter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* list_parameters(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* list_all_parameters(PyObject* self);
PyObject* load_parameters_from_yaml_str(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* load_parameters_from_yaml_file(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace korvane::python_api::parameters
