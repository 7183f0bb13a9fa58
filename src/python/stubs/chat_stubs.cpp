// Type-stub records of the chat value classes of "druvo_renderers.chat": the content,
// tool, author, message, message-list, metadata and streaming classes and BytesLike.
// 23 class records, 28 method blocks.
#include "python/stubs/catalogue.h"

namespace druvo::python::stubs {
namespace {

using namespace catalogue;

// Declares the Python type-stub shape of each value class in the chat module as constant tables,
// and hands each table to a StubRegistration object at namespace scope. Each class gets one
// ClassStubRecord and one or more MethodsStubRecord blocks. Most records come from value_class,
// given a getter list and a setter list of MemberStub entries; MessageListIterator's is written
// out field by field. Blocks come from the local block helper, given an array of MethodStub
// entries. A record and its blocks share only their kIdentity<Name> value. The registrations run
// during static initialization of this translation unit, in order of definition.
constexpr std::string_view kSource = "src/python/stubs/chat_stubs.cpp";

// Used only as the return type of MessageList.append_model_end_sampling.
constexpr TypeProducer kNone = &none;
// Optional float for tool_call_duration_seconds, used in the MessageMetadata member list and its
// copy parameter; the constructor spells the same field as optional_none<kFloat> instead.
constexpr TypeProducer kOptionalFloat = &optional_of<kFloat>;
// Annotation of InvokeTool's single constructor parameter. The union is plain text with "chat" as
// the second argument, so renaming StructuredToolCall does not update it and the string must be
// edited by hand.
constexpr TypeProducer kToolCallOrText = &text_in<"StructuredToolCall | builtins.str", "chat">;
// Annotation of the messages argument of MessageList.from_messages: an existing MessageList, or a
// sequence of Message or of OpenAIMessage, written as one text union in the same way as
// kToolCallOrText.
constexpr TypeProducer kMessageListArgument =
    &text_in<"MessageList | typing.Sequence[Message] | typing.Sequence[OpenAIMessage]", "chat">;

// Shorthand over kChatIdentity. A class's record and every block built for it pass the same
// kIdentity<Name>, and that value is the only thing tying them together in this file, so the Name
// string must match exactly across them.
template <FixedString Name>
constexpr IdentityProducer kIdentity = kChatIdentity<Name>;

// Forwards to catalogue::block with this file's kSource fixed. Callers pass __LINE__ themselves,
// and the macro expands where it is written, so each block records the line of its own definition
// rather than a line inside this helper.
constexpr MethodsStubRecord block(IdentityProducer identity, std::span<const MethodStub> methods,
                                  std::uint32_t line) {
  return catalogue::block(kSource, identity, methods, line);
}

// --- Text, Thinking, ToolError ------------------------------------------------------------

constexpr MemberStub text_members[] = {member("text", kStr)};
// Shared by Text, Thinking and ToolError: a single required str parameter named text. Editing this
// array, or text_members above, changes all three stubs at once.
constexpr ParameterStub text_new_parameters[] = {required("text", kStr)};
// Copy parameter for the same three classes. The field is wrapped in omittable instead of
// required, the pattern every copy list in this file follows.
constexpr ParameterStub text_copy_parameters[] = {omittable<kStr>("text")};

// text_members is passed twice, as getter list and as setter list, so text appears in both with
// type str. Classes whose two lists differ, such as InvokeTool, Message and MessageList, pass two
// separate arrays.
const ClassStubRecord text_record = value_class("Text", kIdentity<"Text">, text_members, text_members);
// A namespace-scope object, so its constructor runs during static initialization, ahead of
// text_block_registration two definitions later.
StubRegistration text_registration{text_record};
// The main block of most value classes lists the same three entries in this order: a constructor
// annotated as returning the class itself, copy returning the class, and repr_method.
constexpr MethodStub text_methods[] = {
    constructor(text_new_parameters, kChat<"Text">),
    method("copy", text_copy_parameters, kChat<"Text">),
    repr_method(),
};
// Shares kIdentity<"Text"> with text_record; that shared identity is what the two separately
// registered objects have in common.
const MethodsStubRecord text_block = block(kIdentity<"Text">, text_methods, __LINE__);
StubRegistration text_block_registration{text_block};

// Thinking reuses every Text array; only the class name, the identity and the kChat return type
// differ.
const ClassStubRecord thinking_record = value_class("Thinking", kIdentity<"Thinking">, text_members, text_members);
StubRegistration thinking_registration{thinking_record};
// Same three-entry layout as text_methods, with Thinking as the returned type.
constexpr MethodStub thinking_methods[] = {
    constructor(text_new_parameters, kChat<"Thinking">),
    method("copy", text_copy_parameters, kChat<"Thinking">),
    repr_method(),
};
const MethodsStubRecord thinking_block = block(kIdentity<"Thinking">, thinking_methods, __LINE__);
StubRegistration thinking_block_registration{thinking_block};

// ToolError is the third class on the shared text arrays; any change to text_members or the text
// parameter lists reaches it as well.
const ClassStubRecord tool_error_record = value_class("ToolError", kIdentity<"ToolError">, text_members,
                                                      text_members);
StubRegistration tool_error_registration{tool_error_record};
// Constructor, copy and repr, identical in shape to the Text and Thinking blocks.
constexpr MethodStub tool_error_methods[] = {
    constructor(text_new_parameters, kChat<"ToolError">),
    method("copy", text_copy_parameters, kChat<"ToolError">),
    repr_method(),
};
const MethodsStubRecord tool_error_block = block(kIdentity<"ToolError">, tool_error_methods, __LINE__);
StubRegistration tool_error_block_registration{tool_error_block};

// --- ImagePointer --------------------------------------------------------------------------

constexpr MemberStub image_pointer_members[] = {
    member("location", kStr),           member("format", kChat<"ImageFormat">),
    member("width", kInt),              member("height", kInt),
    member("override_width", kOptionalInt), member("override_height", kOptionalInt),
};
// Six fields, the same in getter and setter positions: the location string, an ImageFormat,
// integer width and height, and two optional integer overrides typed kOptionalInt.
const ClassStubRecord image_pointer_record = value_class("ImagePointer", kIdentity<"ImagePointer">,
                                                         image_pointer_members, image_pointer_members);
StubRegistration image_pointer_registration{image_pointer_record};
// Constructor: the first four are required and the two overrides use optional_none<kInt>, while
// the member list gives them kOptionalInt.
constexpr ParameterStub image_pointer_new_parameters[] = {
    required("location", kStr),
    required("format", kChat<"ImageFormat">),
    required("width", kInt),
    required("height", kInt),
    optional_none<kInt>("override_width"),
    optional_none<kInt>("override_height"),
};
// Copy: all six fields are omittable. The overrides take kOptionalInt inside omittable, matching
// the member types rather than the constructor's optional_none form.
constexpr ParameterStub image_pointer_copy_parameters[] = {
    omittable<kStr>("location"),
    omittable<kChat<"ImageFormat">>("format"),
    omittable<kInt>("width"),
    omittable<kInt>("height"),
    omittable<kOptionalInt>("override_width"),
    omittable<kOptionalInt>("override_height"),
};
// Standard constructor, copy and repr block for ImagePointer.
constexpr MethodStub image_pointer_methods[] = {
    constructor(image_pointer_new_parameters, kChat<"ImagePointer">),
    method("copy", image_pointer_copy_parameters, kChat<"ImagePointer">),
    repr_method(),
};
// Recorded with its own line, like every block built through the local helper.
const MethodsStubRecord image_pointer_block = block(kIdentity<"ImagePointer">, image_pointer_methods, __LINE__);
StubRegistration image_pointer_block_registration{image_pointer_block};

// --- ModelEndSampling ------------------------------------------------------------------------

const ClassStubRecord model_end_sampling_record = value_class("ModelEndSampling", kIdentity<"ModelEndSampling">);
StubRegistration model_end_sampling_registration{model_end_sampling_record};
// value_class received no member lists above, and both constructor and copy take an empty
// parameter span {}, so this stub declares no fields and no arguments.
constexpr MethodStub model_end_sampling_methods[] = {
    constructor({}, kChat<"ModelEndSampling">),
    method("copy", {}, kChat<"ModelEndSampling">),
    repr_method(),
};
const MethodsStubRecord model_end_sampling_block = block(kIdentity<"ModelEndSampling">, model_end_sampling_methods,
                                                         __LINE__);
// Registered after the record, following the order used for every class here.
StubRegistration model_end_sampling_block_registration{model_end_sampling_block};

// --- ThinkingEffort --------------------------------------------------------------------------

constexpr MemberStub thinking_effort_members[] = {member("millieffort", kInt)};
// One integer field, millieffort, listed in both getter and setter positions through the same
// array.
const ClassStubRecord thinking_effort_record = value_class("ThinkingEffort", kIdentity<"ThinkingEffort">,
                                                           thinking_effort_members, thinking_effort_members);
StubRegistration thinking_effort_registration{thinking_effort_record};
// millieffort is the only constructor argument and is required.
constexpr ParameterStub thinking_effort_new_parameters[] = {required("millieffort", kInt)};
// The copy counterpart of the constructor list: the same single field, wrapped in omittable.
constexpr ParameterStub thinking_effort_copy_parameters[] = {omittable<kInt>("millieffort")};
constexpr MethodStub thinking_effort_methods[] = {
    constructor(thinking_effort_new_parameters, kChat<"ThinkingEffort">),
    method("copy", thinking_effort_copy_parameters, kChat<"ThinkingEffort">),
    repr_method(),
};
const MethodsStubRecord thinking_effort_block = block(kIdentity<"ThinkingEffort">, thinking_effort_methods,
                                                      __LINE__);
StubRegistration thinking_effort_block_registration{thinking_effort_block};

// --- InvokeTool ---------------------------------------------------------------------------------

constexpr MemberStub invoke_tool_getters[] = {
    member("name", kStr),
    member("args", kChatList<"ToolArg">),
    member("metadata", kChatList<"ToolMetadata">),
    member("tool_call_id", kOptionalStr),
    member("text", kOptionalStr),
    member("headerless", kBool),
};
// Only metadata, tool_call_id and headerless are in the setter list; name, args and text appear in
// the getter list alone. For metadata, the setter takes kChatSequence while the getter yields
// kChatList.
constexpr MemberStub invoke_tool_setters[] = {
    member("metadata", kChatSequence<"ToolMetadata">),
    member("tool_call_id", kOptionalStr),
    member("headerless", kBool),
};
// value_class receives the two differing lists built above.
const ClassStubRecord invoke_tool_record = value_class("InvokeTool", kIdentity<"InvokeTool">, invoke_tool_getters,
                                                       invoke_tool_setters);
StubRegistration invoke_tool_registration{invoke_tool_record};
// InvokeTool's repr_method sits in its own block, built and registered before the block holding
// the constructor and copy.
constexpr MethodStub invoke_tool_repr[] = {repr_method()};
const MethodsStubRecord invoke_tool_repr_block = block(kIdentity<"InvokeTool">, invoke_tool_repr, __LINE__);
StubRegistration invoke_tool_repr_registration{invoke_tool_repr_block};

// Docstring attached to the constructor; it documents the two forms of content that
// kToolCallOrText admits.
constexpr std::string_view kInvokeToolDoc =
    "Create an InvokeTool content.\n"
    "\n"
    "Args:\n"
    "    content: Either a StructuredToolCall (for headful JSON mode) or a str (for headerless text mode)\n"
    "\n"
    "Examples (Python):\n"
    "```text\n"
    "# Structured mode (headful + JSON token)\n"
    "InvokeTool(StructuredToolCall(name=\"get_weather\", args=[...]))\n"
    "\n"
    "# Text mode (headerless + text token)\n"
    "InvokeTool(\"search for weather in SF\")\n"
    "```";
// A single required content parameter, unlike copy, which names the six fields one by one.
constexpr ParameterStub invoke_tool_new_parameters[] = {required("content", kToolCallOrText)};
// Copy takes all six fields, including name, args and text, which the setter list lacks. args and
// metadata take Sequence forms here although the getters return lists.
constexpr ParameterStub invoke_tool_copy_parameters[] = {
    omittable<kStr>("name"),
    omittable<kChatSequence<"ToolArg">>("args"),
    omittable<kChatSequence<"ToolMetadata">>("metadata"),
    omittable<kOptionalStr>("tool_call_id"),
    omittable<kOptionalStr>("text"),
    omittable<kBool>("headerless"),
};
// Constructor with kInvokeToolDoc plus copy; there is no repr here, because it was registered in
// invoke_tool_repr_block.
constexpr MethodStub invoke_tool_methods[] = {
    constructor(invoke_tool_new_parameters, kChat<"InvokeTool">, kInvokeToolDoc),
    method("copy", invoke_tool_copy_parameters, kChat<"InvokeTool">),
};
const MethodsStubRecord invoke_tool_block = block(kIdentity<"InvokeTool">, invoke_tool_methods, __LINE__);
StubRegistration invoke_tool_block_registration{invoke_tool_block};

// --- StructuredToolCall ------------------------------------------------------------------------

constexpr MemberStub structured_tool_call_getters[] = {
    member("name", kStr),
    member("args", kChatList<"ToolArg">),
    member("metadata", kChatList<"ToolMetadata">),
    member("tool_call_id", kOptionalStr),
};
// The setters name the same four fields as the getters. args and metadata widen to kChatSequence,
// while the getters return kChatList.
constexpr MemberStub structured_tool_call_setters[] = {
    member("name", kStr),
    member("args", kChatSequence<"ToolArg">),
    member("metadata", kChatSequence<"ToolMetadata">),
    member("tool_call_id", kOptionalStr),
};
const ClassStubRecord structured_tool_call_record = value_class(
    "StructuredToolCall", kIdentity<"StructuredToolCall">, structured_tool_call_getters, structured_tool_call_setters);
StubRegistration structured_tool_call_registration{structured_tool_call_record};
// The `[]` defaults are empty Python lists; their own type is the list form.
constexpr ParameterStub structured_tool_call_new_parameters[] = {
    required("name", kStr),
    defaulted("args", kChatSequence<"ToolArg">, &rendered_default<&build_empty_list>,
              &default_type_module<kChatList<"ToolArg">>),
    defaulted("metadata", kChatSequence<"ToolMetadata">, &rendered_default<&build_empty_list>,
              &default_type_module<kChatList<"ToolMetadata">>),
    optional_none<kStr>("tool_call_id"),
};
// Every field is omittable, and args and metadata use the Sequence form without the empty-list
// defaults the constructor has.
constexpr ParameterStub structured_tool_call_copy_parameters[] = {
    omittable<kStr>("name"),
    omittable<kChatSequence<"ToolArg">>("args"),
    omittable<kChatSequence<"ToolMetadata">>("metadata"),
    omittable<kOptionalStr>("tool_call_id"),
};
// Constructor, copy and repr block; the constructor's parameters include the defaulted args and
// metadata above.
constexpr MethodStub structured_tool_call_methods[] = {
    constructor(structured_tool_call_new_parameters, kChat<"StructuredToolCall">),
    method("copy", structured_tool_call_copy_parameters, kChat<"StructuredToolCall">),
    repr_method(),
};
const MethodsStubRecord structured_tool_call_block = block(kIdentity<"StructuredToolCall">,
                                                           structured_tool_call_methods, __LINE__);
StubRegistration structured_tool_call_block_registration{structured_tool_call_block};

// --- ToolArg, ToolMetadata ----------------------------------------------------------------------

constexpr MemberStub name_value_members[] = {member("name", kStr), member("value", kStr)};
// ToolArg and ToolMetadata are both built on these name/value arrays, so both strings are required
// by each constructor and either edit reaches both classes.
constexpr ParameterStub name_value_new_parameters[] = {required("name", kStr), required("value", kStr)};
constexpr ParameterStub name_value_copy_parameters[] = {omittable<kStr>("name"), omittable<kStr>("value")};

// Both member positions get name_value_members, so name and value are listed as getters and
// setters alike.
const ClassStubRecord tool_arg_record = value_class("ToolArg", kIdentity<"ToolArg">, name_value_members,
                                                    name_value_members);
StubRegistration tool_arg_registration{tool_arg_record};
constexpr MethodStub tool_arg_methods[] = {
    constructor(name_value_new_parameters, kChat<"ToolArg">),
    method("copy", name_value_copy_parameters, kChat<"ToolArg">),
    repr_method(),
};
const MethodsStubRecord tool_arg_block = block(kIdentity<"ToolArg">, tool_arg_methods, __LINE__);
StubRegistration tool_arg_block_registration{tool_arg_block};

// Identical in shape to tool_arg_record; only the class name and identity differ.
const ClassStubRecord tool_metadata_record = value_class("ToolMetadata", kIdentity<"ToolMetadata">,
                                                         name_value_members, name_value_members);
StubRegistration tool_metadata_registration{tool_metadata_record};
constexpr MethodStub tool_metadata_methods[] = {
    constructor(name_value_new_parameters, kChat<"ToolMetadata">),
    method("copy", name_value_copy_parameters, kChat<"ToolMetadata">),
    repr_method(),
};
const MethodsStubRecord tool_metadata_block = block(kIdentity<"ToolMetadata">, tool_metadata_methods, __LINE__);
StubRegistration tool_metadata_block_registration{tool_metadata_block};

// --- ToolDeclareJson, ToolSpecJson --------------------------------------------------------------

constexpr MemberStub tool_declare_json_getters[] = {member("tool_specs", kChatList<"ToolSpecJson">)};
// The getter yields kChatList of ToolSpecJson, while the setter, constructor and copy all take the
// Sequence form.
constexpr MemberStub tool_declare_json_setters[] = {member("tool_specs", kChatSequence<"ToolSpecJson">)};
const ClassStubRecord tool_declare_json_record = value_class(
    "ToolDeclareJson", kIdentity<"ToolDeclareJson">, tool_declare_json_getters, tool_declare_json_setters);
StubRegistration tool_declare_json_registration{tool_declare_json_record};
// A single required tool_specs sequence.
constexpr ParameterStub tool_declare_json_new_parameters[] = {required("tool_specs", kChatSequence<"ToolSpecJson">)};
constexpr ParameterStub tool_declare_json_copy_parameters[] = {omittable<kChatSequence<"ToolSpecJson">>("tool_specs")};
constexpr MethodStub tool_declare_json_methods[] = {
    constructor(tool_declare_json_new_parameters, kChat<"ToolDeclareJson">),
    method("copy", tool_declare_json_copy_parameters, kChat<"ToolDeclareJson">),
    repr_method(),
};
const MethodsStubRecord tool_declare_json_block = block(kIdentity<"ToolDeclareJson">, tool_declare_json_methods,
                                                        __LINE__);
StubRegistration tool_declare_json_block_registration{tool_declare_json_block};

// Four string fields, listed in both getter and setter positions and in the copy parameters below.
constexpr MemberStub tool_spec_json_members[] = {
    member("type_name", kStr),
    member("name", kStr),
    member("description", kStr),
    member("parameters", kStr),
};
const ClassStubRecord tool_spec_json_record = value_class("ToolSpecJson", kIdentity<"ToolSpecJson">,
                                                          tool_spec_json_members, tool_spec_json_members);
StubRegistration tool_spec_json_registration{tool_spec_json_record};
constexpr ParameterStub tool_spec_json_copy_parameters[] = {
    omittable<kStr>("type_name"),
    omittable<kStr>("name"),
    omittable<kStr>("description"),
    omittable<kStr>("parameters"),
};
// The copy and repr block is built and registered before the constructor block further down; the
// two share kIdentity<"ToolSpecJson">.
constexpr MethodStub tool_spec_json_copy_methods[] = {
    method("copy", tool_spec_json_copy_parameters, kChat<"ToolSpecJson">),
    repr_method(),
};
const MethodsStubRecord tool_spec_json_copy_block = block(kIdentity<"ToolSpecJson">, tool_spec_json_copy_methods,
                                                          __LINE__);
StubRegistration tool_spec_json_copy_registration{tool_spec_json_copy_block};
// The constructor takes the parameters schema as a dict; the property and `copy` carry
// it as JSON text.
constexpr ParameterStub tool_spec_json_new_parameters[] = {
    required("type_name", kStr),
    required("name", kStr),
    required("description", kStr),
    required("parameters", kDict),
};
// Holds only the constructor; this is the one place in the ToolSpecJson stubs where parameters is
// not kStr.
constexpr MethodStub tool_spec_json_new[] = {constructor(tool_spec_json_new_parameters, kChat<"ToolSpecJson">)};
const MethodsStubRecord tool_spec_json_new_block = block(kIdentity<"ToolSpecJson">, tool_spec_json_new, __LINE__);
StubRegistration tool_spec_json_new_registration{tool_spec_json_new_block};

// --- Author --------------------------------------------------------------------------------------

constexpr MemberStub author_members[] = {member("kind", kChat<"AuthorKind">), member("name", kOptionalStr)};
// kind and name in both member positions, name typed kOptionalStr.
const ClassStubRecord author_record = value_class("Author", kIdentity<"Author">, author_members, author_members);
StubRegistration author_registration{author_record};
// kind is required and typed AuthorKind; name uses optional_none<kStr>, while the member list
// types it kOptionalStr.
constexpr ParameterStub author_new_parameters[] = {required("kind", kChat<"AuthorKind">),
                                                   optional_none<kStr>("name")};
// Copy mirrors the member types: AuthorKind and kOptionalStr, each omittable.
constexpr ParameterStub author_copy_parameters[] = {omittable<kChat<"AuthorKind">>("kind"),
                                                    omittable<kOptionalStr>("name")};
constexpr MethodStub author_methods[] = {
    constructor(author_new_parameters, kChat<"Author">),
    method("copy", author_copy_parameters, kChat<"Author">),
    repr_method(),
};
const MethodsStubRecord author_block = block(kIdentity<"Author">, author_methods, __LINE__);
StubRegistration author_block_registration{author_block};

// --- Message ---------------------------------------------------------------------------------------

constexpr MemberStub message_getters[] = {
    member("author", kChat<"Author">),
    member("channel", kStr),
    member("channel_enum", kOptionalChat<"MessageChannel">),
    member("message_metadata", kOptionalChat<"MessageMetadata">),
};
// Only author and message_metadata are in the setter list; channel and channel_enum appear in the
// getters alone.
constexpr MemberStub message_setters[] = {
    member("author", kChat<"Author">),
    member("message_metadata", kOptionalChat<"MessageMetadata">),
};
const ClassStubRecord message_record = value_class("Message", kIdentity<"Message">, message_getters,
                                                   message_setters);
StubRegistration message_registration{message_record};
// As with InvokeTool, repr is a separate block registered ahead of the constructor block.
constexpr MethodStub message_repr[] = {repr_method()};
const MethodsStubRecord message_repr_block = block(kIdentity<"Message">, message_repr, __LINE__);
StubRegistration message_repr_registration{message_repr_block};
// content takes kAny. channel gets a default built by build_empty_str with the str default-type
// module. channel_enum and message_metadata use optional_none. None of Message's blocks declares a
// copy method.
constexpr ParameterStub message_new_parameters[] = {
    required("content", kAny),
    required("author", kChat<"Author">),
    defaulted("channel", kStr, &rendered_default<&build_empty_str>, &default_type_module<kStr>),
    optional_none<kChat<"MessageChannel">>("channel_enum"),
    optional_none<kChat<"MessageMetadata">>("message_metadata"),
};
// The constructor alone forms Message's second block.
constexpr MethodStub message_new[] = {constructor(message_new_parameters, kChat<"Message">)};
const MethodsStubRecord message_new_block = block(kIdentity<"Message">, message_new, __LINE__);
StubRegistration message_new_registration{message_new_block};

// --- MessageList, MessageListIterator -----------------------------------------------------------

constexpr MemberStub message_list_getters[] = {member("messages", kChatList<"Message">)};
// The getter returns kChatList of Message; the setter, constructor and copy take the Sequence
// form.
constexpr MemberStub message_list_setters[] = {member("messages", kChatSequence<"Message">)};
const ClassStubRecord message_list_record = value_class("MessageList", kIdentity<"MessageList">,
                                                        message_list_getters, message_list_setters);
StubRegistration message_list_registration{message_list_record};
// messages is required and is the only constructor argument.
constexpr ParameterStub message_list_new_parameters[] = {required("messages", kChatSequence<"Message">)};
constexpr ParameterStub message_list_copy_parameters[] = {omittable<kChatSequence<"Message">>("messages")};
// First of three MessageList blocks: constructor, copy and repr.
constexpr MethodStub message_list_value_methods[] = {
    constructor(message_list_new_parameters, kChat<"MessageList">),
    method("copy", message_list_copy_parameters, kChat<"MessageList">),
    repr_method(),
};
const MethodsStubRecord message_list_value_block = block(kIdentity<"MessageList">, message_list_value_methods,
                                                         __LINE__);
StubRegistration message_list_value_registration{message_list_value_block};

// __getitem__ takes and returns kAny, so the stub constrains neither the index type nor the
// result.
constexpr ParameterStub message_list_index[] = {required("index", kAny)};
// __contains__ accepts only a Message.
constexpr ParameterStub message_list_member[] = {required("message", kChat<"Message">)};
// Second MessageList block: helpers and protocol methods. append_model_end_sampling returns kNone
// and to_json returns a str. __iter__ and __contains__ spell out MethodKind::Instance ahead of
// their docstring argument.
constexpr MethodStub message_list_sequence_methods[] = {
    method("append_model_end_sampling", {}, kNone),
    method("to_json", {}, kStr),
    method("__len__", {}, kInt),
    method("__getitem__", message_list_index, kAny),
    method("__iter__", {}, kChat<"MessageListIterator">, MethodKind::Instance,
           "Iterator support: enables `for msg in message_list` and `list(message_list)`"),
    method("__contains__", message_list_member, kBool, MethodKind::Instance,
           "Containment check: enables `msg in message_list`"),
};
// Built with the same MessageList identity as the value and conversion blocks.
const MethodsStubRecord message_list_sequence_block = block(kIdentity<"MessageList">,
                                                            message_list_sequence_methods, __LINE__);
StubRegistration message_list_sequence_registration{message_list_sequence_block};

// from_messages takes the text union defined by kMessageListArgument.
constexpr ParameterStub message_list_from_messages[] = {required("messages", kMessageListArgument)};
// from_oss_messages takes a plain kList, with no element type spelled.
constexpr ParameterStub message_list_from_oss[] = {required("messages", kList)};
// Third block: two static constructors and one instance method. from_messages carries no
// docstring, while the other two carry the text passed here.
constexpr MethodStub message_list_oss_methods[] = {
    method("from_messages", message_list_from_messages, kChat<"MessageList">, MethodKind::Static),
    method("from_oss_messages", message_list_from_oss, kChat<"MessageList">, MethodKind::Static,
           "Build a `MessageList` from OpenAI/velmar_cookbook message dicts.\n"
           "\n"
           "Convenience for `OpenAIMessage.from_oss_messages(...)` + `to_messages()`: it\n"
           "produces the flattened single-`Content` messages the renderer consumes. One\n"
           "dict may map to several messages (multi-part content, or text + tool calls)."),
    method("to_oss_messages", {}, kList, MethodKind::Instance,
           "Emit OpenAI/velmar_cookbook message dicts for this list.\n"
           "\n"
           "Inverse of `from_oss_messages`: groups the single-`Content` messages back\n"
           "into `OpenAIMessage` turns and serializes each."),
};
// Last of the three MessageList blocks to be registered.
const MethodsStubRecord message_list_oss_block = block(kIdentity<"MessageList">, message_list_oss_methods,
                                                       __LINE__);
StubRegistration message_list_oss_registration{message_list_oss_block};

// Built with a designated initializer rather than value_class: name, the chat module, a doc and
// the identity, with no member lists.
const ClassStubRecord message_list_iterator_record{
    .name = "MessageListIterator",
    .module = kChatModule,
    .doc = "Iterator for MessageList to support Python iteration protocol.",
    .identity = kIdentity<"MessageListIterator">,
};
StubRegistration message_list_iterator_registration{message_list_iterator_record};
// __iter__ returns the iterator type itself and __next__ returns an optional Message; neither
// passes a MethodKind.
constexpr MethodStub message_list_iterator_methods[] = {
    method("__iter__", {}, kChat<"MessageListIterator">),
    method("__next__", {}, kOptionalChat<"Message">),
};
const MethodsStubRecord message_list_iterator_block = block(kIdentity<"MessageListIterator">,
                                                            message_list_iterator_methods, __LINE__);
StubRegistration message_list_iterator_block_registration{message_list_iterator_block};

// --- MessageMetadata, MessageMetadataProduct, TrainingMetadata ----------------------------------

constexpr MemberStub message_metadata_members[] = {
    member("product_metadata", kOptionalChat<"MessageMetadataProduct">),
    member("training_metadata", kOptionalChat<"TrainingMetadata">),
    member("tool_call_id", kOptionalStr),
    member("tool_call_duration_seconds", kOptionalFloat),
};
// Four optional fields, listed in both getter and setter positions.
const ClassStubRecord message_metadata_record = value_class("MessageMetadata", kIdentity<"MessageMetadata">,
                                                            message_metadata_members, message_metadata_members);
StubRegistration message_metadata_registration{message_metadata_record};
// All four constructor parameters use optional_none, so none is required.
constexpr ParameterStub message_metadata_new_parameters[] = {
    optional_none<kChat<"MessageMetadataProduct">>("product_metadata"),
    optional_none<kChat<"TrainingMetadata">>("training_metadata"),
    optional_none<kStr>("tool_call_id"),
    optional_none<kFloat>("tool_call_duration_seconds"),
};
// Copy wraps the Optional forms in omittable, the same types the member list declares.
constexpr ParameterStub message_metadata_copy_parameters[] = {
    omittable<kOptionalChat<"MessageMetadataProduct">>("product_metadata"),
    omittable<kOptionalChat<"TrainingMetadata">>("training_metadata"),
    omittable<kOptionalStr>("tool_call_id"),
    omittable<kOptionalFloat>("tool_call_duration_seconds"),
};
constexpr MethodStub message_metadata_methods[] = {
    constructor(message_metadata_new_parameters, kChat<"MessageMetadata">),
    method("copy", message_metadata_copy_parameters, kChat<"MessageMetadata">),
    repr_method(),
};
const MethodsStubRecord message_metadata_block = block(kIdentity<"MessageMetadata">, message_metadata_methods,
                                                       __LINE__);
StubRegistration message_metadata_block_registration{message_metadata_block};

// A single optional integer, message_id.
constexpr MemberStub message_metadata_product_members[] = {member("message_id", kOptionalInt)};
const ClassStubRecord message_metadata_product_record =
    value_class("MessageMetadataProduct", kIdentity<"MessageMetadataProduct">, message_metadata_product_members,
                message_metadata_product_members);
StubRegistration message_metadata_product_registration{message_metadata_product_record};
// message_id uses optional_none in the constructor and the omittable Optional form in the copy
// parameters.
constexpr ParameterStub message_metadata_product_new_parameters[] = {optional_none<kInt>("message_id")};
constexpr ParameterStub message_metadata_product_copy_parameters[] = {omittable<kOptionalInt>("message_id")};
constexpr MethodStub message_metadata_product_methods[] = {
    constructor(message_metadata_product_new_parameters, kChat<"MessageMetadataProduct">),
    method("copy", message_metadata_product_copy_parameters, kChat<"MessageMetadataProduct">),
    repr_method(),
};
const MethodsStubRecord message_metadata_product_block = block(kIdentity<"MessageMetadataProduct">,
                                                               message_metadata_product_methods, __LINE__);
StubRegistration message_metadata_product_block_registration{message_metadata_product_block};

// weight is a float and is_synthetic a bool; neither is optional.
constexpr MemberStub training_metadata_members[] = {member("weight", kFloat), member("is_synthetic", kBool)};
const ClassStubRecord training_metadata_record = value_class(
    "TrainingMetadata", kIdentity<"TrainingMetadata">, training_metadata_members, training_metadata_members);
StubRegistration training_metadata_registration{training_metadata_record};
// Both fields are required by the constructor, unlike the other metadata classes, whose fields are
// all optional.
constexpr ParameterStub training_metadata_new_parameters[] = {required("weight", kFloat),
                                                              required("is_synthetic", kBool)};
constexpr ParameterStub training_metadata_copy_parameters[] = {omittable<kFloat>("weight"),
                                                               omittable<kBool>("is_synthetic")};
constexpr MethodStub training_metadata_methods[] = {
    constructor(training_metadata_new_parameters, kChat<"TrainingMetadata">),
    method("copy", training_metadata_copy_parameters, kChat<"TrainingMetadata">),
    repr_method(),
};
const MethodsStubRecord training_metadata_block = block(kIdentity<"TrainingMetadata">, training_metadata_methods,
                                                        __LINE__);
StubRegistration training_metadata_block_registration{training_metadata_block};

// --- ParseUpdate, StreamingContent, StreamingMessageHeader --------------------------------------

const ClassStubRecord parse_update_record = value_class("ParseUpdate", kIdentity<"ParseUpdate">);
StubRegistration parse_update_registration{parse_update_record};
// The single update parameter is omittable and typed by update_union_type_info, given directly as
// the template argument. ParseUpdate has no member lists, and its copy takes no arguments.
constexpr ParameterStub parse_update_new_parameters[] = {omittable<&update_union_type_info>("update")};
// Constructor, copy and repr; copy's parameter span is empty.
constexpr MethodStub parse_update_methods[] = {
    constructor(parse_update_new_parameters, kChat<"ParseUpdate">),
    method("copy", {}, kChat<"ParseUpdate">),
    repr_method(),
};
const MethodsStubRecord parse_update_block = block(kIdentity<"ParseUpdate">, parse_update_methods, __LINE__);
StubRegistration parse_update_block_registration{parse_update_block};

// Only content_index is a member. content appears in the constructor and copy but in neither
// member list.
constexpr MemberStub streaming_content_members[] = {member("content_index", kInt)};
const ClassStubRecord streaming_content_record = value_class(
    "StreamingContent", kIdentity<"StreamingContent">, streaming_content_members, streaming_content_members);
StubRegistration streaming_content_registration{streaming_content_record};
// content_index is required; content is omittable, with its type produced by
// streaming_content_part_stub_type.
constexpr ParameterStub streaming_content_new_parameters[] = {
    required("content_index", kInt),
    omittable<&streaming_content_part_stub_type>("content"),
};
// Copy takes both fields as omittable, using the same producer for content.
constexpr ParameterStub streaming_content_copy_parameters[] = {
    omittable<kInt>("content_index"),
    omittable<&streaming_content_part_stub_type>("content"),
};
constexpr MethodStub streaming_content_methods[] = {
    constructor(streaming_content_new_parameters, kChat<"StreamingContent">),
    method("copy", streaming_content_copy_parameters, kChat<"StreamingContent">),
    repr_method(),
};
const MethodsStubRecord streaming_content_block = block(kIdentity<"StreamingContent">, streaming_content_methods,
                                                        __LINE__);
StubRegistration streaming_content_block_registration{streaming_content_block};

// author and an optional MessageChannel channel, one array for both getters and setters.
constexpr MemberStub streaming_message_header_members[] = {
    member("author", kChat<"Author">),
    member("channel", kOptionalChat<"MessageChannel">),
};
const ClassStubRecord streaming_message_header_record =
    value_class("StreamingMessageHeader", kIdentity<"StreamingMessageHeader">, streaming_message_header_members,
                streaming_message_header_members);
StubRegistration streaming_message_header_registration{streaming_message_header_record};
// author is required and channel uses optional_none; copy below mirrors the member types.
constexpr ParameterStub streaming_message_header_new_parameters[] = {
    required("author", kChat<"Author">),
    optional_none<kChat<"MessageChannel">>("channel"),
};
constexpr ParameterStub streaming_message_header_copy_parameters[] = {
    omittable<kChat<"Author">>("author"),
    omittable<kOptionalChat<"MessageChannel">>("channel"),
};
// Standard constructor, copy and repr block.
constexpr MethodStub streaming_message_header_methods[] = {
    constructor(streaming_message_header_new_parameters, kChat<"StreamingMessageHeader">),
    method("copy", streaming_message_header_copy_parameters, kChat<"StreamingMessageHeader">),
    repr_method(),
};
const MethodsStubRecord streaming_message_header_block = block(kIdentity<"StreamingMessageHeader">,
                                                               streaming_message_header_methods, __LINE__);
StubRegistration streaming_message_header_block_registration{streaming_message_header_block};

// --- BytesLike ---------------------------------------------------------------------------------------

const ClassStubRecord bytes_like_record = value_class("BytesLike", kIdentity<"BytesLike">);
StubRegistration bytes_like_registration{bytes_like_record};
// Shared by the constructor and the static from_bytes: one required bytes parameter named value.
constexpr ParameterStub bytes_value[] = {required("value", kBytes)};
// to_bytes takes no arguments and returns kBytes. BytesLike has no member lists, because
// value_class got only the name and identity.
constexpr MethodStub bytes_like_methods[] = {
    constructor(bytes_value, kChat<"BytesLike">),
    method("from_bytes", bytes_value, kChat<"BytesLike">, MethodKind::Static,
           "Creates a BytesLike from bytes using zero-copy buffer sharing."),
    method("to_bytes", {}, kBytes),
};
const MethodsStubRecord bytes_like_block = block(kIdentity<"BytesLike">, bytes_like_methods, __LINE__);
// Final registration in the file.
StubRegistration bytes_like_block_registration{bytes_like_block};

}  // namespace
}  // namespace druvo::python::stubs
