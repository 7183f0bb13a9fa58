#pragma once
// The chat classes that the extension builds but never adds to its module, made
// reachable for the tests (see chat_probes.cpp).
#include <Python.h>

#include "python/machinery/error.h"

namespace druvo::python::testing {

// Adds BytesLike to the test module under its name.
PyResult<void> add_chat_probes(PyObject* module);

}  // namespace druvo::python::testing
