#pragma once
// Typed reading of JSON documents into records, lists, ids and id maps, on JsonCursor.
//
// A record is read from an object, its fields by name (keys compared exactly; a key that
// names no field is skipped with its value; a field given twice fails with "duplicate
// field `{}`"; a required field that is absent fails with "missing field `{}`"), or from
// an array holding the field values in declaration order (a count that differs fails
// with "invalid length {}, expected {} with {} elements"). A value of the wrong JSON
// type fails with "invalid type: {}, expected {}". Every message gets the reader's
// position " at line L column C".
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <type_traits>

#include "base/json.h"

namespace druvo::base {

struct JsonRecordField {
  std::string_view name;
  bool required = true;
};

struct JsonRecordShape {
  std::string_view expected;  // the record's expected-type text, "struct Config"
  std::span<const JsonRecordField> fields;
};

// A borrowed callable `std::expected<void, JsonError>(Args...)`.
template <class... Args>
class JsonReadFn {
 public:
  // Borrows `f`, which must outlive the call that receives this reference (a lambda
  // written in the call's argument list does).
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, JsonReadFn>)
  JsonReadFn(F&& f)  // NOLINT: implicit on purpose
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... args) {
          return (*static_cast<std::remove_reference_t<F>*>(o))(args...);
        }) {}
  std::expected<void, JsonError> operator()(Args... args) const { return call_(object_, args...); }

 private:
  void* object_;
  std::expected<void, JsonError> (*call_)(void*, Args...);
};

// Reads one record; `read_field(field index, cursor)` reads the value of each field
// that is present, in document order.
std::expected<void, JsonError> read_json_record(JsonCursor& cursor, const JsonRecordShape& shape,
                                                JsonReadFn<std::size_t, JsonCursor&> read_field);

// Reads a list ("a sequence"); `read_element(cursor)` reads each element in order.
std::expected<void, JsonError> read_json_sequence(JsonCursor& cursor,
                                                  JsonReadFn<JsonCursor&> read_element);

// An unsigned 32-bit number ("u32"): "invalid value: integer `{}`, expected u32" when
// it is an integer out of range, "invalid type" for any other value.
std::expected<std::uint32_t, JsonError> read_json_u32(JsonCursor& cursor);

// An object whose keys are unsigned 32-bit numbers in quotes ("a map"). A key that does
// not begin with a digit or "-", or is not one number, fails with "invalid value:
// expected key to be a number in quotes". `read_entry(key, cursor)` reads each value in
// document order; a repeated key is passed again (the caller's last write wins).
std::expected<void, JsonError> read_json_u32_key_map(
    JsonCursor& cursor, JsonReadFn<std::uint32_t, JsonCursor&> read_entry);

// Reads a whole document with `read_root(cursor)`, then checks that only white space
// follows ("trailing characters").
std::expected<void, JsonError> read_json_document(std::string_view text,
                                                  JsonReadFn<JsonCursor&> read_root);

}  // namespace druvo::base
