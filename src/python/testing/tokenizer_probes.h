#pragma once
// The tokenizer probes of _druvo_machinery_test (see tokenizer_probes.cpp).
#include <Python.h>

#include "python/machinery/error.h"

namespace druvo::python::testing {

// Adds the module's own `Tokenizer` class, the `_FakeTokenizer` probe class and the
// tokenizer probe functions.
PyResult<void> add_tokenizer_probes(PyObject* module);

}  // namespace druvo::python::testing
