// The hand-written split scanners against the compiled patterns they stand in for: case
// tables, a mixed corpus, random strings over every kind of character, and texts that
// are not UTF-8 must give the same pieces (or the same refusal), and an engine that cuts
// with a scanner the same ranks and errors as one that runs the compiled pattern.
#include "bpe/split_scanners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/debug_text.h"
#include "base/regex.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "bpe/core_bpe.h"
#include "bpe/window_texts.h"
#include "tokenizers/mixed_text.h"

namespace druvo::bpe {
namespace {

using base::debug_quoted;

constexpr SplitScanner kAllScanners[] = {SplitScanner::kQwen3, SplitScanner::kGlm, SplitScanner::kQwen35,
                                         SplitScanner::kNemotron, SplitScanner::kKimi};

std::string name_of(SplitScanner kind) {
  switch (kind) {
    case SplitScanner::kQwen3: return "Qwen3";
    case SplitScanner::kGlm: return "GLM";
    case SplitScanner::kQwen35: return "Qwen3.5";
    case SplitScanner::kNemotron: return "Nemotron";
    case SplitScanner::kKimi: return "Kimi";
    case SplitScanner::kNone: break;
  }
  return "none";
}

const base::Regex& compiled(SplitScanner kind) {
  static std::map<SplitScanner, base::Regex> patterns;
  auto it = patterns.find(kind);
  if (it == patterns.end()) {
    auto re = base::Regex::compile(split_scanner_pattern(kind));
    if (!re) {
      ADD_FAILURE() << re.error().to_text();
      std::abort();
    }
    it = patterns.emplace(kind, std::move(*re)).first;
  }
  return it->second;
}

struct Scan {
  std::vector<std::string_view> pieces;
  bool valid = true;
};

Scan scan(SplitScanner kind, std::string_view text) {
  Scan out;
  out.valid = for_each_scanned_piece(kind, text, [&](Piece p) {
    out.pieces.push_back(text.substr(p.start, p.end - p.start));
  });
  return out;
}

// The same pieces one at a time, from the scanner's `next`.
template <SplitScanner K>
std::vector<std::string_view> scan_by_next(std::string_view text) {
  std::vector<std::string_view> pieces;
  PatternScanner<K> scanner(text);
  while (auto p = scanner.next()) {
    EXPECT_EQ(scanner.position(), p->end);
    pieces.push_back(text.substr(p->start, p->end - p->start));
  }
  EXPECT_FALSE(scanner.saw_invalid_utf8());
  return pieces;
}

// The pieces from `fill`, `batch` at a time, of a valid text.
template <SplitScanner K>
std::vector<std::string_view> scan_in_batches(std::string_view text, std::size_t batch) {
  std::vector<std::string_view> pieces;
  PatternScanner<K> scanner(text);
  std::vector<Piece> buffer(batch);
  while (const std::size_t count = scanner.fill(buffer.data(), batch)) {
    for (std::size_t i = 0; i < count; ++i) pieces.push_back(text.substr(buffer[i].start, buffer[i].end - buffer[i].start));
    EXPECT_EQ(scanner.position(), buffer[count - 1].end);
  }
  EXPECT_FALSE(scanner.saw_invalid_utf8());
  return pieces;
}

std::vector<std::string_view> scan_in_batches(SplitScanner kind, std::string_view text, std::size_t batch) {
  switch (kind) {
    case SplitScanner::kQwen3: return scan_in_batches<SplitScanner::kQwen3>(text, batch);
    case SplitScanner::kGlm: return scan_in_batches<SplitScanner::kGlm>(text, batch);
    case SplitScanner::kQwen35: return scan_in_batches<SplitScanner::kQwen35>(text, batch);
    case SplitScanner::kNemotron: return scan_in_batches<SplitScanner::kNemotron>(text, batch);
    case SplitScanner::kKimi: return scan_in_batches<SplitScanner::kKimi>(text, batch);
    case SplitScanner::kNone: break;
  }
  return {};
}

std::vector<std::string_view> scan_by_next(SplitScanner kind, std::string_view text) {
  switch (kind) {
    case SplitScanner::kQwen3: return scan_by_next<SplitScanner::kQwen3>(text);
    case SplitScanner::kGlm: return scan_by_next<SplitScanner::kGlm>(text);
    case SplitScanner::kQwen35: return scan_by_next<SplitScanner::kQwen35>(text);
    case SplitScanner::kNemotron: return scan_by_next<SplitScanner::kNemotron>(text);
    case SplitScanner::kKimi: return scan_by_next<SplitScanner::kKimi>(text);
    case SplitScanner::kNone: break;
  }
  return {};
}

// The pieces of the compiled pattern, or nothing when it refuses the text.
std::optional<std::vector<std::string_view>> pattern_pieces(SplitScanner kind, std::string_view text) {
  auto matches = compiled(kind).find_all(text);
  if (!matches) return std::nullopt;
  std::vector<std::string_view> pieces;
  for (const auto& m : *matches) pieces.push_back(text.substr(m.start, m.end - m.start));
  return pieces;
}

// Compares the scanner with the compiled pattern; reports the first difference. The
// scanner refuses exactly the texts that are not UTF-8, and leaves them to the compiled
// pattern (which refuses them too, but for bytes it skips: see the engine tests below).
bool agree_on_path(SplitScanner kind, std::string_view text) {
  const Scan got = scan(kind, text);
  const bool valid = base::is_valid_utf8(text);
  if (got.valid != valid) {
    ADD_FAILURE() << name_of(kind) << ": the scanner " << (got.valid ? "cut " : "refused ")
                  << debug_quoted(text.substr(0, 400));
    return false;
  }
  if (!valid) return true;
  const auto expected = pattern_pieces(kind, text);
  if (!expected) {
    ADD_FAILURE() << name_of(kind) << ": the pattern refuses " << debug_quoted(text.substr(0, 400));
    return false;
  }
  if (got.pieces == *expected) return true;
  std::size_t i = 0;
  while (i < got.pieces.size() && i < expected->size() && got.pieces[i] == (*expected)[i]) ++i;
  const auto show = [&](const std::vector<std::string_view>& pieces) {
    if (i >= pieces.size()) return std::string("(none)");
    return debug_quoted(pieces[i]) + " at " + std::to_string(pieces[i].data() - text.data());
  };
  ADD_FAILURE() << name_of(kind) << ": text " << debug_quoted(text.substr(0, 400)) << "\n  piece " << i
                << ": scanner " << show(got.pieces) << ", pattern " << show(*expected);
  return false;
}

// `agree_on_path` with the windows classified on every path this machine runs (SSE2
// always, AVX-512 where the processor has it), each with its own loop and piece writer.
bool agree(SplitScanner kind, std::string_view text) {
  bool ok = true;
  for (const WindowIsa isa : {WindowIsa::kSse2, WindowIsa::kAvx512}) {
    if (!test_force_window_isa(isa)) continue;
    ok = agree_on_path(kind, text);
    test_force_window_isa(std::nullopt);
    if (!ok) {
      ADD_FAILURE() << name_of(kind) << ": on the " << (isa == WindowIsa::kSse2 ? "SSE2" : "AVX-512") << " path";
      break;
    }
  }
  return ok;
}

// Like `agree`, and the scanner gives the same pieces one at a time (`next`, which cuts
// each piece on its own) and in batches of other sizes (batches of ASCII text come from
// windows of 64 bytes; a small batch stops within a window and goes on from there).
bool agree_in_every_way(SplitScanner kind, std::string_view text) {
  if (!agree(kind, text)) return false;
  if (!base::is_valid_utf8(text)) return true;
  const Scan got = scan(kind, text);
  for (const std::size_t batch : {0u, 1u, 3u, 64u, 65u, 200u}) {
    const auto other = batch == 0 ? scan_by_next(kind, text) : scan_in_batches(kind, text, batch);
    if (other != got.pieces) {
      ADD_FAILURE() << name_of(kind) << ": " << (batch == 0 ? std::string("one at a time") : "batches of " + std::to_string(batch))
                    << " cut " << debug_quoted(text.substr(0, 400)) << " otherwise";
      return false;
    }
  }
  return true;
}

void check_all_in_every_way(const std::vector<std::string>& texts) {
  for (const SplitScanner kind : kAllScanners) {
    int failures = 0;
    for (const std::string& text : texts) {
      if (!agree_in_every_way(kind, text) && ++failures >= 5) break;
    }
    EXPECT_EQ(failures, 0) << name_of(kind);
  }
}

// Checks every text with every scanner; stops a scanner after five failures.
void check_all(const std::vector<std::string>& texts) {
  for (const SplitScanner kind : kAllScanners) {
    int failures = 0;
    for (const std::string& text : texts) {
      if (!agree(kind, text) && ++failures >= 5) break;
    }
    EXPECT_EQ(failures, 0) << name_of(kind);
  }
}

TEST(SplitScanners, OnlyTheExactPatternsHaveAScanner) {
  for (const SplitScanner kind : kAllScanners) {
    const std::string_view pattern = split_scanner_pattern(kind);
    EXPECT_EQ(split_scanner_for(pattern), kind) << name_of(kind);
    // The same pattern with one character changed, or written differently, is not the
    // scanner's.
    std::string other(pattern);
    other.back() = '*';
    EXPECT_EQ(split_scanner_for(other), SplitScanner::kNone) << name_of(kind);
    EXPECT_EQ(split_scanner_for("(?:" + std::string(pattern) + ")"), SplitScanner::kNone) << name_of(kind);
    EXPECT_EQ(split_scanner_for(pattern.substr(0, pattern.size() - 1)), SplitScanner::kNone) << name_of(kind);
  }
  EXPECT_EQ(split_scanner_for(kO200kPattern), SplitScanner::kNone);
  EXPECT_EQ(split_scanner_for(""), SplitScanner::kNone);
  EXPECT_EQ(split_scanner_pattern(SplitScanner::kNone), "");
}

struct PieceCase {
  std::string_view text;
  std::vector<std::string_view> pieces;
};

void expect_pieces(SplitScanner kind, const std::vector<PieceCase>& cases) {
  for (const auto& c : cases) {
    const Scan got = scan(kind, c.text);
    EXPECT_TRUE(got.valid) << name_of(kind) << " " << debug_quoted(c.text);
    EXPECT_EQ(got.pieces, c.pieces) << name_of(kind) << " " << debug_quoted(c.text);
    EXPECT_EQ(scan_by_next(kind, c.text), c.pieces) << name_of(kind) << " " << debug_quoted(c.text);
    EXPECT_TRUE(agree(kind, c.text));
  }
}

// What the Qwen 3 and GLM patterns have in common.
const std::vector<PieceCase> kWordCases = {
    {"", {}},
    {"hello world", {"hello", " world"}},
    {"HelloWorld", {"HelloWorld"}},
    {"don't", {"don", "'t"}},
    {"I'M", {"I", "'M"}},
    {"we'LL they'Re", {"we", "'LL", " they", "'Re"}},
    {"'sa", {"'s", "a"}},
    {"'x", {"'x"}},
    {"it\xC5\xBF'\xC5\xBF", {"it\xC5\xBF", "'\xC5\xBF"}},  // U+017F folds to s
    {"'\xE2\x84\xAA", {"'\xE2\x84\xAA"}},  // the Kelvin sign leads no contraction: a letter
    {"(word", {"(word"}},
    {"\tword", {"\tword"}},
    {"\nword", {"\n", "word"}},
    {"a  b", {"a", " ", " b"}},
    {"a  ", {"a", "  "}},
    {"a\n\nb", {"a", "\n\n", "b"}},
    {"a \n b", {"a", " \n", " b"}},
    {"x   \n  y", {"x", "   \n", " ", " y"}},
    {"!!!\n", {"!!!\n"}},
    {"a/b//c", {"a", "/b", "//", "c"}},
    {"\t!!", {"\t", "!!"}},
    {" !abc", {" !", "abc"}},
    {"x = y;\n", {"x", " =", " y", ";\n"}},
    {"\xE4\xB8\xAD\xE6\x96\x87" "abc", {"\xE4\xB8\xAD\xE6\x96\x87" "abc"}},
    {"\xEF\xBC\x8C\xE4\xB8\xAD", {"\xEF\xBC\x8C\xE4\xB8\xAD"}},  // fullwidth comma leads
    {"a\xC2\xA0" "b", {"a", "\xC2\xA0" "b"}},        // no-break space leads
    {"a\xC2\x85\xC2\x85" "b", {"a", "\xC2\x85", "\xC2\x85" "b"}},  // NEL is white space
    {"a\xE2\x80\xA8\xE2\x80\xA9" "b", {"a", "\xE2\x80\xA8", "\xE2\x80\xA9" "b"}},
    {"a\xE1\xA0\x8E" "b", {"a", "\xE1\xA0\x8E" "b"}},  // U+180E is no white space
    {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80!", {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80!"}},
    {"\xF0\x9D\x90\x80\xF0\x9D\x90\x9A", {"\xF0\x9D\x90\x80\xF0\x9D\x90\x9A"}},  // four-byte letters
};

// Marks are neither letters nor numbers for Qwen 3 and GLM.
const std::vector<PieceCase> kMarkIsPunctuationCases = {
    {"e\xCC\x81x", {"e", "\xCC\x81x"}},  // a mark leads the next letters
    {"\xCC\x81!", {"\xCC\x81!"}},         // and is punctuation otherwise
    {"!\xCC\x81", {"!\xCC\x81"}},
    {"\xCC\x81\xCC\x81" "a", {"\xCC\x81\xCC\x81", "a"}},  // a mark leads only letters
    {" \xCC\x81", {" \xCC\x81"}},
};

TEST(SplitScanners, Qwen3Cases) {
  expect_pieces(SplitScanner::kQwen3, kWordCases);
  expect_pieces(SplitScanner::kQwen3, kMarkIsPunctuationCases);
  expect_pieces(SplitScanner::kQwen3, {
                                          {"12345", {"1", "2", "3", "4", "5"}},
                                          {"1abc", {"1", "abc"}},
                                          {"\xD9\xA1\xD9\xA2", {"\xD9\xA1", "\xD9\xA2"}},
                                          {"x\xC2\xB2", {"x", "\xC2\xB2"}},
                                      });
}

TEST(SplitScanners, GlmCases) {
  expect_pieces(SplitScanner::kGlm, kWordCases);
  expect_pieces(SplitScanner::kGlm, kMarkIsPunctuationCases);
  expect_pieces(SplitScanner::kGlm, {
                                        {"12345", {"123", "45"}},
                                        {"1abc", {"1", "abc"}},
                                        {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4", {"\xD9\xA1\xD9\xA2\xD9\xA3", "\xD9\xA4"}},
                                        {"\xE2\x85\xAB" "12", {"\xE2\x85\xAB" "12"}},
                                    });
}

// Marks are letters for Qwen 3.5, and no longer punctuation.
TEST(SplitScanners, Qwen35Cases) {
  expect_pieces(SplitScanner::kQwen35, kWordCases);
  expect_pieces(SplitScanner::kQwen35, {
                                           {"e\xCC\x81x", {"e\xCC\x81x"}},
                                           {"\xCC\x81!", {"\xCC\x81", "!"}},
                                           {"!\xCC\x81", {"!\xCC\x81"}},
                                           {"\xCC\x81\xCC\x81" "a", {"\xCC\x81\xCC\x81" "a"}},
                                           {" \xCC\x81", {" \xCC\x81"}},
                                           {"\n\xCC\x81", {"\n", "\xCC\x81"}},
                                           {"!!\xCC\x81", {"!!", "\xCC\x81"}},
                                           {"1\xE0\xA5\x8D", {"1", "\xE0\xA5\x8D"}},
                                           {"\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7", {"\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7"}},
                                           {"12345", {"1", "2", "3", "4", "5"}},
                                       });
}

// The letter-case branches of Nemotron 3: no contractions, single numbers, "/" after
// punctuation.
TEST(SplitScanners, NemotronCases) {
  expect_pieces(SplitScanner::kNemotron,
                {
                    {"", {}},
                    {"hello world", {"hello", " world"}},
                    {"HelloWorld", {"Hello", "World"}},
                    {"HELLOworld", {"HELLOworld"}},
                    {"HELLO", {"HELLO"}},
                    {"HELLO World", {"HELLO", " World"}},
                    {"helloWORLD", {"hello", "WORLD"}},
                    {"don't", {"don", "'t"}},
                    {"I'M", {"I", "'M"}},
                    {"'s", {"'s"}},
                    {"abc'", {"abc", "'"}},
                    {"12345", {"1", "2", "3", "4", "5"}},
                    {"1abc", {"1", "abc"}},
                    {"(word", {"(word"}},
                    {"a  b", {"a", " ", " b"}},
                    {"a  ", {"a", "  "}},
                    {"a\n\nb", {"a", "\n\n", "b"}},
                    {"a \n b", {"a", " \n", " b"}},
                    {"!!!\n", {"!!!\n"}},
                    {"/abc//d", {"/abc", "//", "d"}},
                    {"x = a/b;\n/", {"x", " =", " a", "/b", ";\n/"}},
                    {"\t!!", {"\t", "!!"}},
                    {"\xCC\x81", {"\xCC\x81"}},                 // a lone mark: the first branch
                    {"\xCC\x81" "A", {"\xCC\x81", "A"}},         // a mark, then A
                    {"\xCC\x81" "a", {"\xCC\x81" "a"}},          // a mark leading small letters
                    {"E\xCC\x81X", {"E\xCC\x81", "X"}},          // E with its accent, then X
                    {"\xC7\x85" "emal", {"\xC7\x85" "emal"}},     // titlecase U+01C5
                    {"\xCA\xB0" "A", {"\xCA\xB0", "A"}},         // a modifier letter is also lower-class
                    {"A\xCA\xB0" "B", {"A\xCA\xB0", "B"}},
                    {"a\xC2\xA0" "b", {"a", "\xC2\xA0" "b"}},
                    {"\xE4\xB8\xAD\xE6\x96\x87" "abc", {"\xE4\xB8\xAD\xE6\x96\x87" "abc"}},
                    {"\xE2\x85\xAB\xE2\x85\xAB", {"\xE2\x85\xAB", "\xE2\x85\xAB"}},
                });
}

// Kimi: runs of Han apart from every other letter, contractions, up to three numbers,
// no "/" after punctuation.
TEST(SplitScanners, KimiCases) {
  expect_pieces(SplitScanner::kKimi,
                {
                    {"", {}},
                    {"hello world", {"hello", " world"}},
                    {"HelloWorld", {"Hello", "World"}},
                    {"HELLO World", {"HELLO", " World"}},
                    {"don't", {"don't"}},
                    {"I'M", {"I'M"}},
                    {"we'LL they'Re it'sx", {"we'LL", " they'Re", " it's", "x"}},
                    {"x'd'd", {"x'd", "'d"}},
                    {"abc'", {"abc", "'"}},
                    {"it\xC5\xBF'\xC5\xBF", {"it\xC5\xBF'\xC5\xBF"}},  // U+017F folds to s
                    {"12345", {"123", "45"}},
                    {"/abc//d", {"/abc", "//", "d"}},
                    {"a/b;\n/", {"a", "/b", ";\n", "/"}},
                    // Han characters: a run of their own, whatever their category (Lo, Lm
                    // U+3005, Nl U+3007, So radicals U+2E80), never joined to other letters.
                    {"\xE4\xB8\xAD\xE6\x96\x87" "abc", {"\xE4\xB8\xAD\xE6\x96\x87", "abc"}},
                    {"abc\xE4\xB8\xAD", {"abc", "\xE4\xB8\xAD"}},
                    {" \xE4\xB8\xAD", {" ", "\xE4\xB8\xAD"}},
                    {"\xE3\x80\x85\xE3\x80\x87\xE2\xBA\x80\xE4\xB8\x80", {"\xE3\x80\x85\xE3\x80\x87\xE2\xBA\x80\xE4\xB8\x80"}},
                    {"12\xE3\x80\x87", {"12\xE3\x80\x87"}},       // U+3007 is a number after numbers
                    {"!\xE2\xBA\x80", {"!\xE2\xBA\x80"}},         // and a radical punctuation after it
                    {"\xE3\x81\x8B\xE3\x81\xAA\xE6\xBC\xA2", {"\xE3\x81\x8B\xE3\x81\xAA", "\xE6\xBC\xA2"}},  // kana are not Han
                    {"\xE3\x80\x86\xE4\xB8\xAD", {"\xE3\x80\x86", "\xE4\xB8\xAD"}},  // U+3006 is Common
                    {"\xF0\xA0\x80\x80\xE4\xB8\xAD", {"\xF0\xA0\x80\x80\xE4\xB8\xAD"}},  // four-byte Han
                    {"\xCC\x81\xE4\xB8\xAD", {"\xCC\x81", "\xE4\xB8\xAD"}},
                    {"\xCC\x81" "A", {"\xCC\x81", "A"}},
                    {"E\xCC\x81X", {"E\xCC\x81", "X"}},
                });
}

// Many short texts at the edges of each branch, for every scanner.
TEST(SplitScanners, TrickyCases) {
  std::vector<std::string> cases = {
      "", " ", "\n", "\r", "\r\n", "\n\r", "\r\r\n\n", " \r\n ", "  \n\n  x", "\t\t\n\t", "x\r", "x\r\ny",
      "'", "''", "'''s", "'s's", "'S", "'T", "'RE", "'rE", "'Ve", "'m", "'LL", "'lL", "'d", "'D", "'r", "'l",
      "'v", "'re'", "x'", "x'y", "x''y", " 's", " 'S", "\n's", "a'ss", "'\xC5\xBF", "'\xC5\xBFx", "A'\xC5\xBF",
      "'1", "' ", "'\n", "'\xCC\x81", "'\xE4\xB8\xAD", "12'S", "!'s", "\xCC\x81'll",
      "12", "123", "1234", "1234567", "x1y2", " 1", "\n1", "!1", "1!", "\xD9\xA0\xD9\xA1\xD9\xA2\xD9\xA3",
      "\xE0\xA5\xA7\xE0\xA5\xA8", "\xC2\xBD\xC2\xBE", "\xE2\x85\xA0\xE2\x85\xA1\xE2\x85\xA2\xE2\x85\xA3",
      "\xEF\xBC\x91\xEF\xBC\x92", "\xF0\x9D\x9F\x8E\xF0\x9D\x9F\x8F\xF0\x9D\x9F\x90\xF0\x9D\x9F\x91",
      "\xE3\x80\x87\xE4\xB8\x80", "1\xE3\x80\x87", "\xE3\x80\xA1\xE3\x80\xA2\xE3\x80\xA3\xE3\x80\xA4",
      "e\xCC\x81", "E\xCC\x81X", "\xCC\x81", "\xCC\x81\xCC\x81", "\xCC\x81" "A", "\xCC\x81" "1", " \xCC\x81",
      "\xCC\x81 ", "\n\xCC\x81", "\xCC\x81\n", "x\xCC\x81\xCC\x82y", "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7",
      "\xE2\x83\x9D", "a\xE2\x83\x9D", "\xE0\xB8\x81\xE0\xB8\xB1\xE0\xB9\x89",
      "HELLO", "HELLOworld", "helloWORLD", "\xC7\x85" "emal", "\xC7\x85\xC7\x85", "\xCA\xB0\xCA\xB0",
      "\xD7\xA2\xD7\x91", "\xD9\x85\xD8\xB1", "\xCE\x91\xCE\xB1", "\xD0\x81\xD0\xBB",
      "a  b", "a   b", "a \t b", " \t", "\t ", "  ", "   ", "x  ", "x \n", " \n x", "\n \n", "\xC2\xA0\xC2\xA0x",
      "\xE3\x80\x80\xE4\xB8\xAD", "\xE3\x80\x80\xE3\x80\x80\xE4\xB8\xAD", "x\xE2\x80\xA8", "\xE2\x80\xA9\n",
      "\x0B\x0C" "a", "\x1C" "a", "\x1C\x1D", std::string("\x00x", 2), "\x01\x02", "\x7F" "a", "\xC2\x80" "a",
      "...", " ...", "  ...", ".a", ". a", " .\n", " .\r\n\r\nx", "a.\n\n", "\n.", "./", "/", "//x", "a//",
      "$HOME/.config", "foo.bar()", "->", "x->y", "a::b", "#include <x>", "\"quoted\"", "\xE2\x80\x9C" "q",
      "\xE2\x82\xAC" "100", "\xE2\x9C\x93 done", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "a\xE2\x80\x8D" "b",
      "\xE2\x80\x8B", "\xEF\xBB\xBF" "x", "x\xEE\x80\x80y", "\xEE\x80\x80", "\xCD\xB8" "a", "a\xF4\x8F\xBF\xBF",
      "\xF3\xA0\x80\x81" "a", "\xEF\xBF\xBE", "\xEF\xBF\xBD", "\xEF\xBF\xBD" "a", "\xF0\xA0\x80\x80\xE4\xB8\xAD",
      "\xE2\xBA\x80\xE2\xBA\x81", "!\xE2\xBA\x80", "a\xE2\xBA\x80", "\xE3\x80\x85\xE3\x80\x86", "a\xE3\x80\x85",
      "\xE3\x80\xAA\xE4\xB8\xAD", "\xE4\xB8\xAD\xE3\x80\xAA", "\xF0\x96\xBF\xB0\xE4\xB8\xAD", "\xF0\x96\xBF\xA2",
      "\xE4\xB8\xAD\xF0\x96\xBF\xA3", "\xE3\x81\x8B\xE3\x82\x99", "\xE3\x82\xA0\xE3\x82\xAB",
  };
  for (int k = 1; k <= 7; ++k) {
    const std::string digits(k, '7');
    for (std::string_view around : {"", "a", " ", "\xE4\xB8\xAD", "-", "\xCC\x81"}) {
      cases.push_back(std::string(around) + digits + std::string(around));
    }
  }
  check_all(cases);
}

// Runs of ASCII letters of every length up to 20, at every offset of an eight-byte word,
// ended by each ASCII byte and by characters beyond ASCII: the letter runs are found
// eight bytes at a time, and the bytes next to 'A', 'Z', 'a' and 'z' must stop them.
TEST(SplitScanners, AsciiLetterRunsAndWhatEndsThem) {
  std::vector<std::string> enders;
  for (int b = 0; b < 0x80; ++b) enders.emplace_back(1, static_cast<char>(b));
  for (std::string_view e : {"\xC3\xA9", "\xC3\x89", "\xE4\xB8\xAD", "\xCC\x81", "\xC2\xA0", "\xF0\x9F\x98\x80",
                             "\xC7\x85", "\xCA\xB0"}) {
    enders.emplace_back(e);
  }
  std::vector<std::string> texts;
  for (std::string_view lead : {"", " ", "X", "AB", "(", " Qx", "'", "\n"}) {
    for (std::size_t len = 1; len <= 20; ++len) {
      for (const std::string& end : enders) {
        std::string word;
        for (std::size_t k = 0; k < len; ++k) {
          const char c = static_cast<char>('a' + (k * 7 + len) % 26);
          word += (k + len) % 3 == 0 ? static_cast<char>(c - 'a' + 'A') : c;
        }
        texts.push_back(std::string(lead) + word + end + "tail");
        texts.push_back(std::string(lead) + word + end);
      }
    }
  }
  check_all(texts);
}

TEST(SplitScanners, LongRuns) {
  std::vector<std::string> texts;
  for (std::string_view unit : {"a", "A", " ", "\n", " \n", "\r\n", "!", "1", "\xCC\x81", "\xE4\xB8\xAD", "A\xCC\x81",
                                "'s", "/", "\t ", "\xE3\x80\x80", "\xD9\xA1", "\xE2\xBA\x80", "a\xE4\xB8\xAD"}) {
    for (std::size_t n : {1u, 2u, 3u, 4u, 5000u}) {
      std::string run;
      for (std::size_t k = 0; k < n; ++k) run += unit;
      texts.push_back(run);
      texts.push_back("x" + run + "y");
      texts.push_back(" " + run + " Z");
      texts.push_back("'" + run + "\n");
    }
  }
  check_all(texts);
}

TEST(SplitScanners, MixedCorpus) {
  for (const bool random_runs : {true, false}) {
    const std::string text = tokenizers::testing::mixed_text(std::size_t{1} << 20, {}, 20240217, random_runs);
    std::vector<std::string> texts = {text};
    // The same text in lines, each a subject of its own.
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      end = end == std::string::npos ? text.size() : end + 1;
      texts.emplace_back(text.substr(start, end - start));
      start = end;
    }
    check_all(texts);
  }
}

// Pieces in windows of 64 ASCII bytes: every snippet that decides a cut at every offset
// of a window, a character beyond ASCII (or a sequence that is not UTF-8) at every
// position, runs across one to three windows, every short string of deciding bytes
// across a window's end, random text.
TEST(SplitScanners, WindowSnippetsAtEveryOffset) { check_all_in_every_way(window_texts::snippets_at_every_offset()); }

TEST(SplitScanners, WindowForeignCharacterAtEveryPosition) {
  check_all_in_every_way(window_texts::foreign_at_every_position(true));
}

TEST(SplitScanners, WindowRunsAcrossWindows) { check_all_in_every_way(window_texts::runs_across_windows()); }

TEST(SplitScanners, WindowShortStringsAcrossWindowEnds) {
  check_all(window_texts::short_strings_across_window_ends());
}

TEST(SplitScanners, WindowRandomAsciiHeavyText) {
  check_all_in_every_way(window_texts::random_ascii_heavy(20240612, 2'000'000));
}

// Runs of characters of two and three bytes are cut a character or two at a time from
// their bytes: every such character of the Basic Multilingual Plane after and before
// letters of two and three bytes, ASCII, white space and itself; runs that end at every
// distance from the end of the text; and sequences that are not UTF-8 within such runs.
TEST(SplitScanners, WideCharacterRuns) {
  std::vector<std::string> texts;
  {
    std::string text;
    for (char32_t cp = 0x80; cp < 0x10000; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      std::string ch;
      base::append_utf8(ch, cp);
      // After a Cyrillic letter, a Han character, itself, an ASCII letter; before a Han
      // character, a Greek capital, a space.
      text += "\xD0\xB1" + ch + "\xE4\xB8\xAD" + ch + ch + "a" + ch + "\xCE\x91" + ch + " ";
      if (text.size() > 4000) texts.push_back(std::exchange(text, {}));
    }
    texts.push_back(text);
  }
  for (std::string_view unit : {"\xD0\xB1", "\xD0\x91", "\xC3\xA9", "\xC7\x85", "\xCA\xB0", "\xCC\x81",
                                "\xE4\xB8\xAD", "\xE3\x81\x8B", "\xE3\x80\x85", "\xE2\x85\xAB",
                                "\xD0\xB1\xE4\xB8\xAD", "\xD0\x91\xD0\xB1", "\xE4\xB8\xAD\xD0\xB1\xD0\xB1"}) {
    for (std::size_t len = 1; len <= 9; ++len) {
      std::string run;
      for (std::size_t k = 0; k < len; ++k) run += unit;
      for (std::string_view lead : {"", " ", "x", "\xD0\x91"}) {
        for (std::string_view tail : {"", "a", "ab", "abc", "!", "\n", "\xCC\x81", "\xF0\x9F\x98\x80"}) {
          texts.push_back(std::string(lead) + run + std::string(tail));
        }
      }
    }
  }
  // Overlong forms (of letters too: a, e acute, Cyrillic be), surrogates, sequences cut
  // short, stray bytes.
  for (std::string_view bad : {"\xC0\xB1", "\xC1\xBF", "\xC1\xA1", "\xE0\x81\xA1", "\xE0\x83\xA9",
                               "\xE0\x90\xB1", "\xE0\x80\xAD", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF",
                               "\xD0", "\xE4\xB8", "\xB1", "\xF8\x88\x80\x80"}) {
    for (std::string_view around : {"\xD0\xB1", "\xE4\xB8\xAD", "\xD0\xB1\xD0\xB1\xD0\xB1\xD0\xB1",
                                    "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD"}) {
      const std::string a(around);
      for (const std::string& text : {a + std::string(bad), std::string(bad) + a, a + std::string(bad) + a,
                                      " " + a + a + std::string(bad) + "x"}) {
        texts.push_back(text);
      }
    }
  }
  check_all_in_every_way(texts);
}

// Code points of every general category, from every plane, by category.
struct Alphabet {
  std::vector<char32_t> all, upper, lower, title, modifier, other_letter, marks, numbers, spaces, punct, han;
};

const Alphabet& alphabet() {
  static const Alphabet a = [] {
    Alphabet out;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      const base::GeneralCategory gc = base::general_category(cp);
      // Every assigned code point, and a sample of the unassigned and private-use ones.
      if ((gc == base::GeneralCategory::Cn || gc == base::GeneralCategory::Co) && cp % 97 != 0) continue;
      out.all.push_back(cp);
      switch (gc) {
        case base::GeneralCategory::Lu: out.upper.push_back(cp); break;
        case base::GeneralCategory::Ll: out.lower.push_back(cp); break;
        case base::GeneralCategory::Lt: out.title.push_back(cp); break;
        case base::GeneralCategory::Lm: out.modifier.push_back(cp); break;
        case base::GeneralCategory::Lo: out.other_letter.push_back(cp); break;
        default: break;
      }
      if (base::is_mark(cp)) out.marks.push_back(cp);
      if (base::is_number(cp)) out.numbers.push_back(cp);
      if (base::is_white_space(cp)) out.spaces.push_back(cp);
      if (base::is_punctuation(cp) || base::is_symbol(cp)) out.punct.push_back(cp);
      if (base::is_han_script(cp) || base::is_han_script_extension(cp)) out.han.push_back(cp);
    }
    return out;
  }();
  return a;
}

// Random strings, weighted towards the characters that decide the cuts.
TEST(SplitScanners, RandomStrings) {
  const Alphabet& a = alphabet();
  ASSERT_EQ(a.spaces.size(), 25u);
  ASSERT_FALSE(a.title.empty() || a.modifier.empty() || a.marks.empty() || a.numbers.empty() || a.han.empty());
  const std::vector<std::string_view> common = {
      "a", "Z", "e", "0", "9", " ", " ", "  ", "\n", "\r\n", "\r", "\t", ".", "/", "//", "!", "(", "_", "\"", "$",
      "'", "'s", "'S", "'t", "'T", "'re", "'RE", "'Ve", "'m", "'M", "'ll", "'LL", "'lL", "'d", "'D", "'\xC5\xBF",
      "'r", "'l", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85", "\xE1\xA0\x8E"};
  const std::vector<const std::vector<char32_t>*> classes = {&a.upper,   &a.lower,   &a.title,  &a.modifier,
                                                              &a.other_letter, &a.marks, &a.numbers, &a.spaces,
                                                              &a.punct,  &a.han,     &a.all};
  std::mt19937_64 rng(20240611);
  std::vector<std::string> texts;
  std::size_t total = 0;
  for (int round = 0; total < 2'000'000; ++round) {
    const std::size_t len = round % 100 == 0 ? 300 : 1 + rng() % 24;
    std::string text;
    for (std::size_t i = 0; i < len; ++i) {
      if (rng() % 3 == 0) {
        text += common[rng() % common.size()];
      } else {
        const auto& from = *classes[rng() % classes.size()];
        base::append_utf8(text, from[rng() % from.size()]);
      }
    }
    total += text.size();
    texts.push_back(std::move(text));
  }
  check_all(texts);
}

// Texts that are not UTF-8 (stray continuation bytes, overlong forms, surrogates, code
// points past U+10FFFF, sequences cut short, bytes that start nothing) are refused by the
// scanner, and valid texts around the same characters are cut as the pattern cuts them.
TEST(SplitScanners, InvalidUtf8IsRefused) {
  const std::vector<std::string_view> bad = {"\x80", "\xBF", "\xC0\xAF", "\xC1\x81", "\xC3", "\xE4\xB8",
                                             "\xE0\x80\xAF", "\xED\xA0\x80", "\xF0\x80\x80\xAF", "\xF4\x90\x80\x80",
                                             "\xF5\x80\x80\x80", "\xFF", "\xFE", "\xF0\x9F\x98", "\xC3\x28"};
  const std::vector<std::string_view> good = {"a", "Ab", " ", "\n", "'s", "1", "\xE4\xB8\xAD", "\xCC\x81", "!",
                                              "\xF0\x9F\x98\x80", "\xC2\xA0", "'"};
  std::mt19937 rng(31);
  std::vector<std::string> texts;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t len = 1 + rng() % 12;
    for (std::size_t i = 0; i < len; ++i) {
      const unsigned what = rng() % 8;
      if (what == 0) {
        text += bad[rng() % bad.size()];
      } else if (what == 1) {
        text += static_cast<char>(rng() % 256);
      } else {
        text += good[rng() % good.size()];
      }
    }
    texts.push_back(std::move(text));
  }
  for (const std::string_view b : bad) {
    for (std::string_view before : {"", "word", "'"}) {
      for (std::string_view after : {"", "word"}) {
        std::string text(before);
        text.append(b).append(after);
        texts.push_back(std::move(text));
      }
    }
  }
  check_all(texts);
  std::size_t invalid = 0;
  for (const std::string& text : texts) invalid += base::is_valid_utf8(text) ? 0 : 1;
  EXPECT_GT(invalid, texts.size() / 2);
  EXPECT_LT(invalid, texts.size());
}

// ---------------------------------------------------------------------------------------
// The engine: a pattern with a scanner cuts with it, and gives the ranks and errors of the
// same pattern written so that the engine compiles it.

EncoderMap byte_vocab() {
  EncoderMap v;
  for (int b = 0; b < 256; ++b) v.emplace(std::string(1, static_cast<char>(b)), static_cast<Rank>(b));
  Rank next = 256;
  for (std::string_view t : {"he", "ll", "hell", "hello", " w", "or", "ld", " world", "\xE4\xB8", "\xE4\xB8\xAD",
                             "'s", "'t", "  ", "\n\n", "12", "123", "ab", "abc"}) {
    v.emplace(std::string(t), next++);
  }
  return v;
}

CoreBPE build(std::string_view pattern) {
  auto e = CoreBPE::new_(byte_vocab(), {{"<|s|>", 1000}}, pattern);
  if (!e) {
    ADD_FAILURE() << e.error().to_text();
    std::abort();
  }
  return std::move(*e);
}

TEST(SplitScannerEngine, CutsLikeTheCompiledPattern) {
  const std::string text = tokenizers::testing::mixed_text(std::size_t{1} << 18, {"<|s|>"}, 5);
  for (const SplitScanner kind : kAllScanners) {
    const CoreBPE fast = build(split_scanner_pattern(kind));
    const CoreBPE slow = build("(?:" + std::string(split_scanner_pattern(kind)) + ")");
    EXPECT_EQ(fast.split_scanner(), kind);
    EXPECT_EQ(slow.split_scanner(), SplitScanner::kNone);
    // The compiled pattern stays: it is the engine's debug form and its reference.
    ASSERT_NE(fast.split_regex(), nullptr);
    EXPECT_EQ(fast.split_regex()->pattern(), split_scanner_pattern(kind));
    EXPECT_FALSE(fast.is_o200k_fast_parser());
    EXPECT_EQ(fast.encode_ordinary(text), slow.encode_ordinary(text)) << name_of(kind);
    EXPECT_EQ(fast.encode_with_special_tokens(text), slow.encode_with_special_tokens(text)) << name_of(kind);
    EXPECT_EQ(fast.encode_ordinary(""), slow.encode_ordinary(""));
  }
}

// A text that is not UTF-8 is the compiled pattern's: its error, the whole text's length
// in it, and (since it skips continuation bytes at the start of the text and checks only
// what follows) the ranks of the rest of a text whose only fault is there.
TEST(SplitScannerEngine, InvalidUtf8GoesToTheCompiledPattern) {
  const std::vector<std::string> texts = {
      "\xFF", "hello \xC3", "hello world \xE4\xB8 x", std::string(5000, 'a') + "\x80", "'s\xED\xA0\x80",
      "12345 \xF4\x90\x80\x80", "<|s|>\xC0\xAF<|s|>", "\x80hello", "\xBF\xBFhello world", "\x80hello\x80"};
  for (const SplitScanner kind : kAllScanners) {
    const CoreBPE fast = build(split_scanner_pattern(kind));
    const CoreBPE slow = build("(?:" + std::string(split_scanner_pattern(kind)) + ")");
    std::size_t errors = 0;
    for (const std::string& text : texts) {
      const auto a = fast.encode_ordinary(text);
      EXPECT_EQ(a, slow.encode_ordinary(text)) << name_of(kind) << " " << debug_quoted(text);
      EXPECT_EQ(fast.encode_with_special_tokens(text), slow.encode_with_special_tokens(text))
          << name_of(kind) << " " << debug_quoted(text);
      if (a) continue;
      ++errors;
      EXPECT_EQ(a.error().text_len, text.size());
      EXPECT_FALSE(a.error().error.message.empty());
      // Appending after ranks already in the list: the error carries the length given.
      std::vector<Rank> out = {7, 8};
      const auto r = fast.encode_native(text, out, 99);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text_len, 99u);
    }
    EXPECT_EQ(errors, texts.size() - 2) << name_of(kind);
  }
}

}  // namespace
}  // namespace druvo::bpe
