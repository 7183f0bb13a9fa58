#pragma once
// Small text helpers shared by the GLM renderer and parser.
#include <string>
#include <string_view>

namespace druvo::formats::glm {

// The text without leading and trailing white space (the Unicode White_Space property).
std::string_view trim_white_space(std::string_view text);
// Whether any character of the text is white space.
bool contains_white_space(std::string_view text);

}  // namespace druvo::formats::glm
