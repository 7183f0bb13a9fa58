#include "bpe/adaptive_bpe.h"

#include <gtest/gtest.h>

#include <random>

#include "base/panic.h"
#include "bpe/byte_pair_merge.h"
#include "bpe/rank_map.h"
#include "bpe/toy_vocab.h"

namespace druvo::bpe {
namespace {

using toy::vocab_with;

template <class Source>
std::vector<Rank> adaptive(const Source& s, std::string_view piece,
                           AdaptiveMergeTrace* trace = nullptr) {
  std::vector<Rank> out;
  adaptive_bpe_merge(piece, s, out, trace);
  return out;
}

// The classic merge's linear path at any length.
std::vector<Rank> linear(const EncoderMap& v, std::string_view piece) {
  std::vector<Rank> out;
  if (piece.size() == 1) {
    out.push_back(v.at(std::string(piece)));
    return out;
  }
  const auto parts = detail::byte_pair_merge_linear(v, piece);
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    out.push_back(v.at(std::string(piece.substr(parts[k].start, parts[k + 1].start - parts[k].start))));
  }
  return out;
}

// Tokens "ab", "abc", ... each ranked below its successor: every merge happens at the
// first boundary. `merges` tokens are defined; the rest of the piece never merges.
EncoderMap prefix_chain_vocab(std::size_t merges) {
  EncoderMap v = vocab_with({});
  const std::string letters = "abcdefghij";
  for (std::size_t k = 0; k < merges; ++k) {
    v[letters.substr(0, k + 2)] = static_cast<Rank>(k + 1);
  }
  return v;
}

std::string prefix_chain_piece(std::size_t n) {
  std::string piece = "abcdefghij";
  while (piece.size() < n) piece += "xz";  // "xz", "zx" are no tokens
  piece.resize(n);
  return piece;
}

TEST(AdaptiveBpeMerge, MovedBudgetSwitchesOnlyWhenExceeded) {
  struct Row {
    std::size_t n;
    std::size_t merges;
    std::uint64_t moved;
    bool heap_phase;
  };
  const Row rows[] = {
      // n = 100, budget 404: shifts of 99, 98, 97, 96 make 390, the fifth (95) 485.
      {100, 4, 390, false},
      {100, 5, 485, true},
      // n = 19, budget 80: shifts of 18, 17, 16, 15, 14 make exactly 80; no switch.
      {19, 5, 80, false},
      {19, 6, 93, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "n=" << row.n << " merges=" << row.merges);
    const EncoderMap trimmed = prefix_chain_vocab(row.merges);
    const std::string piece = prefix_chain_piece(row.n);
    AdaptiveMergeTrace trace;
    const auto got = adaptive(trimmed, piece, &trace);
    EXPECT_EQ(trace.moved, row.moved);
    EXPECT_EQ(trace.heap_phase, row.heap_phase);
    EXPECT_EQ(trace.linear_merges, row.merges);
    EXPECT_EQ(got, linear(trimmed, piece));
    EXPECT_EQ(got.front(), row.merges);  // the whole chain became one token
    EXPECT_EQ(got.size(), row.n - row.merges);
    EXPECT_EQ(adaptive(RankMap::from_encoder(trimmed), piece), got);
  }
}

TEST(AdaptiveBpeMerge, HeapPhaseFinishesTheMerge) {
  // Merges at the first boundary exhaust the budget early; the later merges, spread over
  // the piece, run in the heap phase.
  EncoderMap v = prefix_chain_vocab(8);
  v["xz"] = 50;
  v["xzxz"] = 60;
  const std::string piece = prefix_chain_piece(100);
  AdaptiveMergeTrace trace;
  const auto got = adaptive(v, piece, &trace);
  EXPECT_TRUE(trace.heap_phase);
  EXPECT_EQ(got, linear(v, piece));
}

TEST(AdaptiveBpeMerge, EdgeCases) {
  struct Row {
    const char* name;
    EncoderMap vocab;
    std::string piece;
    bool heap_phase;
    std::uint64_t linear_merges;  // for pieces that stay in the linear phase
    std::uint64_t moved;
  };
  std::string tail_pair(5000, 'x');
  tail_pair[4998] = 'a';
  tail_pair[4999] = 'b';
  std::string no_pairs;
  for (int k = 0; k < 3000; ++k) no_pairs.push_back("xyz"[k % 3]);
  const Row rows[] = {
      {"one byte", vocab_with({{"ab", 1}}), "a", false, 0, 0},
      // One merge at the last boundary shifts only the end entry.
      {"only the last pair merges", vocab_with({{"ab", 1}}), tail_pair, false, 1, 1},
      {"no pair is a token", vocab_with({{"ab", 1}}), no_pairs, false, 0, 0},
      {"aaa", vocab_with({{"aa", 1}}), "aaa", false, 1, 2},
      // A merge that creates a pair of lower rank: 'ab' then 'aba' at the first boundary,
      // as the linear order has it (the classic ordered path gives 'ab', 'ab' here).
      {"abab at 2049 bytes", vocab_with({{"ab", 10}, {"ba", 20}, {"aba", 5}}),
       "abab" + std::string(2045, 'c'), false, 2, 2048 + 2047},
      {"long aaa run", vocab_with({{"aa", 1}, {"aaaa", 2}}), std::string(4001, 'a'), true, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AdaptiveMergeTrace trace;
    const auto got = adaptive(row.vocab, row.piece, &trace);
    EXPECT_EQ(got, linear(row.vocab, row.piece));
    EXPECT_EQ(trace.heap_phase, row.heap_phase);
    if (!row.heap_phase) {
      EXPECT_EQ(trace.linear_merges, row.linear_merges);
      EXPECT_EQ(trace.moved, row.moved);
      EXPECT_EQ(got.size(), row.piece.size() - row.linear_merges);
    }
    EXPECT_EQ(adaptive(RankMap::from_encoder(row.vocab), row.piece), got);
  }
}

TEST(AdaptiveBpeMerge, EmptyPieceAppendsNothingAndMissingByteStops) {
  EncoderMap v = vocab_with({{"ab", 1}});
  std::vector<Rank> out{9};
  adaptive_bpe_merge("", v, out);
  EXPECT_EQ(out, std::vector<Rank>{9});
  v.erase("q");
  for (const std::string& piece : {std::string("q"), std::string("abq"), "ab" + std::string(5000, 'q')}) {
    try {
      adaptive(v, piece);
      ADD_FAILURE() << "no stop";
    } catch (const PanicError& e) {
      EXPECT_EQ(e.message(), "key not found");
    }
  }
}

TEST(AdaptiveBpeMerge, EqualsLinearMergeOnTrainedVocabularies) {
  const std::string alphabet = "abcdefgh";
  std::mt19937 rng(17);
  std::size_t heap_runs = 0;
  for (std::uint32_t seed = 1; seed <= 5; ++seed) {
    const auto corpus = toy::toy_corpus(seed * 31, 4000, alphabet);
    const EncoderMap v = toy::train_bpe(corpus, 250 + 50 * seed);
    const RankMap m = RankMap::from_encoder(v);
    const std::size_t lengths[] = {1, 2, 3, 5, 8, 13, 40, 100, 300, 1000, 2048, 2049, 3000, 9000};
    for (std::size_t n : lengths) {
      for (int k = 0; k < 3; ++k) {
        // Glued corpus words merge a lot; plain letters and stray bytes less.
        const std::string piece =
            k == 2 ? toy::random_piece(rng, n, "abcdefgh \x80\xff")
                   : toy::random_piece(rng, n, alphabet, &corpus);
        const auto want = linear(v, piece);
        AdaptiveMergeTrace trace;
        ASSERT_EQ(adaptive(v, piece, &trace), want) << "seed " << seed << " n " << n;
        heap_runs += trace.heap_phase;
        ASSERT_EQ(adaptive(m, piece), want) << "seed " << seed << " n " << n;
      }
    }
  }
  EXPECT_GT(heap_runs, 20u);  // the heap phase was exercised
}

TEST(AdaptiveBpeMerge, EqualsLinearMergeOnAnyVocabulary) {
  // Untrained vocabularies, where merges create pairs of lower rank: the heap phase
  // must still follow the linear order exactly.
  std::mt19937 rng(23);
  for (std::uint32_t seed = 0; seed < 10; ++seed) {
    const EncoderMap v = toy::random_vocab(seed, 80, "abc", 5);
    for (int k = 0; k < 20; ++k) {
      const std::size_t n = 1 + rng() % (k < 10 ? 200 : 4000);
      const std::string piece = toy::random_piece(rng, n, "abc");
      ASSERT_EQ(adaptive(v, piece), linear(v, piece)) << piece;
    }
  }
}

TEST(AdaptiveBpeMerge, RightEndMergesStayLinearInCost) {
  // A long stretch that never merges, then a chain of distinct bytes whose suffixes are
  // tokens, shorter ones ranked lower: every merge happens at the right end and shifts
  // one entry, so the rescans, not the removals, hand over to the heap phase.
  std::string chain;
  for (int b = 0x21; chain.size() < 200; ++b) {
    if (b != 'x' && b != 'y' && b != 'z') chain.push_back(static_cast<char>(b));
  }
  EncoderMap v = vocab_with({});
  for (std::size_t len = 2; len <= chain.size(); ++len) {
    v[chain.substr(chain.size() - len)] = static_cast<Rank>(len);
  }
  std::string piece;
  for (int k = 0; k < 20000; ++k) piece.push_back("xyz"[k % 3]);
  piece += chain;
  AdaptiveMergeTrace trace;
  const auto got = adaptive(v, piece, &trace);
  EXPECT_TRUE(trace.heap_phase);
  EXPECT_EQ(trace.moved, trace.linear_merges);  // one entry per removal
  EXPECT_LE(trace.scanned, adaptive_scan_budget(piece.size()));
  EXPECT_EQ(got.back(), chain.size());
  EXPECT_EQ(got, linear(v, piece));
}

}  // namespace
}  // namespace druvo::bpe
