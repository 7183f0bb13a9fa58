#pragma once
// Trimming helpers of the Qwen format family.
#include <string_view>

namespace druvo::formats::qwen {

// `text` without the Unicode white space (the White_Space property) at both ends.
std::string_view trim_white_space(std::string_view text);
// `text` without the leading run of Unicode white space.
std::string_view trim_start_white_space(std::string_view text);
// True when `text` holds nothing but Unicode white space.
bool is_blank(std::string_view text);
// `text` without "\n" characters at both ends (no other white space is touched).
std::string_view trim_newlines(std::string_view text);
// `text` without its leading "\n" characters.
std::string_view trim_leading_newlines(std::string_view text);

}  // namespace druvo::formats::qwen
