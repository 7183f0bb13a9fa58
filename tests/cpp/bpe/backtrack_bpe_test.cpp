#include "bpe/backtrack_bpe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "bpe/adaptive_bpe.h"
#include "bpe/byte_pair_merge.h"
#include "bpe/rank_map.h"
#include "bpe/toy_vocab.h"

namespace druvo::bpe {
namespace {

BacktrackBpe build(const std::vector<std::string>& tokens) {
  return BacktrackBpe::from_tokens(std::span<const std::string>(tokens));
}

std::vector<Rank> encode(const BacktrackBpe& bpe, std::string_view piece) {
  std::vector<Rank> out;
  auto status = bpe.encode(piece, out);
  EXPECT_TRUE(status.has_value()) << status.error().to_text();
  return out;
}

// The vocabulary in rank order.
std::vector<std::string> tokens_by_rank(const EncoderMap& v) {
  std::vector<std::string> tokens(v.size());
  for (const auto& [bytes, rank] : v) tokens.at(rank) = bytes;
  return tokens;
}

// The single bytes at ranks 0..255, then `extra` at 256, 257, ...
std::vector<std::string> bytes_then(std::initializer_list<std::string> extra) {
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  tokens.insert(tokens.end(), extra);
  return tokens;
}

TEST(BacktrackBpe, BacktracksWhereAMergeOfLowerRankIntervenes) {
  // 'ab' is tried first at offset 0, but 'c' may not follow it: 'b' + 'c' merges (3)
  // before 'ab' is formed (4). Offset 2 becomes a dead end; 'a' then 'bc' follow.
  const BacktrackBpe bpe = build({"a", "b", "c", "bc", "ab"});
  EXPECT_EQ(bpe.merge_parts(3), (BacktrackBpe::Parts{1, 2}));
  EXPECT_EQ(bpe.merge_parts(4), (BacktrackBpe::Parts{0, 1}));
  EXPECT_EQ(bpe.pair_merge(1, 2), 3u);
  EXPECT_EQ(bpe.pair_merge(0, 1), 4u);
  EXPECT_EQ(bpe.pair_merge_size(), 2u);
  EXPECT_FALSE(bpe.pair_is_valid(4, 2));  // 'ab' then 'c'
  EXPECT_TRUE(bpe.pair_is_valid(0, 3));   // 'a' then 'bc'
  EXPECT_EQ(encode(bpe, "abc"), (std::vector<Rank>{0, 3}));
  // The classic merge agrees.
  const EncoderMap v = {{"a", 0}, {"b", 1}, {"c", 2}, {"bc", 3}, {"ab", 4}};
  std::vector<Rank> classic;
  byte_pair_encode("abc", v, classic);
  EXPECT_EQ(classic, (std::vector<Rank>{0, 3}));
  EXPECT_EQ(bpe.debug(), "BacktrackBpe(tokens=5)");
}

TEST(BacktrackBpe, TablesOfSingleBytesAndUnrelatedTokens) {
  // 'abc' has no split into two tokens: it is formed by no merge, so nothing is ever
  // refused and encoding is greedy longest-prefix.
  const BacktrackBpe bpe = build(bytes_then({"abc", "xyzw"}));
  for (Rank t = 0; t < 256; ++t) {
    ASSERT_EQ(bpe.longest_prefix(t), kNoRank);
    ASSERT_EQ(bpe.merge_parts(t), (BacktrackBpe::Parts{t, t}));
  }
  EXPECT_EQ(bpe.longest_prefix(256), Rank{'a'});
  EXPECT_EQ(bpe.merge_parts(256), (BacktrackBpe::Parts{256, 256}));
  EXPECT_EQ(bpe.pair_merge_size(), 0u);
  EXPECT_TRUE(bpe.pair_is_valid('a', 'b'));
  EXPECT_EQ(encode(bpe, "abcabxyzwxyz"),
            (std::vector<Rank>{256, 'a', 'b', 257, 'x', 'y', 'z'}));
}

TEST(BacktrackBpe, EncodeEdgeCases) {
  const std::vector<std::string> tokens = bytes_then({"ab", "abab", "aba", "ba"});
  const BacktrackBpe bpe = build(tokens);
  EncoderMap v;
  for (std::size_t t = 0; t < tokens.size(); ++t) v.emplace(tokens[t], static_cast<Rank>(t));
  struct Row {
    const char* name;
    std::string piece;
    std::vector<Rank> want;
  };
  const Row rows[] = {
      {"empty piece", "", {}},
      {"single byte", "z", {'z'}},
      {"whole token", "abab", {257}},
      {"'ab' then 'ab' + 'a'", "aba", {258}},
      {"'ba' is never formed", "bab", {'b', 256}},
      {"repeated", "ababab", {257, 256}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Rank> out{7};
    ASSERT_TRUE(bpe.encode(row.piece, out).has_value());
    std::vector<Rank> want{7};
    want.insert(want.end(), row.want.begin(), row.want.end());
    EXPECT_EQ(out, want);
    std::vector<Rank> classic{7};
    byte_pair_encode(row.piece, v, classic);
    EXPECT_EQ(classic, want);
  }
}

TEST(BacktrackBpe, BuildingTwiceGivesTheSameTables) {
  const auto corpus = toy::toy_corpus(9, 2000, "abcdef");
  const auto tokens = tokens_by_rank(toy::train_bpe(corpus, 200));
  const BacktrackBpe one = build(tokens);
  const BacktrackBpe two = build(tokens);
  ASSERT_EQ(one.token_count(), tokens.size());
  for (Rank t = 0; t < tokens.size(); ++t) {
    ASSERT_EQ(one.token(t), tokens[t]);
    ASSERT_EQ(one.longest_prefix(t), two.longest_prefix(t));
    ASSERT_EQ(one.merge_parts(t), two.merge_parts(t));
  }
  EXPECT_EQ(one.pair_merge_size(), two.pair_merge_size());
  // Training forms every token above 255 from two lower ones.
  EXPECT_EQ(one.pair_merge_size(), tokens.size() - 256);
}

TEST(BacktrackBpe, BuildsOnlyFromRanksWithoutGaps) {
  EXPECT_TRUE(BacktrackBpe::from_encoder(toy::byte_vocab(0)).has_value());
  EXPECT_FALSE(BacktrackBpe::from_encoder(toy::byte_vocab(3)).has_value());  // starts at 3
  EncoderMap gap = toy::byte_vocab(0);
  gap["ab"] = 300;
  EXPECT_FALSE(BacktrackBpe::from_encoder(gap).has_value());
  gap["ab"] = 256;
  const auto built = BacktrackBpe::from_encoder(gap);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(encode(*built, "xab"), (std::vector<Rank>{'x', 256}));
}

TEST(BacktrackBpe, PieceWithoutEncodingIsAnError) {
  // No single 'q': the piece cannot be encoded, and nothing is appended.
  std::vector<std::string> tokens = bytes_then({"ab"});
  tokens['q'] = "\xff\xfe";
  const BacktrackBpe bpe = build(tokens);
  struct Row {
    std::string piece;
    NoEncodingError want;
    const char* text;
  };
  const Row rows[] = {
      {"abq", {3, 2}, "no token starts at byte 2 of a piece of 3 bytes"},
      {"q", {1, 0}, "no token starts at byte 0 of a piece of 1 bytes"},
      {std::string(3000, 'a') + "q", {3001, 3000}, "no token starts at byte 3000 of a piece of 3001 bytes"},
  };
  for (const Row& row : rows) {
    std::vector<Rank> out{1, 2};
    auto status = bpe.encode(row.piece, out);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), row.want);
    EXPECT_EQ(status.error().to_text(), row.text);
    EXPECT_EQ(out, (std::vector<Rank>{1, 2}));
  }
}

TEST(BacktrackBpe, EmptyTokenNeverMatches) {
  std::vector<std::string> tokens = bytes_then({"ab", ""});
  const BacktrackBpe bpe = build(tokens);
  EXPECT_EQ(bpe.longest_match("zzz"), Rank{'z'});
  EXPECT_EQ(bpe.longest_match(""), kNoRank);
  EXPECT_EQ(encode(bpe, "abz"), (std::vector<Rank>{256, 'z'}));
  EXPECT_EQ(bpe.merge_parts(257), (BacktrackBpe::Parts{257, 257}));
}

TEST(BacktrackBpe, EqualsClassicMergeOnTrainedVocabularies) {
  const std::string alphabet = "abcdefgh";
  std::mt19937 rng(41);
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    const auto corpus = toy::toy_corpus(seed * 7, 4000, alphabet);
    const EncoderMap v = toy::train_bpe(corpus, 200 + 60 * seed);
    const RankMap m = RankMap::from_encoder(v);
    const auto bpe = BacktrackBpe::from_encoder(v);
    ASSERT_TRUE(bpe.has_value());
    for (int k = 0; k < 400; ++k) {
      const std::size_t n = 1 + (k < 350 ? rng() % 40 : rng() % 5000);
      const std::string piece = k % 5 == 4 ? toy::random_piece(rng, n, "abcdefgh \xc3\xa9")
                                           : toy::random_piece(rng, n, alphabet, &corpus);
      std::vector<Rank> want;
      adaptive_bpe_merge(piece, m, want);  // the linear order at every length
      ASSERT_EQ(encode(*bpe, piece), want) << "seed " << seed << " piece " << piece;
    }
  }
}

// Tokens far longer than the lengths the encoder keeps beside each token (runs of 'a'
// and 'b' up to 1,024 bytes, 'ab' words of up to 512): every shorter candidate and every
// token dropped at a dead end must still come with its true length.
TEST(BacktrackBpe, LongTokensEqualClassicMerge) {
  EncoderMap v = toy::byte_vocab(0);
  std::vector<std::string> tokens = bytes_then({});
  const auto add = [&](const std::string& t) {
    if (v.emplace(t, static_cast<Rank>(tokens.size())).second) tokens.push_back(t);
  };
  for (std::size_t n = 2; n <= 1024; n *= 2) {
    add(std::string(n, 'a'));
    add(std::string(n, 'b'));
  }
  // Runs of 'a' of 3 * 2^k bytes and of 257, 258 and 320 bytes, each formed by two
  // runs before it.
  for (std::size_t n = 3; n <= 768; n *= 2) add(std::string(n, 'a'));
  for (const std::size_t n : {257u, 258u, 320u}) add(std::string(n, 'a'));
  add("ab");
  std::string word = "ab";
  while (word.size() < 512) {
    word += word;
    add(word);
  }
  const RankMap m = RankMap::from_encoder(v);
  const auto bpe = BacktrackBpe::from_encoder(v);
  ASSERT_TRUE(bpe.has_value());
  ASSERT_TRUE(bpe->every_token_is_merged());
  std::mt19937 rng(3);
  for (int k = 0; k < 300; ++k) {
    std::string piece;
    for (int parts = 1 + static_cast<int>(rng() % 4); parts > 0; --parts) {
      const std::size_t n = 1 + rng() % 1500;
      switch (rng() % 3) {
        case 0: piece += std::string(n, 'a'); break;
        case 1: piece += std::string(n, 'b'); break;
        default: piece += word.substr(0, std::min(n, word.size())); break;
      }
    }
    std::vector<Rank> want;
    adaptive_bpe_merge(piece, m, want);
    ASSERT_EQ(encode(*bpe, piece), want) << "piece of " << piece.size() << " bytes";
  }
}

// Vocabularies with random tokens at random ranks (often formed by no merge, for
// example a token ranked below a part of it): where every_token_is_merged holds, the
// encoder gives what the adaptive merge gives for every text of up to seven letters; and
// on some of the others it does not, so the property is what decides.
TEST(BacktrackBpe, EveryTokenMergedMeansTheMergesResult) {
  const std::string alphabet = "abc";
  std::vector<std::string> texts = {""};
  std::vector<std::string> all;
  for (int len = 1; len <= 7; ++len) {
    std::vector<std::string> longer;
    for (const std::string& t : texts) {
      for (char c : alphabet) longer.push_back(t + c);
    }
    texts = std::move(longer);
    all.insert(all.end(), texts.begin(), texts.end());
  }
  int merged_vocabs = 0;
  int differing_vocabs = 0;
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    std::mt19937 rng(seed);
    // The single bytes first, then tokens each made of two earlier ones (as training
    // makes them), some at shuffled ranks and some random strings.
    std::vector<std::string> extra;
    std::vector<std::string> parts = {"a", "b", "c"};
    while (extra.size() < 4 + seed % 12) {
      std::string t;
      if (rng() % 5 != 0) {
        t = parts[rng() % parts.size()] + parts[rng() % parts.size()];
      } else {
        for (std::size_t j = 2 + rng() % 3; j > 0; --j) t += alphabet[rng() % alphabet.size()];
      }
      if (t.size() <= 6 && std::find(extra.begin(), extra.end(), t) == extra.end()) {
        extra.push_back(t);
        parts.push_back(t);
      }
    }
    if (seed % 3 == 0) std::shuffle(extra.begin(), extra.end(), rng);
    std::vector<std::string> tokens;
    for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
    tokens.insert(tokens.end(), extra.begin(), extra.end());
    EncoderMap v;
    for (std::size_t r = 0; r < tokens.size(); ++r) v.emplace(tokens[r], static_cast<Rank>(r));
    const RankMap m = RankMap::from_encoder(v);
    const BacktrackBpe bpe = build(tokens);
    bool differs = false;
    for (const std::string& text : all) {
      std::vector<Rank> want;
      adaptive_bpe_merge(text, m, want);
      if (encode(bpe, text) != want) {
        differs = true;
        ASSERT_FALSE(bpe.every_token_is_merged()) << "seed " << seed << " text " << text;
      }
    }
    merged_vocabs += bpe.every_token_is_merged();
    differing_vocabs += differs;
  }
  EXPECT_GT(merged_vocabs, 20);
  EXPECT_GT(differing_vocabs, 20);
}

}  // namespace
}  // namespace druvo::bpe
