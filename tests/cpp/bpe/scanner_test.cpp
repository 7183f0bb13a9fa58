#include "bpe/scanner.h"

#include <gtest/gtest.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/debug_text.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "bpe/window_texts.h"

namespace druvo::bpe {
namespace {

using base::debug_quoted;

// The pieces from `fill`, asked for `batch` at a time.
std::vector<Piece> filled(std::string_view text, std::size_t batch) {
  std::vector<Piece> pieces;
  O200kScanner scanner(text);
  std::vector<Piece> buffer(batch);
  while (const std::size_t count = scanner.fill(buffer.data(), batch)) {
    EXPECT_LE(count, batch);
    pieces.insert(pieces.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
    EXPECT_EQ(scanner.position(), pieces.back().end);
  }
  EXPECT_EQ(scanner.fill(buffer.data(), batch), 0u);
  return pieces;
}

std::vector<Piece> by_next(std::string_view text) {
  std::vector<Piece> pieces;
  O200kScanner scanner(text);
  while (auto piece = scanner.next()) pieces.push_back(*piece);
  return pieces;
}

std::vector<std::string> scan_all(std::string_view text) {
  std::vector<std::string> pieces;
  O200kScanner scanner(text);
  std::size_t expected_start = 0;
  std::vector<Piece> ranges;
  while (auto piece = scanner.next()) {
    EXPECT_EQ(piece->start, expected_start);
    EXPECT_GT(piece->end, piece->start);
    pieces.emplace_back(text.substr(piece->start, piece->end - piece->start));
    ranges.push_back(*piece);
    expected_start = piece->end;
    EXPECT_EQ(scanner.position(), piece->end);
  }
  EXPECT_EQ(expected_start, text.size());
  EXPECT_FALSE(scanner.next().has_value());
  // Pieces in batches are the same pieces, whatever the batch.
  for (const std::size_t batch : {1u, 2u, 64u, 200u}) EXPECT_EQ(filled(text, batch), ranges) << debug_quoted(text);
  return pieces;
}

struct PieceCase {
  std::string_view text;
  std::vector<std::string> pieces;
};

TEST(O200kScannerTest, CutsThePiecesOfThePattern) {
  const PieceCase cases[] = {
      {"", {}},
      {"hello world", {"hello", " world"}},
      {"HelloWorld", {"Hello", "World"}},
      {"HELLOworld", {"HELLOworld"}},
      {"HELLO", {"HELLO"}},
      {"HELLO World", {"HELLO", " World"}},
      {"don't", {"don't"}},
      {"I'M", {"I'M"}},
      {"'s", {"'s"}},
      {"we'LL they'Re it'sx", {"we'LL", " they'Re", " it's", "x"}},
      {"x'd'd", {"x'd", "'d"}},
      {"abc'", {"abc", "'"}},
      {"abc'xyz", {"abc", "'xyz"}},
      {"A'll", {"A'll"}},
      {"it\xC5\xBF'\xC5\xBF", {"it\xC5\xBF'\xC5\xBF"}},  // U+017F folds to s
      {"12345", {"123", "45"}},
      {"1abc", {"1", "abc"}},
      {"(word", {"(word"}},
      {"a  b", {"a", " ", " b"}},
      {"a  ", {"a", "  "}},
      {"a\n\nb", {"a", "\n\n", "b"}},
      {"a \n b", {"a", " \n", " b"}},
      {"x   \n  y", {"x", "   \n", " ", " y"}},
      {"a\r\n\r\nb", {"a", "\r\n\r\n", "b"}},
      {"   a", {"  ", " a"}},
      {"a \t", {"a", " \t"}},
      {"!!!\n", {"!!!\n"}},
      {"/abc//d", {"/abc", "//", "d"}},
      {"\t!!", {"\t", "!!"}},
      {" !abc", {" !", "abc"}},
      {"x = y;\n", {"x", " =", " y", ";\n"}},
      {"\xCC\x81", {"\xCC\x81"}},                      // lone U+0301
      {"\xCC\x81" "A", {"\xCC\x81", "A"}},              // mark, then A
      {"E\xCC\x81X", {"E\xCC\x81", "X"}},               // E + U+0301, then X
      {"a\xC2\xA0" "b", {"a", "\xC2\xA0" "b"}},         // no-break space is a prefix
      {"\xE4\xB8\xAD\xE6\x96\x87" "abc", {"\xE4\xB8\xAD\xE6\x96\x87" "abc"}},
      {"\xE3\x80\x80\xE4\xB8\xAD", {"\xE3\x80\x80\xE4\xB8\xAD"}},  // ideographic space
      {"\xC7\x85" "emal", {"\xC7\x85" "emal"}},          // titlecase U+01C5
      {"\xE2\x85\xAB\xE2\x85\xAB", {"\xE2\x85\xAB\xE2\x85\xAB"}},  // Nl numbers
      {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4", {"\xD9\xA1\xD9\xA2\xD9\xA3", "\xD9\xA4"}},
      // NEL (U+0085) is white space here.
      {"a\xC2\x85\xC2\x85" "b", {"a", "\xC2\x85", "\xC2\x85" "b"}},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80!", {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80!"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan_all(c.text), c.pieces) << debug_quoted(c.text);
  }
}

TEST(O200kScannerTest, LetterScan) {
  struct Case {
    std::string_view text;
    bool allow_prefix;
    LetterScan expected;
  };
  const Case cases[] = {
      {"Hello", true, {5, LetterScanOutcome::kLowerRun}},
      {"HELLO!", true, {5, LetterScanOutcome::kUpperRun}},
      {" HELLO", true, {6, LetterScanOutcome::kUpperRun}},
      {" HELLO", false, {0, LetterScanOutcome::kNoMatch}},
      {" 123", true, {0, LetterScanOutcome::kNoMatch}},
      {"!", true, {0, LetterScanOutcome::kNoMatch}},
      {"\nabc", true, {0, LetterScanOutcome::kNoMatch}},
      {"ab's", true, {4, LetterScanOutcome::kLowerRun}},
      {"AB'LL", true, {5, LetterScanOutcome::kUpperRun}},
      {"E\xCC\x81X", false, {3, LetterScanOutcome::kLowerRun}},
      {"\xCC\x81" "A", false, {2, LetterScanOutcome::kLowerRun}},
      {"\xCC\x81" "A", true, {3, LetterScanOutcome::kUpperRun}},
      {"\xCC\x81", true, {0, LetterScanOutcome::kNoMatch}},
  };
  for (const auto& c : cases) {
    const LetterScan got = O200kScanner::scan_letters(c.text, 0, c.allow_prefix);
    EXPECT_EQ(got.end, c.expected.end) << debug_quoted(c.text);
    EXPECT_EQ(got.outcome, c.expected.outcome) << debug_quoted(c.text);
  }
  EXPECT_EQ(O200kScanner::scan_letters("xx Ab", 2, true).end, 5u);
  EXPECT_EQ(O200kScanner::lower_run_end("abcD", 0), 3u);
  EXPECT_EQ(O200kScanner::lower_run_end("ABC", 0), 0u);
  EXPECT_EQ(O200kScanner::lower_run_end("A\xE4\xB8\xAD" "a1", 1), 5u);
  EXPECT_EQ(O200kScanner::lower_run_end("ab", 2), 2u);
}

TEST(O200kScannerTest, ContractionLength) {
  struct Case {
    std::string_view text;
    std::size_t len;
  };
  const Case cases[] = {
      {"'s", 2},  {"'S", 2},   {"'t", 2},   {"'T", 2},   {"'re", 3},  {"'rE", 3},
      {"'ve", 3}, {"'VE", 3},  {"'m", 2},   {"'M", 2},   {"'ll", 3},  {"'Ll", 3},
      {"'d", 2},  {"'D", 2},   {"'LLx", 3}, {"'sss", 2}, {"'r", 0},   {"'l", 0},
      {"'v", 0},  {"'x", 0},   {"'", 0},    {"", 0},     {"s", 0},    {"''s", 0},
      {"'\xC5\xBF", 3},             // U+017F LATIN SMALL LETTER LONG S
      {"'\xE2\x84\xAA", 0},         // KELVIN SIGN is not a contraction letter
      {"'s\xFF", 2},                // bad bytes after the match do not matter
      {"'ll\xE2\x82", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(O200kScanner::contraction_len(c.text), c.len) << debug_quoted(c.text);
  }
}

TEST(O200kScannerTest, NoBranchMessage) {
  EXPECT_EQ(scanner_detail::no_branch_message("abc\ndef", 3),
            "O200kScanner: no branch matched at byte 3 char Some('\\n') in \"\\ndef\"");
  EXPECT_EQ(scanner_detail::no_branch_message("x'y", 1),
            "O200kScanner: no branch matched at byte 1 char Some('\\'') in \"'y\"");
  EXPECT_EQ(scanner_detail::no_branch_message("\"", 0),
            "O200kScanner: no branch matched at byte 0 char Some('\"') in \"\\\"\"");
  EXPECT_EQ(scanner_detail::no_branch_message("ab", 2),
            "O200kScanner: no branch matched at byte 2 char None in \"\"");
  // At most 40 bytes, cut on a character boundary.
  const std::string long_text = std::string(39, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(scanner_detail::no_branch_message(long_text, 0),
            "O200kScanner: no branch matched at byte 0 char Some('a') in \"" + std::string(39, 'a') +
                "\"");
  EXPECT_EQ(scanner_detail::no_branch_message(long_text, 1),
            "O200kScanner: no branch matched at byte 1 char Some('a') in \"" + std::string(38, 'a') +
                "\xC3\xA9\"");
}

TEST(O200kScannerTest, InvalidBytesStillCoverTheText) {
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes(rng() % 24, '\0');
    for (auto& b : bytes) {
      const unsigned r = rng() % 4;
      b = static_cast<char>(r == 0 ? 'a' + rng() % 3 : r == 1 ? " '\n"[rng() % 3] : rng() % 256);
    }
    std::string joined;
    for (const auto& piece : scan_all(bytes)) joined += piece;
    ASSERT_EQ(joined, bytes);
  }
}

// Bytes that are not UTF-8 among ASCII text: the batches cut them as `next` does (each
// invalid sequence a character that is neither letter, number nor white space), whether
// the sequence lies at the start, inside or at the end of a window.
TEST(O200kScannerTest, InvalidBytesInWindowsAsOneAtATime) {
  std::vector<std::string> texts = window_texts::foreign_at_every_position(true);
  std::mt19937 rng(12);
  for (int round = 0; round < 2000; ++round) {
    std::string text = window_texts::ascii_base_text();
    for (int k = 0; k < 3; ++k) {
      text.insert(rng() % (text.size() + 1), window_texts::invalid()[rng() % window_texts::invalid().size()]);
    }
    texts.push_back(std::move(text));
  }
  for (const std::string& text : texts) {
    const std::vector<Piece> one = by_next(text);
    ASSERT_EQ(filled(text, 256), one) << debug_quoted(text);
    ASSERT_EQ(filled(text, 64), one) << debug_quoted(text);
  }
}

// ---------------------------------------------------------------------------------------
// Differential test against PCRE2's find-all of the o200k pattern.

class Pcre2 {
 public:
  explicit Pcre2(std::string_view pattern, std::uint32_t options = PCRE2_UTF | PCRE2_UCP) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                          &error, &offset, nullptr);
    if (code_ == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      ADD_FAILURE() << "pattern does not compile: " << reinterpret_cast<char*>(message);
      return;
    }
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    context_ = pcre2_match_context_create(nullptr);
    stack_ = pcre2_jit_stack_create(64 * 1024, 16 * 1024 * 1024, nullptr);
    pcre2_jit_stack_assign(context_, nullptr, stack_);
  }
  ~Pcre2() {
    pcre2_jit_stack_free(stack_);
    pcre2_match_context_free(context_);
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }
  Pcre2(const Pcre2&) = delete;
  Pcre2& operator=(const Pcre2&) = delete;

  // Match at `offset` or later: the match range, or nothing.
  std::optional<Piece> find(std::string_view text, std::size_t offset) {
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset,
                               0, data_, context_);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) {
      ADD_FAILURE() << "pcre2_match failed with " << rc;
      return std::nullopt;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
    return Piece{ov[0], ov[1]};
  }

  bool matches_whole(std::string_view text) {
    auto m = find(text, 0);
    return m && m->start == 0 && m->end == text.size();
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
  pcre2_match_context* context_ = nullptr;
  pcre2_jit_stack* stack_ = nullptr;
};

std::string pcre2_unicode_version() {
  char buffer[64] = {};
  pcre2_config(PCRE2_CONFIG_UNICODE_VERSION, buffer);
  return buffer;
}

// Code points from many scripts and all the classes the scanner tells apart, kept only
// where PCRE2's Unicode tables give the same general category as ours and PCRE2's \s
// agrees with White_Space (it differs at U+0085 before PCRE2 10.43).
std::vector<char32_t> build_alphabet() {
  const std::vector<std::pair<char32_t, char32_t>> ranges = {
      {0x00, 0x7F},       {0x80, 0x24F},      {0x2B0, 0x36F},     {0x370, 0x3FF},
      {0x400, 0x52F},     {0x591, 0x5F4},     {0x600, 0x6FF},     {0x900, 0x97F},
      {0xE00, 0xE5B},     {0x1100, 0x1112},   {0x1680, 0x1680},   {0x1C80, 0x1C8A},
      {0x1E00, 0x1EFF},   {0x1F00, 0x1FFF},   {0x2000, 0x206F},   {0x2070, 0x218B},
      {0x2460, 0x24FF},   {0x2E80, 0x2E99},   {0x3000, 0x30FF},   {0x3400, 0x3420},
      {0x4E00, 0x4FFF},   {0xA700, 0xA7FF},   {0xAC00, 0xAD00},   {0xFB00, 0xFB06},
      {0xFE00, 0xFE0F},   {0xFF00, 0xFFEF},   {0x10400, 0x1044F}, {0x11700, 0x11730},
      {0x1D400, 0x1D4FF}, {0x1D7CE, 0x1D7FF}, {0x1F300, 0x1F64F}, {0x20000, 0x20100},
      {0x31350, 0x31360}, {0xE0100, 0xE0110},
  };
  static constexpr const char* kCategories[] = {
      "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps", "Pe",
      "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn"};
  std::vector<std::unique_ptr<Pcre2>> category_patterns;
  for (const char* name : kCategories) {
    category_patterns.push_back(std::make_unique<Pcre2>(std::string("\\A\\p{") + name + "}\\z"));
  }
  Pcre2 space("\\A\\s\\z");
  std::vector<char32_t> alphabet;
  for (const auto& [lo, hi] : ranges) {
    for (char32_t cp = lo; cp <= hi; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      const std::string ch = base::utf8_encode(cp);
      const auto ours = static_cast<std::size_t>(base::general_category(cp));
      if (base::general_category(cp) == base::GeneralCategory::Cn) continue;
      if (!category_patterns[ours]->matches_whole(ch)) continue;
      if (space.matches_whole(ch) != base::is_white_space(cp)) continue;
      alphabet.push_back(cp);
    }
  }
  return alphabet;
}

class O200kDifferentialTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    alphabet_ = new std::vector<char32_t>(build_alphabet());
    pattern_ = new Pcre2(kO200kPattern);
  }
  static void TearDownTestSuite() {
    delete pattern_;
    delete alphabet_;
  }

  // Compares the scanner with the find-all; returns false (and reports) on a mismatch.
  static bool agree(std::string_view text) {
    std::vector<Piece> expected;
    std::size_t offset = 0;
    while (offset < text.size()) {
      auto m = pattern_->find(text, offset);
      if (!m) break;
      expected.push_back(*m);
      offset = m->end;
    }
    // One at a time, and in batches (the batches of ASCII text come from windows of 64
    // bytes; a small batch stops within a window and goes on from there), with the
    // windows classified on each path this machine runs.
    std::vector<Piece> got = by_next(text);
    std::string path = "next";
    for (const WindowIsa isa : {WindowIsa::kSse2, WindowIsa::kAvx512}) {
      if (got != expected || !test_force_window_isa(isa)) continue;
      path = isa == WindowIsa::kSse2 ? "fill (SSE2)" : "fill (AVX-512)";
      got = filled(text, 256);
      if (got == expected) got = filled(text, 64);
      if (got == expected) got = filled(text, 3);
      test_force_window_isa(std::nullopt);
    }
    if (got == expected) return true;
    std::size_t i = 0;
    while (i < got.size() && i < expected.size() && got[i] == expected[i]) ++i;
    auto show = [&](const std::vector<Piece>& pieces) {
      if (i >= pieces.size()) return std::string("(none)");
      return debug_quoted(text.substr(pieces[i].start, pieces[i].end - pieces[i].start)) + " at " +
             std::to_string(pieces[i].start);
    };
    ADD_FAILURE() << "text " << debug_quoted(text) << "\n  piece " << i << ": scanner " << path << " "
                  << show(got) << ", PCRE2 " << show(expected);
    return false;
  }

  static void check_corpus(const std::vector<std::string>& texts) {
    int failures = 0;
    std::size_t bytes = 0;
    for (const auto& text : texts) {
      bytes += text.size();
      if (!agree(text) && ++failures >= 5) break;
    }
    ASSERT_EQ(failures, 0);
    RecordProperty("bytes", static_cast<int>(bytes));
  }

  static inline std::vector<char32_t>* alphabet_ = nullptr;
  static inline Pcre2* pattern_ = nullptr;
};

TEST_F(O200kDifferentialTest, AlphabetExcludesWhatPcre2SeesDifferently) {
  std::cout << "PCRE2 Unicode version " << pcre2_unicode_version() << ", fuzz alphabet of "
            << alphabet_->size() << " code points\n";
  const auto has = [&](char32_t cp) {
    return std::find(alphabet_->begin(), alphabet_->end(), cp) != alphabet_->end();
  };
  EXPECT_GT(alphabet_->size(), 5000u);
  EXPECT_TRUE(has('a'));
  EXPECT_TRUE(has(0x3000));
  EXPECT_TRUE(has(0x17F));
  EXPECT_TRUE(has(0x1C5));
  if (pcre2_unicode_version() < "16") {
    EXPECT_FALSE(has(0x1C89));   // assigned in 16.0
    EXPECT_FALSE(has(0x1171E));  // Mn before 16.0, Mc now
  }
}

// Random strings over the alphabet, weighted towards the characters that decide
// branches: letters of both cases, marks, digits, whitespace, CR/LF, '/', apostrophes
// followed by contraction letters.
TEST_F(O200kDifferentialTest, RandomText) {
  std::mt19937_64 rng(20240216);
  const auto& alphabet = *alphabet_;
  std::vector<char32_t> marks, spaces, letters, numbers, others;
  for (char32_t cp : alphabet) {
    if (base::is_mark(cp)) marks.push_back(cp);
    else if (base::is_white_space(cp)) spaces.push_back(cp);
    else if (base::is_letter(cp)) letters.push_back(cp);
    else if (base::is_number(cp)) numbers.push_back(cp);
    else others.push_back(cp);
  }
  const std::vector<std::string_view> specials = {
      "'", "'s", "'S", "'t", "'re", "'VE", "'m", "'Ll", "'d", "'\xC5\xBF", " ", " ", "  ",
      "\n", "\r\n", "\r", "/", "//", "\t", "A", "Z", "a", "z", "0", "9", "!", "(", ".",
  };
  std::vector<std::string> texts;
  std::size_t total = 0;
  while (total < 3'000'000) {
    std::string text;
    const std::size_t len = rng() % 200;
    for (std::size_t k = 0; k < len; ++k) {
      const auto pick = [&](const std::vector<char32_t>& from) {
        base::append_utf8(text, from[rng() % from.size()]);
      };
      switch (rng() % 12) {
        case 0: pick(marks); break;
        case 1: pick(spaces); break;
        case 2: case 3: pick(letters); break;
        case 4: pick(numbers); break;
        case 5: pick(others); break;
        case 6: pick(alphabet); break;
        default: text += specials[rng() % specials.size()]; break;
      }
    }
    total += text.size();
    texts.push_back(std::move(text));
  }
  check_corpus(texts);
}

// Text shaped like real input: prose with contractions, code, CJK, numbers, runs of
// whitespace and mixed scripts.
TEST_F(O200kDifferentialTest, RealisticMixedText) {
  const std::vector<std::string_view> words = {
      "The", "quick", "brown", "fox", "don't", "can't", "I'M", "it's", "It'S", "we'LL",
      "they're", "You'VE", "she'd", "O'Neil", "rock'n'roll", "HTTP", "JSONParser", "iPhone",
      "McDonald's", "naïve", "café", "Ünïcödé", "résumé", "São", "Paulo", "Straße", "ǅemal",
      "Ελληνικά", "Русский", "текст", "עִבְרִית", "العربية", "हिन्दी", "ภาษาไทย", "한국어",
      "中文", "文本", "日本語の", "テキスト", "ひらがな", "〇一二", "々", "漢字。", "「引用」",
      "𝐁𝐨𝐥𝐝", "𐐀𐐨", "😀", "👍🏽", "e\xCC\x81", "A\xCC\x8A", "x\xCC\xA3\xCC\x87",
      "0", "7", "42", "1234567", "3.14159", "1,000,000", "٣٤٥", "१२३", "Ⅻ", "½", "²",
      "for", "(int", "i", "=", "0;", "i", "<", "n;", "++i)", "{", "}", "x->y", "a::b",
      "std::vector<int>", "#include", "<stdio.h>", "/usr/local/bin", "https://example.com/a/b",
      "//", "/*", "*/", "#", "$", "@user", "foo_bar", "__init__", "!=", "==", "&&", "||",
      "...", "?!", "—", "–", "“quoted”", "‘single’", "'", "\"", "(", ")", "[", "]",
  };
  const std::vector<std::string_view> gaps = {
      " ", " ", " ", " ", "", "", "\n", "\n\n", "\r\n", "  ", "    ", "\t", "\t\t", " \n ",
      "\n    ", "   \n\n  ", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x83", "\xE2\x80\xA8", ",", ". ",
  };
  std::mt19937_64 rng(7);
  std::vector<std::string> texts;
  std::size_t total = 0;
  while (total < 3'000'000) {
    std::string text;
    const std::size_t count = 1 + rng() % 120;
    for (std::size_t k = 0; k < count; ++k) {
      text += words[rng() % words.size()];
      text += gaps[rng() % gaps.size()];
    }
    total += text.size();
    texts.push_back(std::move(text));
  }
  check_corpus(texts);
}

// The contraction length equals the contraction pattern's match for an apostrophe
// followed by any two ASCII bytes, or by an ASCII byte and characters beyond ASCII (the
// letters after the apostrophe are decided without the pattern when they are ASCII).
TEST_F(O200kDifferentialTest, ContractionLengthEqualsThePattern) {
  Pcre2 contraction("\\A'(?i:s|t|re|ve|m|ll|d)");
  const auto expected = [&](std::string_view text) -> std::size_t {
    auto m = contraction.find(text, 0);
    return m ? m->end : 0;
  };
  std::vector<std::string> seconds;
  for (int b = 1; b < 0x80; ++b) seconds.emplace_back(1, static_cast<char>(b));
  for (std::string_view more : {"\xC5\xBF", "\xC3\xA9", "\xE2\x84\xAA", "\xCC\x81", ""}) seconds.emplace_back(more);
  for (const std::string& first : seconds) {
    for (const std::string& second : seconds) {
      const std::string text = "'" + first + second;
      ASSERT_EQ(O200kScanner::contraction_len(text), expected(text)) << debug_quoted(text);
    }
  }
}

// Runs of ASCII small letters of every length up to 20, at every offset of an eight-byte
// word, ended by each ASCII byte and by bytes beyond ASCII: the small-letter run is
// found eight bytes at a time, and the bytes next to 'a' and 'z' must stop it.
TEST_F(O200kDifferentialTest, SmallLetterRunsAndWhatEndsThem) {
  std::vector<std::string> enders;
  for (int b = 0; b < 0x80; ++b) enders.emplace_back(1, static_cast<char>(b));
  for (std::string_view e : {"\xC3\xA9", "\xC3\x89", "\xE4\xB8\xAD", "\xCC\x81", "\xC2\xA0", "\xF0\x9F\x98\x80"}) {
    enders.emplace_back(e);
  }
  std::vector<std::string> texts;
  for (std::string_view lead : {"", " ", "X", "AB", "(", " Qx"}) {
    for (std::size_t len = 1; len <= 20; ++len) {
      for (const std::string& end : enders) {
        std::string word;
        for (std::size_t k = 0; k < len; ++k) word += static_cast<char>('a' + (k * 7 + len) % 26);
        texts.push_back(std::string(lead) + word + end + "tail");
        texts.push_back(std::string(lead) + word + end);
      }
    }
  }
  check_corpus(texts);
}

// Every text of up to four characters over ASCII bytes that decide branches (letters of
// both cases, digits, blanks, CR, LF, '/', apostrophes and contraction letters,
// punctuation, controls) and characters beyond ASCII that could continue or end an ASCII
// run (small and capital letters, a mark, a number, a symbol, whitespace): ASCII pieces
// are cut without classifying characters, and must bail out wherever a character beyond
// ASCII could change the piece.
TEST_F(O200kDifferentialTest, AllShortTextsAroundAsciiRuns) {
  const std::vector<std::string> alphabet = {
      "a", "s", "t", "l", "Z", "M", "0", "9", " ", "\t", "\n", "\r", "/", "'", "!", "(", "\x01",
      "\xC3\xA9", "\xC3\x89", "\xCC\x81", "\xC2\xB2", "\xE2\x80\x94", "\xC2\xA0", "\xE3\x80\x80"};
  std::vector<std::string> texts = {""};
  std::vector<std::string> all;
  for (int len = 1; len <= 4; ++len) {
    std::vector<std::string> longer;
    for (const std::string& t : texts) {
      for (const std::string& c : alphabet) longer.push_back(t + c);
    }
    texts = std::move(longer);
    all.insert(all.end(), texts.begin(), texts.end());
  }
  ASSERT_EQ(all.size(), 24u + 24u * 24u + 24u * 24u * 24u + 24u * 24u * 24u * 24u);
  check_corpus(all);
}

// The texts of the window tests that PCRE2 reads as we do (its \s takes U+0085 from
// 10.43 on only).
std::vector<std::string> without_next_line(std::vector<std::string> texts) {
  std::erase_if(texts, [](const std::string& t) { return t.find("\xC2\x85") != std::string::npos; });
  return texts;
}

// Pieces in windows of 64 ASCII bytes: every snippet that decides a cut at every offset
// of a window, a character beyond ASCII at every position, runs across one to three
// windows, every short string of deciding bytes across a window's end, random text.
TEST_F(O200kDifferentialTest, WindowSnippetsAtEveryOffset) {
  check_corpus(without_next_line(window_texts::snippets_at_every_offset()));
}

TEST_F(O200kDifferentialTest, WindowForeignCharacterAtEveryPosition) {
  check_corpus(without_next_line(window_texts::foreign_at_every_position(false)));
}

TEST_F(O200kDifferentialTest, WindowRunsAcrossWindows) { check_corpus(window_texts::runs_across_windows()); }

TEST_F(O200kDifferentialTest, WindowShortStringsAcrossWindowEnds) {
  check_corpus(window_texts::short_strings_across_window_ends());
}

TEST_F(O200kDifferentialTest, WindowRandomAsciiHeavyText) {
  check_corpus(without_next_line(window_texts::random_ascii_heavy(20240612, 3'000'000)));
}

TEST_F(O200kDifferentialTest, LongRuns) {
  std::vector<std::string> texts;
  for (std::string_view unit : {"a", "A", " ", "\n", " \n", "!", "1", "\xCC\x81", "\xE4\xB8\xAD",
                                "A\xCC\x81", "'s", "/", "\t ", "\xE3\x80\x80"}) {
    for (std::size_t n : {1u, 2u, 3u, 5000u}) {
      std::string run;
      for (std::size_t k = 0; k < n; ++k) run += unit;
      texts.push_back(run);
      texts.push_back("x" + run + "y");
      texts.push_back(" " + run + " Z");
    }
  }
  check_corpus(texts);
}

}  // namespace
}  // namespace druvo::bpe
