#pragma once
// OpenAIMessage, the Python class of one OpenAI-shaped turn (chat/openai_message.h),
// and the two sequence trials of the `messages` argument that the renderers and
// MessageList.from_messages take through extract_messages.
#include <Python.h>

#include <optional>
#include <vector>

#include "chat/message.h"
#include "chat/openai_message.h"
#include "python/chat_value.h"
#include "python/machinery/class_object.h"

namespace druvo::python {

extern ClassDef openai_message_class;

template <>
struct ClassOf<chat::OpenAIMessage> {
  static ClassDef& def() { return openai_message_class; }
};

// A trial's outcome: the messages, nothing when the object is not of the trial's form,
// or an error that must reach the caller. A trial discards what it meets on the way
// (a failed sequence check, an item of another class, a refused borrow, an ordinary
// exception raised while iterating) but lets every exception that is not an Exception
// subclass (KeyboardInterrupt, SystemExit, the fatal-error exception) through.
using MessagesTrial = PyResult<std::optional<std::vector<chat::Message>>>;

// A sequence of OpenAIMessage objects, each copied and flattened, in order.
MessagesTrial messages_from_openai_sequence(PyObject* object);
// A sequence of Message objects, each copied (content shared), in order.
MessagesTrial messages_from_message_sequence(PyObject* object);

}  // namespace druvo::python
