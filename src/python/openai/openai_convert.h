#pragma once
// Conversion between OpenAI-style message dicts and OpenAIMessage values: reading a
// message dict with its content parts and tool calls (openai_read.cpp), writing one
// back (openai_write.cpp), and the few Python helpers both directions share (with
// module_attribute and ordinary_exception of chat_support.h).
#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "chat/openai_message.h"
#include "python/machinery/error.h"
#include "python/machinery/owned.h"

namespace druvo::python {

// --- Reading -------------------------------------------------------------------------

// One message dict (a dict or subclass; the caller checks) as an OpenAIMessage.
PyResult<chat::OpenAIMessage> openai_message_from_dict(PyObject* dict);

// The items of a list (read by index up to the smaller of its length at the start and
// its current length), each of which must be a dict: the first that is not raises the
// type-check TypeError naming `dict`.
PyResult<std::vector<Owned>> list_items_as_dicts(PyObject* list);

// --- Writing -------------------------------------------------------------------------

// The whole dict: "role", "content", then "tool_calls", "tool_call_id" and "name" when
// the message has them.
PyResult<Owned> openai_message_to_dict(const chat::OpenAIMessage& message);

// The keys the dict of `message` has, in order.
std::vector<const char*> openai_dict_keys(const chat::OpenAIMessage& message);
// The value the dict of `message` holds under `key`; KeyError (the key as its argument)
// when the dict has no such key.
PyResult<Owned> openai_dict_value(const chat::OpenAIMessage& message, std::string_view key);

// --- Shared helpers ------------------------------------------------------------------

// `json.loads(text)` and `json.dumps(value)` (no options), each importing `json`.
PyResult<Owned> json_loads(PyObject* text);
PyResult<Owned> json_dumps(PyObject* value);

// "{type's qualified name}: {str(exception)}" of an exception; the error of reading
// either when that is not an ordinary one.
PyResult<std::string> exception_display(PyObject* exception);

}  // namespace druvo::python
