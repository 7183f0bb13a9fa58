#pragma once
// The chat value classes of "druvo_renderers.chat" and the core value each holds:
// `class_def<chat::Text>()` is the class of Text objects, and the templates of
// chat_value.h (is_instance, extract_clone, into_python, ...) work on every type below.
#include "chat/message.h"
#include "chat/parse.h"
#include "python/chat/chat_value.h"
#include "python/machinery/class_object.h"

namespace druvo::python {

extern ClassDef text_class;
extern ClassDef thinking_class;
extern ClassDef tool_error_class;
extern ClassDef model_end_sampling_class;
extern ClassDef thinking_effort_class;
extern ClassDef author_class;
extern ClassDef image_pointer_class;
extern ClassDef audio_pointer_class;
extern ClassDef tool_arg_class;
extern ClassDef tool_metadata_class;
extern ClassDef structured_tool_call_class;
extern ClassDef invoke_tool_class;
extern ClassDef tool_spec_json_class;
extern ClassDef tool_declare_json_class;
extern ClassDef message_class;
extern ClassDef message_metadata_class;
extern ClassDef message_metadata_product_class;
extern ClassDef training_metadata_class;
extern ClassDef message_list_class;
extern ClassDef message_list_iterator_class;
extern ClassDef streaming_message_header_class;
extern ClassDef streaming_content_class;
extern ClassDef parse_update_class;
extern ClassDef bytes_like_class;

#define DRUVO_CHAT_CLASS_OF(T, cls)            \
  template <>                                  \
  struct ClassOf<T> {                          \
    static ClassDef& def() { return cls; }     \
  };
DRUVO_CHAT_CLASS_OF(chat::Text, text_class)
DRUVO_CHAT_CLASS_OF(chat::Thinking, thinking_class)
DRUVO_CHAT_CLASS_OF(chat::ToolError, tool_error_class)
DRUVO_CHAT_CLASS_OF(chat::ModelEndSampling, model_end_sampling_class)
DRUVO_CHAT_CLASS_OF(chat::ThinkingEffort, thinking_effort_class)
DRUVO_CHAT_CLASS_OF(chat::Author, author_class)
DRUVO_CHAT_CLASS_OF(chat::ImagePointer, image_pointer_class)
DRUVO_CHAT_CLASS_OF(chat::AudioPointer, audio_pointer_class)
DRUVO_CHAT_CLASS_OF(chat::ToolArg, tool_arg_class)
DRUVO_CHAT_CLASS_OF(chat::ToolMetadata, tool_metadata_class)
DRUVO_CHAT_CLASS_OF(chat::StructuredToolCall, structured_tool_call_class)
DRUVO_CHAT_CLASS_OF(chat::InvokeTool, invoke_tool_class)
DRUVO_CHAT_CLASS_OF(chat::ToolSpecJson, tool_spec_json_class)
DRUVO_CHAT_CLASS_OF(chat::ToolDeclareJson, tool_declare_json_class)
DRUVO_CHAT_CLASS_OF(chat::Message, message_class)
DRUVO_CHAT_CLASS_OF(chat::MessageMetadata, message_metadata_class)
DRUVO_CHAT_CLASS_OF(chat::MessageMetadataProduct, message_metadata_product_class)
DRUVO_CHAT_CLASS_OF(chat::TrainingMetadata, training_metadata_class)
DRUVO_CHAT_CLASS_OF(chat::MessageList, message_list_class)
DRUVO_CHAT_CLASS_OF(chat::StreamingMessageHeader, streaming_message_header_class)
DRUVO_CHAT_CLASS_OF(chat::StreamingContent, streaming_content_class)
DRUVO_CHAT_CLASS_OF(chat::ParseUpdate, parse_update_class)
#undef DRUVO_CHAT_CLASS_OF

// --- Content conversion ----------------------------------------------------------------

// A content part read from one of the nine content classes (tried in tag order);
// anything else raises TypeError "Expected Content variant, got {type name}".
PyResult<chat::Content> content_from_python(PyObject* object);
// The same for the content argument of a Message: anything else raises ValueError
// ending in ": " and repr() of the object.
PyResult<chat::Content> message_content_from_python(PyObject* object);
// The content of an object of one of the nine content classes (the first in tag order
// that matches), or nothing when the object is of none of them.
std::optional<PyResult<chat::Content>> content_if_matching(PyObject* object);
// A new object of the variant's class holding a copy.
PyResult<Owned> content_to_python(const chat::Content& content);
// A new Python list of new content objects.
PyResult<Owned> content_vec_to_pylist(std::vector<chat::Content> contents);
// The stub type text of the union.
inline constexpr const char* kContentUnionTypeText =
    "Text | AudioPointer | ImagePointer | ModelEndSampling | Thinking | ToolError | InvokeTool | ToolDeclareJson | "
    "ThinkingEffort";

// --- Messages ------------------------------------------------------------------------

// A new Message object holding `message`.
PyResult<Owned> message_into_python(chat::Message message);
// The messages of a MessageList object, of a sequence (not a str) of OpenAIMessage
// objects (each flattened into single-content messages) or of a sequence of Message
// objects, tried in this order; ValueError "Expected MessageList, a sequence of
// Message, or a sequence of OpenAIMessage" when none fits. Defined beside the
// OpenAIMessage class (openai_message.cpp).
PyResult<std::vector<chat::Message>> extract_messages(PyObject* object);

// --- Streaming updates ---------------------------------------------------------------

inline constexpr const char* kUpdateUnionTypeText = "NewMessage | AppendContent | Complete";
inline constexpr const char* kStreamingContentBodyTypeText = "Text | Thinking";
// The reader name of both content unions (Content and the streaming content body).
inline constexpr std::string_view kContentEnumExpected = "enum Content";
PyResult<chat::ParseUpdate> update_from_python(PyObject* object);
PyResult<Owned> update_ref_into_python(const chat::ParseUpdate& update);
PyResult<chat::StreamingContentBody> streaming_content_part_from_python(PyObject* object);
PyResult<Owned> streaming_content_part_to_py(const chat::StreamingContentBody& body);

// --- InvokeTool ----------------------------------------------------------------------

// The InvokeTool value of a Python object (type check, shared borrow, copy).
PyResult<chat::InvokeTool> invoke_tool_from_python(PyObject* object);

}  // namespace druvo::python
