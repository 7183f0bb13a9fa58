#pragma once
// Registration of the chat value classes in the extension module.
#include <Python.h>

#include "python/machinery/error.h"

namespace druvo::python {

// Adds the 23 chat classes to the module and its `__all__`, in this order: Text,
// ImagePointer, ModelEndSampling, Thinking, ThinkingEffort, Author, ToolArg,
// ToolMetadata, StructuredToolCall, InvokeTool, ToolError, ToolSpecJson,
// ToolDeclareJson, Message, MessageMetadata, MessageMetadataProduct, TrainingMetadata,
// MessageList, StreamingMessageHeader, StreamingContent, ParseUpdate, AuthorKind,
// MessageChannel. The first failure ends the sequence.
PyResult<void> add_chat_classes(PyObject* module);

}  // namespace druvo::python
