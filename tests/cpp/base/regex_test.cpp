#include "base/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/unicode.h"

namespace druvo::base {
namespace {

std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

Regex compiled(std::string_view pattern) {
  auto r = Regex::compile(pattern);
  EXPECT_TRUE(r.has_value()) << pattern << ": " << (r ? "" : r.error().to_text());
  if (!r) std::abort();
  return *r;
}

// Whether the whole of `text` is one match of `re` anchored at its start.
bool matches_whole(const Regex& re, std::string_view text) {
  auto m = re.find_at(text, 0);
  EXPECT_TRUE(m.has_value());
  return m.has_value() && m->has_value() && (*m)->start == 0 && (*m)->end == text.size();
}

std::vector<std::string> pieces(const Regex& re, std::string_view text) {
  std::vector<std::string> out;
  auto all = re.find_all(text);
  EXPECT_TRUE(all.has_value()) << (all ? "" : all.error().to_text());
  if (all) {
    for (const auto& m : *all) out.emplace_back(text.substr(m.start, m.end - m.start));
  }
  return out;
}

struct ClassCase {
  const char* pattern;
  char32_t cp;
  bool member;
};

// Each pattern is a one-character class; the table says which characters belong to it.
TEST(RegexTranslation, ClassMembershipTable) {
  const ClassCase cases[] = {
      // \s is exactly White_Space.
      {"\\s", 0x09, true},
      {"\\s", 0x0D, true},
      {"\\s", 0x20, true},
      {"\\s", 0x85, true},
      {"\\s", 0xA0, true},
      {"\\s", 0x1680, true},
      {"\\s", 0x180E, false},  // Mongolian vowel separator: no longer white space
      {"\\s", 0x200A, true},
      {"\\s", 0x200B, false},  // zero width space
      {"\\s", 0x2028, true},
      {"\\s", 0x202F, true},
      {"\\s", 0x205F, true},
      {"\\s", 0x3000, true},
      {"\\s", 0xFEFF, false},
      {"\\s", 'a', false},
      {"\\S", 0x180E, true},
      {"\\S", 0x3000, false},
      {"\\S", 'a', true},
      {"[\\s]", 0x85, true},
      {"[\\S]", 0x20, false},
      // Negated classes with \s inside, as the split patterns use them.
      {"[^\\s\\p{L}\\p{N}]", '!', true},
      {"[^\\s\\p{L}\\p{N}]", 0x180E, true},
      {"[^\\s\\p{L}\\p{N}]", 0x3000, false},
      {"[^\\s\\p{L}\\p{N}]", 'x', false},
      {"[^\\s\\p{L}\\p{N}]", '7', false},
      {"[^\\r\\n\\p{L}\\p{N}]", ' ', true},
      {"[^\\r\\n\\p{L}\\p{N}]", '\n', false},
      // \p{Han} is the Han script, not its extensions.
      {"\\p{Han}", 0x4E00, true},
      {"\\p{Han}", 0x9FFF, true},
      {"\\p{Han}", 0x3005, true},   // ideographic iteration mark
      {"\\p{Han}", 0x3007, true},   // ideographic number zero
      {"\\p{Han}", 0x2F00, true},   // Kangxi radical
      {"\\p{Han}", 0x3001, false},  // ideographic comma: Han only by extension
      {"\\p{Han}", 0x30FB, false},  // katakana middle dot
      {"\\p{Han}", 0xB7, false},
      {"\\p{Han}", 0x31350, true},  // CJK extension H
      {"\\p{Han}", 0x2EBF0, true},  // CJK extension I
      {"\\p{Han}", 0x3042, false},  // hiragana
      {"\\p{Han}", 'a', false},
      {"[\\p{Han}]", 0x4E00, true},
      {"\\p{Hani}", 0x4E00, true},
      {"\\p{sc=Han}", 0x3001, false},
      {"\\p{scx=Han}", 0x3001, true},
      {"\\p{scx=Han}", 0xB7, true},
      {"\\p{scx=Han}", 0x3042, false},
      {"\\P{Han}", 0x4E00, false},
      {"\\P{Han}", 0x3001, true},
      {"[^\\p{Han}]", 0x3001, true},
      {"[^\\p{Han}]", 0x4E00, false},
      // Class intersection: letters and marks other than Han.
      {"[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}&&[^\\p{Han}]]", 'A', true},
      {"[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}&&[^\\p{Han}]]", 'a', false},
      {"[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}&&[^\\p{Han}]]", 0x01C5, true},  // title case
      {"[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}&&[^\\p{Han}]]", 0x02B0, true},  // modifier letter
      {"[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}&&[^\\p{Han}]]", 0x0627, true},  // Arabic letter
      {"[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}&&[^\\p{Han}]]", 0x3042, true},  // hiragana
      {"[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}&&[^\\p{Han}]]", 0x0301, true},  // combining mark
      {"[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}&&[^\\p{Han}]]", 0x4E00, false},
      {"[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}&&[^\\p{Han}]]", 0x3005, false},  // Lm but Han
      {"[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}&&[^\\p{Han}]]", '1', false},
      {"[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}&&[^\\p{Han}]]", ' ', false},
      {"[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}&&[^\\p{Han}]]", 'a', true},
      {"[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}&&[^\\p{Han}]]", 'A', false},
      {"[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}&&[^\\p{Han}]]", 0x4E00, false},
      {"[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}&&[^\\p{Han}]]", 0x0E01, true},  // Thai
      // Other set operations and nesting.
      {"[a-z&&[^aeiou]]", 'b', true},
      {"[a-z&&[^aeiou]]", 'e', false},
      {"[\\p{L}--[a-z]]", 'A', true},
      {"[\\p{L}--[a-z]]", 'q', false},
      {"[\\p{L}--[a-z]]", 0xE9, true},
      {"[a-c~~b-d]", 'a', true},
      {"[a-c~~b-d]", 'b', false},
      {"[a-c~~b-d]", 'd', true},
      {"[a[x-z]]", 'y', true},
      {"[a[x-z]]", 'b', false},
      {"[^[^a]]", 'a', true},
      {"[^[^a]]", 'b', false},
      {"[\\p{L}a-c&&\\p{Greek}]", 0x03B1, true},  // no single-class form: look-around
      {"[\\p{L}a-c&&\\p{Greek}]", 'a', false},
      {"[\\p{L}a-c&&\\p{Greek}]", 0x0375, false},  // Greek, not a letter
      {"[\\d&&[^5]]", '4', true},
      {"[\\d&&[^5]]", '5', false},
      {"[\\d&&[^5]]", 0x0664, true},  // Arabic-Indic four
      {"[\\pN&&\\PL]", '4', true},
      // A bare script name is the script alone.
      {"\\p{Greek}", 0x03B1, true},
      {"\\p{Greek}", 0x0342, false},  // combining perispomeni: Greek only by extension
      // ASCII POSIX classes and code point escapes.
      {"[[:alpha:]]", 'q', true},
      {"[[:alpha:]]", 0xE9, false},
      {"[[:^digit:]]", '5', false},
      {"\\x{4e00}", 0x4E00, true},
      {"\\u4E00", 0x4E00, true},
      {"\\u{4e00}", 0x4E00, true},
      {"[\\x41-\\x43]", 'B', true},
      {"[\\]\\[\\-]", '-', true},
      {"[\\]\\[\\-]", ']', true},
      {"[]a]", ']', true},
      {"[a-]", '-', true},
      {"[一-龥぀-ゟ゠-ヿ]", 0x4E00, true},
      {"[一-龥぀-ゟ゠-ヿ]", 0x3042, true},
      {"[一-龥぀-ゟ゠-ヿ]", 0x9FA6, false},
      {"[!-/:-@\\[-`{-~]", '\\', true},
      {"[!-/:-@\\[-`{-~]", '_', true},
      {"[!-/:-@\\[-`{-~]", 'a', false},
      {"[\\p{P}\\p{S}]", '+', true},
      {"[\\p{L}\\p{M}]", 0x0301, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pattern << " U+" << std::hex << static_cast<unsigned>(c.cp));
    const Regex re = compiled(std::string("^(?:") + c.pattern + ")$");
    EXPECT_EQ(matches_whole(re, utf8(c.cp)), c.member);
  }
}

TEST(RegexTranslation, IntersectionNeedsNoLookAroundForTheKimiClasses) {
  auto t = translate_pattern("[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}&&[^\\p{Han}]]+");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->pcre2_pattern.find("(?="), std::string::npos) << t->pcre2_pattern;
  EXPECT_EQ(t->pcre2_pattern.rfind("[^", 0), 0u) << t->pcre2_pattern;
}

TEST(RegexTranslation, LiteralsAndGroupsPassThrough) {
  auto t = translate_pattern("(?i:'s|'t)|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->pcre2_pattern.rfind("(?i:'s|'t)|", 0), 0u) << t->pcre2_pattern;
  EXPECT_NE(t->pcre2_pattern.find("{1,3}| ?[^"), std::string::npos) << t->pcre2_pattern;
}

// Category classes follow the library's Unicode 16.0 tables for every code point, whatever
// the age of the character data PCRE2 was built with: code points assigned or re-classified
// lately (Cyrillic U+1C89, the Kaktovik numerals, CJK extension H, U+1171E now a spacing mark)
// fall where those tables put them.
TEST(RegexTranslation, CategoryClassesFollowTheLibrarysUnicodeTables) {
  std::string all;
  std::vector<char32_t> at_offset;  // code point starting at each byte offset (others unused)
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string bytes = utf8(cp);
    at_offset.resize(all.size() + bytes.size(), 0);
    at_offset[all.size()] = cp;
    all += bytes;
  }
  struct Row {
    const char* pattern;
    bool (*member)(char32_t);
  };
  const Row rows[] = {
      {"\\p{L}", [](char32_t cp) { return is_letter(cp); }},
      {"\\p{N}", [](char32_t cp) { return is_number(cp); }},
      {"[\\p{L}\\p{M}]", [](char32_t cp) { return is_letter(cp) || is_mark(cp); }},
      {"\\p{Mn}", [](char32_t cp) { return general_category(cp) == GeneralCategory::Mn; }},
      {"\\p{Mc}", [](char32_t cp) { return general_category(cp) == GeneralCategory::Mc; }},
      {"[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]",
       [](char32_t cp) {
         const auto gc = general_category(cp);
         return gc != GeneralCategory::Ll && (is_letter(cp) || is_mark(cp));
       }},
      {"[\\p{P}\\p{S}]", [](char32_t cp) { return is_punctuation(cp) || is_symbol(cp); }},
      {"[^\\s\\p{L}\\p{N}]", [](char32_t cp) { return !is_white_space(cp) && !is_letter(cp) && !is_number(cp); }},
      {"\\P{L}", [](char32_t cp) { return !is_letter(cp); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    const Regex re = compiled(row.pattern);
    std::vector<bool> matched(0x110000, false);
    auto done = re.for_each_match(all, [&](const RegexMatch& m) { matched[at_offset[m.start]] = true; });
    ASSERT_TRUE(done.has_value());
    int wrong = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF && wrong < 5; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      if (matched[cp] != row.member(cp)) {
        ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp) << " matched: " << matched[cp];
        ++wrong;
      }
    }
  }
  const struct {
    const char* pattern;
    char32_t cp;
  } spot_checks[] = {{"\\p{Lu}", 0x1C89}, {"\\p{N}", 0x1D2C0}, {"\\p{Lo}", 0x31350}, {"\\p{Mc}", 0x1171E}};
  for (const auto& c : spot_checks) {
    SCOPED_TRACE(c.pattern);
    EXPECT_TRUE(matches_whole(compiled(std::string("^") + c.pattern + "$"), utf8(c.cp)));
  }
}

// A search loop looks at its whole text once: a late-assigned character far into a long
// text still splits as the library's tables say, and the text before it as usual.
TEST(RegexTranslation, ALateAssignedCharacterFarIntoATextIsClassifiedByTheLibrarysTables) {
  const Regex re = compiled("\\p{N}|\\p{L}+| ?[^\\s\\p{L}\\p{N}]+|\\s+");
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "word 7 ";
  const std::size_t late = text.size();
  text += utf8(0x1D2C0) + utf8(0x1C89) + utf8(0x1C8A);
  auto all = re.find_all(text);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2000u * 4 + 2);
  EXPECT_EQ((*all)[all->size() - 2].start, late);  // the Kaktovik numeral alone, as a number
  EXPECT_EQ((*all)[all->size() - 2].end, late + 4);
  EXPECT_EQ((*all)[all->size() - 1].end, text.size());  // both Cyrillic tje in one letter run
  auto first = re.find_at(text, late);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->end, late + 4);
}

TEST(Regex, AnchorsDotAndCase) {
  struct Row {
    const char* pattern;
    std::string text;
    bool found;
  };
  const Row rows[] = {
      {"a$", "a\n", false},  // $ is the very end only
      {"a$", "a", true},
      {"(?m)a$", "a\nb", true},
      {"a.b", "a\nb", false},
      {"a.b", "a\rb", true},
      {"(?s)a.b", "a\nb", true},
      {"\\A'(?i:s|t|re|ve|m|ll|d)", "'S", true},
      {"\\A'(?i:s|t|re|ve|m|ll|d)", "'\xC5\xBF", true},  // long s folds to s
      {"\\A'(?i:s|t|re|ve|m|ll|d)", "'LL", true},
      {"\\A'(?i:s|t|re|ve|m|ll|d)", "x's", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    auto m = compiled(row.pattern).find_at(row.text, 0);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->has_value(), row.found);
  }
}

TEST(Regex, CompileErrorsCarryOffsetsInThePatternAsGiven) {
  struct Row {
    const char* pattern;
    std::size_t offset;
    const char* message_part;
  };
  const Row rows[] = {
      {"ab[cd", 2, "unclosed character class"},
      {"\\s(ab", 5, "missing closing parenthesis"},
      {"[\\p{NoSuchThing}]", 1, "unknown property"},
      {"[z-a]", 2, "invalid range"},
      {"\\x{110000}", 0, "out of range"},
      {"a\\", 1, "backslash"},
      {"\\p{Han}\\p{Han}*+*", 16, "quantifier"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    auto r = Regex::compile(row.pattern);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RegexError::Kind::Compile);
    EXPECT_EQ(r.error().offset, row.offset) << r.error().to_text();
    EXPECT_NE(r.error().message.find(row.message_part), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().to_text().rfind("regex parse error at offset ", 0), 0u);
  }
}

TEST(Regex, FindAllEmptyMatchRules) {
  struct Row {
    const char* pattern;
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
  };
  const Row rows[] = {
      {"", "ab", {{0, 0}, {1, 1}, {2, 2}}},
      {"", "", {{0, 0}}},
      {"a*", "ba", {{0, 0}, {1, 2}}},  // no empty match right where a match ended
      {"a*", "aab", {{0, 2}, {3, 3}}},
      {"x*", "\xC3\xA9", {{0, 0}, {2, 2}}},  // steps over whole characters
      {"\\s+", "a  b ", {{1, 3}, {4, 5}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    auto all = compiled(row.pattern).find_all(row.text);
    ASSERT_TRUE(all.has_value());
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const auto& m : *all) got.emplace_back(m.start, m.end);
    EXPECT_EQ(got, row.spans);
  }
}

TEST(Regex, FindAtSeesTheWholeSubjectAndSkipsToACharacterBoundary) {
  const Regex re = compiled("(?<=a)b");
  auto m = re.find_at("ab", 1);
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ(**m, (RegexMatch{1, 2}));
  const Regex any = compiled(".");
  auto inside = any.find_at("\xC3\xA9x", 1);  // offset 1 is inside the e-acute
  ASSERT_TRUE(inside.has_value() && inside->has_value());
  EXPECT_EQ(**inside, (RegexMatch{2, 3}));
  auto past = any.find_at("ab", 3);
  ASSERT_TRUE(past.has_value());
  EXPECT_FALSE(past->has_value());
}

TEST(Regex, InvalidUtf8SubjectIsAnError) {
  const Regex re = compiled("\\s+");
  auto m = re.find_all(std::string_view("ab\xFF ", 4));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind, RegexError::Kind::Match);
  EXPECT_NE(m.error().message.find("UTF-8"), std::string::npos) << m.error().message;
}

// find_at runs the compiled program directly and gives up before PCRE2 when too little
// is left for a match; from every start it must find what PCRE2's own matching call
// finds (captures_at goes through it), also where characters are longer than one byte.
TEST(Regex, FindAtAgreesWithPcre2AtEveryStart) {
  const std::string han = utf8(0x4E2D) + utf8(0x6587);
  const struct {
    const char* pattern;
    std::string text;
  } cases[] = {
      {"(?s).+", std::string("ab\n").append(han)},
      {"ab|cd", "xxabcd"},
      {"\\p{Han}{2}", std::string("a").append(han)},
      {"\\s+(?!\\S)|\\s+", "a  \n "},
      {"\\p{N}{1,3}", "x12345"},
      {"x*", "ab"},
  };
  for (const auto& c : cases) {
    const Regex re = compiled(c.pattern);
    for (std::size_t start = 0; start <= c.text.size() + 1; ++start) {
      auto reference = re.captures_at(c.text, start);
      ASSERT_TRUE(reference.has_value()) << c.pattern;
      const std::optional<RegexMatch> want =
          *reference ? std::optional<RegexMatch>((*reference)->whole()) : std::nullopt;
      for (const bool checked : {false, true}) {
        auto got = re.find_at(c.text, start, checked);
        ASSERT_TRUE(got.has_value()) << c.pattern;
        EXPECT_EQ(*got, want) << c.pattern << " from " << start << (checked ? " (checked)" : "");
      }
    }
  }
}

TEST(Regex, EscapeMatchesLiterally) {
  const std::string spellings[] = {"<|endoftext|>", "[MASK]", "a.b*c", "<｜begin▁of▁sentence｜>",
                                   "tab\there", "x\\y$^{}()"};
  for (const auto& s : spellings) {
    const Regex re = compiled(Regex::escape(s));
    std::string text = "zz" + s + "zz";
    auto m = re.find_at(text, 0);
    ASSERT_TRUE(m.has_value() && m->has_value()) << s;
    EXPECT_EQ(**m, (RegexMatch{2, 2 + s.size()})) << s;
  }
  // "a.b" escaped does not match "axb".
  auto m = compiled(Regex::escape("a.b")).find_at("axb", 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->has_value());
}

TEST(Regex, DebugFormQuotesThePattern) {
  EXPECT_EQ(compiled("\\s+(?!\\S)").debug(), "Regex(\"\\\\s+(?!\\\\S)\")");
}

constexpr std::string_view kSplitPatterns[] = {
    // o200k
    "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    // Kimi
    "[\\p{Han}]+|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}&&[^\\p{Han}]]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}&&[^\\p{Han}]]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}&&[^\\p{Han}]]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}&&[^\\p{Han}]]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    // Qwen 3.5
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?[\\p{L}\\p{M}]+|\\p{N}| ?[^\\s\\p{L}\\p{M}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    // DeepSeek word stage
    "[!-/:-@\\[-`{-~][A-Za-z]+|[^\\r\\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| ?[\\p{P}\\p{S}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
};

TEST(Regex, SplitPatternsCutKnownPieces) {
  const Regex kimi = compiled(kSplitPatterns[1]);
  EXPECT_EQ(pieces(kimi, "中文Hello 世界。ok"),
            (std::vector<std::string>{"中文", "Hello", " ", "世界", "。ok"}));
  const Regex o200k = compiled(kSplitPatterns[0]);
  EXPECT_EQ(pieces(o200k, "Hello world's  end!!!\n\n42345 x"),
            (std::vector<std::string>{"Hello", " world's", " ", " end", "!!!\n\n", "423", "45", " x"}));
}

// Long runs of one class go through in one piece each, far inside the limits.
TEST(Regex, FourMebibyteRunsMatchWithoutEngineErrors) {
  const std::size_t n = std::size_t{4} << 20;
  const std::string blanks(n, ' ');
  const std::string word(n, 'a');
  const std::string blanks_then_word = blanks + "x";
  const std::string newlines = std::string(n, ' ') + "\n";
  for (auto pattern : kSplitPatterns) {
    SCOPED_TRACE(pattern.substr(0, 30));
    const Regex re = compiled(pattern);
    for (const std::string* text : {&blanks, &word, &blanks_then_word, &newlines}) {
      auto all = re.find_all(*text);
      ASSERT_TRUE(all.has_value()) << all.error().to_text();
      ASSERT_FALSE(all->empty());
      EXPECT_EQ(all->front().start, 0u);
      EXPECT_EQ(all->back().end, text->size());
      EXPECT_LE(all->size(), 2u);
    }
  }
}

TEST(Regex, MatchLimitErrorIsReported) {
  const RegexLimits saved = Regex::thread_limits();
  RegexLimits tight = saved;
  tight.match_limit = 1000;
  Regex::set_thread_limits(tight);
  auto m = compiled("(a+)+[0-9]").find_at(std::string(40, 'a') + "x", 0);
  Regex::set_thread_limits(saved);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind, RegexError::Kind::Match);
  EXPECT_EQ(m.error().to_text(), "match limit exceeded");
}

TEST(Regex, CapturesGiveEveryGroupAndMarkAbsentOnes) {
  const Regex re = compiled("(?s)<(\\w+)(?: flag=\"(true|false)\")?>(.*?)</\\w+>");
  const std::string text = "x <a>one\ntwo</a> <b flag=\"true\"></b>";
  std::vector<RegexCaptures> all;
  auto r = re.for_each_captures(text, std::nullopt, [&](const RegexCaptures& c) { all.push_back(c); });
  ASSERT_TRUE(r.has_value()) << r.error().to_text();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].group(text, 0), "<a>one\ntwo</a>");
  EXPECT_EQ(all[0].group(text, 1), "a");
  EXPECT_EQ(all[0].group(text, 2), std::nullopt);
  EXPECT_EQ(all[0].group(text, 3), "one\ntwo");
  EXPECT_EQ(all[1].group(text, 2), "true");
  EXPECT_EQ(all[1].group(text, 3), "");
  EXPECT_EQ(all[1].group(text, 4), std::nullopt);  // no such group

  auto none = re.captures_at(text, all[1].whole().end);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(Regex, CapturesMatchLimitAppliesToOneSearchOnly) {
  const Regex re = compiled("(a+)+[0-9]");
  const std::string text = std::string(40, 'a') + "x";
  auto limited = re.captures_at(text, 0, 1000);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().kind, RegexError::Kind::Match);
  // The thread's own limit is back for the next search.
  auto easy = re.captures_at("aa1", 0);
  ASSERT_TRUE(easy.has_value());
  ASSERT_TRUE(easy->has_value());
  EXPECT_EQ((*easy)->group("aa1", 1), "aa");
  // Matches found before a failing attempt are delivered; the failure ends the walk.
  const Regex word = compiled("b|(a+)+[0-9]");
  int seen = 0;
  auto walked = word.for_each_captures("bb" + text, 1000, [&](const RegexCaptures&) { ++seen; });
  EXPECT_FALSE(walked.has_value());
  EXPECT_EQ(seen, 2);
}

TEST(Regex, AWalkEndsWhenTheCallbackSaysSo) {
  // After "bb" the next search would exceed the limit: a callback that stops at the second
  // match keeps that search from being made at all.
  const Regex word = compiled("b|(a+)+[0-9]");
  const std::string text = "bb" + std::string(40, 'a') + "x";
  std::vector<std::size_t> starts;
  auto walked = word.for_each_captures(text, 1000, [&](const RegexCaptures& c) {
    starts.push_back(c.whole().start);
    return starts.size() < 2;
  });
  ASSERT_TRUE(walked.has_value()) << walked.error().to_text();
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 1}));
  // The same for plain matches: stopping at the first of three.
  std::vector<std::size_t> found;
  auto plain = compiled("b").for_each_match("abab b", [&](const RegexMatch& m) {
    found.push_back(m.start);
    return false;
  });
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(found, (std::vector<std::size_t>{1}));
}

TEST(Regex, CopiesShareOneProgramAcrossThreads) {
  const Regex re = compiled(kSplitPatterns[1]);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "Hello 世界 it's 12345 ok!!\n  ";
  const auto expected = re.find_all(text);
  ASSERT_TRUE(expected.has_value());
  std::vector<std::thread> threads;
  std::vector<int> same(16, 0);
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t, copy = re] {
      bool ok = true;
      for (int round = 0; round < 5; ++round) {
        auto got = copy.find_all(text);
        ok = ok && got.has_value() && *got == *expected;
      }
      same[t] = ok ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 16; ++t) EXPECT_EQ(same[t], 1) << t;
}

}  // namespace
}  // namespace druvo::base

namespace druvo::base {
namespace {

// The translation's White_Space and Han sets agree with the Unicode tables everywhere.
TEST(RegexTranslation, WhiteSpaceAndHanAgreeWithTheUnicodeTables) {
  const Regex space = compiled("^\\s$");
  const Regex han = compiled("^\\p{Han}$");
  const Regex han_ext = compiled("^\\p{scx=Han}$");
  int checked = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const bool ws = is_white_space(cp), h = is_han_script(cp), hx = is_han_script_extension(cp);
    // Only characters near a set are worth a search; the rest must simply be outside.
    if (!(ws || h || hx) && cp % 97 != 0) continue;
    const std::string text = utf8(cp);
    ASSERT_EQ(matches_whole(space, text), ws) << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(matches_whole(han, text), h) << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(matches_whole(han_ext, text), hx) << std::hex << static_cast<unsigned>(cp);
    ++checked;
  }
  EXPECT_GT(checked, 100000);
}

}  // namespace
}  // namespace druvo::base
