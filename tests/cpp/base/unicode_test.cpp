/*
 * Checks the Unicode property lookups: general category, White_Space, Grapheme_Extend, and Han by
 * script and by script extensions. They are compared against an included sample table, hand-picked
 * cases for newer code points, exhaustive scans, and, when one is found above the source tree, a
 * text property list parsed here independently. Out-of-range values up to 0xFFFFFFFF must read as
 * unassigned with no property. The last tests cover trim_white_space and the full lowercase
 * mapping.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace druvo::base {
namespace {

// One row of the generated sample table: a code point and the category expected for it.
struct CategorySample {
  char32_t cp;
  GeneralCategory gc;
};

// Every ASCII code point and a dozen code points per category, with the category that
// CPython's unicodedata gives (only code points whose category is unchanged in 16.0).
constexpr CategorySample kSamples[] = {
#include "base/unicode_samples.inc"
};

TEST(UnicodeTest, CategoriesAgreeWithIndependentSamples) {
  // Guards against the include expanding to an almost empty table, which would let the loop pass
  // trivially.
  static_assert(std::size(kSamples) > 400);
  for (const auto& s : kSamples) {
    // Category names rather than enum values are compared, so a failure prints readable
    // categories.
    EXPECT_EQ(category_name(general_category(s.cp)), category_name(s.gc))
        << "U+" << std::hex << static_cast<std::uint32_t>(s.cp);
  }
}

// Values above 0x10FFFF, including the largest 32-bit value, must be Cn, so callers may pass
// unchecked 32-bit input. Surrogates are Cs, private use is Co, and noncharacters are Cn.
TEST(UnicodeTest, CategoriesNewOrChangedIn16) {
  struct Case {
    char32_t cp;
    GeneralCategory gc;
  };
  const Case cases[] = {
      {0x1171E, GeneralCategory::Mc},  // Mn before 16.0
      {0x1C89, GeneralCategory::Lu},   // CYRILLIC CAPITAL LETTER TJE, new in 16.0
      {0x1C8A, GeneralCategory::Ll},
      {0x2FFC, GeneralCategory::So},   // ideographic description characters, new in 15.1
      {0x31350, GeneralCategory::Lo},  // CJK extension H (15.0)
      {0x2EBF0, GeneralCategory::Lo},  // CJK extension I (15.1)
      {0x0378, GeneralCategory::Cn},
      {0xD800, GeneralCategory::Cs},
      {0xDFFF, GeneralCategory::Cs},
      {0xE000, GeneralCategory::Co},
      {0x10FFFD, GeneralCategory::Co},
      {0x10FFFF, GeneralCategory::Cn},
      {0xFFFE, GeneralCategory::Cn},
      {0x110000, GeneralCategory::Cn},
      {0x7FFFFFFF, GeneralCategory::Cn},
      {0xFFFFFFFF, GeneralCategory::Cn},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(category_name(general_category(c.cp)), category_name(c.gc))
        << "U+" << std::hex << static_cast<std::uint32_t>(c.cp);
  }
  // The boolean properties must also reject out-of-range values instead of reading past a table.
  EXPECT_FALSE(is_white_space(0xFFFFFFFF));
  EXPECT_FALSE(is_han_script_extension(0x110000));
}

TEST(UnicodeTest, WhiteSpaceIsExactlyTheUnicodeProperty) {
  const std::vector<char32_t> members = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0,
                                         0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005,
                                         0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029,
                                         0x202F, 0x205F, 0x3000};
  std::vector<char32_t> found;
  // Scans every code point in ascending order, so found is sorted and any extra member anywhere
  // makes the comparison fail.
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if (is_white_space(cp)) found.push_back(cp);
  }
  EXPECT_EQ(found, members);
  // Not White_Space although some libraries call them spaces.
  for (char32_t cp : {0x1C, 0x1D, 0x1E, 0x1F, 0x180E, 0x200B, 0xFEFF}) {
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
}

// Each case with script set also has extension set. The reverse does not hold: shared punctuation
// and marks are Han only by script extensions.
TEST(UnicodeTest, HanByScriptAndByScriptExtensions) {
  struct Case {
    char32_t cp;
    bool script;
    bool extension;
  };
  const Case cases[] = {
      {0x4E00, true, true},    {0x9FFF, true, true},   {0x3400, true, true},
      {0x3005, true, true},    {0x3007, true, true},   {0x2E80, true, true},
      {0x2F00, true, true},    {0xF900, true, true},   {0x20000, true, true},
      {0x2A6DF, true, true},   {0x323AF, true, true},  {0x16FF0, true, true},
      {0x00B7, false, true},   {0x3001, false, true},  {0x3002, false, true},
      {0x30FB, false, true},   {0x2FF0, false, true},  {0x3190, false, true},
      {0xA700, false, true},   {0x3006, false, true},  {0x2E9A, false, false},
      {0x41, false, false},    {0x3041, false, false}, {0x30A2, false, false},
      {0xAC00, false, false},  {0x2A6E0, false, false}, {0x110000, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_han_script(c.cp), c.script) << std::hex << static_cast<std::uint32_t>(c.cp);
    EXPECT_EQ(is_han_script_extension(c.cp), c.extension)
        << std::hex << static_cast<std::uint32_t>(c.cp);
  }
}

TEST(UnicodeTest, GraphemeExtendSamples) {
  for (char32_t cp : {0x0300, 0x0301, 0x036F, 0x0483, 0x200C, 0xFE0F, 0xFF9E, 0x1171D, 0xE0100}) {
    EXPECT_TRUE(is_grapheme_extend(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  // 0x200D does not extend, unlike its neighbour 0x200C. 0x1171E is the code point that became Mc
  // in the category cases above.
  for (char32_t cp : {0x41, 0x200D, 0x0903, 0x1171E, 0x4E00, 0x110000}) {
    EXPECT_FALSE(is_grapheme_extend(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
}

// Every is_* helper must agree with the first letter of the category for all code points. ASSERT
// stops at the first mismatch rather than reporting over a million failures.
TEST(UnicodeTest, CategoryHelpersFollowTheCategory) {
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    const std::string_view gc = category_name(general_category(cp));
    ASSERT_EQ(is_letter(cp), gc[0] == 'L');
    ASSERT_EQ(is_mark(cp), gc[0] == 'M');
    ASSERT_EQ(is_number(cp), gc[0] == 'N');
    ASSERT_EQ(is_punctuation(cp), gc[0] == 'P');
    ASSERT_EQ(is_symbol(cp), gc[0] == 'S');
    ASSERT_EQ(is_separator(cp), gc[0] == 'Z');
    ASSERT_EQ(is_other(cp), gc[0] == 'C');
    ASSERT_EQ(is_assigned(cp), gc != "Cn");
  }
}

// The enum order must follow this string, each name being two characters from index 0 up to
// kGeneralCategoryCount - 1.
TEST(UnicodeTest, CategoryNames) {
  std::string all;
  for (int i = 0; i < kGeneralCategoryCount; ++i) {
    all += category_name(static_cast<GeneralCategory>(i));
  }
  EXPECT_EQ(all, "LuLlLtLmLoMnMcMeNdNlNoPcPdPsPePiPfPoSmScSkSoZsZlZpCcCfCsCoCn");
}

// Looks for the property list in the ancestors of the source tree.
std::optional<std::filesystem::path> find_property_list() {
  // Starts from the absolute source directory and walks upward until the file is found.
  std::filesystem::path dir = std::filesystem::absolute(DRUVO_SOURCE_DIR);
  while (true) {
    auto candidate = dir / "shared/unicode/unicode-16.0.0-properties.txt";
    if (std::filesystem::is_regular_file(candidate)) return candidate;
    // At the root, parent_path returns the same path; without this check the loop would never end.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

// Reads the property list on its own (not through the generator) and compares every
// code point.
TEST(UnicodeTest, EveryCodePointMatchesThePropertyList) {
  const auto path = find_property_list();
  // A missing property list skips the test instead of failing it.
  if (!path) GTEST_SKIP() << "unicode-16.0.0-properties.txt not found";
  std::ifstream in(*path);
  ASSERT_TRUE(in) << *path;

  // Code points absent from every gc line stay Cn. Flag bits are 1 for White_Space, 2 for
  // Grapheme_Extend, 4 for sc=Han and 8 for scx=Han.
  std::vector<std::string> gc(0x110000, "Cn");
  std::vector<std::uint8_t> flags(0x110000, 0);
  std::string line;
  int ranges = 0;
  while (std::getline(in, line)) {
    // Data lines are "FIRST..LAST property" in hex. A single code point must still be written as a
    // range, because a line without ".." fails the assertion below.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string range, prop;
    fields >> range >> prop;
    const auto dots = range.find("..");
    ASSERT_NE(dots, std::string::npos) << line;
    const auto first = std::stoul(range.substr(0, dots), nullptr, 16);
    const auto last = std::stoul(range.substr(dots + 2), nullptr, 16);
    // Keeps every index inside the vectors of 0x110000 entries.
    ASSERT_LE(last, 0x10FFFFu) << line;
    for (auto cp = first; cp <= last; ++cp) {
      // A later gc line for the same code point overwrites an earlier one, while the flag bits
      // accumulate.
      if (prop.starts_with("gc=")) {
        gc[cp] = prop.substr(3);
      } else if (prop == "White_Space") {
        flags[cp] |= 1;
      } else if (prop == "Grapheme_Extend") {
        flags[cp] |= 2;
      } else if (prop == "sc=Han") {
        flags[cp] |= 4;
      } else if (prop == "scx=Han") {
        flags[cp] |= 8;
      } else {
        // An unrecognised property fails the test, so a property added to the file cannot be
        // silently ignored.
        FAIL() << "unknown property in " << line;
      }
    }
    ++ranges;
  }
  // A truncated file fails here instead of being compared against mostly default values.
  ASSERT_GT(ranges, 4000);
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    ASSERT_EQ(category_name(general_category(cp)), gc[cp]) << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(is_white_space(cp), (flags[cp] & 1) != 0) << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(is_grapheme_extend(cp), (flags[cp] & 2) != 0) << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(is_han_script(cp), (flags[cp] & 4) != 0) << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(is_han_script_extension(cp), (flags[cp] & 8) != 0)
        << std::hex << static_cast<std::uint32_t>(cp);
  }
}

// Only leading and trailing White_Space is removed; inner spaces stay. U+180E is not a member, so
// it stays, and a trailing incomplete sequence is kept as raw bytes.
TEST(UnicodeText, TrimWhiteSpaceUsesTheProperty) {
  struct Row {
    std::string_view text;
    std::string_view trimmed;
  };
  const Row rows[] = {
      {"", ""},
      {" \t\n ", ""},
      {"\u00a0\u3000a b\u2028\u0085", "a b"},
      {"\u180e x", "\u180e x"},  // U+180E is not White_Space
      {"x\xe3\x80", "x\xe3\x80"},  // a broken tail is kept
  };
  for (const auto& row : rows) EXPECT_EQ(trim_white_space(row.text), row.trimmed) << row.text;
}

TEST(UnicodeText, LowercaseIsTheFullMapping) {
  EXPECT_EQ(to_lowercase("Max_Results"), "max_results");
  // Context-sensitive sigma: the capital sigma at the end of the word becomes final ς, while the
  // first becomes σ.
  EXPECT_EQ(to_lowercase("ÀÉÎ ΣΑΣ"), "àéî σας");
  // U+0130 lowers to two code points, going from 2 bytes to 3, so the output length can differ
  // from the input length.
  EXPECT_EQ(to_lowercase("\u0130"), "i\u0307");  // grows by one byte
  EXPECT_EQ(to_lowercase(""), "");
}

}  // namespace
}  // namespace druvo::base
