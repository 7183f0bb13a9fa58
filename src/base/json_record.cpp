/*
 * Reads typed values on top of JsonCursor: records given as an object or an array, lists, u32
 * numbers, maps keyed by u32 numbers in quotes, and whole documents. Each reader drives the same
 * cursor through a borrowed callback, and each callback call must consume exactly one value, or
 * the surrounding loop loses its place among brackets and commas. Every error is built by the
 * outer cursor, so it carries the position where that cursor stopped, and the first failing step
 * returns at once.
 */
#include "base/json_record.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

namespace druvo::base {
namespace {

// For expected "struct Config" and two fields this gives "struct Config with 2 elements".
std::string length_text(const JsonRecordShape& shape) {
  const std::size_t n = shape.fields.size();
  return fmt::format("{} with {} {}", shape.expected, n, n == 1 ? "element" : "elements");
}

// Checks a number read for a u32; the error is reported by `cursor` at its position.
std::expected<std::uint32_t, JsonError> number_to_u32(const JsonCursor& cursor,
                                                      const JsonValue& number) {
  // 4294967295 passes; 4294967296 fails as an invalid value naming the integer.
  if (const std::uint64_t* u = number.as_uint()) {
    if (*u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*u);
    return std::unexpected(
        cursor.data_error(fmt::format("invalid value: integer `{}`, expected u32", *u)));
  }
  // A signed integer is refused as out of range whatever its value; floats fall through to
  // "invalid type".
  if (const std::int64_t* i = number.as_int()) {
    return std::unexpected(
        cursor.data_error(fmt::format("invalid value: integer `{}`, expected u32", *i)));
  }
  return std::unexpected(cursor.data_error(
      fmt::format("invalid type: {}, expected u32", json_unexpected_text(number))));
}

}  // namespace

std::expected<void, JsonError> read_json_record(JsonCursor& cursor, const JsonRecordShape& shape,
                                                JsonReadFn<std::size_t, JsonCursor&> read_field) {
  // Peeking without consuming decides between the array form and the object form.
  auto token = cursor.peek();
  if (!token) return std::unexpected(std::move(token.error()));
  const std::size_t n = shape.fields.size();

  if (*token == JsonToken::Array) {
    if (auto r = cursor.begin_array(shape.expected); !r) return r;
    std::size_t count = 0;
    while (true) {
      auto more = cursor.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // Elements past the declared fields are skipped but still counted, so the length error
      // reports the true count.
      if (count < n) {
        if (auto r = read_field(count, cursor); !r) return r;
      } else if (auto r = cursor.skip_value(); !r) {
        return r;
      }
      ++count;
    }
    // Only trailing optional fields may be left out: with three fields where only the last is
    // optional, two elements pass and one fails.
    bool short_of_required = false;
    for (std::size_t i = count; i < n; ++i) short_of_required |= shape.fields[i].required;
    if (count > n || short_of_required) {
      return std::unexpected(cursor.data_error(
          fmt::format("invalid length {}, expected {}", count, length_text(shape))));
    }
    return {};
  }

  if (auto r = cursor.begin_object(shape.expected); !r) return r;
  std::vector<bool> seen(n, false);
  while (true) {
    auto key = cursor.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    // n stands for a key that names no field.
    std::size_t field = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (shape.fields[i].name == **key) {
        field = i;
        break;
      }
    }
    if (field == n) {
      if (auto r = cursor.skip_value(); !r) return r;
      continue;
    }
    // This check is the record's own and does not depend on the cursor's duplicate-key hook.
    if (seen[field]) {
      return std::unexpected(
          cursor.data_error(fmt::format("duplicate field `{}`", shape.fields[field].name)));
    }
    seen[field] = true;
    if (auto r = read_field(field, cursor); !r) return r;
  }
  // Missing fields are checked after the closing brace, so the error's position is past the whole
  // object.
  for (std::size_t i = 0; i < n; ++i) {
    if (!seen[i] && shape.fields[i].required) {
      return std::unexpected(
          cursor.data_error(fmt::format("missing field `{}`", shape.fields[i].name)));
    }
  }
  return {};
}

std::expected<void, JsonError> read_json_sequence(JsonCursor& cursor,
                                                  JsonReadFn<JsonCursor&> read_element) {
  if (auto r = cursor.begin_array("a sequence"); !r) return r;
  while (true) {
    auto more = cursor.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto r = read_element(cursor); !r) return r;
  }
}

std::expected<std::uint32_t, JsonError> read_json_u32(JsonCursor& cursor) {
  auto number = cursor.read_number("u32");
  if (!number) return std::unexpected(std::move(number.error()));
  return number_to_u32(cursor, *number);
}

std::expected<void, JsonError> read_json_u32_key_map(
    JsonCursor& cursor, JsonReadFn<std::uint32_t, JsonCursor&> read_entry) {
  if (auto r = cursor.begin_object("a map"); !r) return r;
  while (true) {
    auto key = cursor.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return {};
    const std::string& k = **key;
    const auto numeric_key_error = [&cursor] {
      return std::unexpected(
          cursor.data_error("invalid value: expected key to be a number in quotes"));
    };
    // The first-byte check is needed because read_number skips leading white space, so " 5" would
    // otherwise pass.
    if (k.empty() || !(k.front() == '-' || (k.front() >= '0' && k.front() <= '9'))) {
      return numeric_key_error();
    }
    // The key holds one number and nothing else, white space included.
    JsonCursor key_cursor(k);
    auto number = key_cursor.read_number();
    // Comparing the offset with the key's length refuses trailing bytes such as "5x" or "5 ".
    if (!number || key_cursor.offset() != k.size()) return numeric_key_error();
    // The outer cursor reports the range error, so its position lies in the document rather than
    // inside the key.
    auto id = number_to_u32(cursor, *number);
    if (!id) return std::unexpected(std::move(id.error()));
    if (auto r = read_entry(*id, cursor); !r) return r;
  }
}

std::expected<void, JsonError> read_json_document(std::string_view text,
                                                  JsonReadFn<JsonCursor&> read_root) {
  JsonCursor cursor(text);
  if (auto r = read_root(cursor); !r) return r;
  // finish runs only after the root was read whole and reports anything left but white space.
  return cursor.finish();
}

}  // namespace druvo::base
