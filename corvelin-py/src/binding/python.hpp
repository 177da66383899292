// The one include of the CPython headers. Every file that uses the C API includes this first,
// so that PY_SSIZE_T_CLEAN and the feature macros Python.h sets apply everywhere.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
