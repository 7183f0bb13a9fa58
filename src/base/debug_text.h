#pragma once
// One-line debug forms of the system's values: quoted strings, floats, optionals,
// lists and records ("Name { field: value, ... }").
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace druvo::base {

// Appends `text` between double quotes. Backslash, double quote, NUL, tab, carriage
// return and line feed become two-character escapes; grapheme extenders and characters
// that are not printable become \u{hex}. Invalid UTF-8 bytes print as \u{fffd}.
void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

// Shortest decimal form that reads back to the same value, with at least one digit
// after the point; exponent form below 1e-4 and from 1e16 ("1e-5", "1.5e20").
void append_debug_f64(std::string& out, double value);
void append_debug_f32(std::string& out, float value);
std::string debug_f64(double value);
std::string debug_f32(float value);

// The shortest decimal digits of a finite, non-zero value: value = 0.d1d2... x 10^point
// is not used; instead value = d1.d2d3... x 10^exponent.
struct ShortestDigits {
  char digits[32];
  int count = 0;
  int exponent = 0;
  bool negative = false;
};
ShortestDigits shortest_digits(double value);
ShortestDigits shortest_digits(float value);

namespace debug {

// Values print through `write_debug(out, value)`, found by argument-dependent lookup for
// the system's own records and enumerations; the overloads below cover the shapes.
inline void write_debug(std::string& out, const std::string& v) { append_debug_quoted(out, v); }
inline void write_debug(std::string& out, std::string_view v) { append_debug_quoted(out, v); }
inline void write_debug(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void write_debug(std::string& out, double v) { append_debug_f64(out, v); }
inline void write_debug(std::string& out, float v) { append_debug_f32(out, v); }
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
void write_debug(std::string& out, T v) {
  out += std::to_string(v);
}

template <class T>
void write_debug(std::string& out, const std::optional<T>& v);
template <class T>
void write_debug(std::string& out, const std::vector<T>& v);

template <class T>
void write_any(std::string& out, const T& v) {
  using debug::write_debug;
  write_debug(out, v);
}

template <class T>
void write_debug(std::string& out, const std::optional<T>& v) {
  if (!v.has_value()) {
    out += "None";
    return;
  }
  out += "Some(";
  write_any(out, *v);
  out += ")";
}

template <class T>
void write_debug(std::string& out, const std::vector<T>& v) {
  out += "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ", ";
    write_any(out, v[i]);
  }
  out += "]";
}

inline void record_fields(std::string&, bool) {}

template <class V, class... Rest>
void record_fields(std::string& out, bool first, std::string_view name, const V& value, const Rest&... rest) {
  if (!first) out += ", ";
  out += name;
  out += ": ";
  write_any(out, value);
  record_fields(out, false, rest...);
}

// record(out, "Name", "field", value, ...) writes `Name { field: value, ... }`; with no
// fields it writes the bare name.
template <class... Fields>
void record(std::string& out, std::string_view type_name, const Fields&... fields) {
  out += type_name;
  if constexpr (sizeof...(Fields) > 0) {
    out += " { ";
    record_fields(out, true, fields...);
    out += " }";
  }
}

}  // namespace debug
}  // namespace druvo::base
