// The backtracking encoder against the classic merge over the published vocabularies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string_view>

#include "bpe/adaptive_bpe.h"
#include "bpe/backtrack_bpe.h"
#include "bpe/byte_pair_merge.h"
#include "bpe/loaded_vocabulary.h"
#include "bpe/mixed_text.h"
#include "bpe/rank_map.h"
#include "bpe/vocab_file.h"

namespace druvo::bpe {
namespace {

class PublishedVocabulary : public ::testing::TestWithParam<const char*> {};

TEST_P(PublishedVocabulary, BacktrackingEqualsClassicMerge) {
  const auto path = toy::find_vocab_file(GetParam());
  ASSERT_TRUE(path.has_value()) << GetParam() << " not found; set DRUVO_VOCAB_DIR";
  const EncoderMap v = toy::load_rank_text(*path);
  ASSERT_GT(v.size(), 100000u);
  const RankMap ranks = RankMap::from_encoder(v);
  const auto bpe = BacktrackBpe::from_encoder(v);
  ASSERT_TRUE(bpe.has_value());
  ASSERT_EQ(bpe->token_count(), v.size());

  std::vector<std::string> tokens(v.size());
  for (const auto& [bytes, rank] : v) tokens[rank] = bytes;
  const std::string text = toy::mixed_text(tokens, 2024, 4 << 20);
  const auto pieces = toy::split_pieces(text, 7, 3000);

  std::size_t merged = 0, merged_bytes = 0, mismatches = 0;
  std::vector<Rank> got, want;
  for (std::string_view piece : pieces) {
    if (ranks.rank_of(piece) != kNoRank) continue;  // whole tokens never reach a merge
    got.clear();
    want.clear();
    ASSERT_TRUE(bpe->encode(piece, got).has_value());
    if (piece.size() <= kLinearMergeMaxLen) {
      byte_pair_encode(piece, ranks, want);
    } else {
      adaptive_bpe_merge(piece, ranks, want);  // the linear order beyond 2,048 bytes
    }
    ++merged;
    merged_bytes += piece.size();
    if (got != want && ++mismatches <= 5) {
      ADD_FAILURE() << "piece of " << piece.size() << " bytes differs: \"" << piece << "\"";
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(merged, 40000u);
  std::printf("%zu pieces of %zu bytes merged\n", merged, merged_bytes);
  EXPECT_GT(merged_bytes, 1u << 20);
}

// Whether `token` is one or more whole CJK characters (CJK punctuation, kana, Han,
// Hangul, full-width forms), all of three UTF-8 bytes.
bool is_cjk_token(std::string_view token) {
  if (token.empty() || token.size() % 3 != 0) return false;
  for (std::size_t i = 0; i < token.size(); i += 3) {
    const auto b0 = static_cast<unsigned char>(token[i]);
    const auto b1 = static_cast<unsigned char>(token[i + 1]);
    const auto b2 = static_cast<unsigned char>(token[i + 2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return false;
    const std::uint32_t cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    if ((b0 & 0xF0) != 0xE0 || !((cp >= 0x3000 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
                                 (cp >= 0xFF00 && cp <= 0xFFEF))) {
      return false;
    }
  }
  return true;
}

// Long runs of CJK characters, as in Chinese or Japanese prose: the vocabulary's own CJK
// tokens glued into runs of 1 to 40 tokens (so that words of the vocabulary recur as in
// real text), now and then a character of no token, each run ending in CJK punctuation.
TEST_P(PublishedVocabulary, BacktrackingEqualsClassicMergeOnCjkRuns) {
  const auto path = toy::find_vocab_file(GetParam());
  ASSERT_TRUE(path.has_value()) << GetParam() << " not found; set DRUVO_VOCAB_DIR";
  const EncoderMap v = toy::load_rank_text(*path);
  const RankMap ranks = RankMap::from_encoder(v);
  const auto bpe = BacktrackBpe::from_encoder(v);
  ASSERT_TRUE(bpe.has_value());

  std::vector<std::string_view> cjk;
  for (const auto& [bytes, rank] : v) {
    if (is_cjk_token(bytes)) cjk.push_back(bytes);
  }
  std::sort(cjk.begin(), cjk.end());
  ASSERT_GT(cjk.size(), 1000u);

  std::mt19937 rng(28);
  std::size_t pieces = 0, long_pieces = 0, mismatches = 0;
  std::vector<Rank> got, want;
  for (std::size_t total = 0; total < (1u << 20);) {
    std::string piece;
    for (std::size_t k = 1 + rng() % 40; k > 0; --k) {
      if (rng() % 16 == 0) {
        toy::append_utf8(piece, 0x4E00 + rng() % (0x9FFF - 0x4E00 + 1));
      } else {
        piece += cjk[rng() % cjk.size()];
      }
    }
    piece += rng() % 2 == 0 ? "\xEF\xBC\x8C" : "\xE3\x80\x82";  // full-width comma, ideographic full stop
    total += piece.size();
    got.clear();
    want.clear();
    ASSERT_TRUE(bpe->encode(piece, got).has_value());
    byte_pair_encode(piece, ranks, want);
    ++pieces;
    long_pieces += piece.size() >= 60 ? 1 : 0;
    if (got != want && ++mismatches <= 5) ADD_FAILURE() << "CJK piece of " << piece.size() << " bytes differs: \"" << piece << "\"";
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(long_pieces, pieces / 2);
}

INSTANTIATE_TEST_SUITE_P(Bpe, PublishedVocabulary,
                         ::testing::Values("o200k_base.tiktoken", "qwen3.tiktoken"),
                         [](const auto& info) { return toy::rank_file_test_name(info.param); });

// The pair test against its plain form: the walk down the right parts of a and the left
// parts of b, step by step through every pair, with no shortcut.
bool walked_pair_is_valid(const BacktrackBpe& bpe, Rank a, Rank b) {
  Rank limit = kNoRank;
  for (;;) {
    const Rank merged = bpe.pair_merge(a, b);
    if (merged != kNoRank && merged < limit) return false;
    const auto pa = bpe.merge_parts(a);
    const auto pb = bpe.merge_parts(b);
    const bool a_splits = pa.right != a;
    const bool b_splits = pb.left != b;
    if (a_splits && (a > b || !b_splits)) {
      limit = a;
      a = pa.right;
    } else if (b_splits) {
      limit = b + 1;
      b = pb.left;
    } else {
      return true;
    }
  }
}

using toy::load_vocabulary;

class PairTestVocabulary : public ::testing::TestWithParam<const char*> {};

// The pairs the encoder asks about (neighbours in the merged tokens of mixed text and of
// CJK runs), random pairs, and pairs of parts taken from different merges, which often
// lie on one another's spines.
TEST_P(PairTestVocabulary, PairTestEqualsTheFullWalk) {
  const auto loaded = load_vocabulary(GetParam());
  ASSERT_NE(loaded, nullptr) << GetParam() << " not found; set DRUVO_VOCAB_DIR";
  const RankMap& ranks = *loaded->ranks;
  const std::vector<std::string_view>& by_rank = loaded->by_rank;
  const BacktrackBpe& bpe = *loaded->bpe;
  const auto n = static_cast<Rank>(bpe.token_count());

  std::vector<std::pair<Rank, Rank>> pairs;
  std::vector<std::string> tokens(by_rank.begin(), by_rank.end());
  const std::string text = toy::mixed_text(tokens, 77, 1 << 20);
  std::vector<Rank> merged;
  for (std::string_view piece : toy::split_pieces(text, 5, 3000)) {
    merged.clear();
    byte_pair_encode(piece, ranks, merged);
    for (std::size_t i = 1; i < merged.size(); ++i) pairs.emplace_back(merged[i - 1], merged[i]);
  }
  std::mt19937 rng(5);
  std::vector<Rank> cjk;
  for (Rank t = 0; t < n; ++t) {
    if (is_cjk_token(by_rank[t])) cjk.push_back(t);
  }
  for (int k = 0; k < 200000 && !cjk.empty(); ++k) pairs.emplace_back(cjk[rng() % cjk.size()], cjk[rng() % cjk.size()]);
  for (int k = 0; k < 200000; ++k) pairs.emplace_back(static_cast<Rank>(rng() % n), static_cast<Rank>(rng() % n));
  for (int k = 0; k < 200000; ++k) {
    const auto p = bpe.merge_parts(static_cast<Rank>(rng() % n));
    const auto q = bpe.merge_parts(static_cast<Rank>(rng() % n));
    pairs.emplace_back(p.left, q.right);
    pairs.emplace_back(q.left, p.right);
    pairs.emplace_back(p.left, p.right);
  }

  std::size_t valid = 0, mismatches = 0;
  for (const auto& [a, b] : pairs) {
    const bool want = walked_pair_is_valid(bpe, a, b);
    valid += want ? 1 : 0;
    if (bpe.pair_is_valid(a, b) != want && ++mismatches <= 5) {
      ADD_FAILURE() << "pair (" << a << ", " << b << "): the full walk says " << want;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // Both answers are asked about often.
  EXPECT_GT(valid, pairs.size() / 4);
  EXPECT_GT(pairs.size() - valid, pairs.size() / 20);
}

INSTANTIATE_TEST_SUITE_P(Bpe, PairTestVocabulary,
                         ::testing::ValuesIn(toy::kPublishedRankFiles),
                         [](const auto& info) { return toy::rank_file_test_name(info.param); });

class ShortMergeVocabulary : public ::testing::TestWithParam<const char*> {};

// The merge on the stack that engines take for short pieces that are no token, against
// the classic merge and, where no token that no merge forms may occur in the piece (the
// engines take the short merge only then), the backtracking encoder: every piece of up to
// sixteen bytes of the 1 MiB mixed text (stray bytes included), random byte strings
// (mostly invalid UTF-8), random ASCII words, and cuts of glued tokens (some of the
// lowest ranks, where a vocabulary keeps spellings that no merge forms).
TEST_P(ShortMergeVocabulary, ShortMergeEqualsClassicMergeAndBacktracking) {
  const auto loaded = load_vocabulary(GetParam());
  ASSERT_NE(loaded, nullptr) << GetParam() << " not found; set DRUVO_VOCAB_DIR";
  const RankMap& ranks = *loaded->ranks;
  const std::vector<std::string_view>& by_rank = loaded->by_rank;
  const BacktrackBpe& bpe = *loaded->bpe;

  std::vector<std::string> tokens(by_rank.begin(), by_rank.end());
  const std::string text = toy::mixed_text(tokens, 31, 1 << 20);
  std::vector<std::string> pieces;
  for (std::string_view piece : toy::split_pieces(text, 3, 3000)) {
    if (piece.size() <= kShortMergeMaxLen) pieces.emplace_back(piece);
  }
  std::mt19937 rng(12);
  for (int k = 0; k < 120000; ++k) {
    const std::size_t n = 1 + rng() % kShortMergeMaxLen;
    std::string piece;
    switch (k % 4) {
      case 0:
        for (std::size_t j = 0; j < n; ++j) piece.push_back(static_cast<char>(rng()));
        break;
      case 1:
        if (rng() % 2 == 0) piece.push_back(' ');
        while (piece.size() < n) piece.push_back("etaoinshrdlucmfwypvbgkjqxz_ETAOIN"[rng() % 33]);
        break;
      case 2: {
        const std::size_t from = rng() % 4;
        while (piece.size() < from + n) piece += tokens[rng() % (rng() % 4 == 0 ? tokens.size() : 20000)];
        piece = piece.substr(from, n);
        break;
      }
      default:
        while (piece.size() < n) piece += tokens[rng() % 2000];
        piece.resize(std::min(piece.size(), kShortMergeMaxLen));
    }
    pieces.push_back(std::move(piece));
  }

  std::size_t merged = 0, mismatches = 0, held_back = 0, differing = 0;
  std::vector<Rank> classic, backtracked;
  for (const std::string& piece : pieces) {
    Rank got[kShortMergeMaxLen];
    const std::size_t count = byte_pair_encode_short(piece, ranks, got);
    classic.clear();
    byte_pair_encode(piece, ranks, classic);
    backtracked.clear();
    ASSERT_TRUE(bpe.encode(piece, backtracked).has_value());
    const bool unmerged = bpe.may_hold_unmerged(piece);
    held_back += unmerged;
    differing += backtracked != classic;
    const bool same = count != 0 && std::vector<Rank>(got, got + count) == classic && (unmerged || backtracked == classic);
    merged += classic.size() > 1;
    if (!same && ++mismatches <= 5) ADD_FAILURE() << "piece of " << piece.size() << " bytes differs: \"" << piece << "\"";
  }
  std::printf("%zu pieces, %zu may hold a token that no merge forms, %zu encoded otherwise by the two\n", pieces.size(),
              held_back, differing);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(pieces.size(), 150000u);
  EXPECT_GT(merged, 80000u);
  // Most pieces may take the short merge.
  EXPECT_LT(held_back, pieces.size() / 4);
}

INSTANTIATE_TEST_SUITE_P(Bpe, ShortMergeVocabulary,
                         ::testing::ValuesIn(toy::kPublishedRankFiles),
                         [](const auto& info) { return toy::rank_file_test_name(info.param); });

}  // namespace
}  // namespace druvo::bpe
