#pragma once
// The DeepSeek V4-family renderer classes of "druvo_renderers.renderers": `DeepSeekV4`
// and `DeepSeekV41`.
#include <Python.h>

#include "python/machinery/class_object.h"

namespace druvo::python {

extern ClassDef deepseek_v4_class;   // DeepSeekV4
extern ClassDef deepseek_v41_class;  // DeepSeekV41

}  // namespace druvo::python
