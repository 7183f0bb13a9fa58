/*
 * Holds the JSON value model and its reader. JsonObject keeps its members in insertion order in a
 * vector, and above twelve members it also keeps an open-addressed hash index of member positions
 * that every append, erase and rebuild keeps in step. JsonCursor is a recursive-descent reader
 * over one text. read_value and read_json build whole values through parse_value, while peek,
 * read_string, read_number, begin_array/next_element and begin_object/next_key let a caller pull a
 * document piece by piece, with frames_ recording the open containers. Both ways share the byte
 * position pos_, the nesting budget depth_left_ and, when a duplicate-key hook is set, the path_
 * of the value being read.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/debug_text.h"
#include "base/json_write.h"
#include "base/panic.h"
#include "base/utf8.h"

namespace druvo::base {
namespace {

// The not-found result of find_index: the largest size_t.
constexpr std::size_t kNpos = static_cast<std::size_t>(-1);
// Objects up to this size are searched linearly; larger ones keep a hash index.
constexpr std::size_t kIndexThreshold = 12;

std::size_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }

// True for the bytes a string may hold as they are: everything from 0x20 up but '"'
// and '\\' (non-ASCII bytes are checked as UTF-8 per run).
constexpr auto kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x100; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// True when one of the eight bytes of `w` is '"', '\\' or below 0x20.
inline bool word_needs_attention(std::uint64_t w) {
  // Applies the zero-byte test ((x - 0x01..) & ~x & 0x80..) to w XORed with each special byte, and
  // the below-0x20 test ((x - 0x20..) & ~x) to w itself. The ~x term keeps bytes 0x80 and up from
  // counting. A true result only stops the eight-byte loop; the byte loop then decides one byte at
  // a time.
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t hits = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                             ((w - kOnes * 0x20) & ~w);
  return (hits & kHighs) != 0;
}

// The value of one hex digit in either case, or -1 for any other byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A reference token of a JSON Pointer with "~1" and "~0" resolved.
std::string unescape_pointer_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Works left to right and consumes the two bytes together, so "~01" becomes "~1", not "/". A
    // '~' before any other byte, or at the end, is kept as it is.
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out.push_back(token[i + 1] == '0' ? '~' : '/');
      ++i;
    } else {
      out.push_back(token[i]);
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// JsonObject

JsonObject::JsonObject() = default;
// The index stores member positions, not addresses, so a copied or moved index stays valid for the
// copied members.
JsonObject::JsonObject(const JsonObject&) = default;
JsonObject::JsonObject(JsonObject&&) noexcept = default;
JsonObject& JsonObject::operator=(const JsonObject&) = default;
JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;
JsonObject::~JsonObject() = default;

std::size_t JsonObject::find_index(std::string_view key) const {
  // With no index (twelve or fewer members) the search is linear.
  if (index_.empty()) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].key == key) return i;
    }
    return kNpos;
  }
  // Linear probing over a power-of-two table. Slots hold the member position + 1, and 0 marks an
  // empty slot. The table is kept at least twice the member count, so an empty slot always ends a
  // failed search.
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = hash_key(key) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = index_[slot];
    if (entry == 0) return kNpos;
    if (members_[entry - 1].key == key) return entry - 1;
  }
}

// Needs a non-empty index with a free slot and a member not yet indexed. The member takes the
// first empty slot from its hash onward.
void JsonObject::index_insert(std::size_t member) {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = hash_key(members_[member].key) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<std::uint32_t>(member + 1);
}

void JsonObject::rebuild_index() {
  index_.clear();
  // At or below the threshold the index stays empty and lookups are linear, for example after an
  // erase brings the count down to 12.
  if (members_.size() <= kIndexThreshold) return;
  // Bounds the member count so that the slot count (under four times the members) and every stored
  // position + 1 fit in uint32.
  if (members_.size() >= std::numeric_limits<std::uint32_t>::max() / 4) {
    panic("JSON object has too many members");
  }
  // Picks the smallest power of two from 32 up that is at least twice the member count: 13 members
  // get 32 slots, 17 get 64.
  std::size_t slots = 32;
  while (slots < members_.size() * 2) slots *= 2;
  index_.assign(slots, 0);
  for (std::size_t i = 0; i < members_.size(); ++i) index_insert(i);
}

const JsonValue* JsonObject::find(std::string_view key) const {
  const std::size_t i = find_index(key);
  return i == kNpos ? nullptr : &members_[i].value;
}

JsonValue* JsonObject::find(std::string_view key) {
  const std::size_t i = find_index(key);
  return i == kNpos ? nullptr : &members_[i].value;
}

// Appends without checking the key; callers look it up first. Reaching 13 members builds the
// index, passing half the table rebuilds it twice as large, and otherwise only the new member is
// indexed. The returned reference lasts until the next append.
JsonMember& JsonObject::push_new(std::string key) {
  members_.push_back(JsonMember{std::move(key), JsonValue()});
  if (index_.empty()) {
    if (members_.size() > kIndexThreshold) rebuild_index();
  } else if (members_.size() * 2 > index_.size()) {
    rebuild_index();
  } else {
    index_insert(members_.size() - 1);
  }
  return members_.back();
}

// Returns true when the key was new. An existing member keeps its position and only its value
// changes.
bool JsonObject::insert_or_assign(std::string key, JsonValue value) {
  const std::size_t i = find_index(key);
  if (i != kNpos) {
    members_[i].value = std::move(value);
    return false;
  }
  push_new(std::move(key)).value = std::move(value);
  return true;
}

// Appends a null member when the key is missing.
JsonValue& JsonObject::operator[](std::string_view key) {
  std::size_t i = find_index(key);
  if (i == kNpos) {
    push_new(std::string(key));
    i = members_.size() - 1;
  }
  return members_[i].value;
}

bool JsonObject::erase(std::string_view key) {
  const std::size_t i = find_index(key);
  if (i == kNpos) return false;
  // Members after the removed one shift down, so their stored positions change and the whole index
  // is rebuilt.
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
  rebuild_index();
  return true;
}

void JsonObject::clear() {
  members_.clear();
  index_.clear();
}

void JsonObject::reserve(std::size_t n) { members_.reserve(n); }

// Order-independent: the counts must be equal and every key must be found with an equal value.
// insert_or_assign, operator[] and parse_object each look a key up before push_new, so keys are
// unique and this is equality as maps.
bool JsonObject::operator==(const JsonObject& other) const {
  if (members_.size() != other.members_.size()) return false;
  for (const JsonMember& m : members_) {
    const JsonValue* v = other.find(m.key);
    if (v == nullptr || !(*v == m.value)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// JsonValue

JsonType JsonValue::type() const {
  // All three number kinds report Number.
  switch (kind()) {
    case JsonKind::Null: return JsonType::Null;
    case JsonKind::Bool: return JsonType::Bool;
    case JsonKind::Int:
    case JsonKind::UInt:
    case JsonKind::Float: return JsonType::Number;
    case JsonKind::String: return JsonType::String;
    case JsonKind::Array: return JsonType::Array;
    case JsonKind::Object: return JsonType::Object;
  }
  return JsonType::Null;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  const JsonObject* o = as_object();
  return o == nullptr ? nullptr : o->find(key);
}

// Resolves a JSON Pointer. The empty pointer is the value itself, and any other pointer must start
// with '/'. Each token selects an object member after ~1/~0 unescaping, or an array element;
// "/a/1" on {"a":[5,6]} yields 6.
const JsonValue* JsonValue::pointer(std::string_view json_pointer) const {
  if (json_pointer.empty()) return this;
  if (json_pointer.front() != '/') return nullptr;
  const JsonValue* cur = this;
  std::size_t start = 1;
  while (cur != nullptr) {
    const std::size_t slash = json_pointer.find('/', start);
    const std::string_view raw = json_pointer.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (const JsonObject* o = cur->as_object()) {
      cur = o->find(unescape_pointer_token(raw));
    } else if (const JsonArray* a = cur->as_array()) {
      // Array tokens must be decimal digits without a leading zero: "0" and "12" select an
      // element. "01", "-" and "" give null, as does an index past the end or one too large for
      // size_t.
      const bool well_formed = !raw.empty() && std::all_of(raw.begin(), raw.end(), is_digit) &&
                               (raw.size() == 1 || raw.front() != '0');
      std::size_t index = 0;
      const auto r = std::from_chars(raw.data(), raw.data() + raw.size(), index);
      cur = (well_formed && r.ec == std::errc() && index < a->size()) ? &(*a)[index] : nullptr;
    } else {
      cur = nullptr;
    }
    // The loop also ends early once a token finds nothing, leaving null.
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return cur;
}

bool JsonValue::operator==(const JsonValue& other) const {
  const JsonKind a = kind();
  const JsonKind b = other.kind();
  // An Int and a UInt are equal only for the same non-negative number: Int 5 equals UInt 5, and
  // Int -1 equals no UInt. The mirrored pair swaps the operands.
  if (a == JsonKind::Int && b == JsonKind::UInt) {
    const std::int64_t i = *as_int();
    return i >= 0 && static_cast<std::uint64_t>(i) == *other.as_uint();
  }
  if (a == JsonKind::UInt && b == JsonKind::Int) return other == *this;
  return v_ == other.v_;
}

// ---------------------------------------------------------------------------------------
// JsonError

std::string JsonError::to_text() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::expected<JsonValue, JsonError> read_json(std::string_view text,
                                              const JsonReadOptions& options) {
  // Reads one value, then finish rejects anything but whitespace after it, so "1 2" fails with
  // "trailing characters".
  JsonCursor cursor(text, options);
  auto value = cursor.read_value();
  if (!value) return value;
  if (auto end = cursor.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

// ---------------------------------------------------------------------------------------
// JsonCursor

JsonCursor::JsonCursor(std::string_view text, JsonReadOptions options)
    : text_(text), options_(std::move(options)) {}

JsonError JsonCursor::error_at(JsonError::Category category, std::string message,
                               std::size_t end) const {
  end = std::min(end, text_.size());
  const std::string_view read = text_.substr(0, end);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  const std::size_t last_newline = read.rfind('\n');
  const std::size_t column = last_newline == std::string_view::npos ? end : end - last_newline - 1;
  return JsonError{category, std::move(message), line, column};
}

JsonError JsonCursor::eof(std::string_view what) const {
  // EOF errors point at the end of the text.
  return error_at(JsonError::Category::Eof, fmt::format("EOF while parsing {}", what), text_.size());
}

JsonError JsonCursor::syntax_here(std::string message) const {
  return error_at(JsonError::Category::Syntax, std::move(message), pos_ + 1);
}

JsonError JsonCursor::data_error(std::string message) const {
  // Data errors point just past what was consumed.
  return error_at(JsonError::Category::Data, std::move(message), pos_);
}

std::expected<void, JsonError> JsonCursor::enter_container() {
  // depth_left_ is the nesting budget: each opened array or object takes one unit, and its close
  // gives it back.
  if (depth_left_ == 0) {
    return std::unexpected(error_at(JsonError::Category::Syntax, "recursion limit exceeded", pos_));
  }
  --depth_left_;
  return {};
}

std::expected<void, JsonError> JsonCursor::parse_value(JsonValue& out) {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(eof("a value"));
  const char c = text_[pos_];
  // Dispatches on the first byte. Containers are emplaced into out first, so their children are
  // parsed in place.
  switch (c) {
    case '"': {
      ++pos_;
      std::string s;
      if (auto r = parse_string(s); !r) return r;
      out.storage().emplace<std::string>(std::move(s));
      return {};
    }
    case '[': {
      ++pos_;
      if (auto r = enter_container(); !r) return r;
      JsonArray& a = out.storage().emplace<JsonArray>();
      if (auto r = parse_array(a); !r) return r;
      ++depth_left_;
      return {};
    }
    case '{': {
      ++pos_;
      if (auto r = enter_container(); !r) return r;
      JsonObject& o = out.storage().emplace<JsonObject>();
      if (auto r = parse_object(o); !r) return r;
      ++depth_left_;
      return {};
    }
    case 't': return parse_literal("true", JsonValue(true), out);
    case 'f': return parse_literal("false", JsonValue(false), out);
    case 'n': return parse_literal("null", JsonValue(nullptr), out);
    default:
      if (c == '-' || is_digit(c)) return parse_number(out);
      return std::unexpected(syntax_here("expected value"));
  }
}

std::expected<void, JsonError> JsonCursor::parse_literal(std::string_view word, JsonValue value,
                                                         JsonValue& out) {
  // Compares byte by byte, so "tru" at the end is an EOF error and "trux" is a syntax error at the
  // x. Whatever follows the word is left to the caller.
  for (const char expected : word) {
    if (pos_ >= text_.size()) return std::unexpected(eof("a value"));
    if (text_[pos_] != expected) return std::unexpected(syntax_here("expected ident"));
    ++pos_;
  }
  out = std::move(value);
  return {};
}

std::expected<void, JsonError> JsonCursor::parse_array(JsonArray& out) {
  // path_ is kept only while a duplicate-key hook is set, since it is handed only to that hook.
  const bool tracking = static_cast<bool>(options_.on_duplicate_key);
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    return {};
  }
  for (std::size_t index = 0;; ++index) {
    // The segment names this element's index for hooks called inside it.
    if (tracking) path_.push_back(JsonPathSegment{{}, index, false});
    out.emplace_back();
    if (auto r = parse_value(out.back()); !r) return r;
    if (tracking) path_.pop_back();
    bool done = false;
    if (auto r = after_element(false, done); !r) return r;
    if (done) return {};
  }
}

// After an element or member value: "," (another one follows) or the closing bracket.
std::expected<void, JsonError> JsonCursor::after_element(bool object, bool& done) {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(eof(object ? "an object" : "a list"));
  const char close = object ? '}' : ']';
  const char c = text_[pos_];
  if (c == ',') {
    ++pos_;
    skip_ws();
    // A close right after a comma is rejected: "[1,]" fails with "trailing comma" at the bracket.
    if (pos_ < text_.size() && text_[pos_] == close) {
      return std::unexpected(syntax_here("trailing comma"));
    }
    done = false;
    return {};
  }
  if (c == close) {
    ++pos_;
    done = true;
    return {};
  }
  return std::unexpected(syntax_here(object ? "expected `,` or `}`" : "expected `,` or `]`"));
}

std::expected<void, JsonError> JsonCursor::parse_object(JsonObject& out) {
  const bool tracking = static_cast<bool>(options_.on_duplicate_key);
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    return {};
  }
  while (true) {
    if (pos_ >= text_.size()) return std::unexpected(eof("an object"));
    if (text_[pos_] != '"') return std::unexpected(syntax_here("key must be a string"));
    ++pos_;
    std::string key;
    if (auto r = parse_string(key); !r) return r;
    // The position just past the key's closing quote, used for errors that come from the hook.
    const std::size_t key_end = pos_;
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(eof("an object"));
    if (text_[pos_] != ':') return std::unexpected(syntax_here("expected `:`"));
    ++pos_;

    // A repeated key asks the hook first, whose error text becomes a Data error at the key. The
    // new value then replaces the old one while the member keeps its first position:
    // {"a":1,"b":0,"a":2} gives a=2 ahead of b.
    const std::size_t existing = out.find_index(key);
    if (existing != kNpos) {
      if (tracking) {
        auto verdict = options_.on_duplicate_key(JsonDuplicateKey{path_, key});
        if (!verdict) {
          return std::unexpected(
              error_at(JsonError::Category::Data, std::move(verdict.error()), key_end));
        }
        path_.push_back(JsonPathSegment{key, 0, true});
      }
      JsonValue replacement;
      if (auto r = parse_value(replacement); !r) return r;
      if (tracking) path_.pop_back();
      out.members_[existing].value = std::move(replacement);
    } else {
      // The key is appended before its value is parsed, so the value parses in place.
      JsonMember& member = out.push_new(std::move(key));
      if (tracking) path_.push_back(JsonPathSegment{member.key, 0, true});
      if (auto r = parse_value(member.value); !r) return r;
      if (tracking) path_.pop_back();
    }
    bool done = false;
    if (auto r = after_element(true, done); !r) return r;
    if (done) return {};
  }
}

std::expected<void, JsonError> JsonCursor::parse_string(std::string& out) {
  // Scans a run of plain bytes eight at a time, then one at a time. It validates the run as UTF-8
  // only when some byte had its high bit set, appends the run, then handles the byte that ended
  // it; after an escape a new run begins.
  const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  while (true) {
    const std::size_t start = pos_;
    std::uint64_t seen = 0;  // the OR of the run's bytes: a high bit set when any is non-ASCII
    while (pos_ + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + pos_, 8);
      if (word_needs_attention(w)) break;
      seen |= w;
      pos_ += 8;
    }
    while (pos_ < n && kPlainStringByte[s[pos_]]) seen |= s[pos_++];
    if (pos_ >= n) return std::unexpected(eof("a string"));
    const std::string_view run = text_.substr(start, pos_ - start);
    if ((seen & kHighs) != 0) {
      if (auto valid = validate_utf8(run); !valid) {
        // start + valid_up_to is the first bad byte, and the +1 gives its 1-based column.
        return std::unexpected(error_at(JsonError::Category::Syntax, "invalid unicode code point",
                                        start + valid.error().valid_up_to() + 1));
      }
    }
    out.append(run);
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      ++pos_;
      if (auto r = parse_escape(out); !r) return r;
      continue;
    }
    // Only a byte below 0x20 can end up here, since the quote and backslash are handled above.
    return std::unexpected(
        syntax_here("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

std::expected<void, JsonError> JsonCursor::parse_escape(std::string& out) {
  if (pos_ >= text_.size()) return std::unexpected(eof("a string"));
  // Called just after the backslash.
  const char c = text_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default:
      // pos_ is already past the bad letter, so the column is that letter's own.
      return std::unexpected(error_at(JsonError::Category::Syntax, "invalid escape", pos_));
  }
  auto read_hex4 = [this](char32_t& value) -> std::expected<void, JsonError> {
    value = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= text_.size()) return std::unexpected(eof("a string"));
      const int h = hex_value(text_[pos_]);
      if (h < 0) return std::unexpected(syntax_here("invalid escape"));
      ++pos_;
      value = (value << 4) | static_cast<char32_t>(h);
    }
    return {};
  };
  char32_t cp = 0;
  if (auto r = read_hex4(cp); !r) return r;
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    return std::unexpected(
        error_at(JsonError::Category::Syntax, "lone trailing surrogate in hex escape", pos_));
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    const auto lone_leading = [this] {
      return std::unexpected(
          error_at(JsonError::Category::Syntax, "lone leading surrogate in hex escape", pos_));
    };
    if (pos_ >= text_.size()) return std::unexpected(eof("a string"));
    if (text_[pos_] != '\\') return lone_leading();
    if (pos_ + 1 >= text_.size()) return std::unexpected(eof("a string"));
    if (text_[pos_ + 1] != 'u') return lone_leading();
    pos_ += 2;
    char32_t low = 0;
    if (auto r = read_hex4(low); !r) return r;
    if (low < 0xDC00 || low > 0xDFFF) {
      return std::unexpected(
          error_at(JsonError::Category::Syntax, "lone leading surrogate in hex escape", pos_));
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, cp);
  return {};
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
// A literal without fraction and exponent is an integer: unsigned when not negative,
// signed when negative, a float when it does not fit 64 bits. "-0" is the float -0.0,
// so that its sign survives.
std::expected<void, JsonError> JsonCursor::parse_number(JsonValue& out) {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= n) return std::unexpected(eof("a value"));

  std::uint64_t mantissa = 0;
  bool overflow = false;
  const std::size_t int_start = pos_;
  // A leading zero may not be followed by a digit: "01" fails while "0" and "0.5" pass.
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < n && is_digit(text_[pos_])) return std::unexpected(syntax_here("invalid number"));
  } else if (is_digit(text_[pos_])) {
    while (pos_ < n && is_digit(text_[pos_])) {
      const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Detects that mantissa * 10 + d would pass 2^64 - 1. The wrapped mantissa is then never
      // used, because overflow sends the literal to the float path, which reads the text again.
      if (mantissa > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      mantissa = mantissa * 10 + d;
      ++pos_;
    }
  } else {
    return std::unexpected(syntax_here("invalid number"));
  }
  const std::size_t int_end = pos_;

  bool is_float = false;
  std::size_t frac_start = pos_;
  std::size_t frac_end = pos_;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    frac_start = pos_;
    if (pos_ >= n) return std::unexpected(eof("a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(syntax_here("invalid number"));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    frac_end = pos_;
  }
  std::int64_t exponent = 0;
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    bool exp_negative = false;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) {
      exp_negative = text_[pos_] == '-';
      ++pos_;
    }
    if (pos_ >= n) return std::unexpected(eof("a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(syntax_here("invalid number"));
    while (pos_ < n && is_digit(text_[pos_])) {
      // Exponent digits past 1e9 are still consumed but stop adding, which keeps the int64 from
      // overflowing; the exact size only matters in the out-of-range test below.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
  }

  if (!is_float && !overflow) {
    if (!negative) {
      out = JsonValue(mantissa);
      return {};
    }
    if (mantissa == 0) {
      // The option negative_zero_integer turns "-0" into the unsigned 0 instead.
      out = options_.negative_zero_integer ? JsonValue(std::uint64_t{0}) : JsonValue(-0.0);
      return {};
    }
    // Values up to 2^63 fit as negative. For 9223372036854775808, the unsigned 0 - mantissa is
    // 2^63, which converts to INT64_MIN.
    if (mantissa <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      out = JsonValue(static_cast<std::int64_t>(0 - mantissa));
      return {};
    }
  }

  double value = 0;
  // Integers that overflow 64 bits and every literal with a fraction or exponent are read here:
  // "18446744073709551616" becomes a double, and "1.0" and "1e2" become floats.
  const auto r = std::from_chars(text_.data() + start, text_.data() + pos_, value);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small in magnitude: find the decimal order of the first
    // significant digit. Values far below the smallest subnormal read as zero.
    std::int64_t order = 0;
    bool zero = true;
    for (std::size_t i = int_start; i < int_end; ++i) {
      if (text_[i] != '0') {
        order = static_cast<std::int64_t>(int_end - i);
        zero = false;
        break;
      }
    }
    if (zero) {
      for (std::size_t i = frac_start; i < frac_end; ++i) {
        if (text_[i] != '0') {
          order = -static_cast<std::int64_t>(i - frac_start);
          zero = false;
          break;
        }
      }
    }
    // The value is 0.d... x 10^(order + exponent), so a positive sum means overflow. "1e400" gives
    // 1 + 400 and fails, "1e-400" gives -399 and reads as 0.0, and "0.00012e-400" finds order -3
    // in the fraction.
    if (!zero && order + exponent > 0) {
      return std::unexpected(error_at(JsonError::Category::Syntax, "number out of range", pos_));
    }
    value = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != text_.data() + pos_) {
    return std::unexpected(error_at(JsonError::Category::Syntax, "invalid number", pos_));
  }
  out = JsonValue(value);
  return {};
}

std::expected<JsonValue, JsonError> JsonCursor::read_value() {
  JsonValue value;
  if (auto r = parse_value(value); !r) return std::unexpected(std::move(r.error()));
  return value;
}

std::expected<void, JsonError> JsonCursor::skip_value() {
  // The hook is held aside so that duplicate keys inside a skipped value are not reported, and it
  // is put back afterwards, on failure too.
  JsonDuplicateKeyHook hook = std::move(options_.on_duplicate_key);
  options_.on_duplicate_key = nullptr;
  JsonValue ignored;
  auto r = parse_value(ignored);
  options_.on_duplicate_key = std::move(hook);
  return r;
}

std::expected<void, JsonError> JsonCursor::finish() {
  // Open frames from begin_array or begin_object mean the cursor was misused, which panics rather
  // than returning an error.
  if (!frames_.empty()) panic("JsonCursor::finish inside an open array or object");
  skip_ws();
  if (pos_ < text_.size()) return std::unexpected(syntax_here("trailing characters"));
  return {};
}

std::expected<JsonToken, JsonError> JsonCursor::peek() {
  // Classifies the next value by its first non-whitespace byte; only the whitespace is consumed.
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(eof("a value"));
  switch (text_[pos_]) {
    case 'n': return JsonToken::Null;
    case 't': return JsonToken::True;
    case 'f': return JsonToken::False;
    case '"': return JsonToken::String;
    case '[': return JsonToken::Array;
    case '{': return JsonToken::Object;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return JsonToken::Number;
      return std::unexpected(syntax_here("expected value"));
  }
}

JsonError JsonCursor::invalid_type(std::string_view expected) {
  // Builds the Data error for a value of the wrong kind, with the caller's text after "expected".
  // A scalar is read whole so the message can quote it, as in "invalid type: integer `5`"; for an
  // array or object only the opening bracket is consumed.
  auto token = peek();
  if (!token) return std::move(token.error());
  std::string what;
  if (*token == JsonToken::Array) {
    ++pos_;
    what = "sequence";
  } else if (*token == JsonToken::Object) {
    ++pos_;
    what = "map";
  } else {
    JsonValue scalar;
    if (auto r = parse_value(scalar); !r) return std::move(r.error());
    what = json_unexpected_text(scalar);
  }
  return data_error(fmt::format("invalid type: {}, expected {}", what, expected));
}

std::expected<std::string, JsonError> JsonCursor::read_string(std::string_view expected) {
  auto token = peek();
  if (!token) return std::unexpected(std::move(token.error()));
  if (*token != JsonToken::String) return std::unexpected(invalid_type(expected));
  ++pos_;
  std::string s;
  if (auto r = parse_string(s); !r) return std::unexpected(std::move(r.error()));
  return s;
}

std::expected<JsonValue, JsonError> JsonCursor::read_number(std::string_view expected) {
  auto token = peek();
  if (!token) return std::unexpected(std::move(token.error()));
  if (*token != JsonToken::Number) return std::unexpected(invalid_type(expected));
  JsonValue v;
  // parse_number starts at the literal's first byte, since peek consumed nothing.
  if (auto r = parse_number(v); !r) return std::unexpected(std::move(r.error()));
  return v;
}

std::expected<void, JsonError> JsonCursor::begin_array(std::string_view expected) {
  auto token = peek();
  if (!token) return std::unexpected(std::move(token.error()));
  if (*token != JsonToken::Array) return std::unexpected(invalid_type(expected));
  ++pos_;
  if (auto r = enter_container(); !r) return r;
  // Frame{in_object, first}: the first next_element call may see ']' at once, while later calls
  // need a separator.
  frames_.push_back(Frame{false, true});
  return {};
}

std::expected<void, JsonError> JsonCursor::begin_object(std::string_view expected) {
  auto token = peek();
  if (!token) return std::unexpected(std::move(token.error()));
  if (*token != JsonToken::Object) return std::unexpected(invalid_type(expected));
  ++pos_;
  if (auto r = enter_container(); !r) return r;
  frames_.push_back(Frame{true, true});
  return {};
}

// Drives an array opened by begin_array: call it before each element and read exactly one element
// whenever it returns true. For "[1,2]" the calls return true, then true after the comma, then
// false at ']', which pops the frame and gives back the nesting budget.
std::expected<bool, JsonError> JsonCursor::next_element() {
  if (frames_.empty() || frames_.back().in_object) panic("JsonCursor::next_element outside an array");
  Frame& frame = frames_.back();
  bool done = false;
  if (frame.first) {
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(eof("a list"));
    frame.first = false;
    if (text_[pos_] == ']') {
      ++pos_;
      done = true;
    }
  } else if (auto r = after_element(false, done); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (done) {
    frames_.pop_back();
    ++depth_left_;
  }
  return !done;
}

// The same protocol for objects. Each call returns the next key with pos_ past its ':', and the
// caller must read or skip the value before calling again; nullopt means '}' was reached and the
// frame closed. Keys come back as written, repeats included, with no hook call.
std::expected<std::optional<std::string>, JsonError> JsonCursor::next_key() {
  if (frames_.empty() || !frames_.back().in_object) panic("JsonCursor::next_key outside an object");
  Frame& frame = frames_.back();
  bool done = false;
  if (frame.first) {
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(eof("an object"));
    frame.first = false;
    if (text_[pos_] == '}') {
      ++pos_;
      done = true;
    }
  } else if (auto r = after_element(true, done); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (done) {
    frames_.pop_back();
    ++depth_left_;
    return std::optional<std::string>();
  }
  // Reached after '{' or a comma, with whitespace already skipped.
  if (pos_ >= text_.size()) return std::unexpected(eof("an object"));
  if (text_[pos_] != '"') return std::unexpected(syntax_here("key must be a string"));
  ++pos_;
  std::string key;
  if (auto r = parse_string(key); !r) return std::unexpected(std::move(r.error()));
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(eof("an object"));
  if (text_[pos_] != ':') return std::unexpected(syntax_here("expected `:`"));
  ++pos_;
  return std::optional<std::string>(std::move(key));
}

// Describes a value for invalid-type messages: scalars with their text, containers by the words
// sequence and map.
std::string json_unexpected_text(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return *value.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonKind::Int: return fmt::format("integer `{}`", *value.as_int());
    case JsonKind::UInt: return fmt::format("integer `{}`", *value.as_uint());
    case JsonKind::Float: {
      std::string text = "floating point `";
      append_float_plain_exponent(text, *value.as_float());
      text.push_back('`');
      return text;
    }
    // The string is shown in its debug form, quoted and escaped.
    case JsonKind::String: return "string " + debug_quoted(*value.as_string());
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
  }
  return "null";
}

}  // namespace druvo::base
