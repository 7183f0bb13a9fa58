// The hand-written DeepSeek scanner against the three pattern stages it stands in for:
// tricky cases, a mixed corpus and random strings must cut into the same pieces.
#include "tokenizers/deepseek_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/debug_text.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "bpe/ascii_window.h"
#include "bpe/guarded_bytes.h"
#include "bpe/window_texts.h"
#include "mixed_text.h"
#include "tokenizers/deepseek_tokenizer.h"

namespace druvo::tokenizers {
namespace {

using base::debug_quoted;

const std::vector<base::Regex>& stages() {
  static const std::vector<base::Regex> compiled = [] {
    auto s = compile_deepseek_split_patterns();
    if (!s) {
      ADD_FAILURE() << s.error().to_text();
      std::abort();
    }
    return std::move(*s);
  }();
  return compiled;
}

// Compares the scanner's pieces with the stages'; reports the first difference.
bool agree(std::string_view text) {
  auto expected = deepseek_split(text, stages());
  if (!expected) {
    ADD_FAILURE() << "stages failed on " << debug_quoted(text.substr(0, 400)) << ": " << expected.error().to_text();
    return false;
  }
  std::vector<std::string_view> got;
  if (!deepseek_scan(text, got)) {
    ADD_FAILURE() << "scanner refused valid text " << debug_quoted(text.substr(0, 400));
    return false;
  }
  if (got == *expected) return true;
  std::size_t i = 0;
  while (i < got.size() && i < expected->size() && got[i] == (*expected)[i]) ++i;
  const auto show = [&](const std::vector<std::string_view>& pieces) {
    if (i >= pieces.size()) return std::string("(none)");
    return debug_quoted(pieces[i]) + " at " + std::to_string(pieces[i].data() - text.data());
  };
  ADD_FAILURE() << "text " << debug_quoted(text.substr(0, 400)) << "\n  piece " << i << ": scanner " << show(got)
                << ", stages " << show(*expected);
  return false;
}

TEST(DeepSeekScanner, ImplementsExactlyTheEmbeddedPatterns) {
  EXPECT_TRUE(deepseek_scanner_implements(stages()));
  // Any other pattern list, even one that differs by a character or in order, is not
  // the scanner's.
  const auto compiled = [](std::vector<std::string_view> patterns) {
    std::vector<base::Regex> out;
    for (auto p : patterns) out.push_back(*base::Regex::compile(p));
    return out;
  };
  EXPECT_FALSE(deepseek_scanner_implements(
      compiled({"\\p{N}{1,2}", kDeepSeekHanKanaPattern, kDeepSeekWordPattern})));
  EXPECT_FALSE(deepseek_scanner_implements(
      compiled({kDeepSeekHanKanaPattern, kDeepSeekNumberPattern, kDeepSeekWordPattern})));
  EXPECT_FALSE(deepseek_scanner_implements(compiled({kDeepSeekNumberPattern, kDeepSeekHanKanaPattern})));
  std::string word(kDeepSeekWordPattern);
  word.back() = '*';
  EXPECT_FALSE(deepseek_scanner_implements(compiled({kDeepSeekNumberPattern, kDeepSeekHanKanaPattern, word})));
}

TEST(DeepSeekScanner, TrickyCases) {
  std::vector<std::string> cases = {
      "",
      // Numbers of other scripts and kinds: Arabic-Indic, fullwidth, superscripts,
      // fractions, Roman numerals (Nl), the ideographic zero (Nl, outside the Han range).
      "١٢٣٤٥ نص", "１２３４５６７", "x²³⁴y", "½¾", "Ⅻ ⅩⅡ", "〇一二三", "2024年10月1日", "3.14159", "1,000,000",
      "v1.2.3-rc4", "0xDEADBEEF", "１２３かな", "12\u0301", "\u0301" "12", "1 2  3\n4",
      // Han and kana: range ends (U+9FA5 in, U+9FA6 out; U+3040 and U+3097 unassigned
      // but inside), prolonged sound mark, iteration marks, combining and spacing sound
      // marks, the double hyphen and middle dot of Katakana (punctuation inside the
      // range), fullwidth punctuation outside it.
      "漢字かな混じり文", "カタカナ・テスト", "ラーメン", "ゝゞヽヾ", "か\u3099", "\u3099\u309a", "゛゜", "゠カナ", "\u3040\u3097あ",
      "龥龦龥", "中文，标点。", "abc中文def", "中 文", "中\n\n文", "文 ", " 文", "「引用」", "ㇰㇱ", "𠀀𠀁中",
      "ひらがな カタカナ", "日本語のテキスト！", "ａｂｃ漢字", "漢字abc", "#漢字", "a\u3000文",
      // Punctuation runs and the ASCII punctuation + letters alternative.
      "...", "!!!\n\n", " !?\r\n", "--foo", ".NET rocks", "'s", "don't", "$HOME/.config", "a+b=c", "(x)",
      "@@user", "foo.bar()", "->", " ~/", "“quoted”", "«é»", "—em", "€100", "'é", ".é", "_x_", "`code`",
      "a.\r\n\r\nb", " .\n", "  ..", "#!/bin/sh\n", "\\n", "[]{}", "?!a", " 'hello'",
      // White space runs: trailing newlines, spaces before words, at the end of a piece,
      // no-break and ideographic spaces, NEL, line separator, vertical tab, form feed.
      "a  b", "a   \n\n  b", " \t \n", "\n", "\r\n", "  ", "a  ", "a \u3000b", "\u00a0x", "\u2028", "\u0085x",
      "x\u0085\u0085y", "\t\tfoo", "foo\n\n\n", "   \n  \t", "x\n \n y", "\v\fa", "a\r", " ", "\n \n",
      "  \u00a0\u2003z", "12  34", "a  1", "中  文", "a \n1",
      // Letters with marks, marks leading, marks after non-letters.
      "e\u0301", "\u0301abc", " \u0301", "a\u0301\u0302b", "क्षत्रिय", "\u0300\u0300", "!\u0301", "\u0301!", "\u0301\x01", "x \u0301.", "\n\u0301",
      "\u0301\n", "ก\u0e31\u0e49", "Zürich naïve", "한국어 문장", "Ελληνικά", "Ёлка", "עברית",
      // Emoji and symbols, joiners, modifiers, flags, keycaps.
      "😀👍🏽👨‍👩‍👧‍👦🇯🇵", "a😀b", "😀 x", " 😀\n", "\u200d", "🏽", "1\ufe0f\u20e3", "a\u200db", "✓ done",
      // Controls, format characters, private use, unassigned, noncharacters, tags,
      // four-byte letters.
      "\x01", "a\x01" "b", "a\x01", "\x00x", std::string("\0\0", 2), "\x1b[0m", "\x7f", "\u200b", "\ufeff",
      "x\ue000y", "\ue000", "\u0378a", "a\U0010FFFF", "\U000E0001a", "\uFFFE", "𝐀𝐁𝐂 𝐚", "\U0001D7CE\U0001D7CF",
  };
  for (int k = 1; k <= 7; ++k) {
    const std::string digits(k, '7');
    cases.push_back(digits);
    cases.push_back("a" + digits + "b");
    cases.push_back(" " + digits + " ");
    cases.push_back("中" + digits + "文");
    cases.push_back("-" + digits + ".5");
  }
  for (const std::string& text : cases) EXPECT_TRUE(agree(text));
}

TEST(DeepSeekScanner, MixedCorpus) {
  for (const bool random_runs : {true, false}) {
    const std::string text = testing::mixed_text(std::size_t{1} << 20, {}, 20240217, random_runs);
    EXPECT_TRUE(agree(text));
    // The same text in lines, each a subject of its own.
    std::size_t start = 0;
    int failures = 0;
    while (start < text.size() && failures < 5) {
      std::size_t end = text.find('\n', start);
      end = end == std::string::npos ? text.size() : end + 1;
      if (!agree(std::string_view(text).substr(start, end - start))) ++failures;
      start = end;
    }
  }
}

// Code points from many scripts and every class the scanner tells apart, kept only where
// the pattern engine's property tables put them in the same classes as the system's
// Unicode 16.0 tables (the engine's may be older; where they differ the scanner follows
// Unicode 16.0).
std::vector<char32_t> build_alphabet() {
  const std::vector<std::pair<char32_t, char32_t>> ranges = {
      {0x00, 0x7F},       {0x80, 0x24F},      {0x2B0, 0x3FF},     {0x400, 0x52F},     {0x591, 0x5F4},
      {0x600, 0x6FF},     {0x900, 0x97F},     {0xE00, 0xE5B},     {0x1100, 0x1112},   {0x1680, 0x1680},
      {0x1AB0, 0x1ACE},   {0x1C80, 0x1C8A},   {0x1E00, 0x1EFF},   {0x2000, 0x218B},   {0x2460, 0x24FF},
      {0x2E80, 0x2E99},   {0x3000, 0x31FF},   {0x3400, 0x3420},   {0x4DF0, 0x4E40},   {0x9F80, 0x9FFF},
      {0xA700, 0xA7FF},   {0xAC00, 0xAD00},   {0xE000, 0xE008},   {0xFB00, 0xFB06},   {0xFE00, 0xFE6F},
      {0xFF00, 0xFFFF},   {0x10100, 0x1013F}, {0x10400, 0x1044F}, {0x11F00, 0x11F5A}, {0x1D400, 0x1D4FF},
      {0x1D7CE, 0x1D7FF}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x20100}, {0xE0000, 0xE0110},
  };
  const auto single = [](std::string_view cls) { return *base::Regex::compile("\\A" + std::string(cls) + "\\z"); };
  const base::Regex letter = single("\\p{L}"), mark = single("\\p{M}"), number = single("\\p{N}");
  const base::Regex punct = single("\\p{P}"), symbol = single("\\p{S}");
  const auto engine_has = [](const base::Regex& re, std::string_view ch) {
    auto m = re.find_at(ch, 0);
    return m.has_value() && m->has_value();
  };
  std::vector<char32_t> alphabet;
  for (const auto& [lo, hi] : ranges) {
    for (char32_t cp = lo; cp <= hi; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      const std::string ch = base::utf8_encode(cp);
      if (engine_has(letter, ch) != base::is_letter(cp) || engine_has(mark, ch) != base::is_mark(cp) ||
          engine_has(number, ch) != base::is_number(cp) ||
          engine_has(punct, ch) != base::is_punctuation(cp) || engine_has(symbol, ch) != base::is_symbol(cp)) {
        continue;
      }
      alphabet.push_back(cp);
    }
  }
  return alphabet;
}

// Random strings, weighted towards the characters that decide the cuts.
TEST(DeepSeekScanner, RandomStrings) {
  const std::vector<char32_t> alphabet = build_alphabet();
  ASSERT_GT(alphabet.size(), 5000u);
  for (const char32_t cp : {U'a', U'\t', U'\u3099', U'\u30FB', U'\u4E00', U'\u0301', U'\u0660', U'\u3000'}) {
    EXPECT_NE(std::find(alphabet.begin(), alphabet.end(), cp), alphabet.end()) << static_cast<std::uint32_t>(cp);
  }
  std::vector<char32_t> marks, spaces, numbers, han_kana, punct;
  for (char32_t cp : alphabet) {
    if (base::is_mark(cp)) marks.push_back(cp);
    if (base::is_white_space(cp)) spaces.push_back(cp);
    if (base::is_number(cp)) numbers.push_back(cp);
    if ((cp >= 0x4E00 && cp <= 0x9FA5) || (cp >= 0x3040 && cp <= 0x30FF)) han_kana.push_back(cp);
    if (base::is_punctuation(cp) || base::is_symbol(cp)) punct.push_back(cp);
  }
  ASSERT_FALSE(marks.empty() || spaces.empty() || numbers.empty() || han_kana.empty() || punct.empty());
  const std::u32string common = U"aZ09 \n\r\t.'\"-/_$<";

  std::mt19937_64 rng(20240217);
  const auto pick = [&](const auto& from) { return from[rng() % from.size()]; };
  int failures = 0;
  for (int round = 0; round < 30000 && failures < 5; ++round) {
    const std::size_t len = round % 100 == 0 ? 400 : 1 + rng() % 24;
    std::string text;
    for (std::size_t i = 0; i < len; ++i) {
      const unsigned what = rng() % 16;
      char32_t cp;
      if (what < 5) cp = pick(common);
      else if (what < 7) cp = pick(marks);
      else if (what < 9) cp = pick(spaces);
      else if (what < 10) cp = pick(numbers);
      else if (what < 12) cp = pick(han_kana);
      else if (what < 13) cp = pick(punct);
      else cp = pick(alphabet);
      base::append_utf8(text, cp);
    }
    if (!agree(text)) ++failures;
  }
  EXPECT_EQ(failures, 0);
}

// The scanner classifies ASCII 64 bytes at a time: runs of every kind that start, end or
// pass at and around the block boundaries (and the end of the text), each followed by
// what ends it in different ways.
TEST(DeepSeekScanner, RunsAcrossBlockBoundaries) {
  const std::vector<std::string> fills = {"a", " ", "\n", ".", "\t", "  \n", " .", "\r\n", "é", "\u00a0"};
  const std::vector<std::string> before = {"", "x", " ", "\n", ".", "1"};
  const std::vector<std::string> after = {"", "x", " x", "  x", "1", "中", "\n", "é", ".", "\u3000", "'s"};
  std::vector<std::size_t> offsets;
  for (std::size_t k = 0; k <= 4; ++k) offsets.push_back(k);
  for (std::size_t k = 58; k <= 70; ++k) offsets.push_back(k);
  for (std::size_t k = 123; k <= 131; ++k) offsets.push_back(k);
  int failures = 0;
  for (const std::size_t offset : offsets) {
    for (const std::size_t count : {1, 2, 3, 63, 64, 65, 66, 130}) {
      for (const std::string& fill : fills) {
        std::string run;
        for (std::size_t i = 0; i < count; ++i) run += fill;
        for (const std::string& head : before) {
          for (const std::string& tail : after) {
            // The filler is one word, so that the run starts at `offset` + head.
            const std::string text = std::string(offset, 'q') + head + run + tail;
            if (!agree(text) && ++failures >= 5) return;
          }
        }
      }
    }
  }
}

// A text of every class of ASCII with one character beyond ASCII put in at each of its
// positions: the scanner leaves its ASCII paths there and must come back to them.
TEST(DeepSeekScanner, BeyondAsciiAtEveryPosition) {
  const std::string base =
      "Hello, world!  It's a test.\n\n\tfoo-bar  baz\r\n   --x ''y\x01z \x7f\"q\"  (a+b)/c;\n"
      "  end  . ,, \f\v\ttail  ";
  ASSERT_GT(base.size(), 70u);
  const std::vector<std::string> inserts = {"é", "\u00a0", "\u3000", "中", "か", "ー", "\u3099", "\u0661", "\u0301",
                                            "😀", "\u2028", "\u0085", "—", "\u200b", "\u00ad", "€", "“"};
  int failures = 0;
  for (const std::string& insert : inserts) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      // Once as it is, once shifted so that the character meets the block boundary.
      for (const std::size_t shift : {std::size_t{0}, 64 - at % 64}) {
        std::string text = std::string(shift, 'w') + " " + base;
        text.insert(shift + 1 + at, insert);
        if (!agree(text) && ++failures >= 5) return;
      }
    }
  }
}

// Runs of Han and kana characters (letters, marks, and the punctuation and symbols inside
// the ranges) of every length up to a dozen, at different distances from the end of the
// text, each ended by every kind of character that may follow: the run is read several
// bytes at a time and must stop exactly where a character of another class, another
// length or outside the ranges begins, or where the text is no UTF-8.
TEST(DeepSeekScanner, HanAndKanaRunsToEveryEnd) {
  const std::vector<std::string> fills = {"中", "か", "ー", "漢字かなカナ", "\u3099", "゛", "・゠", "\u9fa5"};
  const std::vector<std::string> heads = {"", "a", "中", " ", "゛"};
  const std::vector<std::string> ends = {"", "a", " ", "1", "é", "，", "\u9fa6", "\u4dff", "\u3040", "\u30ff", "゛",
                                         "・", "\u3099", "𠀀", "〇", "\u3000", "\n", "😀", "\u00a0", "\u0301",
                                         // Four bytes whose first three, read as a three-byte form, would be kana.
                                         "\U000C1040"};
  // Malformed sequences, among them an overlong letter and a surrogate.
  const std::vector<std::string> malformed = {"\xe4\xb8",     "\xe4",         "\xe0\x81\x81", "\xe0\x80\x80",
                                              "\xed\xa0\x80", "\x80",         "\xe4\x41\x80", "\xe4\xb8\x41",
                                              "\xf0\x9f\x98", "\xc3",         "\xe3\x81\xc1", "\xff"};
  int failures = 0;
  for (const std::string& fill : fills) {
    for (std::size_t count = 1; count <= 12; ++count) {
      std::string run;
      for (std::size_t i = 0; i < count; ++i) run += fill;
      for (const std::string& head : heads) {
        for (const std::string& end : ends) {
          for (const std::string_view after : {"", "文字", "かな abc"}) {
            const std::string text = head + run + end + std::string(after);
            if (!agree(text) && ++failures >= 5) return;
            // The same text in a block of exactly its size: the scanner reads nothing past
            // the end (which the address sanitizer reports) and cuts the same pieces.
            const auto exact = std::make_unique<char[]>(text.size());
            std::copy(text.begin(), text.end(), exact.get());
            std::vector<std::string_view> pieces, exact_pieces;
            ASSERT_TRUE(deepseek_scan(text, pieces));
            ASSERT_TRUE(deepseek_scan(std::string_view(exact.get(), text.size()), exact_pieces));
            ASSERT_EQ(exact_pieces.size(), pieces.size()) << debug_quoted(text);
            for (std::size_t i = 0; i < pieces.size(); ++i) ASSERT_EQ(exact_pieces[i], pieces[i]) << debug_quoted(text);
          }
        }
        for (const std::string& bad : malformed) {
          for (const std::string_view after : {"", "文字かなカナ漢字"}) {
            const std::string text = head + run + bad + std::string(after);
            const auto exact = std::make_unique<char[]>(text.size());
            std::copy(text.begin(), text.end(), exact.get());
            std::vector<std::string_view> pieces;
            EXPECT_FALSE(base::is_valid_utf8(text));
            if (deepseek_scan(std::string_view(exact.get(), text.size()), pieces)) {
              ADD_FAILURE() << "scanner took " << debug_quoted(text) << ", which is not UTF-8";
              if (++failures >= 5) return;
            }
          }
        }
      }
    }
  }
}

// The scanner gives up on text that is not UTF-8, exactly where the check of the whole
// text fails: each kind of malformed sequence at every position of a text of every
// kind of run, truncated characters, and random bytes.
// Stretches of ASCII are cut a window of 64 bytes at a time: random text of the ASCII
// classes the windows tell apart (letters, digits, punctuation, spaces, tabs, vertical
// tabs, form feeds, line breaks), in runs of every length so that runs meet the ends of
// windows, with now and then a control that may join a gap or a character beyond ASCII,
// read at several offsets. The windows must cut as the stages do and as the scanner does
// character by character.
TEST(DeepSeekScanner, AsciiWindowsCutAsTheStagesAndTheCharacterPath) {
  const std::vector<std::string> kinds = {
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", "0123456789", "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
      " ", "\t", "\n", "\r", "\v\f"};
  const std::vector<std::string> rare = {"\x01", "\x7f", std::string(1, '\0'), "é", "\u00a0", "中", "\u0301", "\u0661"};
  std::mt19937_64 rng(20251215);
  int failures = 0;
  const auto check = [&](std::string_view text) {
    std::vector<std::string_view> windows, characters;
    if (!deepseek_scan(text, windows) || !deepseek_scan_by_character(text, characters)) {
      ADD_FAILURE() << "refused " << debug_quoted(text.substr(0, 400));
      return false;
    }
    if (windows != characters) {
      std::size_t i = 0;
      while (i < windows.size() && i < characters.size() && windows[i] == characters[i]) ++i;
      ADD_FAILURE() << "text " << debug_quoted(text.substr(0, 400)) << "\n  piece " << i << ": windows "
                    << (i < windows.size() ? debug_quoted(windows[i]) : "(none)") << ", characters "
                    << (i < characters.size() ? debug_quoted(characters[i]) : "(none)");
      return false;
    }
    return agree(text);
  };
  for (int round = 0; round < 6000 && failures < 5; ++round) {
    std::string text;
    const std::size_t len = 1 + rng() % 300;
    while (text.size() < len) {
      if (rng() % 40 == 0) {
        text += rare[rng() % rare.size()];
        continue;
      }
      // Short runs mostly, sometimes long ones.
      const std::string& kind = kinds[rng() % kinds.size()];
      const std::size_t run = rng() % 8 == 0 ? 1 + rng() % 80 : 1 + rng() % 4;
      for (std::size_t i = 0; i < run; ++i) text += kind[rng() % kind.size()];
    }
    for (const std::size_t shift : {std::size_t{0}, std::size_t{1} + rng() % 63}) {
      if (!check(std::string(shift, 'w') + " " + text) && ++failures >= 5) break;
    }
    if (!check(text) && ++failures >= 5) break;
  }
  // The corpus, whole and from every character up to two windows in.
  const std::string corpus = testing::mixed_text(std::size_t{1} << 18, {}, 7, false);
  for (std::size_t from = 0; from <= 128 && failures < 5; ++from) {
    if ((static_cast<unsigned char>(corpus[from]) & 0xC0) == 0x80) continue;
    if (!check(std::string_view(corpus).substr(from)) && ++failures >= 5) break;
  }
  EXPECT_EQ(failures, 0);
}

// Each window path the machine runs (SSE2 everywhere, AVX-512BW where the processor has
// it), forced in turn, against the scanner's character path, on texts that end right
// before an unreadable page: the 1 MiB mixed corpus whole and in lines, the window texts
// of the other scanners, windows of up to a piece per byte, and random strings of any
// bytes (a text that is not UTF-8 must be refused on every path).
TEST(DeepSeekScanner, EveryWindowPathCutsAsTheCharacterPath) {
  std::vector<bpe::WindowIsa> isas;
  for (const bpe::WindowIsa isa : {bpe::WindowIsa::kSse2, bpe::WindowIsa::kAvx512}) {
    if (bpe::test_force_window_isa(isa)) isas.push_back(isa);
  }
  bpe::test_force_window_isa(std::nullopt);
  ASSERT_FALSE(isas.empty());
  std::cout << "window paths run here: " << isas.size() << "\n";

  std::vector<std::string> texts =
      bpe::window_texts::whole_and_lines(testing::mixed_text(std::size_t{1} << 20, {}, 20251215, true));
  for (auto more :
       {bpe::window_texts::snippets_at_every_offset(), bpe::window_texts::foreign_at_every_position(true),
        bpe::window_texts::runs_across_windows(), bpe::window_texts::short_strings_across_window_ends(),
        bpe::window_texts::random_ascii_heavy(20251216, 1'000'000),
        bpe::window_texts::repeated_units({"a ", "aA", "1 ", ". ", "\n ", "x.", "A", "1", " \n", "a\n", ".\n ", "  a"},
                                          {7u, 8u, 9u, 16u, 17u, 33u, 70u, 700u}),
        bpe::window_texts::random_byte_texts(20251217, "ab Z09 \n\r\t\v'/.,!~\x7f\x01\xC3\xA9\xE4\xB8\xAD", 8)}) {
    texts.insert(texts.end(), more.begin(), more.end());
  }

  // The pieces as offsets and lengths in the text.
  const auto spans = [](std::string_view text, const std::vector<std::string_view>& pieces) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const std::string_view p : pieces) out.emplace_back(static_cast<std::size_t>(p.data() - text.data()), p.size());
    return out;
  };
  int failures = 0;
  for (const std::string& original : texts) {
    const bpe::testing::GuardedText guarded(original);
    const std::string_view text = guarded.view();
    std::vector<std::string_view> characters;
    const bool valid = deepseek_scan_by_character(text, characters);
    ASSERT_EQ(valid, base::is_valid_utf8(text)) << debug_quoted(text.substr(0, 300));
    for (const bpe::WindowIsa isa : isas) {
      ASSERT_TRUE(bpe::test_force_window_isa(isa));
      std::vector<std::string_view> windows;
      const bool scanned = deepseek_scan(text, windows);
      bpe::test_force_window_isa(std::nullopt);
      if (scanned != valid || (valid && spans(text, windows) != spans(text, characters))) {
        ADD_FAILURE() << (isa == bpe::WindowIsa::kSse2 ? "SSE2" : "AVX-512") << " text "
                      << debug_quoted(text.substr(0, 300));
        if (++failures >= 5) return;
      }
    }
  }
}

TEST(DeepSeekScanner, RefusesExactlyTheTextThatIsNotUtf8) {
  const std::string base = "Ab 12 中文か. \n\t  x\u00a0é😀\u0301 'tis  ";
  const std::vector<std::string> malformed = {
      "\x80",         "\xbf",         "\xc0\x80",     "\xc1\xbf",     "\xc2",         "\xc2\x41",     "\xe0\x80\x80",
      "\xe0\x9f\xbf", "\xe4\xb8",     "\xe4\x41\x80", "\xe4\xb8\x41", "\xed\xa0\x80", "\xed\xbf\xbf", "\xef\xbf",
      "\xf0\x80\x80\x80", "\xf0\x8f\xbf\xbf", "\xf0\x9f\x98", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf8", "\xff",
      "\xf0\x9f\x41\x80"};
  const auto check = [](const std::string& text) {
    std::vector<std::string_view> pieces;
    const bool valid = base::is_valid_utf8(text);
    if (deepseek_scan(text, pieces) != valid) {
      ADD_FAILURE() << debug_quoted(text) << (valid ? " is valid UTF-8" : " is not UTF-8");
      return false;
    }
    return !valid || agree(text);
  };
  int failures = 0;
  for (const std::string& bad : malformed) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      for (const std::size_t shift : {std::size_t{0}, std::size_t{70}}) {
        std::string text = std::string(shift, ' ') + base;
        text.insert(shift + at, bad);
        if (!check(text) && ++failures >= 5) return;
      }
    }
  }
  // Every cut of a text of one-, two-, three- and four-byte characters, and the same
  // with a byte changed.
  const std::string wide = "a\u00e9\u4e2d\U0001F600b\u0661\u3000";
  for (std::size_t len = 0; len <= wide.size(); ++len) {
    if (!check(wide.substr(0, len)) && ++failures >= 5) return;
    for (std::size_t at = 0; at < len; ++at) {
      for (const char b : {'\x80', '\xa0', '\xbf', '\xc3', '\xe4', '\xf0', 'x'}) {
        std::string text = wide.substr(0, len);
        text[at] = b;
        if (!check(text) && ++failures >= 5) return;
      }
    }
  }
  std::mt19937_64 rng(77);
  for (int round = 0; round < 20000 && failures < 5; ++round) {
    std::string text;
    const std::size_t len = 1 + rng() % 20;
    for (std::size_t i = 0; i < len; ++i) {
      const unsigned what = rng() % 4;
      // Mostly bytes that start or continue sequences, some ASCII.
      text += static_cast<char>(what == 0 ? 0x20 + rng() % 0x60 : 0x80 + rng() % 0x80);
    }
    if (!check(text)) ++failures;
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace druvo::tokenizers
