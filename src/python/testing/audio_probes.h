#pragma once
// The audio probe of _druvo_machinery_test (see audio_probes.cpp).
#include <Python.h>

#include "python/machinery/error.h"

namespace druvo::python::testing {

// Adds the function `encode_v0_audio`.
PyResult<void> add_audio_probes(PyObject* module);

}  // namespace druvo::python::testing
