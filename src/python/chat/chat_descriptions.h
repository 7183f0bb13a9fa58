/*
 * Declares, for each chat value type, a description struct that the generic ValueClass machinery
 * reads at compile time: Value names the core type, Fields lists Field entries pairing a Python
 * attribute name with a member pointer, a codec and optionally an access mark, and the constants
 * give the class name, the constructor and copy signatures, the count of required parameters and
 * flags that turn off generic behaviour. The codec structs share one six-function shape (Python in
 * and out, JSON write and read, msgpack write and read), so a Field can take any of them.
 * DescriptionOf then maps each core type to its description.
 */
#pragma once
// The field tables of the chat value classes: for each class, its core value type, its
// fields in declaration order (the order of the constructor's parameters, the debug
// text, equality and the JSON state), its texts and where it departs from the common
// surface. The class objects are defined next to the classes' own entries.
#include <string>
#include <variant>
#include <vector>

#include "chat/message.h"
#include "chat/parse.h"
#include "python/chat/chat_value.h"
#include "python/machinery/status_error.h"

namespace druvo::python {

// --- Codecs of the union and list fields ---------------------------------------------

// A message's content: one of the nine content objects in, a new object of the
// variant's class out; in the JSON state a one-entry object from the variant name to
// the payload record. Held in a shared holder.
struct SharedContentCodec {
  using Type = chat::SharedContent;
  // Defined in chat_content.cpp: from_python goes through message_content_from_python, so a
  // non-content object raises ValueError with its repr, and the result is wrapped by
  // chat::make_shared_content.
  static PyResult<Type> from_python(PyObject* object);
  static PyResult<Owned> to_python(const Type& value);
  static void write_json(std::string& out, const Type& value);
  // The variant name's position in kContentVariants is taken as the index into chat::Content, so
  // that list must follow the union's alternative order.
  static JsonRead<Type> read_json(const base::JsonValue& value);
  static void write_msgpack(base::MsgpackWriter& out, const Type& value);
  static MsgpackRead<Type> read_msgpack(base::MsgpackReader& reader);
};

// The messages of a MessageList: a sequence (not a str, not a MessageList) of Message
// objects.
struct MessagesCodec {
  using Type = std::vector<chat::Message>;
  // Type is a plain vector, so a MessageList holds its messages by value.
  static PyResult<Type> from_python(PyObject* object);
  static PyResult<Owned> to_python(const Type& value);
  static void write_json(std::string& out, const Type& value);
  static JsonRead<Type> read_json(const base::JsonValue& value);
  static void write_msgpack(base::MsgpackWriter& out, const Type& value);
  static MsgpackRead<Type> read_msgpack(base::MsgpackReader& reader);
};

// The update of a ParseUpdate: a StreamingMessageHeader, StreamingContent or Message
// object (variants NewMessage, AppendContent, Complete).
struct UpdateCodec {
  using Type = decltype(chat::ParseUpdate::update);
  // Type is taken from the ParseUpdate::update member itself, so this codec follows any change to
  // that member's declared type.
  static PyResult<Type> from_python(PyObject* object);
  static PyResult<Owned> to_python(const Type& value);
  static void write_json(std::string& out, const Type& value);
  static JsonRead<Type> read_json(const base::JsonValue& value);
  static void write_msgpack(base::MsgpackWriter& out, const Type& value);
  static MsgpackRead<Type> read_msgpack(base::MsgpackReader& reader);
};

// The body of a StreamingContent: a Text or Thinking object.
struct StreamingBodyCodec {
  using Type = chat::StreamingContentBody;
  // Only two alternatives, Text and Thinking, unlike the nine of Content.
  static PyResult<Type> from_python(PyObject* object);
  static PyResult<Owned> to_python(const Type& value);
  static void write_json(std::string& out, const Type& value);
  static JsonRead<Type> read_json(const base::JsonValue& value);
  static void write_msgpack(base::MsgpackWriter& out, const Type& value);
  static MsgpackRead<Type> read_msgpack(base::MsgpackReader& reader);
};

// --- Descriptions --------------------------------------------------------------------

struct TextDescription : ValueClassDefaults {
  using Value = chat::Text;
  using Fields = FieldList<Field<"text", &chat::Text::text, TextCodec>>;
  // The doc string starts with a call signature followed by a line of two dashes and a blank line,
  // the layout CPython reads as __text_signature__; every description here keeps it.
  static constexpr const char* name = "Text";
  static constexpr const char* doc = "Text(text)\n--\n\n";
  // copy_doc lists every field as a keyword marked with ..., matching Fields one for one.
  static constexpr const char* copy_doc = "copy($self, text=...)\n--\n\n";
  // required counts the leading fields without a default; the single text field here is one.
  static constexpr std::size_t required = 1;
};

// Same single-text shape as Text; only the value type and class name differ, which is what lets
// content_if_matching tell the three text classes apart.
struct ThinkingDescription : ValueClassDefaults {
  using Value = chat::Thinking;
  using Fields = FieldList<Field<"text", &chat::Thinking::text, TextCodec>>;
  static constexpr const char* name = "Thinking";
  static constexpr const char* doc = "Thinking(text)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, text=...)\n--\n\n";
  static constexpr std::size_t required = 1;
};

struct ToolErrorDescription : ValueClassDefaults {
  using Value = chat::ToolError;
  using Fields = FieldList<Field<"text", &chat::ToolError::text, TextCodec>>;
  static constexpr const char* name = "ToolError";
  static constexpr const char* doc = "ToolError(text)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, text=...)\n--\n\n";
  static constexpr std::size_t required = 1;
};

struct ModelEndSamplingDescription : ValueClassDefaults {
  using Value = chat::ModelEndSampling;
  using Fields = FieldList<>;
  static constexpr const char* name = "ModelEndSampling";
  static constexpr const char* doc = "ModelEndSampling()\n--\n\n";
  static constexpr const char* copy_doc = "copy($self)\n--\n\n";
  static constexpr std::size_t required = 0;
};

struct ThinkingEffortDescription : ValueClassDefaults {
  using Value = chat::ThinkingEffort;
  using Fields = FieldList<Field<"millieffort", &chat::ThinkingEffort::millieffort, U32Codec>>;
  static constexpr const char* name = "ThinkingEffort";
  static constexpr const char* doc = "ThinkingEffort(millieffort)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, millieffort=...)\n--\n\n";
  static constexpr std::size_t required = 1;
};

struct AuthorDescription : ValueClassDefaults {
  using Value = chat::Author;
  using Fields = FieldList<Field<"kind", &chat::Author::kind, MemberCodec<chat::AuthorKind>>,
                           Field<"name", &chat::Author::name, OptionalTextCodec>>;
  static constexpr const char* name = "Author";
  static constexpr const char* doc = "Author(kind, name=None)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, kind=..., name=...)\n--\n\n";
  static constexpr std::size_t required = 1;
};

struct MessageMetadataProductDescription : ValueClassDefaults {
  using Value = chat::MessageMetadataProduct;
  using Fields = FieldList<Field<"message_id", &chat::MessageMetadataProduct::message_id, OptionalU64Codec>>;
  static constexpr const char* name = "MessageMetadataProduct";
  static constexpr const char* doc = "MessageMetadataProduct(message_id=None)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, message_id=...)\n--\n\n";
  static constexpr std::size_t required = 0;
};

struct TrainingMetadataDescription : ValueClassDefaults {
  using Value = chat::TrainingMetadata;
  using Fields = FieldList<Field<"weight", &chat::TrainingMetadata::weight, F64Codec>,
                           Field<"is_synthetic", &chat::TrainingMetadata::is_synthetic, LenientBoolCodec>>;
  static constexpr const char* name = "TrainingMetadata";
  static constexpr const char* doc = "TrainingMetadata(weight, is_synthetic)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, weight=..., is_synthetic=...)\n--\n\n";
  static constexpr std::size_t required = 2;
};

struct MessageMetadataDescription : ValueClassDefaults {
  using Value = chat::MessageMetadata;
  using Fields = FieldList<
      Field<"product_metadata", &chat::MessageMetadata::product_metadata,
            OptionalRecordCodec<chat::MessageMetadataProduct>>,
      Field<"training_metadata", &chat::MessageMetadata::training_metadata, OptionalRecordCodec<chat::TrainingMetadata>>,
      Field<"tool_call_id", &chat::MessageMetadata::tool_call_id, OptionalTextCodec>,
      Field<"tool_call_duration_seconds", &chat::MessageMetadata::tool_call_duration_seconds, OptionalF64Codec>>;
  static constexpr const char* name = "MessageMetadata";
  static constexpr const char* doc =
      "MessageMetadata(product_metadata=None, training_metadata=None, tool_call_id=None, "
      "tool_call_duration_seconds=None)\n--\n\n";
  static constexpr const char* copy_doc =
      "copy($self, product_metadata=..., training_metadata=..., tool_call_id=..., "
      "tool_call_duration_seconds=...)\n--\n\n";
  static constexpr std::size_t required = 0;
};

struct ImagePointerDescription : ValueClassDefaults {
  using Value = chat::ImagePointer;
  using Fields = FieldList<Field<"location", &chat::ImagePointer::location, TextCodec>,
                           Field<"format", &chat::ImagePointer::format, MemberCodec<chat::ImageFormat>>,
                           Field<"width", &chat::ImagePointer::width, U32Codec>,
                           Field<"height", &chat::ImagePointer::height, U32Codec>,
                           Field<"override_width", &chat::ImagePointer::override_width, OptionalU32Codec>,
                           Field<"override_height", &chat::ImagePointer::override_height, OptionalU32Codec>>;
  static constexpr const char* name = "ImagePointer";
  static constexpr const char* doc =
      "ImagePointer(location, format, width, height, override_width=None, override_height=None)\n--\n\n";
  static constexpr const char* copy_doc =
      "copy($self, location=..., format=..., width=..., height=..., override_width=..., override_height=...)\n--\n\n";
  static constexpr std::size_t required = 4;
};

struct AudioPointerDescription : ValueClassDefaults {
  using Value = chat::AudioPointer;
  using Fields = FieldList<Field<"location", &chat::AudioPointer::location, TextCodec>,
                           Field<"format", &chat::AudioPointer::format, MemberCodec<chat::AudioFormat>>,
                           Field<"num_frames", &chat::AudioPointer::num_frames, U32Codec>,
                           Field<"sample_rate", &chat::AudioPointer::sample_rate, U32Codec>>;
  static constexpr const char* name = "AudioPointer";
  static constexpr const char* doc = "AudioPointer(location, format, num_frames, sample_rate)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, location=..., format=..., num_frames=..., sample_rate=...)\n--\n\n";
  static constexpr std::size_t required = 4;
};

struct ToolArgDescription : ValueClassDefaults {
  using Value = chat::ToolArg;
  using Fields = FieldList<Field<"name", &chat::ToolArg::name, TextCodec>,
                           Field<"value", &chat::ToolArg::value, TextCodec>>;
  static constexpr const char* name = "ToolArg";
  static constexpr const char* doc = "ToolArg(name, value)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, name=..., value=...)\n--\n\n";
  static constexpr std::size_t required = 2;
};

struct ToolMetadataDescription : ValueClassDefaults {
  using Value = chat::ToolMetadata;
  using Fields = FieldList<Field<"name", &chat::ToolMetadata::name, TextCodec>,
                           Field<"value", &chat::ToolMetadata::value, TextCodec>>;
  static constexpr const char* name = "ToolMetadata";
  static constexpr const char* doc = "ToolMetadata(name, value)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, name=..., value=...)\n--\n\n";
  static constexpr std::size_t required = 2;
};

struct StructuredToolCallDescription : ValueClassDefaults {
  using Value = chat::StructuredToolCall;
  using Fields = FieldList<Field<"name", &chat::StructuredToolCall::name, TextCodec>,
                           Field<"args", &chat::StructuredToolCall::args, ListCodec<chat::ToolArg>>,
                           Field<"metadata", &chat::StructuredToolCall::metadata, ListCodec<chat::ToolMetadata>>,
                           Field<"tool_call_id", &chat::StructuredToolCall::tool_call_id, OptionalTextCodec>>;
  static constexpr const char* name = "StructuredToolCall";
  static constexpr const char* doc = "StructuredToolCall(name, args=..., metadata=..., tool_call_id=None)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, name=..., args=..., metadata=..., tool_call_id=...)\n--\n\n";
  static constexpr std::size_t required = 1;
};

struct InvokeToolDescription : ValueClassDefaults {
  using Value = chat::InvokeTool;
  using Fields = FieldList<Field<"name", &chat::InvokeTool::name, TextCodec, Access::ReadOnly>,
                           Field<"args", &chat::InvokeTool::args, ListCodec<chat::ToolArg>, Access::ReadOnly>,
                           Field<"metadata", &chat::InvokeTool::metadata, ListCodec<chat::ToolMetadata>>,
                           Field<"tool_call_id", &chat::InvokeTool::tool_call_id, OptionalTextCodec>,
                           Field<"text", &chat::InvokeTool::text, OptionalTextCodec, Access::ReadOnly>,
                           Field<"headerless", &chat::InvokeTool::headerless, BoolCodec>>;
  static constexpr const char* name = "InvokeTool";
  static constexpr const char* doc = "InvokeTool(content)\n--\n\n";
  static constexpr const char* copy_doc =
      "copy($self, name=..., args=..., metadata=..., tool_call_id=..., text=..., headerless=...)\n--\n\n";
  static constexpr std::size_t required = 0;
  // generic_new is off, matching a constructor whose signature (content) is not the field list;
  // required is therefore 0.
  static constexpr bool generic_new = false;

  // The constructor and copy check the call's structure.
  static PyResult<void> validate(const chat::InvokeTool& call) {
    // A returned error is converted to a Python exception through status_to_python_error; no error
    // gives an empty success.
    if (auto error = chat::validate_invoke_tool(call)) return std::unexpected(status_to_python_error(*error));
    return {};
  }
};

struct ToolSpecJsonDescription : ValueClassDefaults {
  using Value = chat::ToolSpecJson;
  using Fields = FieldList<Field<"type_name", &chat::ToolSpecJson::type_name, TextCodec>,
                           Field<"name", &chat::ToolSpecJson::name, TextCodec>,
                           Field<"description", &chat::ToolSpecJson::description, TextCodec>,
                           Field<"parameters", &chat::ToolSpecJson::parameters, TextCodec>>;
  static constexpr const char* name = "ToolSpecJson";
  static constexpr const char* doc = "ToolSpecJson(type_name, name, description, parameters)\n--\n\n";
  static constexpr const char* copy_doc =
      "copy($self, type_name=..., name=..., description=..., parameters=...)\n--\n\n";
  static constexpr std::size_t required = 4;
  static constexpr bool generic_new = false;
};

struct ToolDeclareJsonDescription : ValueClassDefaults {
  using Value = chat::ToolDeclareJson;
  using Fields = FieldList<Field<"tool_specs", &chat::ToolDeclareJson::tool_specs, ListCodec<chat::ToolSpecJson>>>;
  static constexpr const char* name = "ToolDeclareJson";
  static constexpr const char* doc = "ToolDeclareJson(tool_specs)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, tool_specs=...)\n--\n\n";
  static constexpr std::size_t required = 1;
};

struct MessageDescription : ValueClassDefaults {
  using Value = chat::Message;
  using Fields = FieldList<
      Field<"author", &chat::Message::author, RecordCodec<chat::Author>>,
      Field<"channel", &chat::Message::channel, TextCodec, Access::ReadOnly>,
      Field<"channel_enum", &chat::Message::channel_enum, OptionalMemberCodec<chat::MessageChannel>, Access::ReadOnly>,
      Field<"message_metadata", &chat::Message::message_metadata, OptionalRecordCodec<chat::MessageMetadata>>,
      Field<"content", &chat::Message::content, SharedContentCodec, Access::Hidden>>;
  static constexpr const char* name = "Message";
  static constexpr const char* doc =
      "Message(content, author, channel=..., channel_enum=None, message_metadata=None)\n--\n\n";
  // Message turns off all three generic pieces (new, copy, getnewargs), and its copy_doc is left
  // empty.
  static constexpr const char* copy_doc = "";
  static constexpr std::size_t required = 0;
  static constexpr bool generic_new = false;
  static constexpr bool generic_copy = false;
  static constexpr bool generic_getnewargs = false;
};

struct MessageListDescription : ValueClassDefaults {
  using Value = chat::MessageList;
  using Fields = FieldList<Field<"messages", &chat::MessageList::messages, MessagesCodec>>;
  static constexpr const char* name = "MessageList";
  static constexpr const char* doc = "MessageList(messages)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, messages=...)\n--\n\n";
  static constexpr std::size_t required = 1;
};

struct StreamingMessageHeaderDescription : ValueClassDefaults {
  using Value = chat::StreamingMessageHeader;
  using Fields = FieldList<
      Field<"author", &chat::StreamingMessageHeader::author, RecordCodec<chat::Author>>,
      Field<"channel", &chat::StreamingMessageHeader::channel, OptionalMemberCodec<chat::MessageChannel>>>;
  static constexpr const char* name = "StreamingMessageHeader";
  static constexpr const char* doc = "StreamingMessageHeader(author, channel=None)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, author=..., channel=...)\n--\n\n";
  static constexpr std::size_t required = 1;
};

struct StreamingContentDescription : ValueClassDefaults {
  using Value = chat::StreamingContent;
  using Fields = FieldList<Field<"content_index", &chat::StreamingContent::content_index, U32Codec>,
                           Field<"content", &chat::StreamingContent::content, StreamingBodyCodec, Access::ReadOnly>>;
  static constexpr const char* name = "StreamingContent";
  static constexpr const char* doc = "StreamingContent(content_index, content=...)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, content_index=..., content=...)\n--\n\n";
  static constexpr std::size_t required = 1;
  static constexpr bool generic_new = false;
};

struct ParseUpdateDescription : ValueClassDefaults {
  using Value = chat::ParseUpdate;
  using Fields = FieldList<Field<"update", &chat::ParseUpdate::update, UpdateCodec, Access::ReadOnly>>;
  static constexpr const char* name = "ParseUpdate";
  static constexpr const char* doc = "ParseUpdate(update=...)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self)\n--\n\n";
  static constexpr std::size_t required = 0;
  static constexpr bool generic_new = false;
  static constexpr bool copy_without_arguments = true;
};

// Each specialization inherits the description, so DescriptionOf for a core type exposes all of
// its members; the macro is undefined right after the list.
#define DRUVO_DESCRIPTION_OF(T, D) \
  template <>                      \
  struct DescriptionOf<T> : D {};
DRUVO_DESCRIPTION_OF(chat::Text, TextDescription)
DRUVO_DESCRIPTION_OF(chat::Thinking, ThinkingDescription)
DRUVO_DESCRIPTION_OF(chat::ToolError, ToolErrorDescription)
DRUVO_DESCRIPTION_OF(chat::ModelEndSampling, ModelEndSamplingDescription)
DRUVO_DESCRIPTION_OF(chat::ThinkingEffort, ThinkingEffortDescription)
DRUVO_DESCRIPTION_OF(chat::Author, AuthorDescription)
DRUVO_DESCRIPTION_OF(chat::MessageMetadataProduct, MessageMetadataProductDescription)
DRUVO_DESCRIPTION_OF(chat::TrainingMetadata, TrainingMetadataDescription)
DRUVO_DESCRIPTION_OF(chat::MessageMetadata, MessageMetadataDescription)
DRUVO_DESCRIPTION_OF(chat::ImagePointer, ImagePointerDescription)
DRUVO_DESCRIPTION_OF(chat::AudioPointer, AudioPointerDescription)
DRUVO_DESCRIPTION_OF(chat::ToolArg, ToolArgDescription)
DRUVO_DESCRIPTION_OF(chat::ToolMetadata, ToolMetadataDescription)
DRUVO_DESCRIPTION_OF(chat::StructuredToolCall, StructuredToolCallDescription)
DRUVO_DESCRIPTION_OF(chat::InvokeTool, InvokeToolDescription)
DRUVO_DESCRIPTION_OF(chat::ToolSpecJson, ToolSpecJsonDescription)
DRUVO_DESCRIPTION_OF(chat::ToolDeclareJson, ToolDeclareJsonDescription)
DRUVO_DESCRIPTION_OF(chat::Message, MessageDescription)
DRUVO_DESCRIPTION_OF(chat::MessageList, MessageListDescription)
DRUVO_DESCRIPTION_OF(chat::StreamingMessageHeader, StreamingMessageHeaderDescription)
DRUVO_DESCRIPTION_OF(chat::StreamingContent, StreamingContentDescription)
DRUVO_DESCRIPTION_OF(chat::ParseUpdate, ParseUpdateDescription)
#undef DRUVO_DESCRIPTION_OF

}  // namespace druvo::python
