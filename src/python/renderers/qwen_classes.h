#pragma once
// The renderer classes of the im_start / im_end formats: `Qwen3`, `Qwen35`, `Qwen38` and
// `Nemotron3`, all built on the Qwen renderer and parsed by `_Qwen3Parser` objects.
#include <Python.h>

#include "python/machinery/class_object.h"
#include "python/machinery/error.h"

namespace druvo::python {

extern ClassDef qwen3_class;      // Qwen3
extern ClassDef qwen35_class;     // Qwen35
extern ClassDef qwen38_class;     // Qwen38
extern ClassDef nemotron3_class;  // Nemotron3

// Adds `_Qwen3Parser` (by name), then `Qwen3`, `Qwen35`, `Qwen38` and `Nemotron3`; the
// first failure ends the step.
PyResult<void> add_qwen_classes(PyObject* module);

}  // namespace druvo::python
