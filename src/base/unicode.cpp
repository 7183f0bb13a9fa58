/*
 * Holds the out-of-line Unicode helpers: the category name table, White_Space trimming over
 * decoded UTF-8, and ICU-based lower-casing, plus the generated property tables that the header's
 * lookups read.
 */
#include "base/unicode.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>

#include "base/panic.h"
#include "base/utf8.h"

namespace druvo::base {
namespace unicode_detail {

#include "base/unicode_tables.inc"

}  // namespace unicode_detail

std::string_view category_name(GeneralCategory gc) {
  static constexpr std::string_view kNames[kGeneralCategoryCount] = {
      "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl",
      "No", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc",
      "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn",
  };
  const auto index = static_cast<unsigned>(gc);
  // Any value past the table reads as Cn, the same as an unassigned code point.
  return index < kGeneralCategoryCount ? kNames[index] : std::string_view("Cn");
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto ch = decode_utf8_at(text, begin);
    if (!is_white_space(ch.cp)) break;
    begin += ch.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && !is_utf8_char_boundary(text, start)) --start;
    const auto ch = decode_utf8_at(text, start);
    // A broken tail decodes shorter than the bytes left: it is not white space.
    if (start + ch.len != end || !is_white_space(ch.cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lowercase(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status) || !map) panic("to_lowercase: ICU case map unavailable");
  std::string out(text.size(), '\0');
  // The output starts at the input's size; when ICU reports overflow it returns the length it
  // needs, and the loop retries at that size.
  for (;;) {
    // Reset on each pass, since ICU calls do nothing when handed a status that has already failed.
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) panic("to_lowercase: ICU lower-casing failed");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
}

}  // namespace druvo::base
