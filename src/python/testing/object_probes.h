#pragma once
// The object-record probes of _druvo_machinery_test (see object_probes.cpp).
#include <Python.h>

#include "python/machinery/error.h"

namespace druvo::python::testing {

// Adds the probe classes and functions, then the module's own copies of the
// parse-error classes.
PyResult<void> add_object_probes(PyObject* module);

}  // namespace druvo::python::testing
