#pragma once
// The Kimi renderer classes of "druvo_renderers.renderers": `KimiK2` and `KimiK25`.
#include <Python.h>

#include "python/machinery/class_object.h"
#include "python/machinery/error.h"

namespace druvo::python {

extern ClassDef kimi_k2_class;   // KimiK2
extern ClassDef kimi_k25_class;  // KimiK25

}  // namespace druvo::python
