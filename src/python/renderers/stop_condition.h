#pragma once
// What a renderer's `stop()` gives Python: token ids as a list of int, one text as a
// str, several texts as a list of str, nothing as None.
#include <Python.h>

#include "python/machinery/error.h"
#include "python/machinery/owned.h"
#include "render/chat_renderer.h"

namespace druvo::python {

PyResult<Owned> stop_condition_to_python(const render::StopCondition& stop);

}  // namespace druvo::python
