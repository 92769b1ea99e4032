// The one place the CPython headers come in. The module is built against the
// stable ABI of 3.11 (Py_LIMITED_API is set by the build), so only what that
// ABI offers may be used; PY_SSIZE_T_CLEAN keeps sizes as Py_ssize_t.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if !defined(Py_LIMITED_API) || Py_LIMITED_API != 0x030B0000
#error "korvane._native is built against the 3.11 stable ABI only"
#endif
