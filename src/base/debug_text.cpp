/*
 * Renders floats and strings in their debug forms. digits_of takes the shortest round-trip digits
 * from std::to_chars in scientific form, and append_float lays them out as fixed or exponent
 * notation. append_debug_quoted walks the text one UTF-8 character at a time and escapes as it
 * goes. The string-returning functions wrap the appending ones.
 */
#include "base/debug_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/unicode.h"
#include "base/utf8.h"

namespace druvo::base {
namespace {

// Grapheme extenders and characters that are not printable (controls, format
// characters, surrogates, private use, unassigned, line and paragraph separators and
// every space separator but the space itself) print as escapes.
bool needs_escape(char32_t cp) {
  if (cp == ' ') return false;
  if (is_grapheme_extend(cp)) return true;
  return is_other(cp) || is_separator(cp);
}

// std::to_chars without a precision gives the shortest text that reads back to `value`. For
// example, 1.5e20 comes out as "1.5e+20", which gives digits "15", count 2 and exponent 20.
template <class F>
ShortestDigits digits_of(F value) {
  ShortestDigits d;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  while (p < end && *p != 'e') {
    if (*p != '.') d.digits[d.count++] = *p;
    ++p;
  }
  // Trailing zeros of the mantissa carry no information.
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  if (p < end && *p == 'e') {
    ++p;
    // std::from_chars does not accept a leading '+', so that sign is stepped over, while a '-' is
    // parsed along with the digits.
    std::from_chars(*p == '+' ? p + 1 : p, end, d.exponent);
  }
  return d;
}

template <class F>
void append_float(std::string& out, F value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  const ShortestDigits d = digits_of(value);
  if (d.negative) out += '-';
  const F magnitude = std::fabs(value);
  // Worked cases: 1e-5 prints "1e-5" and 1.5e20 prints "1.5e20". The value 123 has digits "123"
  // and exponent 2, so it gets three integer digits and then ".0". The value 0.00123 has exponent
  // -3, so it prints "0.", then two zeros, then "123".
  if (magnitude < F(1e-4) || magnitude >= F(1e16)) {
    out += d.digits[0];
    if (d.count > 1) {
      out += '.';
      out.append(d.digits + 1, d.count - 1);
    }
    out += 'e';
    out += std::to_string(d.exponent);
    return;
  }
  if (d.exponent >= 0) {
    const int int_digits = d.exponent + 1;
    // Integer places past the digit count are zeros: 1.5e3 has digits "15" and exponent 3, so it
    // prints "1500.0".
    for (int i = 0; i < int_digits; ++i) out += i < d.count ? d.digits[i] : '0';
    out += '.';
    if (d.count > int_digits) {
      out.append(d.digits + int_digits, d.count - int_digits);
    } else {
      out += '0';
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(d.digits, d.count);
  }
}

}  // namespace

ShortestDigits shortest_digits(double value) { return digits_of(value); }
ShortestDigits shortest_digits(float value) { return digits_of(value); }

void append_debug_f64(std::string& out, double value) { append_float(out, value); }
void append_debug_f32(std::string& out, float value) { append_float(out, value); }

std::string debug_f64(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

std::string debug_f32(float value) {
  std::string out;
  append_float(out, value);
  return out;
}

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char ch = decode_utf8_at(text, i);
    const char32_t cp = ch.cp;
    const std::size_t len = ch.len;
    // A U+FFFD written in the text decodes to the same code point as bytes that are not UTF-8, so
    // only the bytes tell them apart. The real character then goes through the switch like any
    // other.
    if (cp == kReplacementCharacter && text.substr(i, len) != kReplacementCharacterUtf8) {
      out += "\\u{fffd}";  // bytes that are not UTF-8
      i += len;
      continue;
    }
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (needs_escape(cp)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  // Room for the two quotes; escapes may still grow the string past this.
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

}  // namespace druvo::base
