/*
 * Reads scalar values out of a parsed base::JsonValue, checking kind and range, and writes scalars
 * into a string. Each reader returns either the value or an error text shaped "invalid type: …,
 * expected …" or "invalid value: …, expected …". The variant readers accept an enum written as a
 * bare name or as a single-key map, and report which one of the given names was meant.
 * read_json_state_object parses a whole text and insists on exactly the given key set.
 */
#include "python/chat/chat_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "base/debug_text.h"
#include "base/json_write.h"
#include "base/msgpack.h"

namespace druvo::python {
namespace {

// Taken by value, so sorting leaves the caller's vector alone. Example: {"b", "a"} gives a
// bracketed, comma-separated list with "a" first, each item quoted by append_debug_quoted.
std::string quoted_list(std::vector<std::string_view> items) {
  std::sort(items.begin(), items.end());
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    base::append_debug_quoted(out, items[i]);
  }
  out += "]";
  return out;
}

}  // namespace

// Floats are described with their signed-exponent text. Every other kind uses
// json_unexpected_text.
std::string json_found_text(const base::JsonValue& value) {
  if (const double* number = value.as_float()) {
    std::string text = "floating point `";
    base::append_float_signed_exponent(text, *number);
    text.push_back('`');
    return text;
  }
  return base::json_unexpected_text(value);
}

std::string json_invalid_type(const base::JsonValue& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_found_text(value), expected);
}

std::string json_invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string json_unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", name, base::msgpack_one_of_text(names));
}

void write_json_string(std::string& out, std::string_view text) { base::append_json_string(out, text); }

void write_json_f64(std::string& out, double value) { base::append_float_signed_exponent(out, value); }

void write_json_f32(std::string& out, float value) { base::append_float32_signed_exponent(out, value); }

void write_json_u64(std::string& out, std::uint64_t value) { out += std::to_string(value); }

JsonRead<std::string> read_json_string(const base::JsonValue& value) {
  if (const std::string* text = value.as_string()) return *text;
  return std::unexpected(json_invalid_type(value, "a string"));
}

namespace {

// Accepts a parsed unsigned value, or a signed one that is non-negative, as long as it is at most
// T's maximum. Example for u32: 4294967296 gives "invalid value: integer `4294967296`, expected
// u32", -1 also fails as a value, and 1.0 fails as a type.
template <class T>
JsonRead<T> read_unsigned(const base::JsonValue& value, std::string_view expected) {
  if (const std::uint64_t* number = value.as_uint()) {
    if (*number > std::numeric_limits<T>::max()) {
      return std::unexpected(json_invalid_value(fmt::format("integer `{}`", *number), expected));
    }
    return static_cast<T>(*number);
  }
  if (const std::int64_t* number = value.as_int()) {
    if (*number < 0 || static_cast<std::uint64_t>(*number) > std::numeric_limits<T>::max()) {
      return std::unexpected(json_invalid_value(fmt::format("integer `{}`", *number), expected));
    }
    return static_cast<T>(*number);
  }
  return std::unexpected(json_invalid_type(value, expected));
}

}  // namespace

JsonRead<std::uint32_t> read_json_u32(const base::JsonValue& value) { return read_unsigned<std::uint32_t>(value, "u32"); }

JsonRead<std::uint64_t> read_json_u64(const base::JsonValue& value) { return read_unsigned<std::uint64_t>(value, "u64"); }

// Integers are accepted and converted to double; ones beyond 2^53 may round.
JsonRead<double> read_json_f64(const base::JsonValue& value) {
  if (const double* number = value.as_float()) return *number;
  if (const std::uint64_t* number = value.as_uint()) return static_cast<double>(*number);
  if (const std::int64_t* number = value.as_int()) return static_cast<double>(*number);
  return std::unexpected(json_invalid_type(value, "f64"));
}

// Narrowed to float, so precision beyond float's is lost.
JsonRead<float> read_json_f32(const base::JsonValue& value) {
  if (const double* number = value.as_float()) return static_cast<float>(*number);
  if (const std::uint64_t* number = value.as_uint()) return static_cast<float>(*number);
  if (const std::int64_t* number = value.as_int()) return static_cast<float>(*number);
  return std::unexpected(json_invalid_type(value, "f32"));
}

JsonRead<bool> read_json_bool(const base::JsonValue& value) {
  if (const bool* flag = value.as_bool()) return *flag;
  return std::unexpected(json_invalid_type(value, "a boolean"));
}

namespace {

JsonRead<std::size_t> variant_index(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(json_unknown_variant(name, names));
}

}  // namespace

// For variants that carry data. A bare string that names a known variant is still refused as a
// unit variant, but an unknown name reports the unknown variant first. For a single-key map, the
// returned pointer refers into value and is valid only while value lives.
JsonRead<std::pair<std::size_t, const base::JsonValue*>> read_json_variant(const base::JsonValue& value,
                                                                           std::span<const std::string_view> names) {
  if (const std::string* name = value.as_string()) {
    auto index = variant_index(*name, names);
    if (!index) return std::unexpected(std::move(index.error()));
    return std::unexpected(std::string("invalid type: unit variant, expected newtype variant"));
  }
  if (const base::JsonObject* object = value.as_object()) {
    // An empty map and a map with two or more keys both fail.
    if (object->size() != 1) return std::unexpected(json_invalid_value("map", "map with a single key"));
    const base::JsonMember& member = object->at_index(0);
    auto index = variant_index(member.key, names);
    if (!index) return std::unexpected(std::move(index.error()));
    return std::pair(*index, &member.value);
  }
  return std::unexpected(json_invalid_type(value, "string or map"));
}

// For unit variants: either "png" or {"png": null} gives the index. {"png": 1} fails with expected
// unit.
JsonRead<std::size_t> read_json_member(const base::JsonValue& value, std::span<const std::string_view> names) {
  if (const std::string* name = value.as_string()) return variant_index(*name, names);
  if (const base::JsonObject* object = value.as_object()) {
    if (object->size() != 1) return std::unexpected(json_invalid_value("map", "map with a single key"));
    const base::JsonMember& member = object->at_index(0);
    auto index = variant_index(member.key, names);
    if (!index) return std::unexpected(std::move(index.error()));
    if (!member.value.is_null()) return std::unexpected(json_invalid_type(member.value, "unit"));
    return *index;
  }
  return std::unexpected(json_invalid_type(value, "string or map"));
}

// Parses text, requires a top-level object, and compares its keys with names as sorted lists. A
// missing, extra or duplicated key therefore fails, and both sides are listed sorted in the error.
JsonRead<base::JsonObject> read_json_state_object(std::string_view text, std::span<const std::string_view> names) {
  // A state's numbers are integers unless written with a fraction or an exponent, "-0"
  // included.
  base::JsonReadOptions options;
  options.negative_zero_integer = true;
  auto parsed = base::read_json(text, options);
  if (!parsed) return std::unexpected(parsed.error().to_text());
  base::JsonObject* object = parsed->as_object();
  if (object == nullptr) return std::unexpected(std::string("Expected a JSON object"));
  std::vector<std::string_view> expected(names.begin(), names.end());
  std::vector<std::string_view> actual;
  actual.reserve(object->size());
  for (const base::JsonMember& member : *object) actual.push_back(member.key);
  std::sort(expected.begin(), expected.end());
  std::vector<std::string_view> sorted_actual = actual;
  std::sort(sorted_actual.begin(), sorted_actual.end());
  if (expected != sorted_actual) {
    return std::unexpected(fmt::format("Expected keys {}, got {}", quoted_list(expected), quoted_list(actual)));
  }
  // The object is moved out of the parse result, which is discarded afterwards.
  return std::move(*object);
}

}  // namespace druvo::python
