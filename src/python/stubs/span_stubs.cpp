// Type-stub records of the token-span classes, AudioPointer, OpenAIMessage and the four
// enum classes of "druvo_renderers.chat". 8 class records, 4 enum records, 15 method
// blocks.
#include "python/stubs/catalogue.h"

namespace druvo::python::stubs {
namespace {

using namespace catalogue;

constexpr std::string_view kSource = "src/python/stubs/span_stubs.cpp";

// Type producers here are addresses of function template instances, all fixed at compile time, and
// the aliases only shorten the member and parameter tables below them.
constexpr TypeProducer kTuple = &bare<"tuple">;
// The list and sequence aliases split reading from writing: getters report a list of ints, while
// setters and constructor parameters take any sequence of ints. A tuple is therefore accepted on
// input, but a list is described on output.
constexpr TypeProducer kIntList = &list_of<kInt>;
constexpr TypeProducer kIntSequence = &sequence_of<kInt>;
// The tensor type is used for the dmel field of DmelTokenSpan in its getter, setter, constructor
// and copy parameters alike.
constexpr TypeProducer kTensor = &torch_tensor_stub_type;
// The content aliases follow the same split for OpenAIMessage.content. The getter returns a list
// of the content union, and the setter and constructor take any sequence of it.
constexpr TypeProducer kContentList = &list_of<&content_union_type_info>;
constexpr TypeProducer kContentSequence = &sequence_of<&content_union_type_info>;

// Every class, enum and method record below takes its identity from kChatIdentity through this
// alias, so a class record and its method blocks built with the same Name share one identity
// producer.
template <FixedString Name>
constexpr IdentityProducer kIdentity = kChatIdentity<Name>;

// Wraps catalogue::block with kSource fixed, and the getters span defaults to empty, so only
// blocks that pass one add property members. Callers must pass __LINE__ themselves, because a
// __LINE__ written inside this function would give the same line for every block.
constexpr MethodsStubRecord block(IdentityProducer identity, std::span<const MethodStub> methods,
                                  std::uint32_t line, std::span<const MemberStub> getters = {}) {
  return catalogue::block(kSource, identity, methods, line, getters);
}

// The length and token count of the spans whose tokens are counted.
constexpr MethodStub counted_span_methods[] = {
    method("__len__", {}, kInt),
    method("token_count", {}, kInt),
};

// --- EncodedTextTokenSpan -------------------------------------------------------------------

constexpr MemberStub encoded_text_getters[] = {member("tokens", kIntList)};
// The setter keeps the getter's name but takes a sequence, so assigning a tuple of ints matches
// the stub while reading is described as a list.
constexpr MemberStub encoded_text_setters[] = {member("tokens", kIntSequence)};
const ClassStubRecord encoded_text_record = value_class("EncodedTextTokenSpan", kIdentity<"EncodedTextTokenSpan">,
                                                        encoded_text_getters, encoded_text_setters);
// A namespace-scope object built during static initialization of this translation unit. Every
// record in this file is paired with one such object, and a new record needs its own registration
// line beside it.
StubRegistration encoded_text_registration{encoded_text_record};
// The constructor requires tokens, while copy lets it be left out, so copy() and copy(tokens=[1,
// 2]) both match the stub.
constexpr ParameterStub encoded_text_new_parameters[] = {required("tokens", kIntSequence)};
constexpr ParameterStub encoded_text_copy_parameters[] = {omittable<kIntSequence>("tokens")};
// This block has no repr_method entry, because __repr__ for EncodedTextTokenSpan is declared with
// its own docstring in the count block. Adding repr_method here would declare the method twice for
// one identity.
constexpr MethodStub encoded_text_value_methods[] = {
    constructor(encoded_text_new_parameters, kChat<"EncodedTextTokenSpan">),
    method("copy", encoded_text_copy_parameters, kChat<"EncodedTextTokenSpan">),
};
// The recorded line is where the __LINE__ token sits, which for a call wrapped over two lines is
// the second one. Inserting lines above shifts every number recorded after that point.
const MethodsStubRecord encoded_text_value_block = block(kIdentity<"EncodedTextTokenSpan">,
                                                         encoded_text_value_methods, __LINE__);
StubRegistration encoded_text_value_registration{encoded_text_value_block};
// int_tokens is a getter-only member with a docstring, passed as the getters argument of the count
// block rather than through the class record, so it has no setter entry.
constexpr MemberStub encoded_text_int_tokens[] = {
    member("int_tokens", kIntList, "Get the tokens as a list of integers")};
// Repeats the __len__ and token_count pair of counted_span_methods so that __repr__ can sit in the
// same block. The shared array itself stays in use only for DmelTokenSpan and PaddingTokenSpan.
constexpr MethodStub encoded_text_count_methods[] = {
    method("__len__", {}, kInt),
    method("token_count", {}, kInt),
    method("__repr__", {}, kStr, MethodKind::Instance,
           "Custom abbreviated repr matching the format expected by print_test.py"),
};
// This is the second method block for the same identity, and each of the two blocks records its
// own call line.
const MethodsStubRecord encoded_text_count_block = block(kIdentity<"EncodedTextTokenSpan">,
                                                         encoded_text_count_methods, __LINE__,
                                                         encoded_text_int_tokens);
StubRegistration encoded_text_count_registration{encoded_text_count_block};

// --- ImageAssetPointerTokenSpan -----------------------------------------------------------------

constexpr MemberStub image_asset_members[] = {
    member("location", kStr),   member("format", kChat<"ImageFormat">),
    member("width", kInt),      member("height", kInt),
    member("num_tokens", kInt), member("virtual_width", kOptionalInt),
    member("virtual_height", kOptionalInt),
};
// One member array serves as both getters and setters, so each field reads and writes with a
// single type. For example, virtual_width is kOptionalInt on both sides.
const ClassStubRecord image_asset_record = value_class(
    "ImageAssetPointerTokenSpan", kIdentity<"ImageAssetPointerTokenSpan">, image_asset_members, image_asset_members);
StubRegistration image_asset_registration{image_asset_record};
// Five fields are required, and the two virtual sizes use optional_none. A call with location,
// format, width=64, height=64 and num_tokens=16 therefore leaves both virtual fields at None.
constexpr ParameterStub image_asset_new_parameters[] = {
    required("location", kStr),
    required("format", kChat<"ImageFormat">),
    required("width", kInt),
    required("height", kInt),
    required("num_tokens", kInt),
    optional_none<kInt>("virtual_width"),
    optional_none<kInt>("virtual_height"),
};
// Every field is omittable in copy, and the virtual sizes are typed kOptionalInt, so
// copy(virtual_width=None) matches the stub as well as copy(virtual_width=32).
constexpr ParameterStub image_asset_copy_parameters[] = {
    omittable<kStr>("location"),
    omittable<kChat<"ImageFormat">>("format"),
    omittable<kInt>("width"),
    omittable<kInt>("height"),
    omittable<kInt>("num_tokens"),
    omittable<kOptionalInt>("virtual_width"),
    omittable<kOptionalInt>("virtual_height"),
};
// The constructor, copy and a generic repr_method share one block. Unlike the counted spans, this
// class declares no __len__ or token_count.
constexpr MethodStub image_asset_methods[] = {
    constructor(image_asset_new_parameters, kChat<"ImageAssetPointerTokenSpan">),
    method("copy", image_asset_copy_parameters, kChat<"ImageAssetPointerTokenSpan">),
    repr_method(),
};
const MethodsStubRecord image_asset_block = block(kIdentity<"ImageAssetPointerTokenSpan">, image_asset_methods,
                                                  __LINE__);
StubRegistration image_asset_block_registration{image_asset_block};

// --- DmelTokenSpan ---------------------------------------------------------------------------------

constexpr MemberStub dmel_members[] = {member("dmel", kTensor), member("target_audio_token", kInt)};
// The dmel members serve as getters and setters alike, a tensor for dmel and an int for
// target_audio_token.
const ClassStubRecord dmel_record = value_class("DmelTokenSpan", kIdentity<"DmelTokenSpan">, dmel_members,
                                                dmel_members);
StubRegistration dmel_registration{dmel_record};
constexpr ParameterStub dmel_new_parameters[] = {required("dmel", kTensor), required("target_audio_token", kInt)};
// Copy may leave out either field, whereas the constructor requires both.
constexpr ParameterStub dmel_copy_parameters[] = {omittable<kTensor>("dmel"),
                                                  omittable<kInt>("target_audio_token")};
constexpr MethodStub dmel_value_methods[] = {
    constructor(dmel_new_parameters, kChat<"DmelTokenSpan">),
    method("copy", dmel_copy_parameters, kChat<"DmelTokenSpan">),
    repr_method(),
};
const MethodsStubRecord dmel_value_block = block(kIdentity<"DmelTokenSpan">, dmel_value_methods, __LINE__);
StubRegistration dmel_value_registration{dmel_value_block};
// The second block reuses counted_span_methods unchanged, so editing that array also changes the
// stub of PaddingTokenSpan.
const MethodsStubRecord dmel_count_block = block(kIdentity<"DmelTokenSpan">, counted_span_methods, __LINE__);
StubRegistration dmel_count_registration{dmel_count_block};

// --- PaddingTokenSpan ---------------------------------------------------------------------------------

constexpr MemberStub padding_members[] = {member("num_tokens", kInt)};
// Follows the DmelTokenSpan pattern with a single int field, used as both getter and setter.
const ClassStubRecord padding_record = value_class("PaddingTokenSpan", kIdentity<"PaddingTokenSpan">,
                                                   padding_members, padding_members);
StubRegistration padding_registration{padding_record};
constexpr ParameterStub padding_new_parameters[] = {required("num_tokens", kInt)};
constexpr ParameterStub padding_copy_parameters[] = {omittable<kInt>("num_tokens")};
constexpr MethodStub padding_value_methods[] = {
    constructor(padding_new_parameters, kChat<"PaddingTokenSpan">),
    method("copy", padding_copy_parameters, kChat<"PaddingTokenSpan">),
    repr_method(),
};
const MethodsStubRecord padding_value_block = block(kIdentity<"PaddingTokenSpan">, padding_value_methods, __LINE__);
StubRegistration padding_value_registration{padding_value_block};
// Reuses the counted methods and differs from the DmelTokenSpan count block only in identity and
// recorded line.
const MethodsStubRecord padding_count_block = block(kIdentity<"PaddingTokenSpan">, counted_span_methods, __LINE__);
StubRegistration padding_count_registration{padding_count_block};

// --- TokenSpan ------------------------------------------------------------------------------------------

const ClassStubRecord token_span_record = value_class("TokenSpan", kIdentity<"TokenSpan">);
// The TokenSpan record passes no getters or setters, so its stub exposes no fields.
StubRegistration token_span_registration{token_span_record};
// The single span argument is typed by span_union_type_info and marked omittable, so TokenSpan()
// with no argument matches the stub.
constexpr ParameterStub token_span_new_parameters[] = {omittable<&span_union_type_info>("span")};
// Copy takes no parameters here, unlike the other span classes, since the record declares no
// fields to override.
constexpr MethodStub token_span_methods[] = {
    constructor(token_span_new_parameters, kChat<"TokenSpan">),
    method("copy", {}, kChat<"TokenSpan">),
    repr_method(),
};
const MethodsStubRecord token_span_block = block(kIdentity<"TokenSpan">, token_span_methods, __LINE__);
StubRegistration token_span_block_registration{token_span_block};

// --- TrainingExample ------------------------------------------------------------------------------------

constexpr TypeProducer kTokenSpanList = &list_of<kChat<"TokenSpan">>;
// TrainingExample uses the same read and write split: lists of TokenSpan and of float on read, any
// sequences of them on write.
constexpr TypeProducer kTokenSpanSequence = &sequence_of<kChat<"TokenSpan">>;
constexpr TypeProducer kFloatList = &list_of<kFloat>;
constexpr TypeProducer kFloatSequence = &sequence_of<kFloat>;

constexpr MemberStub training_example_getters[] = {
    member("input_token_spans", kTokenSpanList),
    member("per_token_loss_weight_unshifted", kFloatList),
};
// The setters accept sequences, so assigning a tuple of TokenSpan objects or of floats matches the
// stub, while the getters above report lists.
constexpr MemberStub training_example_setters[] = {
    member("input_token_spans", kTokenSpanSequence),
    member("per_token_loss_weight_unshifted", kFloatSequence),
};
const ClassStubRecord training_example_record = value_class(
    "TrainingExample", kIdentity<"TrainingExample">, training_example_getters, training_example_setters);
StubRegistration training_example_registration{training_example_record};
// Both fields are required at construction, while copy below marks each one omittable.
constexpr ParameterStub training_example_new_parameters[] = {
    required("input_token_spans", kTokenSpanSequence),
    required("per_token_loss_weight_unshifted", kFloatSequence),
};
constexpr ParameterStub training_example_copy_parameters[] = {
    omittable<kTokenSpanSequence>("input_token_spans"),
    omittable<kFloatSequence>("per_token_loss_weight_unshifted"),
};
constexpr MethodStub training_example_methods[] = {
    constructor(training_example_new_parameters, kChat<"TrainingExample">),
    method("copy", training_example_copy_parameters, kChat<"TrainingExample">),
    repr_method(),
};
// A single block holds the constructor, copy and repr for TrainingExample, with no length or count
// methods.
const MethodsStubRecord training_example_block = block(kIdentity<"TrainingExample">, training_example_methods,
                                                       __LINE__);
StubRegistration training_example_block_registration{training_example_block};

// --- AudioPointer -----------------------------------------------------------------------------------------

constexpr MemberStub audio_pointer_members[] = {
    member("location", kStr),
    member("format", kChat<"AudioFormat">),
    member("num_frames", kInt),
    member("sample_rate", kInt),
};
// AudioPointer shares one member array for both directions, and its format field is typed by the
// AudioFormat enum recorded at the end of this file.
const ClassStubRecord audio_pointer_record = value_class("AudioPointer", kIdentity<"AudioPointer">,
                                                         audio_pointer_members, audio_pointer_members);
StubRegistration audio_pointer_registration{audio_pointer_record};
// All four fields are required and positional, unlike the keyword-only OpenAIMessage constructor.
constexpr ParameterStub audio_pointer_new_parameters[] = {
    required("location", kStr),
    required("format", kChat<"AudioFormat">),
    required("num_frames", kInt),
    required("sample_rate", kInt),
};
// Each field may be left out of copy, so copy(sample_rate=16000) alone matches the stub.
constexpr ParameterStub audio_pointer_copy_parameters[] = {
    omittable<kStr>("location"),
    omittable<kChat<"AudioFormat">>("format"),
    omittable<kInt>("num_frames"),
    omittable<kInt>("sample_rate"),
};
constexpr MethodStub audio_pointer_methods[] = {
    constructor(audio_pointer_new_parameters, kChat<"AudioPointer">),
    method("copy", audio_pointer_copy_parameters, kChat<"AudioPointer">),
    repr_method(),
};
const MethodsStubRecord audio_pointer_block = block(kIdentity<"AudioPointer">, audio_pointer_methods, __LINE__);
StubRegistration audio_pointer_block_registration{audio_pointer_block};

// --- OpenAIMessage ------------------------------------------------------------------------------------------

constexpr MemberStub openai_message_getters[] = {
    member("author", kChat<"Author">),     member("content", kContentList),
    member("channel", kStr),               member("tool_call_id", kOptionalStr),
    member("tool_name", kOptionalStr),
};
// The setters match the getters except content, which takes any sequence of the content union
// rather than a list.
constexpr MemberStub openai_message_setters[] = {
    member("author", kChat<"Author">),     member("content", kContentSequence),
    member("channel", kStr),               member("tool_call_id", kOptionalStr),
    member("tool_name", kOptionalStr),
};
// Built with designated initializers instead of value_class so that a doc string can be attached.
// The designators must follow the declaration order of ClassStubRecord's fields, and any field
// left unnamed is value-initialized.
const ClassStubRecord openai_message_record{
    .name = "OpenAIMessage",
    .module = kChatModule,
    .doc = "Multi-content-part, OpenAI-shaped message. Use it at the OpenAI/velmar_cookbook\n"
           "edge; use `Message`/`MessageList` for rendering, storage, and the druvo-v0\n"
           "renderer/parser.",
    .getters = openai_message_getters,
    .setters = openai_message_setters,
    .identity = kIdentity<"OpenAIMessage">,
};
StubRegistration openai_message_registration{openai_message_record};

// All five constructor parameters are keyword-only: author and content are required, and the rest
// default to None. For example, OpenAIMessage(author=a, content=[part]) leaves channel,
// tool_call_id and tool_name at None.
constexpr ParameterStub openai_message_new_parameters[] = {
    required("author", kChat<"Author">, ParameterKind::KeywordOnly),
    required("content", kContentSequence, ParameterKind::KeywordOnly),
    optional_none<kStr>("channel", ParameterKind::KeywordOnly),
    optional_none<kStr>("tool_call_id", ParameterKind::KeywordOnly),
    optional_none<kStr>("tool_name", ParameterKind::KeywordOnly),
};
// key_parameter is shared by __getitem__ and __contains__, each taking one string key.
constexpr ParameterStub key_parameter[] = {required("key", kStr)};
// Takes a required key and a default that is None when omitted, the same parameter shape as
// dict.get.
constexpr ParameterStub get_parameters[] = {required("key", kStr), optional_none<kAny>("default")};
constexpr ParameterStub from_oss_dict_parameters[] = {required("msg", kDict)};
// from_oss_messages takes a plain list with untyped elements, while to_oss_messages below takes a
// typed sequence of OpenAIMessage and returns a plain list.
constexpr ParameterStub from_oss_messages_parameters[] = {required("messages", kList)};
constexpr ParameterStub to_oss_messages_parameters[] = {required("messages", &sequence_of<kChat<"OpenAIMessage">>)};
constexpr ParameterStub from_messages_parameters[] = {required("messages", &sequence_of<kChat<"Message">>)};
// Combines mapping-style access with static and instance converters. Docstrings given here are
// carried into the stub text, so their wording is user-visible.
constexpr MethodStub openai_message_methods[] = {
    constructor(openai_message_new_parameters, kChat<"OpenAIMessage">),
    repr_method(),
    method("__getitem__", key_parameter, kAny),
    method("__contains__", key_parameter, kBool),
    method("get", get_parameters, kAny),
    method("keys", {}, &list_of<kStr>),
    method("from_oss_dict", from_oss_dict_parameters, kChat<"OpenAIMessage">, MethodKind::Static,
           "Create an `OpenAIMessage` from one OpenAI-style message dict."),
    method("from_oss_messages", from_oss_messages_parameters, &list_of<kChat<"OpenAIMessage">>, MethodKind::Static,
           "Create `OpenAIMessage`s from a list of OpenAI-style message dicts."),
    method("to_oss_dict", {}, kDict, MethodKind::Instance,
           "Convert this `OpenAIMessage` to an OpenAI-style message dict."),
    method("to_oss_messages", to_oss_messages_parameters, kList, MethodKind::Static,
           "Convert a list of `OpenAIMessage`s to OpenAI-style message dicts."),
    method("to_messages", {}, &list_of<kChat<"Message">>, MethodKind::Instance,
           "Flatten this `OpenAIMessage` into single-`Content` `Message`s for the renderer.\n"
           "One `Message` per content part; model turns get a trailing `ModelEndSampling`.\n"
           "Public so that native binding components (e.g. the DRUVOv0 renderer binding) can flatten without Python."),
    method("from_messages", from_messages_parameters, &list_of<kChat<"OpenAIMessage">>, MethodKind::Static,
           "Group single-`Content` `Message`s (e.g. from the parser) back into\n"
           "`OpenAIMessage`s. `ModelEndSampling` boundary tokens delimit turns."),
};
// All OpenAIMessage methods sit in this one block, which carries no extra getters.
const MethodsStubRecord openai_message_block = block(kIdentity<"OpenAIMessage">, openai_message_methods, __LINE__);
StubRegistration openai_message_block_registration{openai_message_block};

// --- ImageFormat, AudioFormat, MessageChannel, AuthorKind ----------------------------------------------------

constexpr MemberStub enum_getters[] = {member("name", kStr), member("value", kInt)};
// The name and value getters are shared by all four enums, with name a string and value an int.
constexpr ParameterStub enum_id_parameter[] = {required("id", kInt)};
constexpr ParameterStub enum_name_parameter[] = {required("name", kStr)};
// The __reduce__ result is typed as a two-element tuple, Any followed by a bare tuple.
constexpr TypeProducer kReduceResult = &tuple_of<kAny, kTuple>;

// A variable template gives one method array per enum name, so from_id and from_str return that
// enum's own type. For example, enum_methods<"ImageFormat"> gives from_id a return type of
// kChat<"ImageFormat">.
template <FixedString Name>
constexpr MethodStub enum_methods[] = {
    method("__reduce__", {}, kReduceResult),
    method("from_id", enum_id_parameter, kChat<Name>, MethodKind::Static),
    method("from_str", enum_name_parameter, kChat<Name>, MethodKind::Static),
    method("variants", {}, kAny, MethodKind::Static),
};

// Takes the line from the caller so each enum block records its own call site rather than a line
// inside this template. The same getters array goes into every enum block.
template <FixedString Name>
constexpr MethodsStubRecord enum_block(std::uint32_t line) {
  return block(kIdentity<Name>, enum_methods<Name>, line, enum_getters);
}

// Every enum record built here gets kChatModule as its module and an empty doc string.
constexpr EnumStubRecord enum_record(std::string_view name, std::span<const VariantStub> variants,
                                     IdentityProducer identity) {
  return EnumStubRecord{name, kChatModule, "", variants, identity};
}

// Each variant entry pairs a name with an empty doc string.
constexpr VariantStub image_format_variants[] = {{"Png", ""}, {"Jpeg", ""}, {"Webp", ""}};
const EnumStubRecord image_format_record = enum_record("ImageFormat", image_format_variants,
                                                       kIdentity<"ImageFormat">);
StubRegistration image_format_registration{image_format_record};
// __LINE__ is evaluated at this call, so the block records this line and not one inside
// enum_block.
const MethodsStubRecord image_format_block = enum_block<"ImageFormat">(__LINE__);
StubRegistration image_format_block_registration{image_format_block};

// AudioFormat lists five variants, and its record and block follow the same pair of registrations
// as ImageFormat.
constexpr VariantStub audio_format_variants[] = {{"Wav", ""}, {"Mp3", ""}, {"Flac", ""}, {"Dmel", ""}, {"Mel", ""}};
const EnumStubRecord audio_format_record = enum_record("AudioFormat", audio_format_variants,
                                                       kIdentity<"AudioFormat">);
StubRegistration audio_format_registration{audio_format_record};
const MethodsStubRecord audio_format_block = enum_block<"AudioFormat">(__LINE__);
StubRegistration audio_format_block_registration{audio_format_block};

// MessageChannel has five variants, registered through the same enum_record and enum_block
// helpers.
constexpr VariantStub message_channel_variants[] = {
    {"Main", ""}, {"Analysis", ""}, {"Final", ""}, {"Commentary", ""}, {"ToolArtifact", ""}};
const EnumStubRecord message_channel_record = enum_record("MessageChannel", message_channel_variants,
                                                          kIdentity<"MessageChannel">);
StubRegistration message_channel_registration{message_channel_record};
const MethodsStubRecord message_channel_block = enum_block<"MessageChannel">(__LINE__);
StubRegistration message_channel_block_registration{message_channel_block};

constexpr VariantStub author_kind_variants[] = {{"User", ""}, {"Model", ""}, {"Tool", ""}, {"System", ""}};
// AuthorKind is built like the other three enums, with four variants and the shared getters and
// methods.
const EnumStubRecord author_kind_record = enum_record("AuthorKind", author_kind_variants, kIdentity<"AuthorKind">);
StubRegistration author_kind_registration{author_kind_record};
const MethodsStubRecord author_kind_block = enum_block<"AuthorKind">(__LINE__);
StubRegistration author_kind_block_registration{author_kind_block};

}  // namespace
}  // namespace druvo::python::stubs
