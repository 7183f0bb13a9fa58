#include "bpe/piece_lookup.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bpe/rank_map.h"
#include "bpe/scanner.h"
#include "bpe/toy_vocab.h"

namespace druvo::bpe {
namespace {

using Ranks = std::vector<Rank>;

// Whole tokens of the lengths the lookup treats apart: settled by the HotFinder (3 bytes),
// by a lookup out of line and cached in the short table (10, 16), longer ones (17, 24, 40).
const std::vector<std::string>& long_tokens() {
  static const std::vector<std::string> tokens = {"abc", "abcdefghij", "abcdefghijklmnop", "abcdefghijklmnopq",
                                                  std::string(24, 'x'), std::string(40, 'y')};
  return tokens;
}

const EncoderMap& vocab() {
  static const EncoderMap v = [] {
    EncoderMap m = toy::vocab_with({});
    Rank rank = 5000;
    for (const std::string& t : long_tokens()) m.emplace(t, rank++);
    return m;
  }();
  return v;
}

const RankMap& rank_map() {
  static const RankMap m = RankMap::from_encoder(vocab());
  return m;
}

// The ranks of a piece's single bytes.
Ranks byte_ranks(std::string_view piece) {
  Ranks out;
  for (const char c : piece) out.push_back(vocab().at(std::string(1, c)));
  return out;
}

// What a merge was asked, piece by piece.
struct MergeLog {
  std::map<std::string, int> short_steps;
  std::map<std::string, int> long_ways;
  int calls(std::string_view piece) const {
    const std::string key(piece);
    return (short_steps.contains(key) ? short_steps.at(key) : 0) + (long_ways.contains(key) ? long_ways.at(key) : 0);
  }
};

// A toy merge that gives every piece as its single bytes: pieces of up to `short_max` bytes
// by the short step, the rest the long way.
struct ByteMerge {
  std::size_t short_max;
  MergeLog* log;

  std::size_t short_into(std::string_view piece, Rank* dst) const {
    if (piece.empty() || piece.size() > short_max) return 0;
    ++log->short_steps[std::string(piece)];
    const Ranks ranks = byte_ranks(piece);
    std::copy(ranks.begin(), ranks.end(), dst);
    return ranks.size();
  }
  void long_way(std::string_view piece, std::vector<Rank>& out) const {
    ++log->long_ways[std::string(piece)];
    const Ranks ranks = byte_ranks(piece);
    out.insert(out.end(), ranks.begin(), ranks.end());
  }
};

// Encodes the pieces (joined into one text) with one lookup, handing them over in batches
// of `batch` pieces, one run() each.
Ranks encode(PieceCache& cache, const std::vector<std::string>& pieces, WholeTokenLookups whole, MergeLog& log,
             std::size_t batch = SIZE_MAX, std::size_t short_max = 6) {
  std::string text;
  std::vector<Piece> at;
  for (const std::string& p : pieces) {
    at.push_back({text.size(), text.size() + p.size()});
    text += p;
  }
  Ranks out = {7};  // ranks are appended after what is there
  PieceLookup<ByteMerge> lookup(rank_map(), cache, text, out, ByteMerge{short_max, &log}, whole);
  for (std::size_t first = 0; first < at.size(); first += batch) {
    const std::size_t last = std::min(at.size(), first + std::min(batch, at.size() - first));
    lookup.run([&](auto& step) {
      for (std::size_t i = first; i < last; ++i) step(at[i].start, at[i].end);
    });
  }
  lookup.finish();
  EXPECT_EQ(out.front(), 7u);
  return Ranks(out.begin() + 1, out.end());
}

Ranks cached(const PieceCache& cache, std::string_view piece) {
  Ranks out;
  cache.find(piece, PieceCache::hash_of(piece), out);
  return out;
}

const WholeTokenLookups kSettings[] = {
    {.unlooked_from = WholeTokenLookups::kNoLimit, .caches_long_tokens = false},
    {.unlooked_from = WholeTokenLookups::kNoLimit, .caches_long_tokens = true},
    {.unlooked_from = 16, .caches_long_tokens = true},
    {.unlooked_from = 17, .caches_long_tokens = false},
    {.unlooked_from = 20, .caches_long_tokens = true},
};

// A token below `unlooked_from` bytes comes out whole and the merge never sees it; from
// that length on it is merged. A token that the HotFinder settles inline is not cached, one
// found out of line is cached up to sixteen bytes and beyond when the setting says so, and
// a merged piece is cached where its ranks fit.
TEST(PieceLookup, WholeTokenLookupsAndCachingFollowTheSetting) {
  for (const WholeTokenLookups& whole : kSettings) {
    for (const std::string& token : long_tokens()) {
      SCOPED_TRACE(fmt::format("unlooked_from {} caches_long_tokens {} token of {} bytes", whole.unlooked_from,
                               whole.caches_long_tokens, token.size()));
      PieceCache cache;
      MergeLog log;
      const Ranks got = encode(cache, {token}, whole, log);
      const bool looked_up = token.size() < whole.unlooked_from;
      const Rank rank = vocab().at(token);
      if (looked_up) {
        EXPECT_EQ(got, Ranks{rank});
        EXPECT_EQ(log.calls(token), 0);
        const bool inline_hit = token.size() <= 8;
        const bool kept = !inline_hit && (token.size() <= PieceCache::kShortPiece || whole.caches_long_tokens);
        EXPECT_EQ(cached(cache, token), kept ? Ranks{rank} : Ranks{});
      } else {
        EXPECT_EQ(got, byte_ranks(token));
        EXPECT_EQ(log.calls(token), 1);
        EXPECT_EQ(cached(cache, token), PieceCache::fits(token.size(), got.size()) ? got : Ranks{});
      }
    }
  }
}

// Pieces that are no token, tokens and empty pieces, recurring over thousands of pieces
// (many times the lookup's buffer), handed over at once and in small batches: the ranks
// are each piece's own (the token, else its bytes); a piece is merged by the step its
// length chooses, once unless its ranks do not fit in the cache, and a second encoding with
// the same cache merges none of those that fit.
TEST(PieceLookup, RecurringPiecesInBatchesGiveEachPieceItsOwnRanks) {
  std::mt19937 rng(31);
  std::vector<std::string> units = long_tokens();
  units.push_back("");
  for (const std::size_t len : {1, 2, 3, 5, 6, 7, 8, 9, 12, 16, 17, 30, 60, 300}) {
    for (int k = 0; k < 3; ++k) units.push_back(toy::random_piece(rng, len, "klmnop \xc3\xa9"));
  }
  std::vector<std::string> pieces;
  for (int i = 0; i < 6000; ++i) pieces.push_back(units[rng() % units.size()]);
  for (const WholeTokenLookups& whole : kSettings) {
    SCOPED_TRACE(fmt::format("unlooked_from {} caches_long_tokens {}", whole.unlooked_from, whole.caches_long_tokens));
    Ranks expected;
    for (const std::string& p : pieces) {
      const auto token = vocab().find(p);
      const Ranks own = token != vocab().end() && p.size() < whole.unlooked_from ? Ranks{token->second} : byte_ranks(p);
      expected.insert(expected.end(), own.begin(), own.end());
    }
    ASSERT_GT(expected.size(), 4000u);
    for (const std::size_t batch : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
      SCOPED_TRACE(batch);
      PieceCache cache;
      MergeLog first;
      EXPECT_EQ(encode(cache, pieces, whole, first, batch), expected);
      MergeLog second;
      EXPECT_EQ(encode(cache, pieces, whole, second, batch), expected);
      for (const std::string& u : units) {
        const bool merged = !vocab().contains(u) || u.size() >= whole.unlooked_from;
        const bool kept = PieceCache::fits(u.size(), byte_ranks(u).size());
        if (!merged) {
          EXPECT_EQ(first.calls(u), 0) << u.size();
          continue;
        }
        if (u.empty()) continue;  // no ranks, none cached: the long way each time
        const auto& steps = u.size() <= 6 ? first.short_steps : first.long_ways;
        EXPECT_TRUE(steps.contains(u)) << u.size();
        if (kept) {
          EXPECT_EQ(first.calls(u), 1) << u.size();
          EXPECT_EQ(second.calls(u), 0) << u.size();
        }
      }
    }
  }
}

}  // namespace
}  // namespace druvo::bpe
