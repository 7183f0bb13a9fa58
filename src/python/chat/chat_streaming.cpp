// The streaming update classes: StreamingMessageHeader, StreamingContent and
// ParseUpdate, with the Update and StreamingContentBody unions.
#include <fmt/format.h>

#include <variant>

#include "python/chat/chat_classes.h"
#include "python/chat/chat_descriptions.h"
#include "python/machinery/registry.h"

namespace druvo::python {
namespace {

using UpdateVariant = decltype(chat::ParseUpdate::update);

// TypeError "{prefix}{name}" with the bare `__name__` of the object's type, written by
// str() or by repr().
PyError variant_error(PyObject* object, std::string_view prefix, bool quoted) {
  // If the type name or its text cannot be produced, that error is returned in place of the
  // TypeError.
  auto name = type_name_object(object);
  if (!name) return std::move(name.error());
  // quoted selects repr, so a type named int shows as 'int'; otherwise str shows it as int.
  auto text = quoted ? printable_repr(name->get()) : printable_str(name->get());
  if (!text) return std::move(text.error());
  return PyError::type_error(fmt::format("{}{}", prefix, *text));
}

// Checks the three Update classes in the order of their variant index (header 0, content 1,
// message 2) and clones the first match; kUpdateVariants names the variants in the same order.
PyResult<UpdateVariant> update_variant_from_python(PyObject* object) {
  if (is_instance<chat::StreamingMessageHeader>(object)) {
    auto header = extract_clone<chat::StreamingMessageHeader>(object);
    if (!header) return std::unexpected(std::move(header.error()));
    return UpdateVariant(std::in_place_index<0>, std::move(*header));
  }
  if (is_instance<chat::StreamingContent>(object)) {
    auto content = extract_clone<chat::StreamingContent>(object);
    if (!content) return std::unexpected(std::move(content.error()));
    return UpdateVariant(std::in_place_index<1>, std::move(*content));
  }
  if (is_instance<chat::Message>(object)) {
    auto message = extract_clone<chat::Message>(object);
    if (!message) return std::unexpected(std::move(message.error()));
    return UpdateVariant(std::in_place_index<2>, std::move(*message));
  }
  // Any other object gets a TypeError with the unquoted type name, e.g. Expected Update variant,
  // got int.
  return std::unexpected(variant_error(object, "Expected Update variant, got ", false));
}

// Converts whichever payload the variant holds into its own Python class; no ParseUpdate wrapper
// is built.
PyResult<Owned> update_variant_to_python(const UpdateVariant& update) {
  return std::visit([](const auto& payload) { return into_python(payload); }, update);
}

// StreamingContent(content_index, content=...): an omitted content, or `...`, is an
// empty Text body.
PyResult<Owned> streaming_content_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view positional[] = {"content_index", "content"};
  static constexpr ArgumentSpec spec{"StreamingContent", "__new__", positional, 0, 1};
  auto bound = bind_tuple_and_dict<2>(spec, args, kwargs);
  if (!bound) return std::unexpected(std::move(bound.error()));
  chat::StreamingContent value;
  // content_index is read by u32_from_python, so it must fit an unsigned 32-bit value.
  auto index = convert_argument((*bound)[0], "content_index", u32_from_python);
  if (!index) return std::unexpected(std::move(index.error()));
  value.content_index = *index;
  PyObject* content = (*bound)[1];
  // Only a given, non-Ellipsis content replaces the default body, and it must be a Text or a
  // Thinking.
  if (content != nullptr && !is_ellipsis(content)) {
    auto body = convert_argument(content, "content", streaming_content_part_from_python);
    if (!body) return std::unexpected(std::move(body.error()));
    value.content = std::move(*body);
  }
  // create_object_of_subtype lets a Python subclass get an instance of itself.
  return create_object_of_subtype<ValueLayer<chat::StreamingContent>>(
      subtype, std::tuple<chat::StreamingContent>(std::move(value)));
}

// Accepts a StreamingContent, which is copied (a failed borrow falls through), or a bare Text or
// Thinking, wrapped at content_index 0.
PyResult<Owned> streaming_content_from_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"v"};
  static constexpr ArgumentSpec spec{"StreamingContent", "from_py", positional, 0, 1};
  auto bound = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  PyObject* v = (*bound)[0];
  if (is_instance<chat::StreamingContent>(v)) {
    if (auto borrowed = borrow_value<chat::StreamingContent>(v)) {
      return into_python(chat::StreamingContent(borrowed->value()));
    }
  }
  // The type check comes first so that other objects get this method's own message, with the type
  // name shown by repr.
  if (is_instance<chat::Text>(v) || is_instance<chat::Thinking>(v)) {
    auto body = streaming_content_part_from_python(v);
    if (!body) return std::unexpected(std::move(body.error()));
    return into_python(chat::StreamingContent{0, std::move(*body)});
  }
  return std::unexpected(variant_error(v, "expected StreamingContent or variant struct, got ", true));
}

// ParseUpdate(update=...): an omitted update, or `...`, is a NewMessage holding the
// default header.
PyResult<Owned> parse_update_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view positional[] = {"update"};
  static constexpr ArgumentSpec spec{"ParseUpdate", "__new__", positional, 0, 0};
  auto bound = bind_tuple_and_dict<1>(spec, args, kwargs);
  if (!bound) return std::unexpected(std::move(bound.error()));
  chat::ParseUpdate value;
  PyObject* update = (*bound)[0];
  // A given, non-Ellipsis update is converted by update_variant_from_python; otherwise value keeps
  // its default update.
  if (update != nullptr && !is_ellipsis(update)) {
    auto converted = convert_argument(update, "update", update_variant_from_python);
    if (!converted) return std::unexpected(std::move(converted.error()));
    value.update = std::move(*converted);
  }
  return create_object_of_subtype<ValueLayer<chat::ParseUpdate>>(subtype,
                                                                 std::tuple<chat::ParseUpdate>(std::move(value)));
}

// A ParseUpdate is copied, and any of the three Update payload classes is wrapped into a new
// ParseUpdate.
PyResult<Owned> parse_update_from_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"v"};
  static constexpr ArgumentSpec spec{"ParseUpdate", "from_py", positional, 0, 1};
  auto bound = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  PyObject* v = (*bound)[0];
  if (is_instance<chat::ParseUpdate>(v)) {
    if (auto borrowed = borrow_value<chat::ParseUpdate>(v)) return into_python(chat::ParseUpdate(borrowed->value()));
  }
  // Checking the classes here, before update_variant_from_python, keeps that function's "Expected
  // Update variant" text out of from_py's errors.
  if (is_instance<chat::StreamingMessageHeader>(v) || is_instance<chat::StreamingContent>(v) ||
      is_instance<chat::Message>(v)) {
    auto update = update_variant_from_python(v);
    if (!update) return std::unexpected(std::move(update.error()));
    return into_python(chat::ParseUpdate{std::move(*update)});
  }
  return std::unexpected(variant_error(v, "expected ParseUpdate or variant struct, got ", true));
}

// from_py is a static method, and streaming_content_new fills tp_new.
const ItemDef streaming_content_block_item_defs[] = {
    fastcall_method<streaming_content_from_py>("from_py", "from_py(v)\n--\n\n", METH_STATIC),
};
const SlotDef streaming_content_block_slots[] = {entry_slot<streaming_content_new>(Py_tp_new)};
const ClassItems streaming_content_block_items{streaming_content_block_item_defs, streaming_content_block_slots};

const ItemDef parse_update_block_item_defs[] = {
    fastcall_method<parse_update_from_py>("from_py", "from_py(v)\n--\n\n", METH_STATIC),
};
const SlotDef parse_update_block_slots[] = {entry_slot<parse_update_new>(Py_tp_new)};
const ClassItems parse_update_block_items{parse_update_block_item_defs, parse_update_block_slots};

}  // namespace

constinit ClassDef streaming_message_header_class{ValueClass<StreamingMessageHeaderDescription>::spec()};
constinit ClassDef streaming_content_class{ValueClass<StreamingContentDescription>::spec()};
constinit ClassDef parse_update_class{ValueClass<ParseUpdateDescription>::spec()};

namespace {
MethodBlock streaming_content_block{streaming_content_class.registry, streaming_content_block_items};
MethodBlock parse_update_block{parse_update_class.registry, parse_update_block_items};
}  // namespace

// Reads a whole ParseUpdate from a Python payload object: the payload becomes the update member.
PyResult<chat::ParseUpdate> update_from_python(PyObject* object) {
  auto update = update_variant_from_python(object);
  if (!update) return std::unexpected(std::move(update.error()));
  return chat::ParseUpdate{std::move(*update)};
}

// Converts only the held payload, so Python sees the header, content or message itself, not a
// ParseUpdate.
PyResult<Owned> update_ref_into_python(const chat::ParseUpdate& update) {
  return update_variant_to_python(update.update);
}

// Text becomes StreamingText and Thinking becomes StreamingThinking, each keeping only the text
// field; other objects raise TypeError with the unquoted type name.
PyResult<chat::StreamingContentBody> streaming_content_part_from_python(PyObject* object) {
  if (is_instance<chat::Text>(object)) {
    auto text = extract_clone<chat::Text>(object);
    if (!text) return std::unexpected(std::move(text.error()));
    return chat::StreamingContentBody(chat::StreamingText{std::move(text->text)});
  }
  if (is_instance<chat::Thinking>(object)) {
    auto thinking = extract_clone<chat::Thinking>(object);
    if (!thinking) return std::unexpected(std::move(thinking.error()));
    return chat::StreamingContentBody(chat::StreamingThinking{std::move(thinking->text)});
  }
  return std::unexpected(variant_error(object, "Expected Content variant, got ", false));
}

PyResult<Owned> streaming_content_part_to_py(const chat::StreamingContentBody& body) {
  // Any body other than StreamingText is taken as StreamingThinking.
  if (const auto* text = std::get_if<chat::StreamingText>(&body)) return into_python(chat::Text{text->text});
  return into_python(chat::Thinking{std::get<chat::StreamingThinking>(body).text});
}

namespace {

// Both tables are indexed by the variant's index(): kUpdateVariants must follow the order header,
// content, message of UpdateVariant, and kBodyVariants the order StreamingText, StreamingThinking.
constexpr std::string_view kUpdateVariants[] = {"NewMessage", "AppendContent", "Complete"};
constexpr std::string_view kBodyVariants[] = {"Text", "Thinking"};

}  // namespace

PyResult<UpdateVariant> UpdateCodec::from_python(PyObject* object) { return update_variant_from_python(object); }

PyResult<Owned> UpdateCodec::to_python(const UpdateVariant& value) { return update_variant_to_python(value); }

// Writes the one-entry object that read_json_variant expects, e.g. a Complete update as
// {"Complete": followed by the message record and a closing brace.
void UpdateCodec::write_json(std::string& out, const UpdateVariant& value) {
  out += '{';
  write_json_string(out, kUpdateVariants[value.index()]);
  out += ':';
  std::visit([&out](const auto& payload) { write_record_json(out, payload); }, value);
  out += '}';
}

// read_json_variant gives the index into kUpdateVariants and the payload; the default branch is
// index 2, Complete, read as a Message record.
JsonRead<UpdateVariant> UpdateCodec::read_json(const base::JsonValue& value) {
  auto variant = read_json_variant(value, kUpdateVariants);
  if (!variant) return std::unexpected(std::move(variant.error()));
  const base::JsonValue& payload = *variant->second;
  switch (variant->first) {
    case 0: {
      auto header = read_record_json<chat::StreamingMessageHeader>(payload);
      if (!header) return std::unexpected(std::move(header.error()));
      return UpdateVariant(std::in_place_index<0>, std::move(*header));
    }
    case 1: {
      auto content = read_record_json<chat::StreamingContent>(payload);
      if (!content) return std::unexpected(std::move(content.error()));
      return UpdateVariant(std::in_place_index<1>, std::move(*content));
    }
    default: {
      auto message = read_record_json<chat::Message>(payload);
      if (!message) return std::unexpected(std::move(message.error()));
      return UpdateVariant(std::in_place_index<2>, std::move(*message));
    }
  }
}

// Writes the variant name with begin_data_variant, then the payload record.
void UpdateCodec::write_msgpack(base::MsgpackWriter& out, const UpdateVariant& value) {
  out.begin_data_variant(kUpdateVariants[value.index()]);
  std::visit([&out](const auto& payload) { write_record_msgpack(out, payload); }, value);
}

// The callback reads the payload for the index that read_msgpack_data_variant found and stores it
// in update, which is taken out once the whole read has succeeded.
MsgpackRead<UpdateVariant> UpdateCodec::read_msgpack(base::MsgpackReader& reader) {
  static constexpr base::MsgpackEnumShape kShape{"enum Update", kUpdateVariants};
  std::optional<UpdateVariant> update;
  auto read = base::read_msgpack_data_variant(
      reader, kShape, [&](std::size_t index, base::MsgpackReader& r) -> std::expected<void, base::MsgpackReadError> {
        switch (index) {
          case 0: {
            auto header = read_record_msgpack<chat::StreamingMessageHeader>(r);
            if (!header) return std::unexpected(std::move(header.error()));
            update.emplace(std::in_place_index<0>, std::move(*header));
            return {};
          }
          case 1: {
            auto content = read_record_msgpack<chat::StreamingContent>(r);
            if (!content) return std::unexpected(std::move(content.error()));
            update.emplace(std::in_place_index<1>, std::move(*content));
            return {};
          }
          default: {
            auto message = read_record_msgpack<chat::Message>(r);
            if (!message) return std::unexpected(std::move(message.error()));
            update.emplace(std::in_place_index<2>, std::move(*message));
            return {};
          }
        }
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(*update);
}

PyResult<chat::StreamingContentBody> StreamingBodyCodec::from_python(PyObject* object) {
  return streaming_content_part_from_python(object);
}

PyResult<Owned> StreamingBodyCodec::to_python(const chat::StreamingContentBody& value) {
  return streaming_content_part_to_py(value);
}

// Both bodies are written as a record of one field, so a StreamingThinking with text hm gives
// {"Thinking":{"text":"hm"}}, which read_json reads back as a Thinking record.
void StreamingBodyCodec::write_json(std::string& out, const chat::StreamingContentBody& value) {
  out += '{';
  write_json_string(out, kBodyVariants[value.index()]);
  out += ":{\"text\":";
  write_json_string(out, chat::streaming_body_text(value));
  out += "}}";
}

// Index 0 is read as a Text record and any other as a Thinking record; only the text field is
// kept.
JsonRead<chat::StreamingContentBody> StreamingBodyCodec::read_json(const base::JsonValue& value) {
  auto variant = read_json_variant(value, kBodyVariants);
  if (!variant) return std::unexpected(std::move(variant.error()));
  if (variant->first == 0) {
    auto text = read_record_json<chat::Text>(*variant->second);
    if (!text) return std::unexpected(std::move(text.error()));
    return chat::StreamingContentBody(chat::StreamingText{std::move(text->text)});
  }
  auto thinking = read_record_json<chat::Thinking>(*variant->second);
  if (!thinking) return std::unexpected(std::move(thinking.error()));
  return chat::StreamingContentBody(chat::StreamingThinking{std::move(thinking->text)});
}

// Same shape as write_json: the variant name, then a record with one field named text.
void StreamingBodyCodec::write_msgpack(base::MsgpackWriter& out, const chat::StreamingContentBody& value) {
  out.begin_data_variant(kBodyVariants[value.index()]);
  out.begin_record(1);
  out.write_field_name("text");
  out.write_str(chat::streaming_body_text(value));
}

// Refusals name kContentEnumExpected; index 0 becomes StreamingText, any other StreamingThinking,
// and the body is taken out after a successful read.
MsgpackRead<chat::StreamingContentBody> StreamingBodyCodec::read_msgpack(base::MsgpackReader& reader) {
  static constexpr base::MsgpackEnumShape kShape{kContentEnumExpected, kBodyVariants};
  std::optional<chat::StreamingContentBody> body;
  auto read = base::read_msgpack_data_variant(
      reader, kShape, [&](std::size_t index, base::MsgpackReader& r) -> std::expected<void, base::MsgpackReadError> {
        if (index == 0) {
          auto text = read_record_msgpack<chat::Text>(r);
          if (!text) return std::unexpected(std::move(text.error()));
          body.emplace(chat::StreamingText{std::move(text->text)});
        } else {
          auto thinking = read_record_msgpack<chat::Thinking>(r);
          if (!thinking) return std::unexpected(std::move(thinking.error()));
          body.emplace(chat::StreamingThinking{std::move(thinking->text)});
        }
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(*body);
}

}  // namespace druvo::python
