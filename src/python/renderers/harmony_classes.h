#pragma once
// The GPT-OSS renderer class of "druvo_renderers.renderers": `GptOss`, the Harmony
// renderer with its reasoning effort, the date written into the system message and an
// optional model identity.
#include <Python.h>

#include "python/machinery/class_object.h"
#include "python/machinery/error.h"

namespace druvo::python {

extern ClassDef gpt_oss_class;  // GptOss

// Adds `GptOss` to the module.
PyResult<void> add_gpt_oss_class(PyObject* module);

}  // namespace druvo::python
