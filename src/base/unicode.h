// Unicode 16.0 character properties: general category, White_Space, Grapheme_Extend
// and the Han script (by Script and by Script_Extensions).
//
// The data is a generated two-level table (src/base/unicode_tables.inc, written by
// tools/gen_unicode_tables.py). Every lookup is three dependent loads with no branch;
// code points past U+10FFFF and unassigned code points are Cn.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace druvo::base {

enum class GeneralCategory : std::uint8_t {
  Lu, Ll, Lt, Lm, Lo,
  Mn, Mc, Me,
  Nd, Nl, No,
  Pc, Pd, Ps, Pe, Pi, Pf, Po,
  Sm, Sc, Sk, So,
  Zs, Zl, Zp,
  Cc, Cf, Cs, Co, Cn,
};

inline constexpr int kGeneralCategoryCount = 30;

namespace unicode_detail {

extern const std::uint16_t kProps[];
extern const std::uint8_t kStage1[];
extern const std::uint8_t kStage2[];

inline constexpr std::uint16_t kCategoryMask = 0x1F;
inline constexpr std::uint16_t kWhiteSpace = 1 << 5;
inline constexpr std::uint16_t kGraphemeExtend = 1 << 6;
inline constexpr std::uint16_t kHanScript = 1 << 7;
inline constexpr std::uint16_t kHanScriptExtension = 1 << 8;

// Packed properties of one code point: category in the low five bits, flags above.
inline std::uint16_t props(char32_t cp) {
  // Stage 1 has an extra all-Cn block at index 0x1100 for everything past U+10FFFF.
  const std::uint32_t c = cp < 0x110000 ? static_cast<std::uint32_t>(cp) : 0x110000u;
  return kProps[kStage2[(static_cast<std::uint32_t>(kStage1[c >> 8]) << 8) | (c & 0xFF)]];
}

constexpr std::uint32_t bit(GeneralCategory gc) {
  return std::uint32_t{1} << static_cast<unsigned>(gc);
}

}  // namespace unicode_detail

// Sets of general categories as bit masks (bit i = category with value i).
inline constexpr std::uint32_t kLetterCategories =
    unicode_detail::bit(GeneralCategory::Lu) | unicode_detail::bit(GeneralCategory::Ll) |
    unicode_detail::bit(GeneralCategory::Lt) | unicode_detail::bit(GeneralCategory::Lm) |
    unicode_detail::bit(GeneralCategory::Lo);
inline constexpr std::uint32_t kMarkCategories = unicode_detail::bit(GeneralCategory::Mn) |
                                                 unicode_detail::bit(GeneralCategory::Mc) |
                                                 unicode_detail::bit(GeneralCategory::Me);
inline constexpr std::uint32_t kNumberCategories = unicode_detail::bit(GeneralCategory::Nd) |
                                                   unicode_detail::bit(GeneralCategory::Nl) |
                                                   unicode_detail::bit(GeneralCategory::No);
inline constexpr std::uint32_t kPunctuationCategories =
    unicode_detail::bit(GeneralCategory::Pc) | unicode_detail::bit(GeneralCategory::Pd) |
    unicode_detail::bit(GeneralCategory::Ps) | unicode_detail::bit(GeneralCategory::Pe) |
    unicode_detail::bit(GeneralCategory::Pi) | unicode_detail::bit(GeneralCategory::Pf) |
    unicode_detail::bit(GeneralCategory::Po);
inline constexpr std::uint32_t kSymbolCategories =
    unicode_detail::bit(GeneralCategory::Sm) | unicode_detail::bit(GeneralCategory::Sc) |
    unicode_detail::bit(GeneralCategory::Sk) | unicode_detail::bit(GeneralCategory::So);
inline constexpr std::uint32_t kSeparatorCategories = unicode_detail::bit(GeneralCategory::Zs) |
                                                      unicode_detail::bit(GeneralCategory::Zl) |
                                                      unicode_detail::bit(GeneralCategory::Zp);
inline constexpr std::uint32_t kOtherCategories =
    unicode_detail::bit(GeneralCategory::Cc) | unicode_detail::bit(GeneralCategory::Cf) |
    unicode_detail::bit(GeneralCategory::Cs) | unicode_detail::bit(GeneralCategory::Co) |
    unicode_detail::bit(GeneralCategory::Cn);

inline GeneralCategory general_category(char32_t cp) {
  return static_cast<GeneralCategory>(unicode_detail::props(cp) & unicode_detail::kCategoryMask);
}

// The one-bit mask of cp's category, for tests against the k*Categories sets.
inline std::uint32_t category_bit(char32_t cp) {
  return std::uint32_t{1} << (unicode_detail::props(cp) & unicode_detail::kCategoryMask);
}

inline bool in_categories(char32_t cp, std::uint32_t categories) {
  return (category_bit(cp) & categories) != 0;
}

inline bool is_letter(char32_t cp) { return in_categories(cp, kLetterCategories); }
inline bool is_mark(char32_t cp) { return in_categories(cp, kMarkCategories); }
inline bool is_number(char32_t cp) { return in_categories(cp, kNumberCategories); }
inline bool is_punctuation(char32_t cp) { return in_categories(cp, kPunctuationCategories); }
inline bool is_symbol(char32_t cp) { return in_categories(cp, kSymbolCategories); }
inline bool is_separator(char32_t cp) { return in_categories(cp, kSeparatorCategories); }
inline bool is_other(char32_t cp) { return in_categories(cp, kOtherCategories); }
inline bool is_assigned(char32_t cp) { return general_category(cp) != GeneralCategory::Cn; }

inline bool is_white_space(char32_t cp) {
  return (unicode_detail::props(cp) & unicode_detail::kWhiteSpace) != 0;
}
inline bool is_grapheme_extend(char32_t cp) {
  return (unicode_detail::props(cp) & unicode_detail::kGraphemeExtend) != 0;
}
// Script=Han.
inline bool is_han_script(char32_t cp) {
  return (unicode_detail::props(cp) & unicode_detail::kHanScript) != 0;
}
// Han is among the code point's Script_Extensions (a superset of Script=Han).
inline bool is_han_script_extension(char32_t cp) {
  return (unicode_detail::props(cp) & unicode_detail::kHanScriptExtension) != 0;
}

// One byte per code point of the Basic Multilingual Plane, where nearly all text beyond
// ASCII lies: `Classify(cp)` for each, so that a scanner classifies such a character with
// one load instead of the property tables' chain of three. Built on first use (64 KiB)
// and kept for the life of the process, one table per `Classify`.
template <std::uint8_t (*Classify)(char32_t)>
const std::uint8_t* bmp_byte_table() {
  struct Table {
    std::array<std::uint8_t, 0x10000> bytes;
    Table() {
      for (char32_t cp = 0; cp < 0x10000; ++cp) bytes[cp] = Classify(cp);
    }
  };
  static const Table table;
  return table.bytes.data();
}

// The two-letter alias of a category ("Lu", "Cn", ...).
std::string_view category_name(GeneralCategory gc);

// The text without the White_Space characters at both ends. Bytes that are not UTF-8
// are never white space.
std::string_view trim_white_space(std::string_view text);

// The full Unicode lower-case form of a UTF-8 text (ICU's root-locale mapping, which
// may change a text's length, e.g. U+0130 becomes "i" and U+0307). Ill-formed bytes
// become U+FFFD.
std::string to_lowercase(std::string_view text);

}  // namespace druvo::base
