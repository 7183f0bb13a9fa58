#pragma once
// The compact JSON state of the chat values: helpers for the writers, the typed
// readers over parsed JSON values (with the JSON library's "invalid type" / "invalid
// value" texts) and the union readers (a one-entry object from the variant name to its
// payload).
#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"

namespace druvo::python {

// A reader's result: the value, or the error text raised as ValueError.
template <class T>
using JsonRead = std::expected<T, std::string>;

// How a value read from a state is named in the refusals: as the base reader names it
// ("null", "integer `5`", "sequence", ...), except that a float is written as the state
// writer writes a 64-bit float ("floating point `1e+16`", "floating point `2.0`").
std::string json_found_text(const base::JsonValue& value);
// "invalid type: {what the value is}, expected {expected}".
std::string json_invalid_type(const base::JsonValue& value, std::string_view expected);
std::string json_invalid_value(std::string_view unexpected, std::string_view expected);

void write_json_string(std::string& out, std::string_view text);
// The shortest round-trip text of a float of its own width, in plain notation near 1
// and with a signed exponent outside (1e+16 and 1e-6 for f64, 1e+13 and 1e-7 for f32);
// NaN and the infinities as null.
void write_json_f64(std::string& out, double value);
void write_json_f32(std::string& out, float value);
void write_json_u64(std::string& out, std::uint64_t value);

JsonRead<std::string> read_json_string(const base::JsonValue& value);
JsonRead<std::uint32_t> read_json_u32(const base::JsonValue& value);
JsonRead<std::uint64_t> read_json_u64(const base::JsonValue& value);
// Any number. An integer is rounded once, straight to the target width; a float read
// as f32 is narrowed from its 64-bit value.
JsonRead<double> read_json_f64(const base::JsonValue& value);
JsonRead<float> read_json_f32(const base::JsonValue& value);
JsonRead<bool> read_json_bool(const base::JsonValue& value);

// A union value: a one-entry object from one of `names` to its payload. Gives the
// variant index and the payload. A bare name string is refused as a unit variant; an
// object with another member count with "map with a single key"; anything else with
// "string or map".
JsonRead<std::pair<std::size_t, const base::JsonValue*>> read_json_variant(const base::JsonValue& value,
                                                                           std::span<const std::string_view> names);

// An enumeration member: its exact name as a string, or a one-entry object keyed by
// it (whose value must be null).
JsonRead<std::size_t> read_json_member(const base::JsonValue& value, std::span<const std::string_view> names);

// "unknown variant `{name}`, expected one of `A`, `B`, ..." (two variants: "`A` or `B`").
std::string json_unknown_variant(std::string_view name, std::span<const std::string_view> names);

// The members of a record value: an object (members in document order, matched by
// name) or an array (by position). `read_field(index, value)` reads one field; unknown
// keys are skipped. An array longer than the record is refused only after its first
// `names.size()` elements were read without failure, so that a bad element is reported
// before the surplus; the elements past the last field are not read.
template <class F>
JsonRead<void> read_json_record_fields(const base::JsonValue& value, std::span<const std::string_view> names,
                                       std::string_view expected, F&& read_field) {
  if (const base::JsonObject* object = value.as_object()) {
    for (const base::JsonMember& member : *object) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] != member.key) continue;
        if (auto read = read_field(i, member.value); !read) return read;
        break;
      }
    }
    return {};
  }
  if (const base::JsonArray* array = value.as_array()) {
    const std::size_t read_count = std::min(array->size(), names.size());
    for (std::size_t i = 0; i < read_count; ++i) {
      if (auto read = read_field(i, (*array)[i]); !read) return read;
    }
    if (array->size() > names.size()) {
      return std::unexpected("invalid length " + std::to_string(array->size()) + ", expected fewer elements in array");
    }
    return {};
  }
  return std::unexpected(json_invalid_type(value, expected));
}

// The top of a state text: parsed, an object, and with exactly the keys `names`
// (compared sorted). The errors are "{parse error} at line L column C", "Expected a
// JSON object" and "Expected keys [...], got [...]".
JsonRead<base::JsonObject> read_json_state_object(std::string_view text, std::span<const std::string_view> names);

}  // namespace druvo::python
