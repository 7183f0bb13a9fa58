/*
 * Adds the chat class `bytes_like_class` to the test module under its own class name, so tests can
 * reach it.
 */
#include "python/testing/chat_probes.h"

#include "python/chat/chat_classes.h"
#include "python/machinery/module_support.h"

namespace druvo::python::testing {

PyResult<void> add_chat_probes(PyObject* module) { return add_class_by_name(module, bytes_like_class); }

}  // namespace druvo::python::testing
