#pragma once
// OpenAIMessage, the Python class of one OpenAI-shaped turn (chat/openai_message.h).
// Its file also defines extract_messages (declared with the chat classes), which tries
// a sequence of OpenAIMessage objects first.
#include <Python.h>

#include "chat/openai_message.h"
#include "python/chat/chat_value.h"
#include "python/machinery/class_object.h"

namespace druvo::python {

extern ClassDef openai_message_class;

template <>
struct ClassOf<chat::OpenAIMessage> {
  static ClassDef& def() { return openai_message_class; }
};

}  // namespace druvo::python
