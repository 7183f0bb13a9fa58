// The backtracking encoder against the classic merge over the published vocabularies.
#include <gtest/gtest.h>

#include <cstdio>

#include "bpe/adaptive_bpe.h"
#include "bpe/backtrack_bpe.h"
#include "bpe/byte_pair_merge.h"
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

INSTANTIATE_TEST_SUITE_P(Bpe, PublishedVocabulary,
                         ::testing::Values("o200k_base.tiktoken", "qwen3.tiktoken"),
                         [](const auto& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace druvo::bpe
