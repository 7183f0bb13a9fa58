#pragma once
// The renderer probes of _druvo_machinery_test (see renderer_probes.cpp).
#include <Python.h>

#include "python/machinery/error.h"

namespace druvo::python::testing {

// Adds the function `stop_condition`.
PyResult<void> add_renderer_probes(PyObject* module);

}  // namespace druvo::python::testing
