/*
 * Turns JSON values into compact text, escapes strings, lays out floats from their shortest
 * round-trip digits, and re-spaces compact text. append_json recurses over a JsonValue. It sends
 * strings and object keys through append_json_string and floats through append_float_layout with
 * the binary64 plain-range bounds. The public float and text entry points are thin wrappers that
 * fix those bounds and the exponent sign. String escaping scans eight bytes at a time and copies
 * unescaped runs in bulk. to_python_json_text is a separate one-pass scanner over already-written
 * text that tracks only whether it is inside a string.
 */
#include "base/json_write.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/debug_text.h"
#include "base/utf8.h"

namespace druvo::base {
namespace {

// 0: copied as is; 1: a short escape; 2: a \u00xx escape.
constexpr auto kEscapeClass = [] {
  // Indexed by the unsigned byte value; every entry not set below stays 0, so 0x7F, all non-ASCII
  // bytes and every byte from 0x20 up except the quote and backslash are copied unchanged.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  t['\b'] = t['\t'] = t['\n'] = t['\f'] = t['\r'] = 1;
  t['"'] = t['\\'] = 1;
  return t;
}();

// True when one of the eight bytes of `w` is '"', '\\' or below 0x20.
inline bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  // XOR with a byte repeated in every lane turns each byte equal to it into zero, so the quote and
  // backslash tests become tests for a zero byte.
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  // (x - 0x01 per lane) & ~x sets a lane's high bit when that lane is zero, and the same with 0x20
  // when the byte is below 0x20; a true result only makes the caller check the current byte on its
  // own, so it never changes what is written.
  const std::uint64_t hits = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                             ((w - kOnes * 0x20) & ~w);
  return (hits & 0x8080808080808080ULL) != 0;
}

// Maps the five class-1 control bytes to the letter after the backslash; the quote and backslash
// map to themselves, giving \" and \\.
char short_escape(char c) {
  switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return c;  // '"' and '\\'
  }
}

// Lays out the shortest round-trip digits of a finite value. E is the decimal exponent
// of the first digit; from `min_plain` to `max_plain` the value is written positionally
// with at least one digit after the point, outside that range in exponent form, with a
// "+" before a positive exponent when `plus_sign` is set.
template <class F>
void append_float_layout(std::string& out, F value, int min_plain, int max_plain, bool plus_sign) {
  // NaN and the infinities have no JSON number form and become null whatever the layout bounds.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Zero is handled before shortest_digits so that both zeros keep their sign.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // value = 0.d1..dn x 10^p
  const ShortestDigits d = shortest_digits(value);
  const std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  const int n = d.count;
  // p counts the digits before the point: for 12.34 the digits are 1234 with first-digit exponent
  // 1, so p is 2 and n is 4.
  const int p = d.exponent + 1;
  const int min_p = min_plain + 1;
  const int max_p = max_plain + 1;
  if (d.negative) out.push_back('-');
  // Whole numbers: all n digits lie left of the point, padded with p - n zeros; digits 1 with p 4
  // give 1000.0.
  if (n <= p && p <= max_p) {
    out += digits;
    out.append(static_cast<std::size_t>(p - n), '0');
    out += ".0";
  } else if (1 <= p && p <= max_p) {
    // Here n > p, so there is a fraction: 12.34 splits after p = 2 digits.
    out += digits.substr(0, static_cast<std::size_t>(p));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(p));
  } else if (min_p <= p && p <= 0) {
    // Below 1 down to min_p: 0.001234 has p = -2, giving "0.", two zeros and the digits; with the
    // binary64 bound min_p is -4, so 0.00001 (p = -4) is plain and 0.000001 (p = -5) takes
    // exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-p), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    // Back to the exponent of the first digit: 2.5e-7 has p = -6 and exponent -7. The sign is
    // written by hand and only the magnitude goes to to_chars, so the plus-sign choice touches
    // only positive exponents.
    const int exponent = p - 1;
    if (exponent < 0) {
      out.push_back('-');
    } else if (plus_sign) {
      out.push_back('+');
    }
    char buf[8];
    const auto r = std::to_chars(buf, buf + sizeof buf, exponent < 0 ? -exponent : exponent);
    out.append(buf, r.ptr);
  }
}

// Plain notation for binary64 values whose first digit has an exponent from -5 to 15
// (0.00001 up to 16 integer digits), for binary32 from -6 to 12.
constexpr int kF64MinPlain = -5;
constexpr int kF64MaxPlain = 15;
constexpr int kF32MinPlain = -6;
constexpr int kF32MaxPlain = 12;

template <class Int>
void append_integer(std::string& out, Int v) {
  // 24 bytes hold any 64-bit integer in decimal; the longest needs 20 characters including a sign.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of the four hex digits at text[i..i+4), or -1.
long hex4(std::string_view text, std::size_t i) {
  if (i + 4 > text.size()) return -1;
  long v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = text[k];
    if (!is_hex(c)) return -1;
    // c | 0x20 folds A-F onto a-f, so both cases decode alike.
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// The character of the \u escape whose "u" is at text[i], and the number of input
// characters after the backslash it takes (5 or 11); 0 when it does not decode.
std::size_t decode_u_escape(std::string_view text, std::size_t i, char32_t& cp) {
  const long h = hex4(text, i + 1);
  if (h < 0) return 0;
  if (h >= 0xD800 && h <= 0xDBFF) {
    if (i + 6 >= text.size() || text[i + 5] != '\\' || text[i + 6] != 'u') return 0;
    const long l = hex4(text, i + 7);
    if (l < 0xDC00 || l > 0xDFFF) return 0;
    cp = static_cast<char32_t>(0x10000 + (h - 0xD800) * 0x400 + (l - 0xDC00));
    return 11;
  }
  // A lone low surrogate is refused, as are characters that would end or break a JSON string if
  // written raw. The caller then keeps their escape as written.
  if (h >= 0xDC00 && h <= 0xDFFF) return 0;
  if (h < 0x20 || h == '"' || h == '\\') return 0;
  cp = static_cast<char32_t>(h);
  return 5;
}

}  // namespace

void append_float_plain_exponent(std::string& out, double value) {
  append_float_layout(out, value, kF64MinPlain, kF64MaxPlain, false);
}

void append_float_signed_exponent(std::string& out, double value) {
  append_float_layout(out, value, kF64MinPlain, kF64MaxPlain, true);
}

void append_float32_signed_exponent(std::string& out, float value) {
  append_float_layout(out, value, kF32MinPlain, kF32MaxPlain, true);
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Fast path: eight bytes that need no escape are skipped together (i += 7 plus the loop's
    // ++i); memcpy reads them whatever their alignment. With fewer than eight left, each byte is
    // checked alone.
    if (i + 8 <= text.size()) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (!word_needs_escape(w)) {
        i += 7;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    const std::uint8_t cls = kEscapeClass[c];
    if (cls == 0) continue;
    // Flushes the pending unescaped run [run, i) before the escape, then starts the next run after
    // this byte.
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    if (cls == 1) {
      out.push_back(short_escape(static_cast<char>(c)));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  // The tail after the last escaped byte, or the whole text if nothing was escaped.
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

std::string json_string_literal(std::string_view text) {
  std::string out;
  // Exact when nothing needs escaping: the text plus two quotes.
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

void append_json(std::string& out, const JsonValue& value, JsonFloatNotation notation) {
  switch (value.kind()) {
    case JsonKind::Null: out += "null"; return;
    case JsonKind::Bool: out += *value.as_bool() ? "true" : "false"; return;
    case JsonKind::Int: append_integer(out, *value.as_int()); return;
    case JsonKind::UInt: append_integer(out, *value.as_uint()); return;
    case JsonKind::Float:
      append_float_layout(out, *value.as_float(), kF64MinPlain, kF64MaxPlain,
                          notation == JsonFloatNotation::SignedExponent);
      return;
    case JsonKind::String: append_json_string(out, *value.as_string()); return;
    case JsonKind::Array: {
      out.push_back('[');
      bool first = true;
      // Elements are joined by bare commas, and nesting recurses with the same notation, so floats
      // at any depth share one layout.
      for (const JsonValue& element : *value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, element, notation);
      }
      out.push_back(']');
      return;
    }
    case JsonKind::Object: {
      out.push_back('{');
      bool first = true;
      for (const JsonMember& member : *value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        // Keys always pass through the string escaper, in the order the object holds them.
        append_json_string(out, member.key);
        out.push_back(':');
        append_json(out, member.value, notation);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_compact_json(const JsonValue& value) {
  std::string out;
  append_json(out, value, JsonFloatNotation::PlainExponent);
  return out;
}

std::string compact_json_text(const JsonValue& value) {
  std::string out;
  append_json(out, value, JsonFloatNotation::SignedExponent);
  return out;
}

// The same text as to_compact_json, with plain exponent notation.
std::string stable_json_to_string(const JsonValue& value) { return to_compact_json(value); }

// Writes the map as one object in the map's key order, with the same separators and float notation
// as to_compact_json.
std::string stable_json_to_string(const SortedJsonMap& map) {
  std::string out;
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, key);
    out.push_back(':');
    append_json(out, value, JsonFloatNotation::PlainExponent);
  }
  out.push_back('}');
  return out;
}

std::string to_python_json_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    // Outside strings, ',' and ':' get one space after them and JSON white space is dropped, so
    // input that already has spaces still ends up with exactly one.
    if (!in_string) {
      switch (c) {
        case '"': out.push_back('"'); in_string = true; break;
        case ',': out += ", "; break;
        case ':': out += ": "; break;
        case '\t':
        case '\n':
        case '\f':
        case '\r':
        case ' ': break;
        default: out.push_back(c);
      }
      ++i;
      continue;
    }
    // Inside a string: copy the run up to the next quote or backslash.
    std::size_t j = i;
    while (j < n && text[j] != '"' && text[j] != '\\') ++j;
    out.append(text.data() + i, j - i);
    i = j;
    if (i >= n) break;
    if (text[i] == '"') {
      out.push_back('"');
      in_string = false;
      ++i;
      continue;
    }
    // A backslash.
    if (i + 1 >= n) {
      // A backslash as the last character is copied alone.
      out.push_back('\\');
      ++i;
      continue;
    }
    const char next = text[i + 1];
    if (next == '/') {
      out.push_back('/');
      i += 2;
      continue;
    }
    if (next == 'u') {
      char32_t cp = 0;
      if (const std::size_t taken = decode_u_escape(text, i + 1, cp); taken != 0) {
        append_utf8(out, cp);
        i += 1 + taken;
        continue;
      }
    }
    // Every other escape, \" included, is copied as two characters and skipped as a pair, so an
    // escaped quote never ends the string.
    out.push_back('\\');
    out.push_back(next);
    i += 2;
  }
  return out;
}

}  // namespace druvo::base
