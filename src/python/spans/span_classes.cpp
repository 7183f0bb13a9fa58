// The token-span classes: field codecs of the span fields, the class descriptions, and
// the entries that depart from the common value-class surface (short repr, lengths,
// TokenSpan's constructor and from_py, __getstate__ of the records that hold tensors).
#include "python/spans/span_classes.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "python/chat/chat_descriptions.h"
#include "python/chat/id_objects.h"
#include "python/chat/sequence_argument.h"
#include "python/spans/span_tensor.h"

namespace druvo::python {
namespace {

// Reads a Python number as a double and narrows it to float. Errors from the f64 reader pass
// through unchanged.
PyResult<float> f32_from_python(PyObject* object) {
  auto value = f64_from_python(object);
  if (!value) return std::unexpected(std::move(value.error()));
  return static_cast<float>(*value);
}

// A tensor writer failure met while writing a JSON state: the writers of the field
// codecs cannot fail, so the failure is noted here and the state method reports it.
thread_local std::optional<std::string> json_write_failure;

// --- Field codecs -------------------------------------------------------------------------

struct SharedTokenIdsCodec {
  using Type = chat::SharedTokenIds;
  // Elements are read one by one as u32. The finished vector is moved into newly allocated shared
  // TokenIds storage.
  static PyResult<Type> from_python(PyObject* object) {
    auto ids = sequence_from_python<std::uint32_t>(object, u32_from_python);
    if (!ids) return std::unexpected(std::move(ids.error()));
    return std::make_shared<chat::TokenIds>(std::move(*ids));
  }
  static PyResult<Owned> to_python(const Type& value) { return u32_vec_to_pylist(*value); }
  // Writes a plain JSON array of integers, e.g. tokens 5, 17 and 9 give "[5,17,9]".
  static void write_json(std::string& out, const Type& value) {
    out += '[';
    for (std::size_t i = 0; i < value->size(); ++i) {
      if (i > 0) out += ',';
      write_json_u64(out, (*value)[i]);
    }
    out += ']';
  }
  // Anything but an array fails as "a sequence". The first element that is not a valid u32 ends
  // the read with that element's error.
  static JsonRead<Type> read_json(const base::JsonValue& value) {
    const base::JsonArray* array = value.as_array();
    if (array == nullptr) return std::unexpected(json_invalid_type(value, "a sequence"));
    chat::TokenIds ids;
    ids.reserve(array->size());
    for (const base::JsonValue& element : *array) {
      auto id = read_json_u32(element);
      if (!id) return std::unexpected(std::move(id.error()));
      ids.push_back(*id);
    }
    return std::make_shared<chat::TokenIds>(std::move(ids));
  }
  // Writes a msgpack array header with the element count, then each id as an unsigned integer;
  // read_msgpack reads the same layout back.
  static void write_msgpack(base::MsgpackWriter& out, const Type& value) {
    out.write_array_header(value->size());
    for (std::uint32_t id : *value) out.write_uint(id);
  }
  static MsgpackRead<Type> read_msgpack(base::MsgpackReader& reader) {
    chat::TokenIds ids;
    auto read = base::read_msgpack_list(reader, ids, [](base::MsgpackReader& r) { return base::read_msgpack_u32(r); });
    if (!read) return std::unexpected(std::move(read.error()));
    return std::make_shared<chat::TokenIds>(std::move(ids));
  }
};

struct F32ListCodec {
  using Type = std::vector<float>;
  // Same shape as the token codec, except that each element goes through the float narrowing
  // above.
  static PyResult<Type> from_python(PyObject* object) { return sequence_from_python<float>(object, f32_from_python); }
  static PyResult<Owned> to_python(const Type& value) { return f32_vec_to_pylist(value); }
  static void write_json(std::string& out, const Type& value) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      write_json_f32(out, value[i]);
    }
    out += ']';
  }
  static JsonRead<Type> read_json(const base::JsonValue& value) {
    const base::JsonArray* array = value.as_array();
    if (array == nullptr) return std::unexpected(json_invalid_type(value, "a sequence"));
    Type weights;
    weights.reserve(array->size());
    for (const base::JsonValue& element : *array) {
      auto number = read_json_f32(element);
      if (!number) return std::unexpected(std::move(number.error()));
      weights.push_back(*number);
    }
    return weights;
  }
  static void write_msgpack(base::MsgpackWriter& out, const Type& value) {
    out.write_array_header(value.size());
    for (float weight : value) out.write_f32(weight);
  }
  static MsgpackRead<Type> read_msgpack(base::MsgpackReader& reader) {
    Type weights;
    auto read =
        base::read_msgpack_list(reader, weights, [](base::MsgpackReader& r) { return base::read_msgpack_f32(r); });
    if (!read) return std::unexpected(std::move(read.error()));
    return weights;
  }
};

// Codec of the dmel field. Python conversions copy through span_tensor, and the serialized forms
// come from the ConcurrentTensor itself.
struct TensorCodec {
  using Type = torch::ConcurrentTensor;
  static PyResult<Type> from_python(PyObject* object) { return extract_concurrent_tensor(object); }
  static PyResult<Owned> to_python(const Type& value) { return concurrent_tensor_to_py(value); }
  // The JSON writer cannot return an error, so a failure is parked in json_write_failure and
  // "null" is written in place of the tensor. Only the first failure of a write is kept.
  static void write_json(std::string& out, const Type& value) {
    if (auto written = value.serialize_json(out); !written) {
      if (!json_write_failure) json_write_failure = std::move(written.error());
      out += "null";
    }
  }
  // The JSON form is an array of bytes. Each element must be an integer from 0 to 255, whether the
  // parser stored it as unsigned or signed; e.g. 300 or -1 fails against "u8". The collected bytes
  // are then decoded by deserialize_json.
  static JsonRead<Type> read_json(const base::JsonValue& value) {
    const base::JsonArray* array = value.as_array();
    if (array == nullptr) return std::unexpected(json_invalid_type(value, torch::ConcurrentTensor::kExpected));
    std::string bytes;
    bytes.reserve(array->size());
    for (const base::JsonValue& element : *array) {
      std::uint64_t byte = 0;
      if (const std::uint64_t* number = element.as_uint()) {
        if (*number > 255) return std::unexpected(json_invalid_value(fmt::format("integer `{}`", *number), "u8"));
        byte = *number;
      } else if (const std::int64_t* number = element.as_int()) {
        if (*number < 0 || *number > 255) {
          return std::unexpected(json_invalid_value(fmt::format("integer `{}`", *number), "u8"));
        }
        byte = static_cast<std::uint64_t>(*number);
      } else {
        return std::unexpected(json_invalid_type(element, "u8"));
      }
      bytes.push_back(static_cast<char>(byte));
    }
    return torch::ConcurrentTensor::deserialize_json(bytes);
  }
  // A writer already marked failed is left untouched. A tensor that cannot be encoded marks the
  // writer failed with its message.
  static void write_msgpack(base::MsgpackWriter& out, const Type& value) {
    if (out.failed()) return;
    if (auto written = value.serialize_msgpack(out); !written) out.fail(std::move(written.error()));
  }
  static MsgpackRead<Type> read_msgpack(base::MsgpackReader& reader) {
    return torch::ConcurrentTensor::deserialize_msgpack(reader);
  }
};

// Names of the span alternatives, indexed by position in chat::Span. Writers look the name up with
// index(), and readers map the found index back to the alternative, so this order must follow the
// variant's order.
constexpr std::string_view kSpanVariants[] = {"EncodedTextTokenSpan", "ImageAssetPointerTokenSpan", "DmelTokenSpan",
                                              "PaddingTokenSpan"};

struct SpanCodec {
  using Type = chat::Span;
  static PyResult<Type> from_python(PyObject* object) { return span_from_python(object); }
  static PyResult<Owned> to_python(const Type& value) { return span_ref_into_python(value); }
  // Writes an externally tagged object: one key, the variant name, whose value is the record, e.g.
  // {"PaddingTokenSpan":{...}}.
  static void write_json(std::string& out, const Type& value) {
    out += '{';
    write_json_string(out, kSpanVariants[value.index()]);
    out += ':';
    std::visit([&out](const auto& payload) { write_record_json(out, payload); }, value);
    out += '}';
  }
  static JsonRead<Type> read_json(const base::JsonValue& value) {
    // Yields the matched variant's index and a pointer to its payload value.
    auto variant = read_json_variant(value, kSpanVariants);
    if (!variant) return std::unexpected(std::move(variant.error()));
    // A placeholder that the fold below replaces. Only the alternative whose index J equals the
    // read index runs its reader.
    JsonRead<Type> result = std::unexpected(std::string());
    // The index sequence expands to one lambda call per alternative. Each record type is thus
    // named at compile time, while the choice among them is made at run time.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
        if (J != variant->first) return;
        auto read = read_record_json<std::variant_alternative_t<J, Type>>(*variant->second);
        if (!read) {
          result = std::unexpected(std::move(read.error()));
        } else {
          result = Type(std::in_place_index<J>, std::move(*read));
        }
      };
      (one(std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<std::variant_size_v<Type>>{});
    return result;
  }
  static void write_msgpack(base::MsgpackWriter& out, const Type& value) {
    // begin_data_variant writes the tag by name, and the record body follows as the payload.
    out.begin_data_variant(kSpanVariants[value.index()]);
    std::visit([&out](const auto& payload) { write_record_msgpack(out, payload); }, value);
  }
  static MsgpackRead<Type> read_msgpack(base::MsgpackReader& reader) {
    static constexpr base::MsgpackEnumShape kShape{"enum Span", kSpanVariants};
    std::optional<Type> span;
    // The callback receives the tag's index and reads the payload with the same compile-time fold
    // as read_json, storing the record in span. A payload error is returned through outcome and
    // becomes the read error.
    auto read = base::read_msgpack_data_variant(
        reader, kShape, [&](std::size_t index, base::MsgpackReader& r) -> std::expected<void, base::MsgpackReadError> {
          std::expected<void, base::MsgpackReadError> outcome;
          [&]<std::size_t... I>(std::index_sequence<I...>) {
            auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
              if (J != index) return;
              auto payload = read_record_msgpack<std::variant_alternative_t<J, Type>>(r);
              if (!payload) {
                outcome = std::unexpected(std::move(payload.error()));
                return;
              }
              span.emplace(std::in_place_index<J>, std::move(*payload));
            };
            (one(std::integral_constant<std::size_t, I>{}), ...);
          }(std::make_index_sequence<std::variant_size_v<Type>>{});
          return outcome;
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(*span);
  }
};

// Reuses the generic list codec for TokenSpan elements and supplies only its own from_python.
struct TokenSpanListCodec : ListCodec<chat::TokenSpan> {
  static PyResult<Type> from_python(PyObject* object) {
    return list_from_python<chat::TokenSpan>(object);
  }
};

// --- Descriptions ---------------------------------------------------------------------------

struct EncodedTextTokenSpanDescription : ValueClassDefaults {
  using Value = chat::EncodedTextTokenSpan;
  using Fields = FieldList<Field<"tokens", &chat::EncodedTextTokenSpan::tokens, SharedTokenIdsCodec>>;
  static constexpr const char* name = "EncodedTextTokenSpan";
  static constexpr const char* doc = "EncodedTextTokenSpan(tokens)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, tokens=...)\n--\n\n";
  static constexpr std::size_t required = 1;
  // The generic repr is switched off because encoded_text_repr is installed as the tp_repr slot
  // further below.
  static constexpr bool generic_repr = false;
};

struct PaddingTokenSpanDescription : ValueClassDefaults {
  using Value = chat::PaddingTokenSpan;
  using Fields = FieldList<Field<"num_tokens", &chat::PaddingTokenSpan::num_tokens, U32Codec>>;
  static constexpr const char* name = "PaddingTokenSpan";
  static constexpr const char* doc = "PaddingTokenSpan(num_tokens)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, num_tokens=...)\n--\n\n";
  static constexpr std::size_t required = 1;
};

struct DmelTokenSpanDescription : ValueClassDefaults {
  using Value = chat::DmelTokenSpan;
  using Fields = FieldList<Field<"dmel", &chat::DmelTokenSpan::dmel, TensorCodec>,
                           Field<"target_audio_token", &chat::DmelTokenSpan::target_audio_token, U32Codec>>;
  static constexpr const char* name = "DmelTokenSpan";
  static constexpr const char* doc = "DmelTokenSpan(dmel, target_audio_token)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, dmel=..., target_audio_token=...)\n--\n\n";
  static constexpr std::size_t required = 2;
  // The generic __getstate__ is replaced by state_with_tensors, which turns a tensor encoding
  // failure into ValueError.
  static constexpr bool generic_getstate = false;
};

struct ImageAssetPointerTokenSpanDescription : ValueClassDefaults {
  using Value = chat::ImageAssetPointerTokenSpan;
  using Fields = FieldList<
      Field<"location", &chat::ImageAssetPointerTokenSpan::location, TextCodec>,
      Field<"format", &chat::ImageAssetPointerTokenSpan::format, MemberCodec<chat::ImageFormat>>,
      Field<"width", &chat::ImageAssetPointerTokenSpan::width, U32Codec>,
      Field<"height", &chat::ImageAssetPointerTokenSpan::height, U32Codec>,
      Field<"num_tokens", &chat::ImageAssetPointerTokenSpan::num_tokens, U32Codec>,
      Field<"virtual_width", &chat::ImageAssetPointerTokenSpan::virtual_width, OptionalU32Codec>,
      Field<"virtual_height", &chat::ImageAssetPointerTokenSpan::virtual_height, OptionalU32Codec>>;
  static constexpr const char* name = "ImageAssetPointerTokenSpan";
  static constexpr const char* doc =
      "ImageAssetPointerTokenSpan(location, format, width, height, num_tokens, virtual_width=None, "
      "virtual_height=None)\n--\n\n";
  static constexpr const char* copy_doc =
      "copy($self, location=..., format=..., width=..., height=..., num_tokens=..., virtual_width=..., "
      "virtual_height=...)\n--\n\n";
  // The first five fields must be given. virtual_width and virtual_height may be left out and
  // default to None, as the doc string shows.
  static constexpr std::size_t required = 5;
};

struct TokenSpanDescription : ValueClassDefaults {
  using Value = chat::TokenSpan;
  using Fields = FieldList<Field<"span", &chat::TokenSpan::span, SpanCodec, Access::ReadOnly>>;
  static constexpr const char* name = "TokenSpan";
  static constexpr const char* doc = "TokenSpan(span=...)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self)\n--\n\n";
  static constexpr std::size_t required = 0;
  // __new__, __getnewargs__ and __getstate__ come from the entries further below instead of the
  // generic ones.
  static constexpr bool generic_new = false;
  static constexpr bool copy_without_arguments = true;
  static constexpr bool generic_getnewargs = false;
  static constexpr bool generic_getstate = false;
};

struct TrainingExampleDescription : ValueClassDefaults {
  using Value = chat::TrainingExample;
  using Fields =
      FieldList<Field<"input_token_spans", &chat::TrainingExample::input_token_spans, TokenSpanListCodec>,
                Field<"per_token_loss_weight_unshifted", &chat::TrainingExample::per_token_loss_weight_unshifted,
                      F32ListCodec>>;
  static constexpr const char* name = "TrainingExample";
  static constexpr const char* doc = "TrainingExample(input_token_spans, per_token_loss_weight_unshifted)\n--\n\n";
  static constexpr const char* copy_doc =
      "copy($self, input_token_spans=..., per_token_loss_weight_unshifted=...)\n--\n\n";
  static constexpr std::size_t required = 2;
  // Its spans may hold dmel tensors, so it also uses state_with_tensors.
  static constexpr bool generic_getstate = false;
};

}  // namespace

// Specialises DescriptionOf for each value type, so templates keyed on the value type reach the
// matching description.
#define DRUVO_SPAN_DESCRIPTION_OF(T, D) \
  template <>                           \
  struct DescriptionOf<T> : D {};
DRUVO_SPAN_DESCRIPTION_OF(chat::EncodedTextTokenSpan, EncodedTextTokenSpanDescription)
DRUVO_SPAN_DESCRIPTION_OF(chat::PaddingTokenSpan, PaddingTokenSpanDescription)
DRUVO_SPAN_DESCRIPTION_OF(chat::DmelTokenSpan, DmelTokenSpanDescription)
DRUVO_SPAN_DESCRIPTION_OF(chat::ImageAssetPointerTokenSpan, ImageAssetPointerTokenSpanDescription)
DRUVO_SPAN_DESCRIPTION_OF(chat::TokenSpan, TokenSpanDescription)
DRUVO_SPAN_DESCRIPTION_OF(chat::TrainingExample, TrainingExampleDescription)
#undef DRUVO_SPAN_DESCRIPTION_OF

constinit ClassDef encoded_text_token_span_class{ValueClass<EncodedTextTokenSpanDescription>::spec()};
// Each class definition is built at compile time from its description. Its registry receives the
// extra entries through the MethodBlocks at the end.
constinit ClassDef padding_token_span_class{ValueClass<PaddingTokenSpanDescription>::spec()};
constinit ClassDef dmel_token_span_class{ValueClass<DmelTokenSpanDescription>::spec()};
constinit ClassDef image_asset_pointer_token_span_class{ValueClass<ImageAssetPointerTokenSpanDescription>::spec()};
constinit ClassDef token_span_class{ValueClass<TokenSpanDescription>::spec()};
constinit ClassDef training_example_class{ValueClass<TrainingExampleDescription>::spec()};

// --- Conversions -----------------------------------------------------------------------------

PyResult<chat::Span> span_from_python(PyObject* object) {
  // Returns nothing when object is not a T, so the next alternative is tried. A T whose value
  // cannot be borrowed returns that error; a successful borrow is copied into a new span.
  auto take = [&]<class T>(std::type_identity<T>) -> std::optional<PyResult<chat::Span>> {
    if (!is_instance<T>(object)) return std::nullopt;
    auto borrowed = borrow_value<T>(object);
    if (!borrowed) return PyResult<chat::Span>(std::unexpected(std::move(borrowed.error())));
    return PyResult<chat::Span>(chat::Span(T(borrowed->value())));
  };
  // The four variant classes are tried in this order, and the first match wins.
  if (auto span = take(std::type_identity<chat::EncodedTextTokenSpan>{})) return std::move(*span);
  if (auto span = take(std::type_identity<chat::ImageAssetPointerTokenSpan>{})) return std::move(*span);
  if (auto span = take(std::type_identity<chat::DmelTokenSpan>{})) return std::move(*span);
  if (auto span = take(std::type_identity<chat::PaddingTokenSpan>{})) return std::move(*span);
  // No variant matched, so the TypeError names the object's type.
  auto name = type_name_object(object);
  if (!name) return std::unexpected(std::move(name.error()));
  auto shown = printable_str(name->get());
  if (!shown) return std::unexpected(std::move(shown.error()));
  return std::unexpected(PyError::type_error(fmt::format("Expected Span variant, got {}", *shown)));
}

PyResult<Owned> span_ref_into_python(const chat::Span& span) {
  // Dispatches on the active alternative and converts that record into its own Python class.
  return std::visit([](const auto& payload) { return into_python(payload); }, span);
}

std::vector<chat::TokenSpan> clone_token_span_vec(const std::vector<chat::TokenSpan>& spans) { return spans; }

PyResult<Owned> token_span_vec_to_pylist(std::vector<chat::TokenSpan> spans) {
  return list_to_python<chat::TokenSpan>(spans);
}

PyResult<Owned> training_example_vec_to_pylist(std::vector<chat::TrainingExample> examples) {
  return list_to_python<chat::TrainingExample>(examples);
}

// Each float is widened to a Python float. release hands the new reference to the list slot, which
// PyList_SET_ITEM takes without adding one.
Owned f32_vec_to_pylist(const std::vector<float>& values) {
  Owned list = Owned::steal_or_stop(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f64_to_python(values[i]).release());
  }
  return list;
}

Owned u32_vec_to_pylist(const std::vector<std::uint32_t>& values) { return u32_list_to_python(values); }

namespace {

// --- Entries beyond the common surface --------------------------------------------------------

// __getstate__ of a record that may hold a tensor: a tensor that cannot be encoded
// fails the state, reported on standard error and raised as ValueError.
template <class T>
PyResult<Owned> state_with_tensors(PyObject* self, PyObject*) {
  auto borrowed = borrow_value<T>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  // Cleared first, so a failure left by an earlier write on this thread cannot be reported against
  // this record.
  json_write_failure.reset();
  std::string out;
  out.reserve(128);
  // Tensor fields in the record, including those nested in spans, report failures through
  // json_write_failure instead of a return value.
  write_record_json<T>(out, borrowed->value());
  // The parked message is taken and cleared, printed to standard error as "Serialization error:
  // ...", and raised as ValueError. The partial JSON is discarded.
  if (json_write_failure) {
    std::string message = std::move(*json_write_failure);
    json_write_failure.reset();
    std::fprintf(stderr, "Serialization error: %s\n", message.c_str());
    return std::unexpected(PyError::value_error(std::move(message)));
  }
  // On success, the state is the record's JSON text as a Python str.
  return text_to_python(out);
}

template <class T, class Count>
PyResult<Owned> token_count(PyObject* self, PyObject*) {
  auto borrowed = borrow_value<T>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  // Count is a stateless functor chosen per class, e.g. PaddingCount returns num_tokens.
  return u64_to_python(Count{}(borrowed->value()));
}

template <class T, class Count>
PyResult<Py_ssize_t> length(PyObject* self) {
  auto borrowed = borrow_value<T>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  const std::uint64_t count = Count{}(borrowed->value());
  // len() must fit in Py_ssize_t, so a larger count raises OverflowError with no message.
  if (count > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    return std::unexpected(PyError::lazy(Owned::borrow(PyExc_OverflowError), Owned()));
  }
  return static_cast<Py_ssize_t>(count);
}

struct EncodedTextCount {
  std::uint64_t operator()(const chat::EncodedTextTokenSpan& v) const { return v.tokens->size(); }
};
struct PaddingCount {
  std::uint64_t operator()(const chat::PaddingTokenSpan& v) const { return v.num_tokens; }
};
struct DmelCount {
  // The dmel token count is the size of the tensor's first dimension, e.g. a 120×80 tensor counts
  // 120. A negative size is reported as 0.
  std::uint64_t operator()(const chat::DmelTokenSpan& v) const {
    const std::int64_t size = torch::concurrent_tensor_dim_size(v.dmel, 0);
    return size < 0 ? 0 : static_cast<std::uint64_t>(size);
  }
};

// repr uses chat::short_repr instead of listing the fields.
PyResult<Owned> encoded_text_repr(PyObject* self) {
  auto borrowed = borrow_value<chat::EncodedTextTokenSpan>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return text_to_python(chat::short_repr(borrowed->value()));
}

// Getter of int_tokens: the shared token ids, returned as a new Python list of ints.
PyResult<Owned> encoded_text_int_tokens(PyObject* self, void*) {
  auto borrowed = borrow_value<chat::EncodedTextTokenSpan>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return u32_vec_to_pylist(*borrowed->value().tokens);
}

// Entries specific to EncodedTextTokenSpan: the int_tokens property and token_count.
const ItemDef encoded_text_item_defs[] = {
    property_getter<encoded_text_int_tokens>("int_tokens", "Get the tokens as a list of integers"),
    noargs_method<token_count<chat::EncodedTextTokenSpan, EncodedTextCount>>("token_count",
                                                                            "token_count($self)\n--\n\n"),
};
// repr and len(). len(span) equals token_count(), since both use EncodedTextCount.
const SlotDef encoded_text_slots[] = {
    entry_slot<encoded_text_repr>(Py_tp_repr),
    entry_slot<length<chat::EncodedTextTokenSpan, EncodedTextCount>>(Py_mp_length),
};
const ClassItems encoded_text_items{encoded_text_item_defs, encoded_text_slots};

const ItemDef padding_item_defs[] = {
    noargs_method<token_count<chat::PaddingTokenSpan, PaddingCount>>("token_count", "token_count($self)\n--\n\n"),
};
// len() of a padding span is its num_tokens.
const SlotDef padding_slots[] = {entry_slot<length<chat::PaddingTokenSpan, PaddingCount>>(Py_mp_length)};
const ClassItems padding_items{padding_item_defs, padding_slots};

// token_count and len() share DmelCount. __getstate__ goes through state_with_tensors because the
// dmel field is a tensor.
const ItemDef dmel_item_defs[] = {
    noargs_method<token_count<chat::DmelTokenSpan, DmelCount>>("token_count", "token_count($self)\n--\n\n"),
    noargs_method<state_with_tensors<chat::DmelTokenSpan>>("__getstate__", "__getstate__($self)\n--\n\n"),
};
const SlotDef dmel_slots[] = {entry_slot<length<chat::DmelTokenSpan, DmelCount>>(Py_mp_length)};
const ClassItems dmel_items{dmel_item_defs, dmel_slots};

// TokenSpan(span=...): no argument or the Ellipsis gives the default span.
PyResult<Owned> token_span_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view names[] = {"span"};
  static constexpr ArgumentSpec spec{"TokenSpan", "__new__", names, 0, 0};
  auto bound = bind_tuple_and_dict<1>(spec, args, kwargs);
  if (!bound) return std::unexpected(std::move(bound.error()));
  // A default TokenSpan carries the default span, which is kept when span is absent or is the
  // Ellipsis.
  chat::TokenSpan value;
  PyObject* span = (*bound)[0];
  if (span != nullptr && !is_ellipsis(span)) {
    // convert_argument labels a conversion failure with the parameter name "span".
    auto converted = convert_argument(span, "span", span_from_python);
    if (!converted) return std::unexpected(std::move(converted.error()));
    value.span = std::move(*converted);
  }
  // The object is built for subtype, so subclasses of TokenSpan construct through this function
  // too.
  return create_object_of_subtype<ValueLayer<chat::TokenSpan>>(subtype, std::tuple<chat::TokenSpan>(std::move(value)));
}

// from_py(v): a TokenSpan (copied) or a bare span object, wrapped.
PyResult<Owned> token_span_from_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"v"};
  static constexpr ArgumentSpec spec{"TokenSpan", "from_py", positional, 0, 1};
  auto bound = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  PyObject* v = (*bound)[0];
  // A TokenSpan that cannot be borrowed falls through to the type error below.
  if (is_instance<chat::TokenSpan>(v)) {
    // The TokenSpan is copied into a new object rather than v being returned.
    if (auto borrowed = borrow_value<chat::TokenSpan>(v)) return into_python(chat::TokenSpan(borrowed->value()));
  }
  // An object of any of the four variant classes is wrapped in a new TokenSpan; span_from_python
  // copies its value.
  if (is_instance<chat::EncodedTextTokenSpan>(v) || is_instance<chat::ImageAssetPointerTokenSpan>(v) ||
      is_instance<chat::DmelTokenSpan>(v) || is_instance<chat::PaddingTokenSpan>(v)) {
    auto span = span_from_python(v);
    if (!span) return std::unexpected(std::move(span.error()));
    return into_python(chat::TokenSpan{std::move(*span)});
  }
  // Any other type, or a TokenSpan that could not be borrowed, ends in a TypeError naming the
  // type.
  auto name = type_name_object(v);
  if (!name) return std::unexpected(std::move(name.error()));
  auto shown = printable_str(name->get());
  if (!shown) return std::unexpected(std::move(shown.error()));
  return std::unexpected(PyError::type_error(fmt::format("expected TokenSpan or variant struct, got {}", *shown)));
}

// Unpickling reconstructs through __new__ with no arguments, which gives the default span; the
// span itself travels in the __getstate__ JSON. Borrowing first makes a self that is not a
// TokenSpan raise instead of returning the tuple.
PyResult<Owned> token_span_getnewargs(PyObject* self, PyObject*) {
  auto borrowed = borrow_value<chat::TokenSpan>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return Owned::steal_or_stop(PyTuple_New(0));
}

// from_py is a static method, so it is called on the class and no instance is bound.
const ItemDef token_span_item_defs[] = {
    fastcall_method<token_span_from_py>("from_py", "from_py(v)\n--\n\n", METH_STATIC),
    noargs_method<token_span_getnewargs>("__getnewargs__", "__getnewargs__($self)\n--\n\n"),
    noargs_method<state_with_tensors<chat::TokenSpan>>("__getstate__", "__getstate__($self)\n--\n\n"),
};
// Replaces the generic constructor with token_span_new.
const SlotDef token_span_slots[] = {entry_slot<token_span_new>(Py_tp_new)};
const ClassItems token_span_items{token_span_item_defs, token_span_slots};

const ItemDef training_example_item_defs[] = {
    noargs_method<state_with_tensors<chat::TrainingExample>>("__getstate__", "__getstate__($self)\n--\n\n"),
};
// No slots are replaced for TrainingExample; only __getstate__ is added.
const ClassItems training_example_items{training_example_item_defs, {}};

// Each block links a class's registry to the extra entries listed above.
MethodBlock encoded_text_block{encoded_text_token_span_class.registry, encoded_text_items};
MethodBlock padding_block{padding_token_span_class.registry, padding_items};
MethodBlock dmel_block{dmel_token_span_class.registry, dmel_items};
MethodBlock token_span_block{token_span_class.registry, token_span_items};
MethodBlock training_example_block{training_example_class.registry, training_example_items};

}  // namespace
}  // namespace druvo::python
