#include "bpe/rank_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "bpe/toy_vocab.h"
#include "bpe/vocab_file.h"

namespace druvo::bpe {
namespace {

using toy::byte_vocab;
using toy::vocab_with;

TEST(RankMap, SingleBytesOnlyLeaveTheHashTableEmpty) {
  const RankMap map = RankMap::from_encoder(byte_vocab());
  EXPECT_EQ(map.rest_size(), 0u);
  EXPECT_EQ(map.debug(), "RankMap(rest=0)");
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(map.get(std::string(1, static_cast<char>(b))), static_cast<Rank>(b));
  }
  // Three bytes and more: no token, and no hash table to ask.
  EXPECT_EQ(map.get(std::string_view("abc")), std::nullopt);
  EXPECT_EQ(map.get(std::string_view("ab")), std::nullopt);
}

TEST(RankMap, TwoByteTableIsIndexedBigEndian) {
  const RankMap map = RankMap::from_encoder(vocab_with({{"AB", 7}}));
  // 0x41 0x42 sits at 65 * 256 + 66 = 16,706; the swapped order is another entry.
  EXPECT_EQ(map.two_byte_rank(0x41, 0x42), 7u);
  EXPECT_EQ(map.two_byte_rank(0x42, 0x41), kNoRank);
  EXPECT_EQ(map.get(std::string_view("AB")), 7u);
  EXPECT_EQ(map.get(std::string_view("BA")), std::nullopt);
}

TEST(RankMap, LookupsTable) {
  const RankMap map = RankMap::from_encoder(
      vocab_with({{"ab", 1}, {"abc", 2}, {"abcd", 3}, {"", 4}, {std::string("\0\xff", 2), 5}}));
  EXPECT_EQ(map.rest_size(), 3u);  // "abc", "abcd" and the empty token
  EXPECT_EQ(map.debug(), "RankMap(rest=3)");
  struct Row {
    std::optional<std::string_view> span;
    std::optional<Rank> want;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt},                  // no span
      {std::string_view("ab"), 1},                   // two-byte table
      {std::string_view("ba"), std::nullopt},        // two-byte miss, rest not consulted
      {std::string_view("abc"), 2},                  // rest
      {std::string_view("abcd"), 3},                 //
      {std::string_view("abce"), std::nullopt},      // rest miss
      {std::string_view(""), 4},                     // the empty token lives in rest
      {std::string_view("\0\xff", 2), 5},            // bytes, not text
      {std::string_view("a"), 1000 + 'a'},           // one-byte table
  };
  for (const Row& row : rows) {
    EXPECT_EQ(map.get(row.span), row.want) << (row.span ? *row.span : "<none>");
  }
}

TEST(RankMap, LargestRankReadsAsAbsent) {
  const RankMap map = RankMap::from_encoder(vocab_with({{"xy", kNoRank}, {"xyz", kNoRank}}));
  EXPECT_EQ(map.get(std::string_view("xy")), std::nullopt);
  EXPECT_EQ(map.get(std::string_view("xyz")), std::nullopt);
}

TEST(RankMap, AgreesWithTheEncoderOnEveryByteString) {
  const EncoderMap v = toy::random_vocab(7, 3000, "abcdef\xc3\xa9", 12);
  const RankMap map = RankMap::from_encoder(v);
  EXPECT_EQ(map.rest_size() + 256u, v.size() - [&] {
    std::size_t two = 0;
    for (const auto& [b, r] : v) two += b.size() == 2;
    return two;
  }());
  for (const auto& [bytes, rank] : v) {
    ASSERT_EQ(map.get(bytes), rank) << bytes;
  }
  std::mt19937 rng(11);
  for (int k = 0; k < 20000; ++k) {
    const std::string s = toy::random_piece(rng, rng() % 13, "abcdef\xc3\xa9");
    auto it = v.find(s);
    const std::optional<Rank> want =
        it == v.end() ? std::nullopt : std::optional<Rank>(it->second);
    ASSERT_EQ(map.get(s), want) << s;
  }
}

TEST(RankMap, AgreesWithTheEncoderOnO200k) {
  const auto path = toy::find_vocab_file("o200k_base.tiktoken");
  ASSERT_TRUE(path.has_value()) << "o200k_base.tiktoken not found; set DRUVO_VOCAB_DIR";
  const EncoderMap v = toy::load_rank_text(*path);
  ASSERT_EQ(v.size(), 199998u);
  const RankMap map = RankMap::from_encoder(v);
  EXPECT_EQ(map.rest_size(), v.size() - 256 - [&] {
    std::size_t two = 0;
    for (const auto& [b, r] : v) two += b.size() == 2;
    return two;
  }());
  for (const auto& [bytes, rank] : v) {
    ASSERT_EQ(map.rank_of(bytes), rank);
    // Same length, one byte changed: almost always no token.
    std::string other = bytes;
    other[other.size() / 2] ^= 0x20;
    auto it = v.find(other);
    ASSERT_EQ(map.rank_of(other), it == v.end() ? kNoRank : it->second);
  }
}

// piece_rank (pieces of up to eight bytes read in one load when eight bytes are
// readable) gives rank_of's answer for every token and for near misses, with the piece
// at the end of its text (no byte readable after it) and inside a longer text, for
// tokens in either of the two tables and at every length around the one-load limit.
TEST(RankMap, PieceRankEqualsRankOfOnO200k) {
  const auto path = toy::find_vocab_file("o200k_base.tiktoken");
  ASSERT_TRUE(path.has_value()) << "o200k_base.tiktoken not found; set DRUVO_VOCAB_DIR";
  const EncoderMap v = toy::load_rank_text(*path);
  const RankMap map = RankMap::from_encoder(v);
  std::size_t longer = 0;
  const auto check = [&](const std::string& piece) {
    const Rank want = map.rank_of(piece);
    // Alone: the piece ends its text.
    const std::string alone = piece;
    ASSERT_EQ(map.piece_rank(alone, alone.data() + alone.size()), want) << piece;
    // Followed by bytes that would change a longer read.
    const std::string within = piece + std::string("\xFFzz\x00qqqqqq", 10);
    ASSERT_EQ(map.piece_rank(std::string_view(within).substr(0, piece.size()), within.data() + within.size()), want)
        << piece;
  };
  for (const auto& [bytes, rank] : v) {
    ASSERT_EQ(map.rank_of(bytes), rank);
    check(bytes);
    longer += bytes.size() >= 3;
    std::string other = bytes;
    other[other.size() / 2] ^= 0x20;
    check(other);
    check(bytes + "e");
    if (bytes.size() > 1) check(bytes.substr(1));
  }
  EXPECT_GT(longer, RankMap::kHotTokens);  // both tables hold tokens
  std::mt19937 rng(5);
  for (int k = 0; k < 20000; ++k) check(toy::random_piece(rng, 1 + rng() % 12, toy::kProbeBytes));
}

TEST(RankMap, PieceRankOnASmallVocabulary) {
  // Fewer long tokens than the hot table holds: all of them are hot.
  const RankMap map = RankMap::from_encoder(
      vocab_with({{"ab", 1}, {"abc", 2}, {"abcdefgh", 3}, {"abcdefghi", 4}, {std::string("\0\0\0", 3), 5}}));
  const std::string text = std::string("abcdefghi") + std::string("\0\0\0", 3);
  const char* end = text.data() + text.size();
  const std::string_view t(text);
  EXPECT_EQ(map.piece_rank(t.substr(0, 1), end), 1000u + 'a');
  EXPECT_EQ(map.piece_rank(t.substr(0, 2), end), 1u);
  EXPECT_EQ(map.piece_rank(t.substr(0, 3), end), 2u);
  EXPECT_EQ(map.piece_rank(t.substr(0, 4), end), kNoRank);
  EXPECT_EQ(map.piece_rank(t.substr(0, 8), end), 3u);
  EXPECT_EQ(map.piece_rank(t.substr(0, 9), end), 4u);
  EXPECT_EQ(map.piece_rank(t.substr(9, 3), end), 5u);  // zero bytes are key bytes
  EXPECT_EQ(map.piece_rank(t.substr(8, 3), end), kNoRank);
  const RankMap bytes_only = RankMap::from_encoder(byte_vocab());
  EXPECT_EQ(bytes_only.piece_rank(t.substr(0, 3), end), kNoRank);
  EXPECT_EQ(bytes_only.piece_rank(t.substr(0, 9), end), kNoRank);
}

// The encoder's piece loop asks the HotFinder first and piece_rank_beyond_hot only when it
// finds nothing: together they give rank_of's answer for every token and near miss,
// alone and inside a longer text. The HotFinder itself never gives a wrong rank, and it
// finds a token of three to eight bytes exactly when the token is among the kHotTokens
// lowest ranks of three bytes or more.
TEST(RankMap, HotFinderThenBeyondEqualsRankOfOnO200k) {
  const auto path = toy::find_vocab_file("o200k_base.tiktoken");
  ASSERT_TRUE(path.has_value()) << "o200k_base.tiktoken not found; set DRUVO_VOCAB_DIR";
  const EncoderMap v = toy::load_rank_text(*path);
  const RankMap map = RankMap::from_encoder(v);
  const RankMap::HotFinder hot = map.hot_finder();
  std::vector<Rank> longer_ranks;
  for (const auto& [bytes, rank] : v) {
    if (bytes.size() >= 3) longer_ranks.push_back(rank);
  }
  ASSERT_GT(longer_ranks.size(), RankMap::kHotTokens);
  std::nth_element(longer_ranks.begin(), longer_ranks.begin() + RankMap::kHotTokens, longer_ranks.end());
  const Rank first_cold = longer_ranks[RankMap::kHotTokens];
  std::size_t found_hot = 0;
  const auto check = [&](const std::string& piece) {
    const Rank want = map.rank_of(piece);
    const std::string within = piece + std::string("\xFFzz\x00qqqqqq", 10);
    for (const std::string_view at : {std::string_view(piece), std::string_view(within).substr(0, piece.size())}) {
      const char* end = at.data() + (at.data() == piece.data() ? piece.size() : within.size());
      const Rank r = hot.find(at, end);
      if (r != kNoRank) {
        ASSERT_EQ(r, want) << piece;
      } else {
        ASSERT_EQ(map.piece_rank_beyond_hot(at, end), want) << piece;
      }
      if (piece.size() >= 3 && piece.size() <= 8 && want != kNoRank) {
        ASSERT_EQ(r != kNoRank, want < first_cold) << piece;
        found_hot += r != kNoRank;
      }
    }
  };
  for (const auto& [bytes, rank] : v) {
    check(bytes);
    std::string other = bytes;
    other[other.size() / 2] ^= 0x20;
    check(other);
    check(bytes + "e");
  }
  EXPECT_GT(found_hot, 0u);
  std::mt19937 rng(9);
  for (int k = 0; k < 20000; ++k) check(toy::random_piece(rng, 1 + rng() % 12, toy::kProbeBytes));
}

// The HotFinder answers a piece of one or two bytes from the first hash table, where the
// other lookups read the flat tables: for every one- and two-byte string, at the end of
// its text and followed by other bytes, it gives the flat tables' rank (a token is
// always found there; a string that is no token is not, and piece_rank_beyond_hot then
// says so too). Vocabularies: o200k, one with some bytes missing, zero bytes in tokens, a
// rank that reads as absent, two tokens sharing a rank, sparse ranks, and more two-byte
// tokens than a first table of the usual size has room for.
TEST(RankMap, HotFinderAgreesWithTheFlatTablesOnEveryShortString) {
  std::vector<std::pair<std::string, EncoderMap>> vocabs;
  {
    const auto path = toy::find_vocab_file("o200k_base.tiktoken");
    ASSERT_TRUE(path.has_value()) << "o200k_base.tiktoken not found; set DRUVO_VOCAB_DIR";
    vocabs.emplace_back("o200k", toy::load_rank_text(*path));
  }
  {
    EncoderMap v;
    for (int b = 0; b < 256; b += 3) v.emplace(std::string(1, static_cast<char>(b)), static_cast<Rank>(b));
    v.emplace(std::string("\0\0", 2), 400);
    v.emplace(std::string("a\0", 2), 401);
    v.emplace(std::string("\0a", 2), 402);
    v.emplace("ab", 0xFFFFFFFFu);
    v.emplace("cd", 403);
    v.emplace("ce", 403);
    v.emplace("abc", 404);
    vocabs.emplace_back("gaps, zero bytes, shared ranks", std::move(v));
  }
  {
    EncoderMap v = byte_vocab(50000);
    std::mt19937 rng(17);
    for (int i = 0; i < 9000; ++i) {
      v.emplace(std::string{static_cast<char>(rng()), static_cast<char>(rng())}, static_cast<Rank>(7 * i + 3));
      v.emplace(toy::random_piece(rng, 3 + rng() % 6, "abcdefghij"), static_cast<Rank>(7 * i + 5));
    }
    vocabs.emplace_back("many two-byte tokens, sparse ranks", std::move(v));
  }
  for (const auto& [name, v] : vocabs) {
    SCOPED_TRACE(name);
    const RankMap map = RankMap::from_encoder(v);
    const RankMap::HotFinder hot = map.hot_finder();
    const auto check = [&](const std::string& piece, Rank want) {
      // Eight bytes readable from the piece's start, with a zero byte among them.
      const std::string within = piece + std::string("\xFFz\x00qqqqqq", 10);
      for (const std::string_view at : {std::string_view(piece), std::string_view(within).substr(0, piece.size())}) {
        const char* end = at.data() + (at.data() == piece.data() ? piece.size() : within.size());
        const Rank r = hot.find(at, end);
        ASSERT_EQ(r, want) << name << " " << testing::PrintToString(piece);
        if (r == kNoRank) {
          ASSERT_EQ(map.piece_rank_beyond_hot(at, end), kNoRank);
        }
      }
    };
    for (int b0 = 0; b0 < 256; ++b0) {
      check(std::string(1, static_cast<char>(b0)), map.one_byte_rank(static_cast<std::uint8_t>(b0)));
      for (int b1 = 0; b1 < 256; ++b1) {
        check(std::string{static_cast<char>(b0), static_cast<char>(b1)},
              map.two_byte_rank(static_cast<std::uint8_t>(b0), static_cast<std::uint8_t>(b1)));
      }
    }
    // The tokens themselves: every one found with its rank.
    for (const auto& [bytes, rank] : v) {
      if (bytes.size() == 1 || bytes.size() == 2) check(bytes, rank);
    }
  }
}

// A map whose hash tables are empty (only one- and two-byte tokens) has a HotFinder too.
TEST(RankMap, HotFinderOfAMapWithoutLongTokens) {
  const RankMap map = RankMap::from_encoder(vocab_with({{"ab", 1}}));
  const RankMap::HotFinder hot = map.hot_finder();
  const std::string text = "abcdefghij";
  const char* end = text.data() + text.size();
  const std::string_view t(text);
  EXPECT_EQ(hot.find(t.substr(0, 1), end), 1000u + 'a');
  EXPECT_EQ(hot.find(t.substr(0, 2), end), 1u);
  EXPECT_EQ(hot.find(t.substr(1, 2), end), kNoRank);
  for (std::size_t len = 3; len <= 10; ++len) {
    EXPECT_EQ(hot.find(t.substr(0, len), end), kNoRank) << len;
    EXPECT_EQ(map.piece_rank_beyond_hot(t.substr(0, len), end), kNoRank) << len;
  }
}

// The first hash table holds the kHotTokens lowest ranks of three bytes or more, however
// the ranks are laid out: dense, sparse, or shared by two tokens. Every token is found
// with its rank, and the HotFinder finds a token exactly when its rank is below the
// first one left out (for distinct ranks) and never gives a wrong rank.
TEST(RankMap, TheFirstTableHoldsTheLowestRanksWhateverTheirLayout) {
  std::mt19937 rng(21);
  std::vector<std::string> tokens;
  {
    std::set<std::string> seen;
    while (seen.size() < RankMap::kHotTokens + 9000) {
      seen.insert(toy::random_piece(rng, 3 + rng() % 6, "abcdefghijklmnop\xc3\xa9"));
    }
    tokens.assign(seen.begin(), seen.end());
    std::shuffle(tokens.begin(), tokens.end(), rng);
  }
  struct Layout {
    const char* name;
    Rank (*rank)(std::size_t i);
    bool distinct;
  };
  const Layout layouts[] = {
      {"dense", [](std::size_t i) { return static_cast<Rank>(1000 + i); }, true},
      {"sparse", [](std::size_t i) { return static_cast<Rank>(7 * i + 50); }, true},
      {"shared", [](std::size_t i) { return static_cast<Rank>(300 + i / 2); }, false},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    EncoderMap v = byte_vocab();
    for (std::size_t i = 0; i < tokens.size(); ++i) v.emplace(tokens[i], layout.rank(i));
    const RankMap map = RankMap::from_encoder(v);
    const RankMap::HotFinder hot = map.hot_finder();
    const Rank first_cold = layout.rank(RankMap::kHotTokens);
    std::size_t found_hot = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const std::string& t = tokens[i];
      const Rank want = layout.rank(i);
      ASSERT_EQ(map.rank_of(t), want) << t;
      const Rank r = hot.find(t, t.data() + t.size());
      if (r != kNoRank) {
        ASSERT_EQ(r, want) << t;
        ++found_hot;
      }
      if (layout.distinct) {
        ASSERT_EQ(r != kNoRank, want < first_cold) << t;
      }
    }
    EXPECT_EQ(found_hot, RankMap::kHotTokens);
  }
}

}  // namespace
}  // namespace druvo::bpe
