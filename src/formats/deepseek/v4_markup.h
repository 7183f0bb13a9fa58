#pragma once
// What the DeepSeek V4 and V4.1 formats share in their tool-call markup: the version
// selector, the DSML marker and the tag names of each version.
#include <cstdint>
#include <string_view>

namespace druvo::formats::deepseek {

// V4 = 0, V4.1 = 1.
enum class DeepSeekV4Version : std::uint8_t { V4 = 0, V41 = 1 };

// The marker that opens every DSML tag; also the spelling of the special token of the
// same name (U+FF5C, "DSML", U+FF5C: ten bytes).
inline constexpr std::string_view kDsmlMarker = "｜DSML｜";

// The names written after the marker. V4.1's names begin with one blank.
struct DeepSeekV4TagNames {
  std::string_view calls;
  std::string_view invoke;
  std::string_view parameter;
};

constexpr DeepSeekV4TagNames v4_tag_names(DeepSeekV4Version version) {
  if (version == DeepSeekV4Version::V4) return {"tool_calls", "invoke", "parameter"};
  return {" calls", " invoke", " parameter"};
}

}  // namespace druvo::formats::deepseek
