// Content parts between Python objects and the core Content union: the nine content
// classes are tried in tag order, and values always cross by copy.
#include <fmt/format.h>

#include <variant>

#include "python/chat/chat_classes.h"
#include "python/chat/chat_descriptions.h"

namespace druvo::python {
namespace {

// The first content class the object is an instance of, copied out; nothing when the
// object is of none of them.
template <class... V>
std::optional<PyResult<chat::Content>> first_matching(PyObject* object) {
  // Filled at most once: after the first match or borrow failure, later types are skipped, so an
  // object matching several classes takes the earliest in V.
  std::optional<PyResult<chat::Content>> result;
  auto attempt = [&]<class C>(std::type_identity<C>) {
    if (result || !is_instance<C>(object)) return;
    auto borrowed = borrow_value<C>(object);
    if (!borrowed) {
      result.emplace(std::unexpected(std::move(borrowed.error())));
      return;
    }
    // The borrowed value is copied into the union, leaving the Python object's value untouched.
    result.emplace(chat::Content(C(borrowed->value())));
  };
  (attempt(std::type_identity<V>{}), ...);
  return result;
}

}  // namespace

std::optional<PyResult<chat::Content>> content_if_matching(PyObject* object) {
  // This order is the tag order and matches kContentVariants, so both lookups agree on which
  // alternative a class maps to.
  return first_matching<chat::Text, chat::AudioPointer, chat::ImagePointer, chat::ModelEndSampling, chat::Thinking,
                        chat::ToolError, chat::InvokeTool, chat::ToolDeclareJson, chat::ThinkingEffort>(object);
}

PyResult<chat::Content> content_from_python(PyObject* object) {
  // Only when no content class matches is the type name formatted; an error while getting or
  // printing it is returned in place of the TypeError.
  if (auto found = content_if_matching(object)) return std::move(*found);
  auto name = type_name_object(object);
  if (!name) return std::unexpected(std::move(name.error()));
  auto shown = printable_str(name->get());
  if (!shown) return std::unexpected(std::move(shown.error()));
  return std::unexpected(PyError::type_error(fmt::format("Expected Content variant, got {}", *shown)));
}

PyResult<chat::Content> message_content_from_python(PyObject* object) {
  // Same lookup, but the failure is a ValueError showing repr() of the object instead of its type
  // name.
  if (auto found = content_if_matching(object)) return std::move(*found);
  auto shown = printable_repr(object);
  if (!shown) return std::unexpected(std::move(shown.error()));
  return std::unexpected(PyError::value_error(
      fmt::format("value could not be deserialized or transformed into a Content value: {}", *shown)));
}

PyResult<Owned> content_to_python(const chat::Content& content) {
  return std::visit([](const auto& payload) { return into_python(payload); }, content);
}

PyResult<Owned> content_vec_to_pylist(std::vector<chat::Content> contents) {
  // The list is sized up front and each slot filled in place, which takes over the item's
  // reference; on an error the partly filled list is dropped with the returned error.
  Owned list = Owned::steal_or_stop(PyList_New(static_cast<Py_ssize_t>(contents.size())));
  for (std::size_t i = 0; i < contents.size(); ++i) {
    auto item = std::visit([](auto&& payload) { return into_python(std::move(payload)); }, std::move(contents[i]));
    if (!item) return std::unexpected(std::move(item.error()));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

namespace {

// Names in chat::Content alternative order: the index read_json_variant returns is used directly
// as the union index.
constexpr std::string_view kContentVariants[] = {"Text",       "AudioPointer",    "ImagePointer",
                                                 "ModelEndSampling", "Thinking", "ToolError",
                                                 "InvokeTool", "ToolDeclareJson", "ThinkingEffort"};

template <std::size_t... I>
JsonRead<chat::Content> read_content_payload(std::size_t index, const base::JsonValue& payload,
                                             std::index_sequence<I...>) {
  // Stays an error unless some J equals index, so an index outside the union never yields a value.
  JsonRead<chat::Content> result = std::unexpected(std::string());
  auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    if (J != index) return;
    // Only the alternative whose position equals index is read, so a payload is parsed with
    // exactly one record reader.
    auto read = read_record_json<std::variant_alternative_t<J, chat::Content>>(payload);
    if (!read) {
      result = std::unexpected(std::move(read.error()));
    } else {
      result = chat::Content(std::in_place_index<J>, std::move(*read));
    }
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  return result;
}

}  // namespace

PyResult<chat::SharedContent> SharedContentCodec::from_python(PyObject* object) {
  // Goes through message_content_from_python, so a non-content object raises the ValueError with
  // its repr.
  auto content = message_content_from_python(object);
  if (!content) return std::unexpected(std::move(content.error()));
  return chat::make_shared_content(std::move(*content));
}

PyResult<Owned> SharedContentCodec::to_python(const chat::SharedContent& value) { return content_to_python(*value); }

void SharedContentCodec::write_json(std::string& out, const chat::SharedContent& value) {
  // Written as a one-entry object from the variant name to the payload record, for example
  // {"Text": {...}}.
  out += '{';
  write_json_string(out, chat::content_variant_name(*value));
  out += ':';
  std::visit([&out](const auto& payload) { write_record_json(out, payload); }, *value);
  out += '}';
}

JsonRead<chat::SharedContent> SharedContentCodec::read_json(const base::JsonValue& value) {
  // The variant name picks the index; read_content_payload then parses the payload with that
  // alternative's record reader.
  auto variant = read_json_variant(value, kContentVariants);
  if (!variant) return std::unexpected(std::move(variant.error()));
  auto content = read_content_payload(variant->first, *variant->second,
                                      std::make_index_sequence<std::variant_size_v<chat::Content>>{});
  if (!content) return std::unexpected(std::move(content.error()));
  return chat::make_shared_content(std::move(*content));
}

void SharedContentCodec::write_msgpack(base::MsgpackWriter& out, const chat::SharedContent& value) {
  // Mirrors the JSON form: a data variant tagged with the variant name, then the payload record.
  out.begin_data_variant(chat::content_variant_name(*value));
  std::visit([&out](const auto& payload) { write_record_msgpack(out, payload); }, *value);
}

MsgpackRead<chat::SharedContent> SharedContentCodec::read_msgpack(base::MsgpackReader& reader) {
  static constexpr base::MsgpackEnumShape kShape{kContentEnumExpected, kContentVariants};
  std::optional<chat::Content> content;
  // The callback reads the payload for the decoded index and stores it in content, which is moved
  // out once the whole read succeeds.
  auto read = base::read_msgpack_data_variant(
      reader, kShape, [&](std::size_t index, base::MsgpackReader& r) -> std::expected<void, base::MsgpackReadError> {
        std::expected<void, base::MsgpackReadError> outcome;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
          auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
            if (J != index) return;
            auto payload = read_record_msgpack<std::variant_alternative_t<J, chat::Content>>(r);
            if (!payload) {
              outcome = std::unexpected(std::move(payload.error()));
              return;
            }
            content.emplace(std::in_place_index<J>, std::move(*payload));
          };
          (one(std::integral_constant<std::size_t, I>{}), ...);
        }(std::make_index_sequence<std::variant_size_v<chat::Content>>{});
        return outcome;
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return chat::make_shared_content(std::move(*content));
}

}  // namespace druvo::python
