#pragma once
// The common surface of the chat value classes, written once over a field table: each
// class names its core value type, its fields (name, member, codec, property access)
// and its texts, and gets the constructor, properties, copy, default, __repr__,
// equality, __getnewargs__, the JSON state (__getstate__, __setstate__) and pickling
// through MessagePack bytes (__reduce__, druvo_unpickle_from_bytes) from the templates
// below. Classes that depart from the common surface turn single parts off and register
// their own entries in a method block.
#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/msgpack.h"
#include "base/msgpack_record.h"
#include "base/msgpack_write.h"
#include "python/chat/chat_enums.h"
#include "python/chat/chat_json.h"
#include "python/chat/chat_support.h"
#include "python/chat/sequence_argument.h"
#include "python/machinery/arguments.h"
#include "python/machinery/class_object.h"
#include "python/machinery/entry.h"
#include "python/machinery/error.h"
#include "python/machinery/objects.h"

namespace druvo::python {

// --- Objects holding one core value --------------------------------------------------

template <class T>
struct ValueLayer {
  using Base = void;
  using Value = T;
  static constexpr Threading threading = Threading::AnyThread;
};

// ClassOf<T>::def() is the class object cell of the class that holds a T.
template <class T>
struct ClassOf;

template <class T>
ClassDef& class_def() {
  return ClassOf<T>::def();
}

template <class T>
PyTypeObject* class_type() {
  return type_object_or_stop(class_def<T>());
}

// The type check: the class itself or a subtype.
template <class T>
bool is_instance(PyObject* object) {
  PyTypeObject* type = class_type<T>();
  return Py_TYPE(object) == type || PyType_IsSubtype(Py_TYPE(object), type) != 0;
}

template <class T>
PyResult<void> downcast(PyObject* object) {
  if (is_instance<T>(object)) return {};
  return std::unexpected(not_an_instance(object, class_def<T>().spec.name));
}

template <class T>
PyResult<SharedRef<ValueLayer<T>>> borrow_value(PyObject* object) {
  return borrow_shared<ValueLayer<T>>(object);
}

template <class T>
PyResult<ExclusiveRef<ValueLayer<T>>> borrow_value_mut(PyObject* object) {
  return borrow_exclusive<ValueLayer<T>>(object);
}

// Copy-out extraction: type check, shared borrow, copy of the held value.
template <class T>
PyResult<T> extract_clone(PyObject* object) {
  if (auto checked = downcast<T>(object); !checked) return std::unexpected(std::move(checked.error()));
  auto borrowed = borrow_value<T>(object);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return T(borrowed->value());
}

// A new object of the class holding `value`.
template <class T>
PyResult<Owned> into_python(T value) {
  return create_class_object<ValueLayer<T>>(class_def<T>(), std::tuple<T>(std::move(value)));
}

// --- Field codecs: Python object <-> field value <-> JSON state ---------------------
//
// A codec converts a field's value from and to Python (`from_python`, `to_python`) and
// writes and reads it in the JSON state (`write_json`, `read_json`).

// DescriptionOf<T> is the description (field table) of the class holding a T.
template <class T>
struct DescriptionOf;

template <class R>
void write_record_json(std::string& out, const R& value);
template <class R>
JsonRead<R> read_record_json(const base::JsonValue& value);

// A reader's result in the MessagePack form.
template <class T>
using MsgpackRead = std::expected<T, base::MsgpackReadError>;

template <class R>
void write_record_msgpack(base::MsgpackWriter& out, const R& value);
template <class R>
MsgpackRead<R> read_record_msgpack(base::MsgpackReader& reader);

// An optional value: None / null for an absent one, otherwise the plain codec.
template <class Plain>
struct OptionalCodec {
  using Type = std::optional<typename Plain::Type>;
  static PyResult<Type> from_python(PyObject* object) {
    if (object == Py_None) return Type();
    auto value = Plain::from_python(object);
    if (!value) return std::unexpected(std::move(value.error()));
    return Type(std::move(*value));
  }
  static PyResult<Owned> to_python(const Type& value) { return value ? Plain::to_python(*value) : none_object(); }
  static void write_json(std::string& out, const Type& value) {
    if (value) {
      Plain::write_json(out, *value);
    } else {
      out += "null";
    }
  }
  static JsonRead<Type> read_json(const base::JsonValue& value) {
    if (value.is_null()) return Type();
    auto plain = Plain::read_json(value);
    if (!plain) return std::unexpected(std::move(plain.error()));
    return Type(std::move(*plain));
  }
  static void write_msgpack(base::MsgpackWriter& out, const Type& value) {
    if (value) {
      Plain::write_msgpack(out, *value);
    } else {
      out.write_nil();
    }
  }
  static MsgpackRead<Type> read_msgpack(base::MsgpackReader& reader) {
    Type value;
    auto read = base::read_msgpack_optional(reader, value, [](base::MsgpackReader& r) { return Plain::read_msgpack(r); });
    if (!read) return std::unexpected(std::move(read.error()));
    return value;
  }
};

struct TextCodec {
  using Type = std::string;
  static PyResult<Type> from_python(PyObject* object) { return text_from_python(object); }
  static PyResult<Owned> to_python(const Type& value) { return text_to_python(value); }
  static void write_json(std::string& out, const Type& value) { write_json_string(out, value); }
  static JsonRead<Type> read_json(const base::JsonValue& value) { return read_json_string(value); }
  static void write_msgpack(base::MsgpackWriter& out, const Type& value) { out.write_str(value); }
  static MsgpackRead<Type> read_msgpack(base::MsgpackReader& reader) { return base::read_msgpack_string(reader); }
};
using OptionalTextCodec = OptionalCodec<TextCodec>;

struct U32Codec {
  using Type = std::uint32_t;
  static PyResult<Type> from_python(PyObject* object) { return u32_from_python(object); }
  static PyResult<Owned> to_python(Type value) { return u64_to_python(value); }
  static void write_json(std::string& out, Type value) { write_json_u64(out, value); }
  static JsonRead<Type> read_json(const base::JsonValue& value) { return read_json_u32(value); }
  static void write_msgpack(base::MsgpackWriter& out, Type value) { out.write_uint(value); }
  static MsgpackRead<Type> read_msgpack(base::MsgpackReader& reader) { return base::read_msgpack_u32(reader); }
};
using OptionalU32Codec = OptionalCodec<U32Codec>;

struct U64Codec {
  using Type = std::uint64_t;
  static PyResult<Type> from_python(PyObject* object) { return u64_from_python(object); }
  static PyResult<Owned> to_python(Type value) { return u64_to_python(value); }
  static void write_json(std::string& out, Type value) { write_json_u64(out, value); }
  static JsonRead<Type> read_json(const base::JsonValue& value) { return read_json_u64(value); }
  static void write_msgpack(base::MsgpackWriter& out, Type value) { out.write_uint(value); }
  static MsgpackRead<Type> read_msgpack(base::MsgpackReader& reader) { return base::read_msgpack_u64(reader); }
};
using OptionalU64Codec = OptionalCodec<U64Codec>;

struct F64Codec {
  using Type = double;
  static PyResult<Type> from_python(PyObject* object) { return f64_from_python(object); }
  static PyResult<Owned> to_python(Type value) { return f64_to_python(value); }
  static void write_json(std::string& out, Type value) { write_json_f64(out, value); }
  static JsonRead<Type> read_json(const base::JsonValue& value) { return read_json_f64(value); }
  static void write_msgpack(base::MsgpackWriter& out, Type value) { out.write_f64(value); }
  static MsgpackRead<Type> read_msgpack(base::MsgpackReader& reader) { return base::read_msgpack_f64(reader); }
};
using OptionalF64Codec = OptionalCodec<F64Codec>;

struct BoolCodec {
  using Type = bool;
  static PyResult<Type> from_python(PyObject* object) { return bool_from_python(object); }
  static PyResult<Owned> to_python(Type value) { return bool_to_python(value); }
  static void write_json(std::string& out, Type value) { out += value ? "true" : "false"; }
  static JsonRead<Type> read_json(const base::JsonValue& value) { return read_json_bool(value); }
  static void write_msgpack(base::MsgpackWriter& out, Type value) { out.write_bool(value); }
  static MsgpackRead<Type> read_msgpack(base::MsgpackReader& reader) { return base::read_msgpack_bool(reader); }
};

// A bool, or a NumPy boolean scalar.
struct LenientBoolCodec : BoolCodec {
  static PyResult<Type> from_python(PyObject* object) { return bool_or_numpy_bool_from_python(object); }
};

template <class E>
struct MemberCodec {
  using Type = E;
  static PyResult<Type> from_python(PyObject* object) { return enum_from_python<E>(object); }
  static PyResult<Owned> to_python(Type value) { return member_object(value); }
  static void write_json(std::string& out, Type value) { write_json_string(out, chat::variant_name(value)); }
  static JsonRead<Type> read_json(const base::JsonValue& value) {
    auto index = read_json_member(value, member_names<E>());
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
  }
  static void write_msgpack(base::MsgpackWriter& out, Type value) { out.write_unit_variant(chat::variant_name(value)); }
  static MsgpackRead<Type> read_msgpack(base::MsgpackReader& reader) {
    const base::MsgpackEnumShape shape{member_enum_expected<E>(), member_names<E>()};
    auto index = base::read_msgpack_unit_variant(reader, shape);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
  }
};

template <class E>
using OptionalMemberCodec = OptionalCodec<MemberCodec<E>>;

// A nested record: an object of its class, copied in and out.
template <class R>
struct RecordCodec {
  using Type = R;
  static PyResult<Type> from_python(PyObject* object) { return extract_clone<R>(object); }
  static PyResult<Owned> to_python(const Type& value) { return into_python<R>(value); }
  static void write_json(std::string& out, const Type& value) { write_record_json<R>(out, value); }
  static JsonRead<Type> read_json(const base::JsonValue& value) { return read_record_json<R>(value); }
  static void write_msgpack(base::MsgpackWriter& out, const Type& value) { write_record_msgpack<R>(out, value); }
  static MsgpackRead<Type> read_msgpack(base::MsgpackReader& reader) { return read_record_msgpack<R>(reader); }
};

template <class R>
using OptionalRecordCodec = OptionalCodec<RecordCodec<R>>;

// A new Python list of new objects, one per element.
template <class R>
PyResult<Owned> list_to_python(const std::vector<R>& values) {
  Owned list = Owned::steal_or_stop(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto item = into_python<R>(values[i]);
    if (!item) return std::unexpected(std::move(item.error()));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

// The list argument of a value class: the list conversion of sequence_argument.h with
// each item copied out of an object of the element class.
template <class R>
PyResult<std::vector<R>> list_from_python(PyObject* object) {
  return sequence_from_python<R>(object, [](PyObject* item) { return extract_clone<R>(item); });
}

template <class R>
void write_list_json(std::string& out, const std::vector<R>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    write_record_json<R>(out, values[i]);
  }
  out += ']';
}

template <class R>
JsonRead<std::vector<R>> read_list_json(const base::JsonValue& value) {
  const base::JsonArray* array = value.as_array();
  if (array == nullptr) return std::unexpected(json_invalid_type(value, "a sequence"));
  std::vector<R> values;
  values.reserve(array->size());
  for (const base::JsonValue& element : *array) {
    auto read = read_record_json<R>(element);
    if (!read) return std::unexpected(std::move(read.error()));
    values.push_back(std::move(*read));
  }
  return values;
}

template <class R>
void write_list_msgpack(base::MsgpackWriter& out, const std::vector<R>& values) {
  out.write_array_header(values.size());
  for (const R& value : values) write_record_msgpack<R>(out, value);
}

template <class R>
MsgpackRead<std::vector<R>> read_list_msgpack(base::MsgpackReader& reader) {
  std::vector<R> values;
  auto read = base::read_msgpack_list(reader, values, [](base::MsgpackReader& r) { return read_record_msgpack<R>(r); });
  if (!read) return std::unexpected(std::move(read.error()));
  return values;
}

template <class R>
struct ListCodec {
  using Type = std::vector<R>;
  static PyResult<Type> from_python(PyObject* object) { return list_from_python<R>(object); }
  static PyResult<Owned> to_python(const Type& value) { return list_to_python<R>(value); }
  static void write_json(std::string& out, const Type& value) { write_list_json<R>(out, value); }
  static JsonRead<Type> read_json(const base::JsonValue& value) { return read_list_json<R>(value); }
  static void write_msgpack(base::MsgpackWriter& out, const Type& value) { write_list_msgpack<R>(out, value); }
  static MsgpackRead<Type> read_msgpack(base::MsgpackReader& reader) { return read_list_msgpack<R>(reader); }
};

// --- Field tables ----------------------------------------------------------------------

template <std::size_t N>
struct FieldName {
  char text[N]{};
  constexpr FieldName(const char (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
  constexpr std::string_view view() const { return std::string_view(text, N - 1); }
};

// How a field shows as a property: read and write, read only, or not at all (a class
// that computes the property itself).
enum class Access { ReadWrite, ReadOnly, Hidden };

template <FieldName Name, auto Member, class Codec, Access A = Access::ReadWrite>
struct Field {
  static constexpr std::string_view name = Name.view();
  static constexpr const char* c_name = Name.text;
  static constexpr auto member = Member;
  using codec = Codec;
  static constexpr bool writable = A == Access::ReadWrite;
  static constexpr bool exposed = A != Access::Hidden;
};

template <class... F>
using FieldList = std::tuple<F...>;

// Converts one argument with its codec; a failure carries the argument note.
template <class F>
auto convert_field(PyObject* object) -> PyResult<typename F::codec::Type> {
  return convert_argument(object, F::name, [](PyObject* o) { return F::codec::from_python(o); });
}

template <class T, class F>
PyResult<Owned> get_field(PyObject* self, void*) {
  auto borrowed = borrow_value<T>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return F::codec::to_python(borrowed->value().*F::member);
}

// A setter converts first, then takes the exclusive borrow.
template <class T, class F>
PyResult<void> set_field(PyObject* self, PyObject* value, void*) {
  auto converted = convert_field<F>(value);
  if (!converted) return std::unexpected(std::move(converted.error()));
  auto borrowed = borrow_value_mut<T>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  borrowed->value().*F::member = std::move(*converted);
  return {};
}

// --- Records in the JSON state --------------------------------------------------------

// Calls visit(integral_constant<J>) for each field index J of the field tuple.
template <class FieldTuple, class Visit>
void for_each_field(Visit&& visit) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (visit(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<std::tuple_size_v<FieldTuple>>{});
}

template <class FieldTuple>
constexpr auto field_names() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::tuple_element_t<I, FieldTuple>::name...};
  }(std::make_index_sequence<std::tuple_size_v<FieldTuple>>{});
}

// One empty slot per field of a field tuple, for values read before they are stored:
// std::tuple<std::optional<codec type>...>.
template <class FieldTuple, class Indices = std::make_index_sequence<std::tuple_size_v<FieldTuple>>>
struct FieldValueSlots;
template <class FieldTuple, std::size_t... I>
struct FieldValueSlots<FieldTuple, std::index_sequence<I...>> {
  using type = std::tuple<std::optional<typename std::tuple_element_t<I, FieldTuple>::codec::Type>...>;
};

// Reads field `index` of `value` from a JSON value.
template <class FieldTuple, class R>
JsonRead<void> read_json_field(R& value, std::size_t index, const base::JsonValue& json) {
  JsonRead<void> outcome;
  for_each_field<FieldTuple>([&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    if (J != index) return;
    using F = std::tuple_element_t<J, FieldTuple>;
    auto read = F::codec::read_json(json);
    if (!read) {
      outcome = std::unexpected(std::move(read.error()));
      return;
    }
    value.*F::member = std::move(*read);
  });
  return outcome;
}

// A record as a JSON object of all its fields in declaration order.
template <class R>
void write_record_json(std::string& out, const R& value) {
  using FieldTuple = typename DescriptionOf<R>::Fields;
  out += '{';
  for_each_field<FieldTuple>([&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    using F = std::tuple_element_t<J, FieldTuple>;
    if (J > 0) out += ',';
    write_json_string(out, F::name);
    out += ':';
    F::codec::write_json(out, value.*F::member);
  });
  out += '}';
}

// A nested record: an object read by key (missing keys keep their defaults, unknown
// keys are skipped) or an array read by position.
template <class R>
JsonRead<R> read_record_json(const base::JsonValue& json) {
  using FieldTuple = typename DescriptionOf<R>::Fields;
  static constexpr auto kNames = field_names<FieldTuple>();
  R value{};
  const std::string expected = std::string("struct ") + DescriptionOf<R>::name;
  auto read = read_json_record_fields(json, kNames, expected, [&](std::size_t index, const base::JsonValue& field) {
    return read_json_field<FieldTuple>(value, index, field);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return value;
}

// --- Records in the MessagePack form -------------------------------------------------

// A record as a map of all its fields under their names, in declaration order.
template <class R>
void write_record_msgpack(base::MsgpackWriter& out, const R& value) {
  using FieldTuple = typename DescriptionOf<R>::Fields;
  out.begin_record(std::tuple_size_v<FieldTuple>);
  for_each_field<FieldTuple>([&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    using F = std::tuple_element_t<J, FieldTuple>;
    out.write_field_name(F::name);
    F::codec::write_msgpack(out, value.*F::member);
  });
}

// A record read by the codec's record rules; fields the input does not give keep their
// defaults.
template <class R>
MsgpackRead<R> read_record_msgpack(base::MsgpackReader& reader) {
  using FieldTuple = typename DescriptionOf<R>::Fields;
  static constexpr auto kNames = field_names<FieldTuple>();
  static const std::string expected = std::string("struct ") + DescriptionOf<R>::name;
  R value{};
  const base::MsgpackRecordShape shape{expected, kNames};
  auto read = base::read_msgpack_record(
      reader, shape, [&](std::size_t index, base::MsgpackReader& r) -> std::expected<void, base::MsgpackReadError> {
        std::expected<void, base::MsgpackReadError> outcome;
        for_each_field<FieldTuple>([&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
          if (J != index) return;
          using F = std::tuple_element_t<J, FieldTuple>;
          auto field = F::codec::read_msgpack(r);
          if (!field) {
            outcome = std::unexpected(std::move(field.error()));
            return;
          }
          value.*F::member = std::move(*field);
        });
        return outcome;
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return value;
}

// --- Classes -------------------------------------------------------------------------

// Defaults of a class description; a description overrides what differs.
struct ValueClassDefaults {
  static constexpr bool generic_new = true;        // the constructor over the field table
  static constexpr bool generic_copy = true;       // copy(field=..., ...) over the field table
  static constexpr bool copy_without_arguments = false;
  static constexpr bool generic_getnewargs = true;
  static constexpr bool generic_repr = true;        // __repr__ as the value's debug text
  static constexpr bool generic_getstate = true;    // __getstate__ whose writers cannot fail
};

// Assembles a class from its description `D`, which gives:
//   using Value; using Fields; name; doc (text signature); copy_doc; required (count
//   of leading required constructor parameters), and may override the defaults above
//   or add `static PyResult<void> validate(const Value&)` (run by the constructor and
//   copy before an object is made).
template <class D>
struct ValueClass {
  using T = typename D::Value;
  using FieldTuple = typename D::Fields;
  static constexpr std::size_t kFieldCount = std::tuple_size_v<FieldTuple>;
  static constexpr std::array<std::string_view, kFieldCount> kNames = field_names<FieldTuple>();
  static constexpr ArgumentSpec kNewSpec{D::name, "__new__", kNames, 0, D::required};
  static constexpr ArgumentSpec kCopySpec{D::name, "copy", kNames, 0, 0};

  static PyResult<void> validate(const T& value) {
    if constexpr (requires { D::validate(value); }) {
      return D::validate(value);
    } else {
      return {};
    }
  }

  // Converts the bound arguments in field order into `value`; `keep_ellipsis` makes an
  // Ellipsis keep the field (copy).
  static PyResult<void> convert_all(T& value, const std::array<PyObject*, kFieldCount>& bound, bool keep_ellipsis) {
    PyResult<void> outcome;
    for_each_field<FieldTuple>([&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      using F = std::tuple_element_t<J, FieldTuple>;
      if (!outcome) return;
      PyObject* argument = bound[J];
      if (argument == nullptr || (keep_ellipsis && is_ellipsis(argument))) return;
      auto converted = convert_field<F>(argument);
      if (!converted) {
        outcome = std::unexpected(std::move(converted.error()));
        return;
      }
      value.*F::member = std::move(*converted);
    });
    return outcome;
  }

  static PyResult<Owned> new_object(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    auto bound = bind_tuple_and_dict<kFieldCount>(kNewSpec, args, kwargs);
    if (!bound) return std::unexpected(std::move(bound.error()));
    T value{};
    if (auto converted = convert_all(value, *bound, false); !converted) {
      return std::unexpected(std::move(converted.error()));
    }
    if (auto valid = validate(value); !valid) return std::unexpected(std::move(valid.error()));
    return create_object_of_subtype<ValueLayer<T>>(subtype, std::tuple<T>(std::move(value)));
  }

  static PyResult<Owned> copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto bound = bind_fastcall<kFieldCount>(kCopySpec, args, nargs, kwnames);
    if (!bound) return std::unexpected(std::move(bound.error()));
    auto borrowed = borrow_value<T>(self);
    if (!borrowed) return std::unexpected(std::move(borrowed.error()));
    T value = borrowed->value();
    if (auto converted = convert_all(value, *bound, true); !converted) {
      return std::unexpected(std::move(converted.error()));
    }
    if (auto valid = validate(value); !valid) return std::unexpected(std::move(valid.error()));
    return into_python<T>(std::move(value));
  }

  static PyResult<Owned> copy_without_arguments(PyObject* self, PyObject*) {
    auto borrowed = borrow_value<T>(self);
    if (!borrowed) return std::unexpected(std::move(borrowed.error()));
    return into_python<T>(T(borrowed->value()));
  }

  static PyResult<Owned> default_value(PyObject*, PyObject*) { return into_python<T>(T{}); }

  static PyResult<Owned> arguments_tuple(const T& value) {
    Owned tuple = Owned::steal_or_stop(PyTuple_New(static_cast<Py_ssize_t>(kFieldCount)));
    PyResult<void> outcome;
    for_each_field<FieldTuple>([&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      using F = std::tuple_element_t<J, FieldTuple>;
      if (!outcome) return;
      auto item = F::codec::to_python(value.*F::member);
      if (!item) {
        outcome = std::unexpected(std::move(item.error()));
        return;
      }
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(J), item->release());
    });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return tuple;
  }

  static PyResult<Owned> getnewargs(PyObject* self, PyObject*) {
    auto borrowed = borrow_value<T>(self);
    if (!borrowed) return std::unexpected(std::move(borrowed.error()));
    return arguments_tuple(borrowed->value());
  }

  static PyResult<Owned> repr(PyObject* self) {
    auto borrowed = borrow_value<T>(self);
    if (!borrowed) return std::unexpected(std::move(borrowed.error()));
    return text_to_python(debug_text(borrowed->value()));
  }

  // Equality only: the other operand must be an object of this class that can be
  // borrowed; anything else is NotImplemented, as are the ordering operators.
  static PyResult<Owned> richcompare(PyObject* self, PyObject* other, int op) {
    auto borrowed = borrow_value<T>(self);
    if (!borrowed) return std::unexpected(std::move(borrowed.error()));
    if (op != Py_EQ && op != Py_NE) return Owned::borrow(Py_NotImplemented);
    if (!is_instance<T>(other)) return Owned::borrow(Py_NotImplemented);
    auto other_borrowed = borrow_value<T>(other);
    if (!other_borrowed) return Owned::borrow(Py_NotImplemented);
    const bool equal = borrowed->value() == other_borrowed->value();
    return bool_to_python(equal == (op == Py_EQ));
  }

  // The compact JSON state: every field under its name, in declaration order.
  static std::string state_text(const T& value) {
    std::string out;
    out.reserve(128);
    write_record_json<T>(out, value);
    return out;
  }

  static PyResult<Owned> getstate(PyObject* self, PyObject*) {
    auto borrowed = borrow_value<T>(self);
    if (!borrowed) return std::unexpected(std::move(borrowed.error()));
    return text_to_python(state_text(borrowed->value()));
  }

  // Restores a state: exactly the class's keys; then every field is read into a fresh
  // set of values, and only when all of them have read is the object's value replaced.
  // A state that fails anywhere leaves the object as it was.
  static PyResult<Owned> setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::string_view positional[] = {"state"};
    static constexpr ArgumentSpec spec{D::name, "__setstate__", positional, 0, 1};
    auto bound = bind_fastcall<1>(spec, args, nargs, kwnames);
    if (!bound) return std::unexpected(std::move(bound.error()));
    auto borrowed = borrow_value_mut<T>(self);
    if (!borrowed) return std::unexpected(std::move(borrowed.error()));
    auto text = convert_argument((*bound)[0], "state", text_from_python);
    if (!text) return std::unexpected(std::move(text.error()));
    auto object = read_json_state_object(*text, kNames);
    if (!object) return std::unexpected(PyError::value_error(std::move(object.error())));
    typename FieldValueSlots<FieldTuple>::type fields;
    JsonRead<void> outcome;
    for_each_field<FieldTuple>([&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      using F = std::tuple_element_t<J, FieldTuple>;
      if (!outcome) return;
      auto read = F::codec::read_json(*object->find(F::name));
      if (!read) {
        outcome = std::unexpected(std::move(read.error()));
        return;
      }
      std::get<J>(fields).emplace(std::move(*read));
    });
    if (!outcome) return std::unexpected(PyError::value_error(std::move(outcome.error())));
    T& value = borrowed->value();
    for_each_field<FieldTuple>([&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      using F = std::tuple_element_t<J, FieldTuple>;
      value.*F::member = std::move(*std::get<J>(fields));
    });
    return none_object();
  }

  // (druvo_unpickle_from_bytes, (MessagePack bytes,)), the function found through the
  // module "druvo_renderers.chat".
  static PyResult<Owned> reduce(PyObject* self, PyObject*) {
    auto borrowed = borrow_value<T>(self);
    if (!borrowed) return std::unexpected(std::move(borrowed.error()));
    base::MsgpackWriter writer;
    write_record_msgpack<T>(writer, borrowed->value());
    auto bytes = std::move(writer).finish();
    if (!bytes) return std::unexpected(PyError::value_error(bytes.error().to_text()));
    auto unpickle = chat_module_attribute(D::name, "druvo_unpickle_from_bytes");
    if (!unpickle) return std::unexpected(std::move(unpickle.error()));
    Owned payload =
        Owned::steal_or_stop(PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size())));
    return Owned::steal_or_stop(Py_BuildValue("(O(O))", unpickle->get(), payload.get()));
  }

  static PyResult<std::string_view> bytes_argument(PyObject* object) {
    if (!PyBytes_Check(object)) return std::unexpected(not_an_instance(object, "bytes"));
    return std::string_view(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
  }

  // A new object of this class from the MessagePack bytes of a value; bytes after the
  // value are ignored.
  static PyResult<Owned> unpickle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::string_view positional[] = {"x"};
    static constexpr ArgumentSpec spec{D::name, "druvo_unpickle_from_bytes", positional, 0, 1};
    auto bound = bind_fastcall<1>(spec, args, nargs, kwnames);
    if (!bound) return std::unexpected(std::move(bound.error()));
    auto bytes = convert_argument((*bound)[0], "x", bytes_argument);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    T value{};
    auto read = base::read_msgpack_root(*bytes, [&](base::MsgpackReader& reader) -> std::expected<void, base::MsgpackReadError> {
      auto record = read_record_msgpack<T>(reader);
      if (!record) return std::unexpected(std::move(record.error()));
      value = std::move(*record);
      return {};
    });
    if (!read) return std::unexpected(PyError::value_error(read.error().to_text()));
    return into_python<T>(std::move(value));
  }

  template <std::size_t... I>
  static constexpr std::size_t property_item_count(std::index_sequence<I...>) {
    return (std::size_t{0} + ... +
            ((std::tuple_element_t<I, FieldTuple>::exposed ? 1 : 0) +
             (std::tuple_element_t<I, FieldTuple>::writable ? 1 : 0)));
  }
  static constexpr std::size_t kItemCount = property_item_count(std::make_index_sequence<kFieldCount>{}) +
                                            (D::generic_copy ? 1 : 0) + 1 + (D::generic_getnewargs ? 1 : 0) +
                                            (D::generic_getstate ? 1 : 0) + 3;
  static constexpr std::size_t kSlotCount = (D::generic_new ? 1 : 0) + (D::generic_repr ? 1 : 0) + 1;

  static std::array<ItemDef, kItemCount> make_items() {
    std::array<ItemDef, kItemCount> items{};
    std::size_t next = 0;
    for_each_field<FieldTuple>([&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      using F = std::tuple_element_t<J, FieldTuple>;
      if constexpr (F::exposed) items[next++] = property_getter<get_field<T, F>>(F::c_name, nullptr);
      if constexpr (F::writable) items[next++] = property_setter<set_field<T, F>>(F::c_name, nullptr);
    });
    if constexpr (D::generic_copy) {
      if constexpr (D::copy_without_arguments || kFieldCount == 0) {
        items[next++] = noargs_method<copy_without_arguments>("copy", "copy($self)\n--\n\n");
      } else {
        items[next++] = fastcall_method<copy>("copy", D::copy_doc);
      }
    }
    items[next++] = noargs_method<default_value>("default", "default()\n--\n\n", METH_STATIC);
    if constexpr (D::generic_getnewargs) {
      items[next++] = noargs_method<getnewargs>("__getnewargs__", "__getnewargs__($self)\n--\n\n");
    }
    if constexpr (D::generic_getstate) {
      items[next++] = noargs_method<getstate>("__getstate__", "__getstate__($self)\n--\n\n");
    }
    items[next++] = fastcall_method<setstate>("__setstate__", "__setstate__($self, state)\n--\n\n");
    items[next++] = noargs_method<reduce>("__reduce__", "__reduce__($self)\n--\n\n");
    items[next++] = fastcall_method<unpickle>("druvo_unpickle_from_bytes", "druvo_unpickle_from_bytes(x)\n--\n\n",
                                              METH_STATIC);
    return items;
  }

  static std::array<SlotDef, kSlotCount> make_slots() {
    std::array<SlotDef, kSlotCount> slots{};
    std::size_t next = 0;
    if constexpr (D::generic_new) slots[next++] = entry_slot<new_object>(Py_tp_new);
    if constexpr (D::generic_repr) slots[next++] = entry_slot<repr>(Py_tp_repr);
    slots[next++] = entry_slot<richcompare>(Py_tp_richcompare);
    return slots;
  }

  // The spans of the record point at the arrays, whatever their initialisation order;
  // the arrays are read only when the class object is built.
  static inline const std::array<ItemDef, kItemCount> items = make_items();
  static inline const std::array<SlotDef, kSlotCount> slots = make_slots();
  static constinit inline const ClassItems record{items, slots};

  static constexpr ClassSpec spec() {
    return layered_class_spec<ValueLayer<T>>(D::name, kChatModule, nullptr, D::doc, false, &record);
  }
};

}  // namespace druvo::python
