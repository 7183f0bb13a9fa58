/*
 * Whitespace helpers that step through UTF-8 by whole characters and test each one with the
 * Unicode White_Space property. trim_white_space walks inward from both ends and returns a view
 * into the input, and contains_white_space scans forward until its first hit.
 */
#include "formats/glm/text_util.h"

#include "base/unicode.h"
#include "base/utf8.h"

namespace druvo::formats::glm {

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto ch = base::decode_utf8_at(text, begin);
    if (!base::is_white_space(ch.cp)) break;
    begin += ch.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && !base::is_utf8_char_boundary(text, start)) --start;
    const auto ch = base::decode_utf8_at(text, start);
    // A broken tail decodes shorter than the bytes left: it is not white space.
    if (start + ch.len != end || !base::is_white_space(ch.cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool contains_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = base::decode_utf8_at(text, i);
    if (base::is_white_space(ch.cp)) return true;
    i += ch.len;
  }
  return false;
}

}  // namespace druvo::formats::glm
