/*
 * Defines the Python class tree of parse failures in the module druvo_renderers.parse_errors,
 * converts native chat parse-error variants into instances of it, and pickles those instances.
 * Each class is a stack of layers starting at KindLayer, and an instance stores one value per
 * layer: nothing for the root, the metric suffix for the structure and content groups, and the
 * kind's own fields below that. Property getters and reprs read these values through shared
 * borrows. The reprs, __reduce__ and _restore are attached by MethodBlock globals that register
 * into each ClassDef's registry during initialization. In this file, parse_error_to_python is the
 * only path that builds instances, and _restore sends unpickling back through it so that a
 * restored object matches a freshly converted one.
 */
#include "python/parse_errors/parse_errors.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/debug_text.h"
#include "base/panic.h"
#include "python/chat/chat_support.h"
#include "python/machinery/arguments.h"
#include "python/machinery/class_object.h"
#include "python/machinery/module_support.h"
#include "python/machinery/objects.h"
#include "python/machinery/registry.h"

namespace druvo::python {
namespace {

// The module the classes are added to. kind_reduce also imports this module at pickle time to find
// ParseErrorKind._restore, so a pickle names the same module the classes live in.
constexpr const char* kModule = "druvo_renderers.parse_errors";

// --- Object layers --------------------------------------------------------------------

struct KindLayer {
  using Base = void;
  using Value = NoValue;
  static constexpr Threading threading = Threading::AnyThread;
};

// StructureParseError and ContentParseError: the metric suffix of the group and variant.
struct GroupLayer {
  using Base = KindLayer;
  // The only stored value of the two group classes: "structure_parse_error/" or
  // "content_parse_error/" followed by chat::kind_name of the error, set by the conversion
  // functions below. StructureLayer and ContentLayer are aliases of this one type, so a single
  // getter in group_items serves both groups.
  struct Value {
    std::string metric_suffix;
  };
};
using StructureLayer = GroupLayer;
using ContentLayer = GroupLayer;

// Shared by the structure-detail, content-detail and other layers, so the one member pointer
// &DetailValue::detail names the field in all three.
struct DetailValue {
  std::string detail;
};

// Stored fields of MissingMessageHeaderError. got_token is 32-bit, and to_python widens it to
// uint64_t when it is read.
struct MissingMessageHeaderLayer {
  using Base = StructureLayer;
  struct Value {
    std::string got_debug;
    std::uint32_t got_token = 0;
  };
};
// UnterminatedStructureError, InternalStateError.
struct StructureDetailLayer {
  using Base = StructureLayer;
  using Value = DetailValue;
};
// The brace list in structure_to_python depends on this member order (debug text, entry route,
// token). The pickled order, which starts with got_token, is different.
struct InvalidTokenInDuplexFrameLayer {
  using Base = StructureLayer;
  struct Value {
    std::string got_debug;
    std::string entered_via;
    std::uint32_t got_token = 0;
  };
};
// structure_to_python fills this aggregate positionally: entered_via, then accumulated_tokens,
// then max_allowed.
struct DuplexFrameTooLongLayer {
  using Base = StructureLayer;
  struct Value {
    std::string entered_via;
    std::uint64_t accumulated_tokens = 0;
    std::uint64_t max_allowed = 0;
  };
};

// UnterminatedContentError, JsonSyntaxError, JsonIncompleteError, Utf8ContentError,
// InvalidXmlError.
struct ContentDetailLayer {
  using Base = ContentLayer;
  using Value = DetailValue;
};
// ToolSchemaMissingFieldError stores only the name of the missing field.
struct ToolSchemaMissingFieldLayer {
  using Base = ContentLayer;
  struct Value {
    std::string field;
  };
};
// The name of the field and the type it was expected to have, in that order, as content_to_python
// fills them.
struct ToolSchemaWrongTypeLayer {
  using Base = ContentLayer;
  struct Value {
    std::string field;
    std::string expected;
  };
};
// ToolSchemaInvalidValueError's field and detail. Neither property has a doc, and the class
// docstring is empty.
struct ToolSchemaInvalidValueLayer {
  using Base = ContentLayer;
  struct Value {
    std::string field;
    std::string detail;
  };
};
// UnknownContentTypeError, UnknownSelfClosingTagError.
struct TagLayer {
  using Base = ContentLayer;
  // Shared by UnknownContentTypeError and UnknownSelfClosingTagError. The two classes differ only
  // in their records, property docs and repr formats.
  struct Value {
    std::string tag;
  };
};

// Derives directly from the root with no group layer, so it stores no metric suffix. Its
// metric_suffix property is the fixed text registered in empty_response_block.
struct EmptyResponseLayer {
  using Base = KindLayer;
  using Value = NoValue;
};
// Also skips the group layer. Its stored detail is the native OtherParseError's text member.
struct OtherLayer {
  using Base = KindLayer;
  using Value = DetailValue;
};

// --- Property getters -----------------------------------------------------------------

Owned to_python(const std::string& text) { return make_str(text); }
// Also serves the uint32_t token fields, because no narrower overload exists and uint32_t converts
// to uint64_t. For example, a stored got_token of 7 reads as the Python int 7.
Owned to_python(std::uint64_t number) {
  return Owned::steal_or_stop(PyLong_FromUnsignedLongLong(number));
}

// A stored field of `Layer`, read under a shared borrow.
template <class Layer, auto Field>
PyResult<Owned> get_field(PyObject* self, void*) {
  // A refused borrow becomes the property's error. On success, the field is converted while the
  // borrow is still held.
  auto borrowed = borrow_shared<Layer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return to_python(borrowed->value().*Field);
}

// A fixed text, read under a shared borrow like every property.
template <class Layer, const char* Text>
PyResult<Owned> get_fixed(PyObject* self, void*) {
  // The borrow is taken only for its check, and the result is never read. The text does not depend
  // on the instance, but the property still fails in the same cases as a stored-field property.
  auto borrowed = borrow_shared<Layer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return make_str(Text);
}

// Property docs shared by several classes.
constexpr const char* kDetailDoc = "Detail message";
// kDetailedDoc is used for the content-detail classes; kDetailDoc is used for the structure-detail
// and other classes.
constexpr const char* kDetailedDoc = "Detailed error message";
constexpr const char* kGotTokenDoc = "Token that was received";
constexpr const char* kGotDebugDoc = "Debug representation of the token";
constexpr const char* kEnteredViaDoc = "How duplex was entered: \"clear\", \"break\", or \"text\"";

// Field must be a member of Layer's own Value, because get_field applies it to the value of a
// Layer borrow.
template <class Layer, auto Field>
ItemDef field_property(const char* name, const char* doc) {
  return property_getter<get_field<Layer, Field>>(name, doc);
}

// --- Representations ------------------------------------------------------------------

std::string quoted(const std::string& text) { return base::debug_quoted(text); }

// `Class(field=value)` with the field in debug quoting, under a shared borrow.
template <class Layer, auto Field, const char* Format>
PyResult<Owned> repr_one_text(PyObject* self) {
  auto borrowed = borrow_shared<Layer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  // Uses fmt::runtime because Format arrives as a template pointer rather than a literal that fmt
  // can check at compile time. Each format holds exactly one {} for the field, which debug_quoted
  // quotes.
  return make_str(fmt::format(fmt::runtime(Format), quoted(borrowed->value().*Field)));
}

// The repr of classes whose repr does not depend on any stored field. The borrow only checks the
// object, as in get_fixed.
template <class Layer, const char* Text>
PyResult<Owned> repr_fixed(PyObject* self) {
  auto borrowed = borrow_shared<Layer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return make_str(Text);
}

// Declared as char arrays rather than pointers so their addresses can be template arguments of
// repr_fixed and repr_one_text.
constexpr char kKindRepr[] = "ParseErrorKind()";
constexpr char kStructureRepr[] = "StructureParseError()";
constexpr char kContentRepr[] = "ContentParseError()";
constexpr char kEmptyResponseRepr[] = "EmptyResponseError()";
constexpr char kUnterminatedStructureRepr[] = "UnterminatedStructureError(detail={})";
constexpr char kInternalStateRepr[] = "InternalStateError(detail={})";
constexpr char kUnterminatedContentRepr[] = "UnterminatedContentError(detail={})";
constexpr char kJsonSyntaxRepr[] = "JsonSyntaxError(detail={})";
constexpr char kJsonIncompleteRepr[] = "JsonIncompleteError(detail={})";
constexpr char kToolSchemaMissingFieldRepr[] = "ToolSchemaMissingFieldError(field={})";
constexpr char kUtf8ContentRepr[] = "Utf8ContentError(detail={})";
constexpr char kInvalidXmlRepr[] = "InvalidXmlError(detail={})";
constexpr char kUnknownContentTypeRepr[] = "UnknownContentTypeError(tag={})";
constexpr char kUnknownSelfClosingTagRepr[] = "UnknownSelfClosingTagError(tag={})";
constexpr char kOtherRepr[] = "OtherParseError(detail={})";

// Prints the token unquoted and the debug text quoted. For example, got_token 5 prints as
// "got_token=5" followed by the quoted debug text.
PyResult<Owned> missing_message_header_repr(PyObject* self) {
  auto borrowed = borrow_shared<MissingMessageHeaderLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  const auto& value = borrowed->value();
  return make_str(fmt::format("MissingMessageHeaderError(got_token={}, got_debug={})", value.got_token,
                              quoted(value.got_debug)));
}

// Prints a sentence rather than constructor syntax. entered_via and got_debug are quoted, and the
// numeric token is not.
PyResult<Owned> invalid_token_in_duplex_frame_repr(PyObject* self) {
  auto borrowed = borrow_shared<InvalidTokenInDuplexFrameLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  const auto& value = borrowed->value();
  return make_str(fmt::format(
      "InvalidTokenInDuplexFrameError(entered_via {}, got invalid token {} ({}). This typically means "
      "the model dropped <|message_model|> and output bare text followed by a message-level token.)",
      quoted(value.entered_via), value.got_token, quoted(value.got_debug)));
}

// For example, with accumulated_tokens 10 and max_allowed 8 this prints "accumulated 10 tokens,
// max 8" after the quoted entry route.
PyResult<Owned> duplex_frame_too_long_repr(PyObject* self) {
  auto borrowed = borrow_shared<DuplexFrameTooLongLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  const auto& value = borrowed->value();
  return make_str(fmt::format(
      "DuplexFrameTooLongError(entered_via {}, accumulated {} tokens, max {}). Duplex frame never "
      "completed with audio_end.",
      quoted(value.entered_via), value.accumulated_tokens, value.max_allowed));
}

// Quotes both stored fields, unlike the single-field reprs built by repr_one_text.
PyResult<Owned> tool_schema_wrong_type_repr(PyObject* self) {
  auto borrowed = borrow_shared<ToolSchemaWrongTypeLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  const auto& value = borrowed->value();
  return make_str(fmt::format("ToolSchemaWrongTypeError(field={}, expected={})", quoted(value.field),
                              quoted(value.expected)));
}

// --- Class records ----------------------------------------------------------------------

const ItemDef group_items[] = {
    field_property<GroupLayer, &GroupLayer::Value::metric_suffix>("metric_suffix", nullptr),
};
// The record of both StructureParseError and ContentParseError. Their subclasses reach
// metric_suffix through Python attribute inheritance.
const ClassItems group_record{group_items, {}};

const ItemDef missing_message_header_items[] = {
    field_property<MissingMessageHeaderLayer, &MissingMessageHeaderLayer::Value::got_token>("got_token",
                                                                                            kGotTokenDoc),
    field_property<MissingMessageHeaderLayer, &MissingMessageHeaderLayer::Value::got_debug>("got_debug",
                                                                                            kGotDebugDoc),
};
// Records carry only properties and leave slots empty; each repr slot is registered separately
// through a MethodBlock.
const ClassItems missing_message_header_record{missing_message_header_items, {}};

const ItemDef structure_detail_items[] = {
    field_property<StructureDetailLayer, &DetailValue::detail>("detail", kDetailDoc),
};
// Shared by UnterminatedStructureError and InternalStateError, which use the same layer.
const ClassItems structure_detail_record{structure_detail_items, {}};

const ItemDef invalid_token_items[] = {
    field_property<InvalidTokenInDuplexFrameLayer, &InvalidTokenInDuplexFrameLayer::Value::got_token>(
        "got_token", kGotTokenDoc),
    field_property<InvalidTokenInDuplexFrameLayer, &InvalidTokenInDuplexFrameLayer::Value::got_debug>(
        "got_debug", kGotDebugDoc),
    field_property<InvalidTokenInDuplexFrameLayer, &InvalidTokenInDuplexFrameLayer::Value::entered_via>(
        "entered_via", kEnteredViaDoc),
};
const ClassItems invalid_token_record{invalid_token_items, {}};

const ItemDef duplex_too_long_items[] = {
    field_property<DuplexFrameTooLongLayer, &DuplexFrameTooLongLayer::Value::accumulated_tokens>(
        "accumulated_tokens", "Number of tokens accumulated before limit was hit"),
    field_property<DuplexFrameTooLongLayer, &DuplexFrameTooLongLayer::Value::max_allowed>(
        "max_allowed", "Maximum tokens allowed in a duplex frame"),
    field_property<DuplexFrameTooLongLayer, &DuplexFrameTooLongLayer::Value::entered_via>("entered_via",
                                                                                          kEnteredViaDoc),
};
const ClassItems duplex_too_long_record{duplex_too_long_items, {}};

// UnterminatedContentError uses ContentDetailLayer like the other content-detail classes. It gets
// its own record because its detail property has no doc.
const ItemDef unterminated_content_items[] = {
    field_property<ContentDetailLayer, &DetailValue::detail>("detail", nullptr),
};
const ClassItems unterminated_content_record{unterminated_content_items, {}};

const ItemDef content_detail_items[] = {
    field_property<ContentDetailLayer, &DetailValue::detail>("detail", kDetailedDoc),
};
// Shared by JsonSyntaxError, JsonIncompleteError, Utf8ContentError and InvalidXmlError.
const ClassItems content_detail_record{content_detail_items, {}};

const ItemDef missing_field_items[] = {
    field_property<ToolSchemaMissingFieldLayer, &ToolSchemaMissingFieldLayer::Value::field>(
        "field", "Field name that is missing"),
};
const ClassItems missing_field_record{missing_field_items, {}};

const ItemDef wrong_type_items[] = {
    field_property<ToolSchemaWrongTypeLayer, &ToolSchemaWrongTypeLayer::Value::field>(
        "field", "Field name that has wrong type"),
    field_property<ToolSchemaWrongTypeLayer, &ToolSchemaWrongTypeLayer::Value::expected>("expected",
                                                                                         "Expected type"),
};
const ClassItems wrong_type_record{wrong_type_items, {}};

const ItemDef invalid_value_items[] = {
    field_property<ToolSchemaInvalidValueLayer, &ToolSchemaInvalidValueLayer::Value::field>("field", nullptr),
    field_property<ToolSchemaInvalidValueLayer, &ToolSchemaInvalidValueLayer::Value::detail>("detail", nullptr),
};
const ClassItems invalid_value_record{invalid_value_items, {}};

const ItemDef unknown_content_type_items[] = {
    field_property<TagLayer, &TagLayer::Value::tag>("tag", "The unknown content type tag"),
};
const ClassItems unknown_content_type_record{unknown_content_type_items, {}};

const ItemDef unknown_self_closing_tag_items[] = {
    field_property<TagLayer, &TagLayer::Value::tag>("tag", "The unknown self-closing tag"),
};
// Its items differ from unknown_content_type_items only in the doc of tag.
const ClassItems unknown_self_closing_tag_record{unknown_self_closing_tag_items, {}};

const ItemDef other_items[] = {
    field_property<OtherLayer, &DetailValue::detail>("detail", kDetailDoc),
};
const ClassItems other_record{other_items, {}};

// --- Classes ----------------------------------------------------------------------------

constinit ClassDef kind_class{layered_class_spec<KindLayer>(
    "ParseErrorKind", kModule, nullptr, "Base class for parse error kinds (empty marker).", true, nullptr)};

// constinit makes every ClassDef constant-initialized before any dynamic initializer runs, so the
// MethodBlock globals below can register into cls.registry whatever their initialization order.
// The fifth argument is true exactly for ParseErrorKind and the two group classes, which are the
// only classes other classes derive from.
constinit ClassDef structure_class{layered_class_spec<StructureLayer>(
    "StructureParseError", kModule, &kind_class,
    "Base class for structure errors - token stream structure is broken.", true, &group_record)};

constinit ClassDef missing_message_header_class{layered_class_spec<MissingMessageHeaderLayer>(
    "MissingMessageHeaderError", kModule, &structure_class,
    "Content token received without a message header.", false, &missing_message_header_record)};

// Shares its layer and record with InternalStateError. Only the name, docstring and repr format
// differ.
constinit ClassDef unterminated_structure_class{layered_class_spec<StructureDetailLayer>(
    "UnterminatedStructureError", kModule, &structure_class,
    "Stream ended mid-message without <|end_message|>.\n"
    "This is a user-facing error indicating the model output was truncated.",
    false, &structure_detail_record)};

constinit ClassDef internal_state_class{layered_class_spec<StructureDetailLayer>(
    "InternalStateError", kModule, &structure_class,
    "Internal parser state missing expected data (audio span, header, UTF-8).\n"
    "This indicates a programming error or edge case, not a model output problem.",
    false, &structure_detail_record)};

constinit ClassDef invalid_token_class{layered_class_spec<InvalidTokenInDuplexFrameLayer>(
    "InvalidTokenInDuplexFrameError", kModule, &structure_class,
    "Message-level token found inside duplex frame.\n"
    "This typically means a model dropped the <|message_model|> header and output\n"
    "bare text followed by a special token like <|content_model_end_sampling|>.",
    false, &invalid_token_record)};

constinit ClassDef duplex_too_long_class{layered_class_spec<DuplexFrameTooLongLayer>(
    "DuplexFrameTooLongError", kModule, &structure_class,
    "Duplex frame exceeded maximum token limit without completing.", false, &duplex_too_long_record)};

constinit ClassDef content_class{layered_class_spec<ContentLayer>(
    "ContentParseError", kModule, &kind_class,
    "Base class for content errors - message envelope valid, content parsing failed.", true,
    &group_record)};

// Has an empty docstring, and its detail property has no doc.
constinit ClassDef unterminated_content_class{layered_class_spec<ContentDetailLayer>(
    "UnterminatedContentError", kModule, &content_class, "", false, &unterminated_content_record)};

// The content-detail classes with a documented detail property all use content_detail_record.
constinit ClassDef json_syntax_class{layered_class_spec<ContentDetailLayer>(
    "JsonSyntaxError", kModule, &content_class, "JSON syntax error (invalid JSON structure).", false,
    &content_detail_record)};

constinit ClassDef json_incomplete_class{layered_class_spec<ContentDetailLayer>(
    "JsonIncompleteError", kModule, &content_class, "JSON incomplete error (EOF while parsing).", false,
    &content_detail_record)};

constinit ClassDef missing_field_class{layered_class_spec<ToolSchemaMissingFieldLayer>(
    "ToolSchemaMissingFieldError", kModule, &content_class, "Tool schema missing field error.", false,
    &missing_field_record)};

constinit ClassDef wrong_type_class{layered_class_spec<ToolSchemaWrongTypeLayer>(
    "ToolSchemaWrongTypeError", kModule, &content_class, "Tool schema wrong type error.", false,
    &wrong_type_record)};

constinit ClassDef invalid_value_class{layered_class_spec<ToolSchemaInvalidValueLayer>(
    "ToolSchemaInvalidValueError", kModule, &content_class, "", false, &invalid_value_record)};

constinit ClassDef utf8_content_class{layered_class_spec<ContentDetailLayer>(
    "Utf8ContentError", kModule, &content_class, "UTF-8 decoding error in text-like content.", false,
    &content_detail_record)};

constinit ClassDef invalid_xml_class{layered_class_spec<ContentDetailLayer>(
    "InvalidXmlError", kModule, &content_class, "Invalid XML structure (vxml parser).", false,
    &content_detail_record)};

constinit ClassDef unknown_content_type_class{layered_class_spec<TagLayer>(
    "UnknownContentTypeError", kModule, &content_class, "Unknown content type tag (vxml parser).", false,
    &unknown_content_type_record)};

constinit ClassDef unknown_self_closing_tag_class{layered_class_spec<TagLayer>(
    "UnknownSelfClosingTagError", kModule, &content_class, "Unknown self-closing tag (vxml parser).", false,
    &unknown_self_closing_tag_record)};

// Passes no record, so every item of this class comes from empty_response_block.
constinit ClassDef empty_response_class{layered_class_spec<EmptyResponseLayer>(
    "EmptyResponseError", kModule, &kind_class, "", false, nullptr)};

// Its detail property comes from other_record, while its metric_suffix and repr come from
// other_block.
constinit ClassDef other_class{layered_class_spec<OtherLayer>(
    "OtherParseError", kModule, &kind_class, "Parse error that doesn't fit framing or content categories.",
    false, &other_record)};

// --- Registered method blocks: every __repr__, and the fixed metric suffixes ------------

// One block of a class whose only registered entry is its __repr__.
struct ReprBlock {
  // Members initialize in declaration order, so items points at an already-filled slots array, and
  // registration receives complete items.
  const SlotDef slots[1];
  // items points into this object's own slots. A ReprBlock therefore has to stay where it was
  // built, which is why each one is a namespace-scope global.
  const ClassItems items{{}, slots};
  MethodBlock registration;
  // Registration happens in this constructor, during dynamic initialization of the global.
  ReprBlock(ClassDef& cls, SlotDef repr) : slots{repr}, registration(cls.registry, items) {}
};

// One block per class listed here, each binding Py_tp_repr to either a fixed-text repr or a repr
// formatted from the class's stored fields.
ReprBlock kind_repr_block{kind_class, entry_slot<repr_fixed<KindLayer, kKindRepr>>(Py_tp_repr)};
ReprBlock structure_repr_block{structure_class,
                               entry_slot<repr_fixed<StructureLayer, kStructureRepr>>(Py_tp_repr)};
ReprBlock missing_message_header_repr_block{missing_message_header_class,
                                            entry_slot<missing_message_header_repr>(Py_tp_repr)};
ReprBlock unterminated_structure_repr_block{
    unterminated_structure_class,
    entry_slot<repr_one_text<StructureDetailLayer, &DetailValue::detail, kUnterminatedStructureRepr>>(
        Py_tp_repr)};
ReprBlock internal_state_repr_block{
    internal_state_class,
    entry_slot<repr_one_text<StructureDetailLayer, &DetailValue::detail, kInternalStateRepr>>(Py_tp_repr)};
ReprBlock invalid_token_repr_block{invalid_token_class,
                                   entry_slot<invalid_token_in_duplex_frame_repr>(Py_tp_repr)};
ReprBlock duplex_too_long_repr_block{duplex_too_long_class, entry_slot<duplex_frame_too_long_repr>(Py_tp_repr)};
// ContentParseError, like StructureParseError, prints fixed text, since neither has fields beyond
// the metric suffix.
ReprBlock content_repr_block{content_class, entry_slot<repr_fixed<ContentLayer, kContentRepr>>(Py_tp_repr)};
ReprBlock unterminated_content_repr_block{
    unterminated_content_class,
    entry_slot<repr_one_text<ContentDetailLayer, &DetailValue::detail, kUnterminatedContentRepr>>(
        Py_tp_repr)};
ReprBlock json_syntax_repr_block{
    json_syntax_class,
    entry_slot<repr_one_text<ContentDetailLayer, &DetailValue::detail, kJsonSyntaxRepr>>(Py_tp_repr)};
ReprBlock json_incomplete_repr_block{
    json_incomplete_class,
    entry_slot<repr_one_text<ContentDetailLayer, &DetailValue::detail, kJsonIncompleteRepr>>(Py_tp_repr)};
ReprBlock missing_field_repr_block{
    missing_field_class,
    entry_slot<repr_one_text<ToolSchemaMissingFieldLayer, &ToolSchemaMissingFieldLayer::Value::field,
                             kToolSchemaMissingFieldRepr>>(Py_tp_repr)};
ReprBlock wrong_type_repr_block{wrong_type_class, entry_slot<tool_schema_wrong_type_repr>(Py_tp_repr)};
ReprBlock utf8_content_repr_block{
    utf8_content_class,
    entry_slot<repr_one_text<ContentDetailLayer, &DetailValue::detail, kUtf8ContentRepr>>(Py_tp_repr)};
ReprBlock invalid_xml_repr_block{
    invalid_xml_class,
    entry_slot<repr_one_text<ContentDetailLayer, &DetailValue::detail, kInvalidXmlRepr>>(Py_tp_repr)};
ReprBlock unknown_content_type_repr_block{
    unknown_content_type_class,
    entry_slot<repr_one_text<TagLayer, &TagLayer::Value::tag, kUnknownContentTypeRepr>>(Py_tp_repr)};
ReprBlock unknown_self_closing_tag_repr_block{
    unknown_self_closing_tag_class,
    entry_slot<repr_one_text<TagLayer, &TagLayer::Value::tag, kUnknownSelfClosingTagRepr>>(Py_tp_repr)};

// Fixed metric suffixes for the two classes without a group layer. Unlike the group suffixes, they
// have no "group/" prefix; for example, EmptyResponseError's metric_suffix reads
// "empty_response_error".
constexpr char kEmptyResponseSuffix[] = "empty_response_error";
constexpr char kOtherSuffix[] = "other_parse_error";

const ItemDef empty_response_block_items[] = {
    property_getter<get_fixed<EmptyResponseLayer, kEmptyResponseSuffix>>("metric_suffix", nullptr),
};
const SlotDef empty_response_block_slots[] = {
    entry_slot<repr_fixed<EmptyResponseLayer, kEmptyResponseRepr>>(Py_tp_repr),
};
// Puts the metric_suffix property and the repr slot into one block, because this class has no
// record that could supply the property.
const ClassItems empty_response_block{empty_response_block_items, empty_response_block_slots};
MethodBlock empty_response_registration{empty_response_class.registry, empty_response_block};

const ItemDef other_block_items[] = {
    property_getter<get_fixed<OtherLayer, kOtherSuffix>>("metric_suffix", nullptr),
};
const SlotDef other_block_slots[] = {
    entry_slot<repr_one_text<OtherLayer, &DetailValue::detail, kOtherRepr>>(Py_tp_repr),
};
const ClassItems other_block{other_block_items, other_block_slots};
// Gives OtherParseError its fixed metric_suffix and a repr formatted from its detail.
MethodBlock other_registration{other_class.registry, other_block};

// --- Conversion -------------------------------------------------------------------------

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// values holds one entry per layer, from the root down. For example, a JSON syntax error gets
// {NoValue{}, group, {detail}}. A creation failure panics with the class name instead of
// returning, which is why the conversion functions return Owned rather than PyResult.
template <class Layer>
Owned make_kind(ClassDef& cls, LayerValues<Layer> values) {
  auto made = create_class_object<Layer>(cls, std::move(values));
  if (!made) panic(fmt::format("failed to create {}", cls.spec.name));
  return std::move(*made);
}

// Takes the error by value, so the lambdas can move its strings into the new instance.
Owned structure_to_python(chat::StructureParseError error) {
  // The suffix is computed from the whole variant before std::visit runs, because the lambdas move
  // strings out of the alternative and would otherwise leave moved-from fields behind.
  GroupLayer::Value group{fmt::format("structure_parse_error/{}", chat::kind_name(error))};
  // Computed for every kind, but used only by the UnterminatedStructure branch, whose value is
  // this text rather than any field of the alternative.
  std::string detail = chat::detail(error);
  return std::visit(
      Overloaded{
          [&](chat::MissingMessageHeader& v) {
            // group is captured by reference and moved here. Exactly one lambda runs per visit, so
            // it is moved only once.
            return make_kind<MissingMessageHeaderLayer>(
                missing_message_header_class,
                {NoValue{}, std::move(group), {std::move(v.got_debug), v.got_token}});
          },
          [&](chat::UnterminatedStructure&) {
            // The alternative itself is not read. This is why the pickle table gives this kind no
            // fields and _restore can rebuild it from a default-constructed value.
            return make_kind<StructureDetailLayer>(unterminated_structure_class,
                                                   {NoValue{}, std::move(group), {std::move(detail)}});
          },
          [&](chat::InternalState& v) {
            return make_kind<StructureDetailLayer>(internal_state_class,
                                                   {NoValue{}, std::move(group), {std::move(v.detail)}});
          },
          [&](chat::InvalidTokenInDuplexFrame& v) {
            // The brace order follows the layer's Value (debug text, entry route, token), not the
            // order of the native fields.
            return make_kind<InvalidTokenInDuplexFrameLayer>(
                invalid_token_class,
                {NoValue{}, std::move(group), {std::move(v.got_debug), std::move(v.entered_via), v.got_token}});
          },
          [&](chat::DuplexFrameTooLong& v) {
            return make_kind<DuplexFrameTooLongLayer>(
                duplex_too_long_class,
                {NoValue{}, std::move(group), {std::move(v.entered_via), v.accumulated_tokens, v.max_allowed}});
          },
      },
      error);
}

Owned content_to_python(chat::ContentParseError error) {
  // Uses the same pattern as structure_to_python, with the prefix "content_parse_error/". It is
  // taken before any branch moves a field out.
  GroupLayer::Value group{fmt::format("content_parse_error/{}", chat::kind_name(error))};
  // Serves the five content kinds whose only stored value is a detail text. It moves group, so it
  // may run at most once per call, as the visit ensures.
  auto with_detail = [&](ClassDef& cls, std::string text) {
    return make_kind<ContentDetailLayer>(cls, {NoValue{}, std::move(group), {std::move(text)}});
  };
  return std::visit(
      Overloaded{
          // The unfinished message the kind may carry does not reach Python.
          [&](chat::UnterminatedContent& v) {
            // chat::detail takes a whole ContentParseError, so the alternative is moved back into
            // one to compute the text. After that, v is moved-from and is not read again.
            return with_detail(unterminated_content_class, chat::detail(chat::ContentParseError{std::move(v)}));
          },
          [&](chat::JsonSyntax& v) { return with_detail(json_syntax_class, std::move(v.detail)); },
          [&](chat::JsonIncomplete& v) { return with_detail(json_incomplete_class, std::move(v.detail)); },
          [&](chat::ToolSchemaMissingField& v) {
            return make_kind<ToolSchemaMissingFieldLayer>(missing_field_class,
                                                          {NoValue{}, std::move(group), {std::move(v.field)}});
          },
          [&](chat::ToolSchemaWrongType& v) {
            return make_kind<ToolSchemaWrongTypeLayer>(
                wrong_type_class, {NoValue{}, std::move(group), {std::move(v.field), std::move(v.expected)}});
          },
          [&](chat::ToolSchemaInvalidValue& v) {
            return make_kind<ToolSchemaInvalidValueLayer>(
                invalid_value_class, {NoValue{}, std::move(group), {std::move(v.field), std::move(v.detail)}});
          },
          [&](chat::Utf8Content& v) { return with_detail(utf8_content_class, std::move(v.detail)); },
          [&](chat::InvalidXml& v) { return with_detail(invalid_xml_class, std::move(v.detail)); },
          [&](chat::UnknownContentType& v) {
            return make_kind<TagLayer>(unknown_content_type_class, {NoValue{}, std::move(group), {std::move(v.tag)}});
          },
          [&](chat::UnknownSelfClosingTag& v) {
            return make_kind<TagLayer>(unknown_self_closing_tag_class,
                                       {NoValue{}, std::move(group), {std::move(v.tag)}});
          },
      },
      error);
}

// --- Pickling ---------------------------------------------------------------------------
//
// An instance pickles as the call `ParseErrorKind._restore(class name, fields)`, the
// method taken from the package module "druvo_renderers.parse_errors". The fields are
// those of the native kind the instance was converted from, read back through the
// instance's attributes of the same names: none for EmptyResponseError and for the two
// unterminated kinds (whose detail is a fixed text). `_restore` builds that native kind
// again and converts it like any parse failure, so the new instance has the class and
// every attribute of the pickled one, its metric suffix included.

template <class T, class Variant>
struct IsAlternative : std::false_type {};
// True when T is exactly one of the variant's types. Any Variant that is not a std::variant falls
// back to the false primary template.
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

// Chooses at compile time which variant contains the native kind. For example, chat::JsonSyntax is
// wrapped as ContentParseError and then converted to ParseErrorKind on return, while EmptyResponse
// and OtherParseError go straight into ParseErrorKind.
template <class Native>
chat::ParseErrorKind wrap_kind(Native native) {
  if constexpr (IsAlternative<Native, chat::StructureParseError>::value) {
    return chat::StructureParseError{std::move(native)};
  } else if constexpr (IsAlternative<Native, chat::ContentParseError>::value) {
    return chat::ContentParseError{std::move(native)};
  } else {
    return chat::ParseErrorKind{std::move(native)};
  }
}

// The overload is picked by the member's type. convert_argument receives the attribute name, so a
// failed conversion is reported against that name, and out is written only on success.
PyResult<void> read_field(std::string& out, PyObject* object, const char* name) {
  auto text = convert_argument(object, name, text_from_python);
  if (!text) return std::unexpected(std::move(text.error()));
  out = std::move(*text);
  return {};
}
PyResult<void> read_field(std::uint32_t& out, PyObject* object, const char* name) {
  // got_token fields go through u32_from_python, so rejecting values outside 32 bits is left to
  // that converter.
  auto number = convert_argument(object, name, u32_from_python);
  if (!number) return std::unexpected(std::move(number.error()));
  out = *number;
  return {};
}
PyResult<void> read_field(std::uint64_t& out, PyObject* object, const char* name) {
  auto number = convert_argument(object, name, u64_from_python);
  if (!number) return std::unexpected(std::move(number.error()));
  out = *number;
  return {};
}

// One pickled field: the attribute name and the member of the native kind.
template <const char* Name, auto Member>
struct KindField {
  // Carries the name and member pointer as compile-time constants, so a class's field list can be
  // expressed as a template pack.
  static constexpr const char* name = Name;
  static constexpr auto member = Member;
};

// How one class pickles: its field names, in pickled order, and the native kind built
// from as many field values.
struct KindPickle {
  // The class whose instances this entry reduces and restores, matched by exact type in
  // kind_reduce and by spec name in kind_restore.
  ClassDef* cls;
  // Points into KindCodec's static names array, which lasts for the whole program.
  std::span<const char* const> fields;
  // build reads exactly fields.size() values, in the order of fields. kind_restore checks the
  // tuple length before calling it.
  PyResult<chat::ParseErrorKind> (*build)(PyObject* const* values);
};

template <class Native, class... Fields>
struct KindCodec {
  // The pack order of Fields is both the pickled order and the order build reads values in.
  static constexpr std::array<const char*, sizeof...(Fields)> names{Fields::name...};

  // values, read and next are marked maybe_unused because the fold is empty for kinds with no
  // fields, such as EmptyResponse.
  static PyResult<chat::ParseErrorKind> build([[maybe_unused]] PyObject* const* values) {
    // Value-initialized, so a kind with no fields is simply its default value.
    Native native{};
    std::optional<PyError> failure;
    [[maybe_unused]] auto read = [&](auto& member, PyObject* value, const char* name) {
      // Once a read has failed, the remaining reads are skipped. The error returned is therefore
      // the first bad field's, and native is discarded.
      if (failure) return;
      if (auto done = read_field(member, value, name); !done) failure.emplace(std::move(done.error()));
    };
    [[maybe_unused]] std::size_t next = 0;
    (read(native.*Fields::member, values[next++], Fields::name), ...);
    if (failure) return std::unexpected(std::move(*failure));
    return wrap_kind(std::move(native));
  }
};

template <class Native, class... Fields>
KindPickle kind_pickle(ClassDef& cls) {
  // names converts to the span over the codec's static array, and build decays to a plain function
  // pointer.
  return KindPickle{&cls, KindCodec<Native, Fields...>::names, &KindCodec<Native, Fields...>::build};
}

// Char arrays, so KindField can take their addresses as template arguments.
constexpr char kDetailName[] = "detail";
constexpr char kGotDebugName[] = "got_debug";
constexpr char kGotTokenName[] = "got_token";
constexpr char kEnteredViaName[] = "entered_via";
constexpr char kAccumulatedTokensName[] = "accumulated_tokens";
constexpr char kMaxAllowedName[] = "max_allowed";
constexpr char kFieldName[] = "field";
constexpr char kExpectedName[] = "expected";
constexpr char kTagName[] = "tag";

// Used for kinds whose member is named detail. OtherParseError stores its text in a member named
// text, so its entry spells out KindField with the name "detail".
template <class Native>
using DetailField = KindField<kDetailName, &Native::detail>;

// Every class that has instances; ParseErrorKind, StructureParseError and
// ContentParseError never do.
const KindPickle kind_pickles[] = {
    kind_pickle<chat::MissingMessageHeader, KindField<kGotTokenName, &chat::MissingMessageHeader::got_token>,
                KindField<kGotDebugName, &chat::MissingMessageHeader::got_debug>>(missing_message_header_class),
    kind_pickle<chat::UnterminatedStructure>(unterminated_structure_class),
    kind_pickle<chat::InternalState, DetailField<chat::InternalState>>(internal_state_class),
    kind_pickle<chat::InvalidTokenInDuplexFrame,
                KindField<kGotTokenName, &chat::InvalidTokenInDuplexFrame::got_token>,
                KindField<kGotDebugName, &chat::InvalidTokenInDuplexFrame::got_debug>,
                KindField<kEnteredViaName, &chat::InvalidTokenInDuplexFrame::entered_via>>(invalid_token_class),
    kind_pickle<chat::DuplexFrameTooLong, KindField<kEnteredViaName, &chat::DuplexFrameTooLong::entered_via>,
                KindField<kAccumulatedTokensName, &chat::DuplexFrameTooLong::accumulated_tokens>,
                KindField<kMaxAllowedName, &chat::DuplexFrameTooLong::max_allowed>>(duplex_too_long_class),
    kind_pickle<chat::UnterminatedContent>(unterminated_content_class),
    kind_pickle<chat::JsonSyntax, DetailField<chat::JsonSyntax>>(json_syntax_class),
    kind_pickle<chat::JsonIncomplete, DetailField<chat::JsonIncomplete>>(json_incomplete_class),
    kind_pickle<chat::ToolSchemaMissingField, KindField<kFieldName, &chat::ToolSchemaMissingField::field>>(
        missing_field_class),
    kind_pickle<chat::ToolSchemaWrongType, KindField<kFieldName, &chat::ToolSchemaWrongType::field>,
                KindField<kExpectedName, &chat::ToolSchemaWrongType::expected>>(wrong_type_class),
    kind_pickle<chat::ToolSchemaInvalidValue, KindField<kFieldName, &chat::ToolSchemaInvalidValue::field>,
                DetailField<chat::ToolSchemaInvalidValue>>(invalid_value_class),
    kind_pickle<chat::Utf8Content, DetailField<chat::Utf8Content>>(utf8_content_class),
    kind_pickle<chat::InvalidXml, DetailField<chat::InvalidXml>>(invalid_xml_class),
    kind_pickle<chat::UnknownContentType, KindField<kTagName, &chat::UnknownContentType::tag>>(
        unknown_content_type_class),
    kind_pickle<chat::UnknownSelfClosingTag, KindField<kTagName, &chat::UnknownSelfClosingTag::tag>>(
        unknown_self_closing_tag_class),
    kind_pickle<chat::EmptyResponse>(empty_response_class),
    kind_pickle<chat::OtherParseError, KindField<kDetailName, &chat::OtherParseError::text>>(other_class),
};

// (ParseErrorKind._restore of the package module, (class name, (field values...))).
PyResult<Owned> kind_reduce(PyObject* self, PyObject*) {
  // Matches the exact type, so the three group classes and any Python subclass find no entry and
  // get the TypeError below. There is no break, but each ClassDef appears once in kind_pickles.
  const KindPickle* found = nullptr;
  for (const KindPickle& entry : kind_pickles) {
    if (entry.cls->cell.type() == Py_TYPE(self)) found = &entry;
  }
  if (found == nullptr) {
    return std::unexpected(PyError::type_error(fmt::format("cannot pickle '{}' object", Py_TYPE(self)->tp_name)));
  }
  // The module is imported and _restore looked up on every call. The result is the callable that
  // the pickle records, and a failed import or lookup is returned as the error.
  auto root = module_attribute(kModule, "ParseErrorKind");
  if (!root) return std::unexpected(std::move(root.error()));
  Owned restore = Owned::steal(PyObject_GetAttrString(root->get(), "_restore"));
  if (!restore) return std::unexpected(PyError::fetch());
  // Sized to the class's field count. For EmptyResponseError this is the empty tuple.
  Owned values = Owned::steal_or_stop(PyTuple_New(static_cast<Py_ssize_t>(found->fields.size())));
  for (std::size_t i = 0; i < found->fields.size(); ++i) {
    // Each value is read through the instance's own property, under that property's shared borrow.
    // PyTuple_SET_ITEM steals the new reference, and an early return leaves the later slots null,
    // which tuple deallocation tolerates.
    PyObject* value = PyObject_GetAttrString(self, found->fields[i]);
    if (value == nullptr) return std::unexpected(PyError::fetch());
    PyTuple_SET_ITEM(values.get(), static_cast<Py_ssize_t>(i), value);
  }
  Owned name = make_str(found->cls->spec.name);
  // For example, a JsonSyntaxError with detail "x" reduces to (_restore, ("JsonSyntaxError",
  // ("x",))).
  Owned arguments = Owned::steal_or_stop(PyTuple_Pack(2, name.get(), values.get()));
  return Owned::steal_or_stop(PyTuple_Pack(2, restore.get(), arguments.get()));
}

// A new instance of the class named `name` from the field values `fields` (a tuple, in
// the order __reduce__ writes them).
PyResult<Owned> kind_restore(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Both arguments are required and positional, matching the `/` in the registered signature.
  static constexpr std::string_view positional[] = {"name", "fields"};
  static constexpr ArgumentSpec spec{"ParseErrorKind", "_restore", positional, 2, 2};
  auto bound = bind_fastcall<2>(spec, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto name = convert_argument((*bound)[0], "name", text_from_python);
  if (!name) return std::unexpected(std::move(name.error()));
  PyObject* fields = (*bound)[1];
  // Accepts a tuple or a tuple subclass, and rejects lists. PySequence_Fast_ITEMS below relies on
  // this check.
  if (!PyTuple_Check(fields)) {
    return std::unexpected(with_parameter_note(not_an_instance(fields, "tuple"), "fields"));
  }
  const KindPickle* found = nullptr;
  for (const KindPickle& entry : kind_pickles) {
    // Matched by class name, so "ParseErrorKind" and the two group names, which have no entry,
    // fall into the ValueError.
    if (*name == entry.cls->spec.name) found = &entry;
  }
  if (found == nullptr) {
    return std::unexpected(PyError::value_error(fmt::format("no parse error kind class named '{}'", *name)));
  }
  const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(fields));
  // For example, _restore("JsonSyntaxError", ("a", "b")) raises the TypeError "JsonSyntaxError
  // takes 1 field value, got 2".
  if (count != found->fields.size()) {
    return std::unexpected(PyError::type_error(
        fmt::format("{} takes {} field {}, got {}", found->cls->spec.name, found->fields.size(),
                    found->fields.size() == 1 ? "value" : "values", count)));
  }
  // For a tuple, PySequence_Fast_ITEMS is its own item array, borrowed for the duration of the
  // call.
  auto kind = found->build(PySequence_Fast_ITEMS(fields));
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Goes through the ordinary conversion, so the metric suffix is recomputed from the rebuilt kind
  // rather than taken from the pickle.
  return parse_error_to_python(std::move(*kind));
}

// Registered on the root class only. Every other class inherits both entries through Python
// attribute lookup, which is how these two functions serve all the classes.
const ItemDef kind_pickle_items[] = {
    noargs_method<kind_reduce>("__reduce__", "__reduce__($self)\n--\n\n"),
    fastcall_method<kind_restore>("_restore", "_restore(name, fields, /)\n--\n\n", METH_STATIC),
};
const ClassItems kind_pickle_block{kind_pickle_items, {}};
MethodBlock kind_pickle_registration{kind_class.registry, kind_pickle_block};

}  // namespace

// Lists each base class before the classes built on it.
PyResult<void> register_parse_error_classes(PyObject* module) {
  return add_classes(module, {
                                 &kind_class,
                                 &structure_class,
                                 &missing_message_header_class,
                                 &unterminated_structure_class,
                                 &internal_state_class,
                                 &invalid_token_class,
                                 &duplex_too_long_class,
                                 &content_class,
                                 &unterminated_content_class,
                                 &json_syntax_class,
                                 &json_incomplete_class,
                                 &missing_field_class,
                                 &wrong_type_class,
                                 &invalid_value_class,
                                 &utf8_content_class,
                                 &invalid_xml_class,
                                 &unknown_content_type_class,
                                 &unknown_self_closing_tag_class,
                                 &empty_response_class,
                                 &other_class,
                             });
}

// Takes the kind by value and moves its payload into the instance. Every branch ends in make_kind,
// so a creation failure panics instead of returning an error.
Owned parse_error_to_python(chat::ParseErrorKind kind) {
  return std::visit(Overloaded{
                        [](chat::StructureParseError& e) { return structure_to_python(std::move(e)); },
                        [](chat::ContentParseError& e) { return content_to_python(std::move(e)); },
                        [](chat::EmptyResponse&) {
                          // The two NoValues are the values of the root layer and of
                          // EmptyResponseLayer.
                          return make_kind<EmptyResponseLayer>(empty_response_class, {NoValue{}, NoValue{}});
                        },
                        [](chat::OtherParseError& e) {
                          // No group value sits between the root and OtherLayer, and the native
                          // text becomes the stored detail.
                          return make_kind<OtherLayer>(other_class, {NoValue{}, {std::move(e.text)}});
                        },
                    },
                    kind);
}

// Every render error becomes a plain ValueError carrying the error's text; no dedicated class
// exists for render errors.
PyError render_error_to_python(const chat::RenderError& error) {
  return PyError::value_error(error.to_text());
}

}  // namespace druvo::python
