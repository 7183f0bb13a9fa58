#pragma once
// The DRUVOv0 classes of "druvo_renderers.v0": `Renderer`, `Parser` and the exception
// `ParseError`.
#include <Python.h>

#include "chat/parse.h"
#include "python/machinery/class_object.h"
#include "python/machinery/error.h"

namespace druvo::python {

extern ClassDef v0_renderer_class;  // Renderer
extern ClassDef v0_parser_class;    // Parser

// `druvo_renderers.v0.ParseError` (borrowed), created once per process.
PyObject* v0_parse_error_type();
// The error mapper of the DRUVOv0 parsers: a ParseError carrying `kind` and
// `sampled_tokens`.
PyError map_v0_parse_error(chat::ParseError error);

// Adds `Renderer`, then `Parser` (by name), then the exception as "ParseError".
PyResult<void> add_v0_classes(PyObject* module);

}  // namespace druvo::python
