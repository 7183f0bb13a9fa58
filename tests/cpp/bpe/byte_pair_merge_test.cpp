/*
 * Checks the classic byte-pair merge: byte_pair_encode over both an EncoderMap and a RankMap,
 * byte_pair_merge's boundary lists, the linear path up to kLinearMergeMaxLen against the ordered
 * path beyond it, and byte_pair_encode_short for short pieces. reference_ordered restates the
 * ordered path with plain maps and sets, so the real path is compared against a literal sweep
 * rather than only against itself. Missing single bytes must raise PanicError.
 */
#include "bpe/byte_pair_merge.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "base/panic.h"
#include "bpe/rank_map.h"
#include "bpe/toy_vocab.h"

namespace druvo::bpe {
namespace {

using toy::ranks_of;
using toy::vocab_with;

// Runs the same encode over the EncoderMap lookup; the RankMap overload below lets each case
// assert that both lookups give identical ranks.
std::vector<Rank> encode_with(const EncoderMap& v, std::string_view piece) {
  std::vector<Rank> out;
  byte_pair_encode(piece, v, out);
  return out;
}

std::vector<Rank> encode_with(const RankMap& m, std::string_view piece) {
  std::vector<Rank> out;
  byte_pair_encode(piece, m, out);
  return out;
}

// Token bytes of a boundary list.
std::vector<std::string> tokens_of(std::string_view piece, const std::vector<Boundary>& parts) {
  std::vector<std::string> out;
  // Boundaries are token starts with a final entry at the piece's end, so n boundaries give n-1
  // tokens.
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    out.emplace_back(piece.substr(parts[k].start, parts[k + 1].start - parts[k].start));
  }
  return out;
}

std::vector<std::string> repeat(std::vector<std::string> head, std::string_view tail_token,
                                std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    head.emplace_back(tail_token);
  }
  return head;
}

TEST(BytePairEncode, EdgeCases) {
  struct Row {
    const char* name;
    EncoderMap vocab;
    std::string piece;
    std::vector<std::string> want;
  };
  // long_aaa and abab_long are 2,049 bytes, just over the linear limit; abab_short is exactly
  // 2,048.
  const std::string long_aaa = "aaa" + std::string(2046, 'b');
  const std::string abab_short = "abab" + std::string(2044, 'c');
  const std::string abab_long = "abab" + std::string(2045, 'c');
  // With ab=10, ba=20, aba=5 on "abab", the linear path merges the leftmost ab, then ab+a forms
  // aba (rank 5), giving aba,b. The ordered path merges every rank-10 pair in one sweep before aba
  // can form, giving ab,ab.
  const EncoderMap abab_vocab = vocab_with({{"ab", 10}, {"ba", 20}, {"aba", 5}});
  const Row rows[] = {
      {"one byte", vocab_with({{"ab", 1}}), "a", {"a"}},
      {"no pair is a token", vocab_with({{"xy", 1}}), "abc", {"a", "b", "c"}},
      {"aaa leftmost first", vocab_with({{"aa", 1}}), "aaa", {"aa", "a"}},
      {"aaaa becomes one token", vocab_with({{"aa", 1}, {"aaaa", 2}}), "aaaa", {"aaaa"}},
      {"lowest rank first", vocab_with({{"ab", 2}, {"bc", 1}}), "abc", {"a", "bc"}},
      {"equal neighbours keep leftmost", vocab_with({{"ab", 1}, {"abab", 2}}), "ababab",
       {"abab", "ab"}},
      {"aaa inside a long piece (ordered path)", vocab_with({{"aa", 1}}), long_aaa,
       repeat({"aa", "a"}, "b", 2046)},
      {"abab at 2048 bytes (linear path)", abab_vocab, abab_short,
       repeat({"aba", "b"}, "c", 2044)},
      {"abab at 2049 bytes (ordered path)", abab_vocab, abab_long,
       repeat({"ab", "ab"}, "c", 2045)},
  };
  // Each row is checked three ways: ranks via the EncoderMap, ranks via a RankMap built from it,
  // and the token bytes of the boundary list.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<Rank> want = ranks_of(row.vocab, row.want);
    EXPECT_EQ(encode_with(row.vocab, row.piece), want);
    EXPECT_EQ(encode_with(RankMap::from_encoder(row.vocab), row.piece), want);
    EXPECT_EQ(tokens_of(row.piece, byte_pair_merge(row.vocab, row.piece)), row.want);
  }
}

TEST(BytePairEncode, EmptyPieceAppendsNothing) {
  const EncoderMap v = vocab_with({});
  // The output starts non-empty to show that encode appends and never clears: the 42 must survive.
  std::vector<Rank> out{42};
  byte_pair_encode("", v, out);
  byte_pair_encode("", RankMap::from_encoder(v), out);
  EXPECT_EQ(out, std::vector<Rank>{42});
  // An empty piece still yields one boundary, at 0 with kNoRank, so the token count (boundaries
  // minus one) is zero.
  EXPECT_EQ(byte_pair_merge(v, ""), (std::vector<Boundary>{{0, kNoRank}}));
}

TEST(BytePairEncode, MissingSingleByteStops) {
  EncoderMap v = vocab_with({{"ab", 1}});
  // Removing "z" leaves some byte with no rank, so the merge has no single-byte token to fall back
  // on.
  v.erase("z");
  const RankMap m = RankMap::from_encoder(v);
  // Lengths 1 and 3 go the linear path, and 3000 goes the ordered one, so each path must stop.
  for (const std::string& piece : {std::string("z"), std::string("abz"), std::string(3000, 'z')}) {
    try {
      encode_with(v, piece);
      ADD_FAILURE() << "no stop for " << piece.size();
    } catch (const PanicError& e) {
      EXPECT_EQ(e.message(), "key not found");
    }
    EXPECT_THROW(encode_with(m, piece), PanicError);
  }
}

TEST(BytePairMerge, PathChoiceByLength) {
  // The abab vocabulary tells the paths apart: at 2,048 bytes the linear path, from
  // 2,049 on the ordered one.
  const EncoderMap v = vocab_with({{"ab", 10}, {"ba", 20}, {"aba", 5}});
  for (std::size_t n : {2047u, 2048u, 2049u, 2050u, 5000u}) {
    const std::string piece = "abab" + std::string(n - 4, 'c');
    const auto merged = byte_pair_merge(v, piece);
    ASSERT_EQ(merged.back().start, n);
    // merged[1].start is the end of the first token: 3 for aba on the linear path, 2 for ab on the
    // ordered path.
    EXPECT_EQ(merged[1].start, n <= kLinearMergeMaxLen ? 3u : 2u) << n;
  }
}

// The ordered path as a literal ordered map of ordered sets with a consumed flag.
std::vector<std::uint64_t> reference_ordered(const EncoderMap& v, std::string_view piece) {
  constexpr std::uint64_t kAbsent = ~std::uint64_t{0};
  const std::uint64_t n = piece.size();
  auto rank_of = [&](std::uint64_t a, std::uint64_t b) {
    auto it = v.find(piece.substr(a, b - a));
    return it == v.end() ? kNoRank : it->second;
  };
  // rank[p] is the rank of part p joined with the part after it; index groups part starts by that
  // rank, kNoRank entries included.
  std::vector<Rank> rank(n + 1, kNoRank);
  std::vector<std::uint64_t> prev(n + 1, kAbsent), next(n + 1, kAbsent);
  std::map<Rank, std::set<std::uint64_t>> index;
  for (std::uint64_t p = 0; p <= n; ++p) {
    if (p + 2 <= n) rank[p] = rank_of(p, p + 2);
    if (p >= 1) {
      prev[p] = p - 1;
      next[p - 1] = p;
    }
    index[rank[p]].insert(p);
  }
  // Each round removes the lowest rank still indexed and merges all its positions in ascending
  // order before any newly created rank is seen.
  while (index.size() > 1) {
    auto node = index.extract(index.begin());
    const Rank R = node.key();
    bool consumed = false;
    for (std::uint64_t m : node.mapped()) {
      // A part already merged away in this sweep is skipped, so one sweep never merges overlapping
      // pairs.
      if (consumed) {
        consumed = false;
        continue;
      }
      const std::uint64_t p = prev[m], x = next[m], y = next[x];
      // z is the end of the part after the merged one; if the merged part reaches the piece's end
      // there is nothing to pair with.
      const std::uint64_t z = y == n ? kAbsent : next[y];
      if (p != kAbsent) {
        // The part before m now pairs with the grown part, so its rank is recomputed and moved in
        // the index.
        const Rank r = rank_of(p, y);
        if (r != rank[p]) {
          index[rank[p]].erase(p);
          rank[p] = r;
          index[r].insert(p);
        }
      }
      rank[m] = z == kAbsent ? kNoRank : rank_of(m, z);
      index[rank[m]].insert(m);
      next[m] = y;
      prev[y] = m;
      // If the absorbed part x also had rank R, it is the next element of this same set, and the
      // flag skips it. Example: "aaa" with aa=1 merges at 0, then skips 1, leaving aa,a.
      if (rank[x] == R) {
        consumed = true;
      } else if (rank[x] != kNoRank) {
        index[rank[x]].erase(x);
      }
    }
  }
  std::vector<std::uint64_t> starts;
  // Following next from 0 ends after the end boundary n, whose next stays kAbsent, so the piece's
  // length is the last start.
  for (std::uint64_t p = 0; p != kAbsent; p = next[p]) starts.push_back(p);
  return starts;
}

std::vector<std::uint64_t> starts_of(const std::vector<Boundary>& parts) {
  std::vector<std::uint64_t> out;
  for (const Boundary& b : parts) out.push_back(b.start);
  return out;
}

TEST(BytePairMerge, OrderedPathMatchesTheOrderedIndexOnAnyVocabulary) {
  // Random vocabularies, where merges may create pairs of lower rank: the sweep order
  // matters and shows in the tokens.
  std::mt19937 rng(3);
  for (std::uint32_t seed = 0; seed < 12; ++seed) {
    const EncoderMap v = toy::random_vocab(seed, 60, "abc", 4);
    const RankMap m = RankMap::from_encoder(v);
    for (int k = 0; k < 25; ++k) {
      // Twenty pieces of 1–60 bytes exercise short inputs; five of 2,049–2,348 bytes sit just past
      // the linear limit.
      const std::size_t n = k < 20 ? 1 + rng() % 60 : 2049 + rng() % 300;
      const std::string piece = toy::random_piece(rng, n, "abc");
      const auto want = reference_ordered(v, piece);
      ASSERT_EQ(starts_of(detail::byte_pair_merge_ordered(v, piece)), want) << piece;
      ASSERT_EQ(starts_of(detail::byte_pair_merge_ordered(m, piece)), want) << piece;
    }
  }
}

TEST(BytePairMerge, PathsAgreeOnTrainedVocabularies) {
  const std::string alphabet = "abcdefg";
  std::mt19937 rng(5);
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    const auto corpus = toy::toy_corpus(seed, 3000, alphabet);
    const EncoderMap v = toy::train_bpe(corpus, 300);
    const RankMap m = RankMap::from_encoder(v);
    for (int k = 0; k < 30; ++k) {
      // Lengths up to 6,000 put pieces on both sides of kLinearMergeMaxLen, and each must match
      // the linear result whatever its length.
      const std::size_t n = 1 + rng() % (k < 20 ? 300 : 6000);
      const std::string piece = toy::random_piece(rng, n, alphabet, &corpus);
      const auto linear = detail::byte_pair_merge_linear(v, piece);
      ASSERT_EQ(starts_of(detail::byte_pair_merge_ordered(v, piece)), starts_of(linear));
      ASSERT_EQ(starts_of(detail::byte_pair_merge_linear(m, piece)), starts_of(linear));
      // Whole encodes must agree between the two lookup types as well as the boundary lists.
      ASSERT_EQ(encode_with(v, piece), encode_with(m, piece));
    }
  }
}

// The merge on the stack against byte_pair_encode, on vocabularies whose merges create
// pairs of lower rank (random ones, where the order of merges shows in the tokens, with
// tokens of up to sixteen bytes) and trained ones, at every length it takes.
TEST(BytePairEncodeShort, EqualsTheClassicMerge) {
  std::mt19937 rng(9);
  std::vector<EncoderMap> vocabs;
  // Random vocabularies with tokens of up to 4 bytes for seeds 0–3 and up to 16 bytes for the
  // rest, followed by three trained ones.
  for (std::uint32_t seed = 0; seed < 8; ++seed) vocabs.push_back(toy::random_vocab(seed, 80, "abc", seed < 4 ? 4 : 16));
  for (std::uint32_t seed = 1; seed <= 3; ++seed) vocabs.push_back(toy::train_bpe(toy::toy_corpus(seed, 3000, "abcdefg"), 400));
  for (const EncoderMap& v : vocabs) {
    const RankMap m = RankMap::from_encoder(v);
    for (int k = 0; k < 400; ++k) {
      // Lengths cycle through 1..kShortMergeMaxLen so every accepted length is covered.
      const std::size_t n = 1 + k % kShortMergeMaxLen;
      // Every fifth piece may draw z and a lone \xC3 byte, which can be left without a rank.
      const std::string piece = toy::random_piece(rng, n, k % 5 == 0 ? "abcdefgz\xC3" : "abcdefg");
      Rank got[kShortMergeMaxLen];
      const std::size_t count = byte_pair_encode_short(piece, m, got);
      ASSERT_EQ(std::vector<Rank>(got, got + count), encode_with(m, piece)) << piece;
    }
  }
}

TEST(BytePairEncodeShort, EdgeCases) {
  const EncoderMap abab = vocab_with({{"ab", 10}, {"ba", 20}, {"aba", 5}});
  EncoderMap no_z = vocab_with({{"ab", 1}});
  no_z.erase("z");
  struct Row {
    const char* name;
    const EncoderMap* vocab;
    std::string piece;
    std::vector<std::string> want;  // empty: the piece is left to the caller
  };
  const Row rows[] = {
      {"one byte", &abab, "a", {"a"}},
      {"the longest piece taken", &abab, "abababababababab", {"aba", "b", "aba", "b", "aba", "b", "aba", "b"}},
      {"longer pieces are left", &abab, "ababababababababa", {}},
      {"empty", &abab, "", {}},
      {"a byte without a rank", &no_z, "abz", {}},
      {"only byte without a rank", &no_z, "z", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RankMap m = RankMap::from_encoder(*row.vocab);
    // One spare slot and zero-filling keep a declined piece from writing past the array or leaving
    // stray ranks.
    Rank got[kShortMergeMaxLen + 1] = {};
    const std::size_t count = byte_pair_encode_short(row.piece, m, got);
    // A count of 0 means the piece was declined: it is empty, longer than the 16 bytes of the
    // longest row, or holds a byte with no rank.
    EXPECT_EQ(std::vector<Rank>(got, got + count), row.want.empty() ? std::vector<Rank>{} : ranks_of(*row.vocab, row.want));
  }
}

}  // namespace
}  // namespace druvo::bpe
