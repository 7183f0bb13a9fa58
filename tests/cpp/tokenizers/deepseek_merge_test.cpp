// DeepSeek's pieces that are no whole token are merged by the backtracking encoder where
// it gives what the adaptive merge gives. The tokenizer against the adaptive merge of
// every piece: every token, a mixed corpus, runs of CJK characters, random strings,
// first and second passes, and a vocabulary in which a token is formed by no merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "bpe/adaptive_bpe.h"
#include "bpe/byte_pair_merge.h"
#include "bpe/backtrack_bpe.h"
#include "kimi_deepseek_support.h"
#include "mixed_text.h"
#include "tokenizers/deepseek_scanner.h"
#include "tokenizers/deepseek_tokenizer.h"
#include "tokenizers/vocab_data.h"

namespace druvo::tokenizers {
namespace {

using V = DeepSeekTokenizerVariant;

const DeepSeekTokenizer& v3() {
  static const DeepSeekTokenizer tok = [] {
    auto r = DeepSeekTokenizer::build(V::V3);
    if (!r) {
      ADD_FAILURE() << r.error().to_text();
      std::abort();
    }
    return std::move(*r);
  }();
  return tok;
}

// The ids of valid `text` with every piece of the split looked up whole, else merged by
// `merge(piece, out)`.
template <class Merge>
std::vector<TokenId> reference_ids(const DeepSeekTokenizer& tok, std::string_view text, Merge&& merge) {
  std::vector<std::string_view> pieces;
  deepseek_scan(text, pieces);
  const bpe::RankMap& ranks = tok.engine().common().rank_map;
  std::vector<TokenId> out;
  for (const std::string_view piece : pieces) {
    const bpe::Rank r = ranks.rank_of(piece);
    if (r != bpe::kNoRank) {
      out.push_back(r);
    } else {
      merge(piece, out);
    }
  }
  return out;
}

// The encoding before the backtracking encoder: the adaptive merge.
std::vector<TokenId> adaptive_reference(const DeepSeekTokenizer& tok, std::string_view text) {
  const bpe::RankMap& ranks = tok.engine().common().rank_map;
  return reference_ids(tok, text, [&](std::string_view piece, std::vector<TokenId>& out) {
    bpe::adaptive_bpe_merge(piece, ranks, out);
  });
}

std::string random_text(std::mt19937& rng, std::size_t chars) {
  static const std::pair<char32_t, char32_t> kRanges[] = {
      {0x4E00, 0x9FA5}, {0x4E00, 0x4FFF}, {0x3041, 0x3094}, {0x30A1, 0x30F6}, {0xAC00, 0xD7A3},
      {0x61, 0x7A},     {0x20, 0x7E},     {0x410, 0x44F},   {0xE01, 0xE2E},   {0x1F600, 0x1F64F}};
  std::string out;
  // Runs from one range at a time, so that long runs of one script occur.
  while (chars > 0) {
    const auto [lo, hi] = kRanges[rng() % std::size(kRanges)];
    const std::size_t run = 1 + rng() % std::min<std::size_t>(chars, rng() % 4 == 0 ? 300 : 12);
    for (std::size_t i = 0; i < run; ++i) testing::append_utf8(out, lo + static_cast<char32_t>(rng() % (hi - lo + 1)));
    chars -= run;
  }
  return out;
}

TEST(DeepSeekMerge, TheEmbeddedVocabularyMergesByBacktracking) {
  EXPECT_TRUE(v3().merges_by_backtracking());
}

TEST(DeepSeekMerge, EveryTokenAndItsNeighboursAsTheAdaptiveMergeGives) {
  const DeepSeekTokenizer& tok = v3();
  const bpe::RankMap& ranks = tok.engine().common().rank_map;
  std::size_t checked = 0;
  for (const auto& [bytes, rank] : tok.engine().encoder()) {
    if (!base::is_valid_utf8(bytes)) continue;
    for (const std::string& text : {bytes, bytes + bytes, bytes + "\xE4\xB8\xAD", "\xE6\x96\x87" + bytes}) {
      if (!base::is_valid_utf8(text)) continue;
      ASSERT_EQ(tok.encode_ordinary(text), adaptive_reference(tok, text)) << text;
      ++checked;
    }
    // The merge of the token's bytes is the token itself.
    std::vector<bpe::Rank> merged;
    bpe::adaptive_bpe_merge(bytes, ranks, merged);
    ASSERT_EQ(merged, std::vector<bpe::Rank>{rank});
  }
  EXPECT_GT(checked, 300000u);
}

TEST(DeepSeekMerge, CorporaAndRandomTextAsTheAdaptiveMergeGives) {
  const DeepSeekTokenizer& tok = v3();
  std::vector<std::string> texts;
  for (std::uint32_t seed = 1; seed <= 2; ++seed) texts.push_back(testing::mixed_text(1 << 20, {}, seed));
  std::mt19937 rng(99);
  for (int i = 0; i < 300; ++i) texts.push_back(random_text(rng, 1 + rng() % 2000));
  for (int pass = 0; pass < 2; ++pass) {  // the second pass reads remembered pieces
    for (const std::string& text : texts) {
      ASSERT_EQ(tok.encode_ordinary(text), adaptive_reference(tok, text)) << "pass " << pass;
    }
  }
}

// Long runs of Chinese words as they come in new text: the vocabulary's words of Han
// characters drawn at random and joined, some rare characters among them, between
// punctuation, so that no run repeats; these go to the merge a character at a time.
TEST(DeepSeekMerge, RunsOfHanWordsAsTheAdaptiveMergeGives) {
  const DeepSeekTokenizer& tok = v3();
  std::vector<std::string> words;
  for (const auto& [bytes, rank] : tok.engine().encoder()) {
    bool han = bytes.size() >= 3 && bytes.size() % 3 == 0;
    for (std::size_t i = 0; han && i < bytes.size(); i += 3) {
      const auto lead = static_cast<unsigned char>(bytes[i]);
      han = lead >= 0xE4 && lead <= 0xE9 && base::is_valid_utf8(std::string_view(bytes).substr(i, 3));
    }
    if (han) words.push_back(bytes);
  }
  std::sort(words.begin(), words.end());
  ASSERT_GT(words.size(), 5000u);
  std::mt19937 rng(46);
  std::string text;
  while (text.size() < (1u << 20)) {
    for (std::size_t k = 4 + rng() % 15; k > 0; --k) {
      if (rng() % 20 == 0) {
        testing::append_utf8(text, 0x4E00 + static_cast<char32_t>(rng() % (0x9FA5 - 0x4E00 + 1)));
      } else {
        text += words[rng() % words.size()];
      }
    }
    text += rng() % 2 == 0 ? "\xEF\xBC\x8C" : "\xE3\x80\x82";  // full-width comma, ideographic full stop
  }
  const std::vector<TokenId> want = adaptive_reference(tok, text);
  EXPECT_EQ(tok.encode_ordinary(text), want);
  EXPECT_EQ(tok.encode_ordinary(text), want);  // the second pass reads remembered pieces
}

// ASCII text as prose and code give it: whole tokens of every length (those of nine bytes
// or more are remembered after their first occurrence and read back), white space and
// punctuation runs and long words that are no token, on either side of sixteen bytes,
// each repeated within one call and met again by later calls of a fresh tokenizer.
TEST(DeepSeekMerge, AsciiPiecesOfEveryLengthAsTheAdaptiveMergeGives) {
  auto built = DeepSeekTokenizer::build(V::V3);
  ASSERT_TRUE(built.has_value()) << built.error().to_text();
  const DeepSeekTokenizer& tok = *built;
  std::vector<std::string> tokens;
  for (const auto& [bytes, rank] : tok.engine().encoder()) {
    const bool letters = bytes.size() >= 2 && std::all_of(bytes.begin() + 1, bytes.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                         });
    if (letters && (bytes[0] == ' ' || std::isalpha(static_cast<unsigned char>(bytes[0])))) tokens.push_back(bytes);
  }
  std::sort(tokens.begin(), tokens.end());
  std::size_t long_tokens = 0;
  std::string words;
  for (std::size_t i = 0; i < tokens.size(); i += 7) {
    words += tokens[i];
    words += (i % 3 == 0) ? "" : " ";
    long_tokens += tokens[i].size() > 8;
  }
  ASSERT_GT(long_tokens, 1000u);
  std::string runs;
  for (std::size_t n = 1; n <= 80; ++n) {
    const auto add = [&runs, n](char c) { runs.append(n, c); };
    runs += 'x';
    add(' ');
    runs += 'y';
    add('\t');
    runs += '\n';
    add(' ');
    runs += '\n';
    add('-');
    runs += '\n';
    runs.append(n % 9, ' ');
    add('=');
    runs += '(';
    add('q');
    runs += ") ";
    add('z');
    runs += "q;\r\n";
    add('#');
    runs += "Abc";
    add('.');
    runs += '\n';
  }
  const std::vector<std::string> texts = {words, runs, runs + words + runs, words.substr(0, 5000),
                                          runs.substr(runs.size() / 2)};
  for (int pass = 0; pass < 3; ++pass) {
    for (const std::string& text : texts) {
      ASSERT_EQ(tok.encode_ordinary(text), adaptive_reference(tok, text)) << "pass " << pass;
      std::vector<TokenId> out = {1, 2};
      ASSERT_TRUE(tok.encode_ordinary_into(text, out).has_value());
      const std::vector<TokenId> expected = adaptive_reference(tok, text);
      ASSERT_EQ(std::vector<TokenId>(out.begin() + 2, out.end()), expected);
      ASSERT_EQ(out[0], 1u);
    }
  }
}

// The backtracking encoder over the tokenizer's vocabulary, built as the tokenizer
// builds its own.
bpe::BacktrackBpe backtrack_of(const DeepSeekTokenizer& tok) {
  const bpe::CoreBPECommon& core = tok.engine().common();
  std::vector<std::string_view> by_rank(std::size_t{core.max_rank} + 1);
  for (std::size_t r = 0; r < by_rank.size(); ++r) {
    if (auto bytes = core.decoder.find(static_cast<bpe::Rank>(r))) by_rank[r] = *bytes;
  }
  return bpe::BacktrackBpe::from_tokens(std::span<const std::string_view>(by_rank), core.rank_map);
}

// The encoding before short pieces of ASCII were merged by the classic merge on the
// stack: every piece that is no token by the backtracking encoder.
std::vector<TokenId> backtrack_reference(const DeepSeekTokenizer& tok, const bpe::BacktrackBpe& backtrack,
                                         std::string_view text) {
  return reference_ids(tok, text, [&](std::string_view piece, std::vector<TokenId>& out) {
    if (!backtrack.encode(piece, out)) ADD_FAILURE() << "no encoding of " << piece;
  });
}

// Short pieces of ASCII that are no token are merged by the classic merge on the stack;
// the backtracking encoder merged them before, and the adaptive merge is the reference.
// The three against each other on random ASCII of every length
// up to and past sixteen bytes, on every short ASCII piece of a mixed corpus and of
// code-like text, and the tokenizer against the backtracking path on whole texts, first
// and second passes.
TEST(DeepSeekMerge, ShortAsciiPiecesAsTheBacktrackingEncoderGives) {
  auto built = DeepSeekTokenizer::build(V::V3);
  ASSERT_TRUE(built.has_value()) << built.error().to_text();
  const DeepSeekTokenizer& tok = *built;
  const bpe::BacktrackBpe backtrack = backtrack_of(tok);
  ASSERT_TRUE(backtrack.every_token_is_merged());
  const bpe::RankMap& ranks = tok.engine().common().rank_map;
  std::mt19937 rng(17);
  const auto same_merge = [&](std::string_view piece) {
    std::vector<bpe::Rank> by_backtracking;
    std::vector<bpe::Rank> adaptive;
    ASSERT_TRUE(backtrack.encode(piece, by_backtracking).has_value()) << piece;
    bpe::adaptive_bpe_merge(piece, ranks, adaptive);
    ASSERT_EQ(adaptive, by_backtracking) << piece;
    if (piece.size() <= bpe::kShortMergeMaxLen) {
      bpe::Rank on_stack[bpe::kShortMergeMaxLen];
      const std::size_t n = bpe::byte_pair_encode_short(piece, ranks, on_stack);
      ASSERT_EQ(std::vector<bpe::Rank>(on_stack, on_stack + n), adaptive) << piece;
    }
  };
  // Any ASCII, and the characters of code and prose, 1 to 20 bytes.
  const std::string_view kCodeChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_ .,;:()[]{}<>=+-*/&|!?'\"#%\n\t";
  for (int i = 0; i < 200000; ++i) {
    std::string piece(1 + rng() % 20, ' ');
    const bool any = i % 2 == 0;
    for (char& c : piece) c = any ? static_cast<char>(rng() % 128) : kCodeChars[rng() % kCodeChars.size()];
    same_merge(piece);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::string code;
  for (int i = 0; i < 20000; ++i) {
    const std::size_t len = 1 + rng() % 14;
    for (std::size_t k = 0; k < len; ++k) code += kCodeChars[rng() % (kCodeChars.size() - 2)];
    code += (rng() % 5 == 0) ? "\n    " : " ";
  }
  const std::vector<std::string> texts = {testing::mixed_text(1 << 20, {}, 1), code};
  std::size_t short_pieces = 0;
  for (const std::string& text : texts) {
    std::vector<std::string_view> pieces;
    ASSERT_TRUE(deepseek_scan(text, pieces));
    for (const std::string_view piece : pieces) {
      const bool ascii =
          std::all_of(piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (!ascii || piece.size() > 16 || ranks.rank_of(piece) != bpe::kNoRank) continue;
      ++short_pieces;
      same_merge(piece);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  EXPECT_GT(short_pieces, 10000u);
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& text : texts) {
      ASSERT_EQ(tok.encode_ordinary(text), backtrack_reference(tok, backtrack, text)) << "pass " << pass;
    }
  }
}

// Pieces of more than sixteen bytes that are whole tokens (long words, runs of white
// space or punctuation, CJK runs), which are not looked up whole but taken by the
// backtracking encoder: each alone, twice in one call and between other text, met first
// by a fresh tokenizer and then again from its cache.
TEST(DeepSeekMerge, LongTokensComeOutWholeWhenFirstMetAndWhenRemembered) {
  auto built = DeepSeekTokenizer::build(V::V3);
  ASSERT_TRUE(built.has_value()) << built.error().to_text();
  const DeepSeekTokenizer& tok = *built;
  ASSERT_TRUE(tok.merges_by_backtracking());
  std::vector<std::pair<std::string, TokenId>> long_tokens;
  for (const auto& [bytes, rank] : tok.engine().encoder()) {
    if (bytes.size() <= 16 || !base::is_valid_utf8(bytes)) continue;
    std::vector<std::string_view> pieces;
    ASSERT_TRUE(deepseek_scan(bytes, pieces));
    if (pieces.size() == 1) long_tokens.emplace_back(bytes, rank);
  }
  ASSERT_GT(long_tokens.size(), 500u);
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [bytes, rank] : long_tokens) {
      ASSERT_EQ(tok.encode_ordinary(bytes), std::vector<TokenId>{rank}) << bytes;
      const std::string twice = bytes + "\n" + bytes;
      ASSERT_EQ(tok.encode_ordinary(twice), adaptive_reference(tok, twice)) << bytes;
      const std::string between = "x = " + bytes + ";\n\xE4\xB8\xAD" + bytes;
      ASSERT_EQ(tok.encode_ordinary(between), adaptive_reference(tok, between)) << bytes;
    }
  }
}

// A vocabulary in which a long token has a rank below its parts': no merge forms it, so
// the merges never give it, and the tokenizer keeps the adaptive merge.
TEST(DeepSeekMerge, AVocabularyWithATokenNoMergeFormsKeepsTheAdaptiveMerge) {
  auto text = decompress_embedded_rank_text(VocabFamily::DeepSeek);
  ASSERT_TRUE(text.has_value());
  // Swap the ranks of the last line (the highest rank, a long token) and of the first
  // line of a two-byte token past the single bytes.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text->size();) {
    const std::size_t end = text->find('\n', at);
    lines.push_back(text->substr(at, end - at));
    at = end == std::string::npos ? text->size() : end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  const auto rank_of_line = [](const std::string& line) { return line.substr(line.find(' ') + 1); };
  const auto bytes_of_line = [](const std::string& line) { return line.substr(0, line.find(' ')); };
  std::size_t low = 300;
  std::string& last = lines.back();
  std::string& early = lines[low];
  const std::string last_rank = rank_of_line(last);
  const std::string early_rank = rank_of_line(early);
  last = bytes_of_line(last) + " " + early_rank;
  early = bytes_of_line(early) + " " + last_rank;
  std::string swapped;
  for (const auto& line : lines) swapped += line + "\n";
  auto sources = DeepSeekBuildSources::embedded();
  const std::string member = testing::gzip_member(swapped);
  sources.ranks_gzip = member;
  auto built = DeepSeekTokenizer::build_from(sources, V::V3);
  ASSERT_TRUE(built.has_value()) << built.error().to_text();
  EXPECT_FALSE(built->merges_by_backtracking());
  std::mt19937 rng(5);
  std::string corpus = testing::mixed_text(200000, {}, 3);
  for (int i = 0; i < 50; ++i) corpus += random_text(rng, 200);
  EXPECT_EQ(built->encode_ordinary(corpus), adaptive_reference(*built, corpus));
  // Long tokens (more than sixteen bytes) are looked up whole here: every one of them,
  // alone and twice.
  std::size_t long_tokens = 0;
  for (const auto& [bytes, rank] : built->engine().encoder()) {
    if (bytes.size() <= 16 || !base::is_valid_utf8(bytes)) continue;
    ++long_tokens;
    ASSERT_EQ(built->encode_ordinary(bytes), adaptive_reference(*built, bytes)) << bytes;
    const std::string twice = bytes + " " + bytes;
    ASSERT_EQ(built->encode_ordinary(twice), adaptive_reference(*built, twice)) << bytes;
  }
  EXPECT_GT(long_tokens, 500u);
}

}  // namespace
}  // namespace druvo::tokenizers
