/*
 * Trims Unicode white space or "\n" characters from string views without copying, so each result
 * is valid only while the input's storage lives. The white-space versions step through the text
 * one decoded code point at a time, while the newline versions work on single bytes.
 */
#include "formats/qwen/text.h"

#include "base/unicode.h"
#include "base/utf8.h"

namespace druvo::formats::qwen {

std::string_view trim_white_space(std::string_view text) {
  // begin stays at text.size() until a non-white code point is seen, and end marks the byte after
  // the last one. Example: "  ab \n" gives begin 2 and end 4, so the result is "ab".
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto ch = base::decode_utf8_at(text, i);
    // A decoded length of 0 is stepped over as one byte, so the loop always advances.
    const std::size_t len = ch.len == 0 ? 1 : ch.len;
    if (!base::is_white_space(ch.cp)) {
      if (begin == text.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  // Empty or all-white input gives an empty view at the end of the text.
  if (begin == text.size()) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

std::string_view trim_start_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto ch = base::decode_utf8_at(text, i);
    if (!base::is_white_space(ch.cp)) break;
    i += ch.len == 0 ? 1 : ch.len;
  }
  return text.substr(i);
}

bool is_blank(std::string_view text) { return trim_start_white_space(text).empty(); }

std::string_view trim_newlines(std::string_view text) {
  const std::size_t begin = text.find_first_not_of('\n');
  if (begin == std::string_view::npos) return text.substr(text.size());
  // Only '\n' is removed: "\n\r\nab\n" gives "\r\nab".
  const std::size_t end = text.find_last_not_of('\n');
  return text.substr(begin, end - begin + 1);
}

std::string_view trim_leading_newlines(std::string_view text) {
  const std::size_t begin = text.find_first_not_of('\n');
  return begin == std::string_view::npos ? text.substr(text.size()) : text.substr(begin);
}

}  // namespace druvo::formats::qwen
