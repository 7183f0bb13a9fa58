#pragma once
// The parse-error kind classes of "druvo_renderers.parse_errors": twenty plain classes
// rooted in ParseErrorKind (base `object`), the conversion of a native ParseErrorKind
// into an instance of its class, pickling of those instances (through the native kind
// again), and the Python error of a render failure.
#include <Python.h>

#include "chat/parse.h"
#include "chat/render_error.h"
#include "python/machinery/error.h"
#include "python/machinery/owned.h"

namespace druvo::python {

// Adds the twenty classes to `module`, bases first: ParseErrorKind,
// StructureParseError, its five subclasses, ContentParseError, its ten subclasses,
// EmptyResponseError, OtherParseError. The first failure ends the registration.
PyResult<void> register_parse_error_classes(PyObject* module);

// A new object of the class matching `kind` (consumed), every field filled. A class
// that cannot be built or an instance that cannot be allocated stops the operation.
Owned parse_error_to_python(chat::ParseErrorKind kind);

// The Python error of a render failure: ValueError with the error's display text.
PyError render_error_to_python(const chat::RenderError& error);

}  // namespace druvo::python
