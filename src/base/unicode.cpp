#include "base/unicode.h"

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
  return index < kGeneralCategoryCount ? kNames[index] : std::string_view("Cn");
}

}  // namespace druvo::base
