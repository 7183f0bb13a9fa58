#pragma once
// JSON writers and the float layouts they use.
//
// Compact JSON text has no white space between tokens. Strings escape only what JSON
// requires: the double quote and the backslash with a backslash, U+0008, U+0009,
// U+000A, U+000C and U+000D as \b, \t, \n, \f and \r, every other byte below 0x20 as
// \u00xx (lower-case hex); everything else (the slash, U+007F, non-ASCII) is copied as
// it is. Integers are written in decimal. A float is written from its shortest
// round-trip digits in one of two layouts (below); NaN and the infinities as null.
#include <map>
#include <string>
#include <string_view>

#include "base/json.h"

namespace druvo::base {

// The float layouts lay out the shortest round-trip digits of base::shortest_digits
// (debug_text.h). Both write zero as 0.0 (-0.0 for negative zero), an integer value of at
// most 16 digits as its digits and ".0" (1000000000000000.0), a value with a fraction
// and 1 to 16 integer digits positionally (12.34), a value from 0.0001 up to 1
// as "0." and zeros and the digits (0.001234, 0.00001), and everything else in exponent
// form: the first digit, "." and the other digits when there are more, "e" and the
// exponent of the first digit without leading zeros (1e16, 1.234e33, 1e-6, 2.5e-7).
// The two layouts differ only there: the plain one writes no sign before a positive
// exponent (1e16), the signed one writes "+" (1e+16).
void append_float_plain_exponent(std::string& out, double value);
void append_float_signed_exponent(std::string& out, double value);
// The signed layout of a binary32 value: its own shortest digits (0.1f is 0.1, not the
// binary64 expansion), plain from 0.000001 up to 13 integer digits (1000000000000.0),
// exponent form outside (1e-7, 1e+13).
void append_float32_signed_exponent(std::string& out, float value);

enum class JsonFloatNotation : unsigned char { PlainExponent, SignedExponent };

// The string between double quotes, escaped as described above.
void append_json_string(std::string& out, std::string_view text);
std::string json_string_literal(std::string_view text);

// Appends the compact text of `value`; object members in the object's order.
void append_json(std::string& out, const JsonValue& value,
                 JsonFloatNotation notation = JsonFloatNotation::PlainExponent);

// The compact text of the JSON writer (plain exponent notation).
std::string to_compact_json(const JsonValue& value);
// The compact text with the signed exponent notation (1e+16, 1.5e+20).
std::string compact_json_text(const JsonValue& value);

// The stable compact text of a value: the compact writer's text. A map kept sorted by
// key writes its members in ascending byte order of the keys.
using SortedJsonMap = std::map<std::string, JsonValue, std::less<>>;
std::string stable_json_to_string(const JsonValue& value);
std::string stable_json_to_string(const SortedJsonMap& map);

// Re-spaces compact JSON text for prompts in one pass: outside strings a space follows
// every "," and ":" and the white space tab, line feed, form feed, carriage return and
// space is dropped; inside strings "\/" becomes "/" and a \u escape (or a pair of
// surrogate escapes) becomes its character as UTF-8, unless that character is below
// U+0020, the double quote or the backslash. Every other escape is kept as written.
std::string to_python_json_text(std::string_view text);

}  // namespace druvo::base
