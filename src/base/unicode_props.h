#pragma once
// Character properties used by the debug forms.
namespace druvo::base {

// Grapheme extenders and characters that are not printable (controls, format
// characters, surrogates, private use, unassigned, separators other than the space)
// print as \u{hex} escapes in debug text.
bool unicode_needs_debug_escape(char32_t cp);

}  // namespace druvo::base
