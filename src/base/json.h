#pragma once
// JSON values and the JSON reader.
//
// JsonValue is an ordered JSON value: objects keep their members in insertion order and
// numbers keep the kind the text gave them (a signed or unsigned 64-bit integer, or a
// 64-bit float). The reader is strict JSON: white space is space, tab, line feed and
// carriage return only, nothing but white space may follow the value, arrays and
// objects nest at most 127 levels deep, and every error carries the position where
// reading stopped (" at line L column C", lines from 1, columns counting bytes of the
// line read so far, the offending byte included). Errors are values (JsonError).
//
// JsonCursor is the same reader as a pull interface for typed readers (json_record.h).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/status.h"

namespace druvo::base {

class JsonValue;
using JsonArray = std::vector<JsonValue>;

// The fine-grained kind of a value; the numbers come in three kinds.
enum class JsonKind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
// The JSON type of a value (all numbers are one type).
enum class JsonType : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct JsonMember;

// An object whose members keep their insertion order. Setting an existing key replaces
// its value in place. Lookups are linear for small objects and go through a hash index
// once the object grows.
class JsonObject {
 public:
  JsonObject();
  JsonObject(const JsonObject&);
  JsonObject(JsonObject&&) noexcept;
  JsonObject& operator=(const JsonObject&);
  JsonObject& operator=(JsonObject&&) noexcept;
  ~JsonObject();

  std::size_t size() const;
  bool empty() const;
  const JsonMember* begin() const;
  const JsonMember* end() const;
  JsonMember* begin();
  JsonMember* end();
  const JsonMember& at_index(std::size_t i) const;

  // The value of `key`, or nullptr.
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Adds `key` at the end, or replaces the value of an existing `key` in its place.
  // Returns true when the key was new.
  bool insert_or_assign(std::string key, JsonValue value);
  // The value of `key`, added as null at the end when absent.
  JsonValue& operator[](std::string_view key);
  // Removes `key`, keeping the order of the others. Returns whether it was there.
  bool erase(std::string_view key);
  void clear();
  void reserve(std::size_t n);

  bool operator==(const JsonObject& other) const;

 private:
  friend class JsonCursor;
  std::size_t find_index(std::string_view key) const;  // npos when absent
  JsonMember& push_new(std::string key);               // `key` must be absent
  void index_insert(std::size_t member);
  void rebuild_index();

  std::vector<JsonMember> members_;
  // Open-addressing table of member positions + 1 (0 = empty slot); empty while the
  // object is small.
  std::vector<std::uint32_t> index_;
};

class JsonValue {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double,
                               std::string, JsonArray, JsonObject>;

  JsonValue() : v_(nullptr) {}
  JsonValue(std::nullptr_t) : v_(nullptr) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(int i) : v_(static_cast<std::int64_t>(i)) {}
  JsonValue(long i) : v_(static_cast<std::int64_t>(i)) {}
  JsonValue(long long i) : v_(static_cast<std::int64_t>(i)) {}
  JsonValue(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  JsonValue(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
  JsonValue(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
  JsonValue(double d) : v_(d) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(JsonArray a) : v_(std::move(a)) {}
  JsonValue(JsonObject o) : v_(std::move(o)) {}

  JsonKind kind() const { return static_cast<JsonKind>(v_.index()); }
  JsonType type() const;

  bool is_null() const { return kind() == JsonKind::Null; }
  bool is_bool() const { return kind() == JsonKind::Bool; }
  bool is_number() const { return type() == JsonType::Number; }
  bool is_string() const { return kind() == JsonKind::String; }
  bool is_array() const { return kind() == JsonKind::Array; }
  bool is_object() const { return kind() == JsonKind::Object; }

  // The held value, or nullptr when the value is of another kind.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&v_); }
  const std::uint64_t* as_uint() const { return std::get_if<std::uint64_t>(&v_); }
  const double* as_float() const { return std::get_if<double>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  std::string* as_string() { return std::get_if<std::string>(&v_); }
  const JsonArray* as_array() const { return std::get_if<JsonArray>(&v_); }
  JsonArray* as_array() { return std::get_if<JsonArray>(&v_); }
  const JsonObject* as_object() const { return std::get_if<JsonObject>(&v_); }
  JsonObject* as_object() { return std::get_if<JsonObject>(&v_); }

  // Member `key` of an object; nullptr for a missing key or a value that is no object.
  const JsonValue* find(std::string_view key) const;

  // JSON Pointer resolution: "" is this value, "/a/0" the member a's first element.
  // "~1" stands for "/" and "~0" for "~" in a reference token; an array index is a
  // decimal number without leading zeros. nullptr when the pointer does not resolve.
  const JsonValue* pointer(std::string_view json_pointer) const;

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  // Numbers compare by value within the integers (signed 5 equals unsigned 5); an
  // integer never equals a float. Objects compare member by member in order.
  bool operator==(const JsonValue& other) const;

 private:
  Storage v_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  bool operator==(const JsonMember&) const = default;
};

// An error of the reader (or of a typed reader built on JsonCursor).
struct JsonError {
  enum class Category : std::uint8_t {
    Eof,     // the input ended inside the value ("EOF while parsing ...")
    Syntax,  // not JSON text
    Data,    // JSON text, but not what the typed reader expects
  };
  Category category = Category::Syntax;
  std::string message;  // without the position
  std::size_t line = 1;
  std::size_t column = 0;

  bool is_eof() const { return category == Category::Eof; }
  // The display text: "{message} at line {line} column {column}".
  std::string to_text() const;
  // A Status whose message is the display text, with the code the caller chooses.
  Status to_status(CanonicalCode code) const { return Status::from_error(to_text(), code); }
  bool operator==(const JsonError&) const = default;
};

// One step of the path from the document's root to a nested value.
struct JsonPathSegment {
  std::string_view key;     // the member's key, when is_key
  std::size_t index = 0;    // the element's index, otherwise
  bool is_key = false;
};

// A key that repeats an earlier key of the same object, reported when the repeated key
// has been read (before its value).
struct JsonDuplicateKey {
  std::span<const JsonPathSegment> path;  // from the root to the object holding `key`
  std::string_view key;
};

// Called for every repeated key. Returning a message refuses the document: reading
// fails with that message at the repeated key's position. Otherwise reading goes on and
// the last value wins (the member keeps the place of its first occurrence).
using JsonDuplicateKeyHook = std::function<std::expected<void, std::string>(const JsonDuplicateKey&)>;

struct JsonReadOptions {
  JsonDuplicateKeyHook on_duplicate_key;
  // "-0" (no fraction, no exponent) reads as the unsigned integer 0 rather than the float
  // -0.0; "-0.0" and "-0e0" stay floats either way.
  bool negative_zero_integer = false;
};

// Reads one JSON document: white space, one value, white space, end of input.
std::expected<JsonValue, JsonError> read_json(std::string_view text,
                                              const JsonReadOptions& options = {});

// How an unexpected value is named in "invalid type" and "invalid value" messages:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string json_unexpected_text(const JsonValue& value);

// What the next value starts with.
enum class JsonToken : std::uint8_t { Null, False, True, Number, String, Array, Object };

// The reader as a pull interface over one document. Every operation skips the white
// space in front of what it reads. A failed operation leaves the cursor unusable.
class JsonCursor {
 public:
  static constexpr int kMaxDepth = 127;

  explicit JsonCursor(std::string_view text, JsonReadOptions options = {});

  // The kind of the next value, without consuming it.
  std::expected<JsonToken, JsonError> peek();
  // The next value, whole.
  std::expected<JsonValue, JsonError> read_value();
  // Skips the next value, whole (checked like read_value).
  std::expected<void, JsonError> skip_value();
  // The end of the document: only white space may remain ("trailing characters").
  std::expected<void, JsonError> finish();

  // Scalars. Each fails with "invalid type: {}, expected {}" naming `expected` when the
  // next value is of another kind (the value is consumed first, so that the position is
  // after it).
  std::expected<std::string, JsonError> read_string(std::string_view expected = "a string");
  // A number of any kind.
  std::expected<JsonValue, JsonError> read_number(std::string_view expected = "a number");

  // Containers. begin_* consume the opening bracket (counting one nesting level) or fail
  // with "invalid type" naming `expected`. next_element() returns false after consuming
  // the closing bracket; otherwise an element follows and must be read or skipped.
  // next_key() returns the next member's key with its colon consumed, or nullopt after
  // consuming the closing brace.
  std::expected<void, JsonError> begin_array(std::string_view expected = "a sequence");
  std::expected<bool, JsonError> next_element();
  std::expected<void, JsonError> begin_object(std::string_view expected = "a map");
  std::expected<std::optional<std::string>, JsonError> next_key();

  // Consumes the next value and returns "invalid type: {what it is}, expected {expected}".
  JsonError invalid_type(std::string_view expected);
  // An error of category Data at the current position.
  JsonError data_error(std::string message) const;

  std::size_t offset() const { return pos_; }

 private:
  struct Frame {
    bool in_object;
    bool first;  // no element / member read yet
  };

  std::expected<void, JsonError> parse_value(JsonValue& out);
  std::expected<void, JsonError> parse_array(JsonArray& out);
  std::expected<void, JsonError> parse_object(JsonObject& out);
  std::expected<void, JsonError> parse_string(std::string& out);
  std::expected<void, JsonError> parse_escape(std::string& out);
  std::expected<void, JsonError> parse_number(JsonValue& out);
  std::expected<void, JsonError> parse_literal(std::string_view rest, JsonValue value,
                                               JsonValue& out);
  std::expected<void, JsonError> enter_container();
  std::expected<void, JsonError> after_element(bool object, bool& done);

  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }
  // An error whose position counts the first `end` bytes as read.
  JsonError error_at(JsonError::Category category, std::string message, std::size_t end) const;
  JsonError eof(std::string_view what) const;
  JsonError syntax_here(std::string message) const;  // the byte at pos_ included

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_ = kMaxDepth;
  std::vector<Frame> frames_;  // open containers of the pull interface
  JsonReadOptions options_;
  std::vector<JsonPathSegment> path_;  // kept only when a duplicate-key hook is set
};

inline std::size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline const JsonMember* JsonObject::begin() const { return members_.data(); }
inline const JsonMember* JsonObject::end() const { return members_.data() + members_.size(); }
inline JsonMember* JsonObject::begin() { return members_.data(); }
inline JsonMember* JsonObject::end() { return members_.data() + members_.size(); }
inline const JsonMember& JsonObject::at_index(std::size_t i) const { return members_[i]; }

}  // namespace druvo::base
