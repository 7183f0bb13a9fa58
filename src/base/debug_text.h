#pragma once
// Quoting of strings for the one-line debug forms of the system's values.
#include <string>
#include <string_view>

namespace druvo::base {

// Appends `text` between double quotes. Backslash, double quote, NUL, tab, carriage
// return and line feed become two-character escapes; other control characters become
// \u{hex}. Invalid UTF-8 bytes print as \u{fffd}.
void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

}  // namespace druvo::base
