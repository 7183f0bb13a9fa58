#pragma once
// The GLM 5.x renderer classes of "druvo_renderers.renderers": `Glm52`, `Glm53` and
// `Glm53Flash`, one GLM renderer variant each, with the reasoning efforts the model
// accepts and whether older reasoning is dropped from the history.
#include <Python.h>

#include "python/machinery/class_object.h"
#include "python/machinery/error.h"

namespace druvo::python {

extern ClassDef glm52_class;        // Glm52
extern ClassDef glm53_class;        // Glm53
extern ClassDef glm53_flash_class;  // Glm53Flash

// Adds `Glm52`, `Glm53` and `Glm53Flash` to the module, in this order.
PyResult<void> add_glm_classes(PyObject* module);

}  // namespace druvo::python
