// A vocabulary given as a rank list builds the same tables and the same engine as the
// same entries given as an encoder map.
#include "bpe/vocabulary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bpe/core_bpe.h"
#include "bpe/toy_vocab.h"
#include "bpe/vocab_file.h"

namespace druvo::bpe {
namespace {

// The parts of a rank list of `tokens` (in rank order).
struct RankList {
  // Every token's bytes, joined in rank order with no separators.
  std::string arena;
  // Start offset of each token plus one final offset equal to arena.size(), so token i is
  // arena[starts[i], starts[i+1]) and n tokens need n + 1 entries.
  std::vector<std::uint32_t> starts{0};
};

// Appends each token and then its new end offset. For example, {"ab", "", "c"} gives arena "abc"
// and starts {0, 2, 2, 3}, so an empty token shows as two equal neighbouring offsets.
RankList list_of(const std::vector<std::string>& tokens) {
  RankList list;
  for (const std::string& t : tokens) {
    list.arena += t;
    list.starts.push_back(static_cast<std::uint32_t>(list.arena.size()));
  }
  return list;
}

// Gives token i the rank first_rank + i, matching the order list_of lays the tokens out in, so
// both builds receive the same pairs.
EncoderMap map_of(const std::vector<std::string>& tokens, Rank first_rank) {
  EncoderMap map;
  for (std::size_t i = 0; i < tokens.size(); ++i) map.emplace(tokens[i], first_rank + static_cast<Rank>(i));
  return map;
}

// The tokens of a map whose ranks run from 0 without gaps, in rank order.
std::vector<std::string> in_rank_order(const EncoderMap& map) {
  std::vector<std::string> tokens(map.size());
  // at() throws std::out_of_range if some rank is not below the map size, as happens when ranks
  // have a gap or do not start at 0.
  for (const auto& [bytes, rank] : map) tokens.at(rank) = bytes;
  return tokens;
}

// Moves the arena and offsets into Vocabulary::from_rank_list. The result is empty when that
// refuses the list, which the tests below show for repeated tokens and for ranks that reach
// kNoRank.
std::optional<Vocabulary> vocabulary_of(const std::vector<std::string>& tokens, Rank first_rank) {
  RankList list = list_of(tokens);
  return Vocabulary::from_rank_list(std::move(list.arena), std::move(list.starts), first_rank);
}

// Byte strings to look up: every token, each with a byte changed, one added and one
// dropped, the empty string and random strings.
std::vector<std::string> probes_of(const std::vector<std::string>& tokens, std::uint32_t seed) {
  // Starting with "" makes the empty string one of the lookups compared.
  std::vector<std::string> probes{""};
  for (const std::string& t : tokens) {
    probes.push_back(t);
    std::string changed = t;
    // Flips bit 0x20 of the middle byte, which switches the case of an ASCII letter; for example,
    // "ab" becomes "aB". An empty token is pushed unchanged.
    if (!changed.empty()) changed[changed.size() / 2] ^= 0x20;
    probes.push_back(changed);
    probes.push_back(t + "e");
    // Only tokens longer than one byte get the dropped-first-byte form, since a one-byte token
    // would give "", which is already a probe.
    if (t.size() > 1) probes.push_back(t.substr(1));
  }
  std::mt19937 rng(seed);
  // 5000 random pieces of 0 to 11 bytes over toy::kProbeBytes; the same seed gives the same
  // probes.
  for (int k = 0; k < 5000; ++k) probes.push_back(toy::random_piece(rng, rng() % 12, toy::kProbeBytes));
  return probes;
}

// Compares the two maps through every lookup path. An ASSERT failure returns from this helper
// only, and the enclosing test goes on to its next case.
void expect_same_lookups(const RankMap& got, const RankMap& want, const std::vector<std::string>& probes) {
  EXPECT_EQ(got.rest_size(), want.rest_size());
  EXPECT_EQ(got.debug(), want.debug());
  for (const std::string& p : probes) {
    ASSERT_EQ(got.rank_of(p), want.rank_of(p)) << p;
    ASSERT_EQ(got.piece_rank(p, p.data() + p.size()), want.piece_rank(p, p.data() + p.size())) << p;
    // The piece loop's path: the HotFinder, then what it leaves to piece_rank_beyond_hot.
    const char* end = p.data() + p.size();
    // The HotFinder returns kNoRank when it leaves the string to the second stage. The two stages
    // together must then give what a single rank_of gives on the map build.
    const Rank hot = got.hot_finder().find(p, end);
    ASSERT_EQ(hot != kNoRank ? hot : got.piece_rank_beyond_hot(p, end), want.rank_of(p)) << p;
    // Every token of one or two bytes is found by the HotFinder.
    if (p.size() == 1 || p.size() == 2) {
      // For probes of one or two bytes, the HotFinder alone must match, for tokens and for absent
      // strings alike.
      ASSERT_EQ(hot, want.rank_of(p)) << p;
    }
  }
}

// A token list in rank order, and the rank its first token gets.
struct Case {
  const char* name;
  std::vector<std::string> tokens;
  Rank first_rank;
};

// Byte vocabularies starting at ranks 0 and 3; random vocabularies over alphabets with a two-byte
// character and with a NUL byte; and a list whose rank 1 is the empty token.
std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"bytes", in_rank_order(toy::byte_vocab()), 0});
  out.push_back({"bytes from 3", in_rank_order(toy::byte_vocab()), 3});
  out.push_back({"random", in_rank_order(toy::random_vocab(7, 3000, "abcdef\xc3\xa9", 12)), 0});
  // The explicit length 3 keeps the NUL byte, which a plain literal would end the string at.
  out.push_back(
      {"random from 1000", in_rank_order(toy::random_vocab(8, 500, std::string_view("ab\x00", 3), 9)), 1000});
  out.push_back({"with the empty token", {"a", "", "abc", "b"}, 0});
  return out;
}

// For each case, the rank-list build must answer every probe exactly as the encoder-map build
// does.
TEST(RankMapFromRankList, AgreesWithTheMapBuild) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const RankList list = list_of(c.tokens);
    const auto got = RankMap::from_rank_list(list.arena, list.starts, c.first_rank);
    ASSERT_TRUE(got.has_value());
    expect_same_lookups(*got, RankMap::from_encoder(map_of(c.tokens, c.first_rank)), probes_of(c.tokens, 3));
  }
}

// More tokens of three bytes or more than the first table holds: both tables in use.
TEST(RankMapFromRankList, AgreesWithTheMapBuildOnO200k) {
  const auto path = toy::find_vocab_file("o200k_base.tiktoken");
  // This test needs the vocabulary file and fails outright if it is missing.
  ASSERT_TRUE(path.has_value()) << "o200k_base.tiktoken not found; set DRUVO_VOCAB_DIR";
  const std::vector<std::string> tokens = in_rank_order(toy::load_rank_text(*path));
  const RankList list = list_of(tokens);
  for (const Rank first : {0u, 5u}) {
    const auto got = RankMap::from_rank_list(list.arena, list.starts, first);
    ASSERT_TRUE(got.has_value());
    const EncoderMap map = map_of(tokens, first);
    const RankMap want = RankMap::from_encoder(map);
    // Makes sure the second table is really populated, so the comparison covers lookups that go
    // beyond the HotFinder.
    EXPECT_GT(want.rest_size(), RankMap::kHotTokens);
    expect_same_lookups(*got, want, probes_of(tokens, first));
  }
}

TEST(RankMapFromRankList, EqualTokensAreRefused) {
  // Long tokens enough to fill the first table, so that the last one lands in the second.
  std::vector<std::string> filler;
  // Each filler is 'x' followed by three bytes of i, so the four-byte tokens are distinct for i
  // below 2^24; for example, i = 258 gives 'x', 0x02, 0x01, 0x00.
  for (std::uint32_t i = 0; filler.size() < RankMap::kHotTokens; ++i) {
    filler.push_back(std::string{'x', static_cast<char>(i & 0xFF), static_cast<char>((i >> 8) & 0xFF),
                                 static_cast<char>(i >> 16)});
  }
  std::vector<std::string> across = filler;
  across.push_back("yyy");
  // filler[17] lies inside the first table, and its copy comes after it, past kHotTokens entries.
  across.push_back(filler[17]);  // in the second table, equal to one in the first
  std::vector<std::string> within_second = filler;
  within_second.push_back("yyy");
  within_second.push_back("yyy");
  std::vector<std::string> distinct = filler;
  distinct.push_back("yyy");
  distinct.push_back("zzz");

  struct Row {
    const char* name;
    std::vector<std::string> tokens;
    bool refused;
  };
  // Any repeat is refused, even of the empty token. The last row shows that tokens are compared
  // with their lengths: "a" against "aa", and one NUL byte against two.
  const Row rows[] = {
      {"one byte", {"a", "b", "a"}, true},
      {"two bytes", {"a", "ab", "b", "ab"}, true},
      {"longer", {"abc", "a", "abc"}, true},
      {"empty twice", {"", "a", ""}, true},
      {"across the two tables", across, true},
      {"within the second table", within_second, true},
      {"distinct", distinct, false},
      {"same bytes, other lengths", {"a", "aa", "aaa", std::string(1, '\0'), std::string(2, '\0')}, false},
  };
  for (const Row& row : rows) {
    const RankList list = list_of(row.tokens);
    // The RankMap build and the Vocabulary build must refuse exactly the same rows.
    EXPECT_EQ(!RankMap::from_rank_list(list.arena, list.starts, 0).has_value(), row.refused) << row.name;
    EXPECT_EQ(!vocabulary_of(row.tokens, 0).has_value(), row.refused) << row.name;
  }
}

// kNoRank - 1 is the highest usable rank: one token fits there, but a second would need kNoRank
// itself, and both builds refuse that list.
TEST(RankMapFromRankList, RanksStayBelowTheAbsentMarker) {
  const RankList one = list_of({"a"});
  const auto last = RankMap::from_rank_list(one.arena, one.starts, kNoRank - 1);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->rank_of("a"), kNoRank - 1);
  const RankList two = list_of({"a", "b"});
  EXPECT_FALSE(RankMap::from_rank_list(two.arena, two.starts, kNoRank - 1).has_value());
  EXPECT_FALSE(vocabulary_of({"a", "b"}, kNoRank - 1).has_value());
}

TEST(DecoderTableFromRankList, AgreesWithTheEntryBuild) {
  const std::vector<std::string> tokens = in_rank_order(toy::random_vocab(9, 300, "xyz\xff", 7));
  // Dense from 0 and from 3, and ranks too far up for the dense layout.
  for (const Rank first : {0u, 3u, 5000u}) {
    SCOPED_TRACE(first);
    std::vector<std::pair<Rank, std::string_view>> entries;
    for (std::size_t i = 0; i < tokens.size(); ++i) entries.emplace_back(first + static_cast<Rank>(i), tokens[i]);
    DecoderTable want;
    ASSERT_TRUE(want.build(entries));
    RankList list = list_of(tokens);
    const DecoderTable got = DecoderTable::from_rank_list(std::move(list.arena), std::move(list.starts), first);
    EXPECT_EQ(got.size(), want.size());
    // Runs three ranks past the last one and covers the ranks below `first`, so absent ranks must
    // also agree.
    for (std::size_t r = 0; r < first + tokens.size() + 3; ++r) {
      ASSERT_EQ(got.find(static_cast<Rank>(r)), want.find(static_cast<Rank>(r))) << r;
    }
    std::vector<std::pair<Rank, std::string>> listed;
    got.for_each([&](Rank r, std::string_view b) { listed.emplace_back(r, b); });
    // for_each promises no order, so the listed pairs are sorted first and then compared with
    // `entries`, which are already in rank order.
    std::sort(listed.begin(), listed.end());
    ASSERT_EQ(listed.size(), entries.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
      EXPECT_EQ(listed[i].first, entries[i].first);
      EXPECT_EQ(listed[i].second, entries[i].second);
    }
  }
}

TEST(Vocabulary, BothFormsListTheSameEntries) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto list = vocabulary_of(c.tokens, c.first_rank);
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->is_rank_list());
    const Vocabulary map(map_of(c.tokens, c.first_rank));
    EXPECT_FALSE(map.is_rank_list());
    EXPECT_EQ(list->size(), map.size());
    std::vector<std::pair<Rank, std::string>> a;
    std::vector<std::pair<Rank, std::string>> b;
    list->for_each([&](std::string_view bytes, Rank r) { a.emplace_back(r, bytes); });
    map.for_each([&](std::string_view bytes, Rank r) { b.emplace_back(r, bytes); });
    // The rank-list form lists entries in rank order without any sorting; only the map form's
    // listing is sorted before the comparison.
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));  // rank order
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    // to_map is called on an rvalue, so `list` is not used after this line.
    EXPECT_EQ(std::move(*list).to_map(), map_of(c.tokens, c.first_rank));
  }
  // No tokens: the empty map.
  auto none = Vocabulary::from_rank_list("", {0}, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->is_rank_list());
  EXPECT_TRUE(none->empty());
}

// A vocabulary trained by byte-pair encoding, plus special tokens and texts to encode.
struct EngineCase {
  std::vector<std::string> tokens;
  std::vector<std::string> texts;
};

const EngineCase& engine_case() {
  // A function-local static, so the vocabulary is trained once on first use and shared by the
  // engine tests.
  static const EngineCase c = [] {
    const auto corpus = toy::toy_corpus(5, 3000, "abcdefgh \xc3\xa9");
    EngineCase out{in_rank_order(toy::train_bpe(corpus, 400)), {}};
    std::mt19937 rng(21);
    // 200 random texts of 0 to 299 bytes, including newlines and the two-byte é.
    for (int k = 0; k < 200; ++k) out.texts.push_back(toy::random_piece(rng, rng() % 300, "abcdefgh \xc3\xa9\n", &corpus));
    // "<|s|>>" overlaps "<|s|>", so both engines must make the same choice between the two special
    // tokens.
    out.texts.push_back("<|s|>abc<|t|> de<|s|>>");
    out.texts.push_back("");
    return out;
  }();
  return c;
}

// Three special tokens at base, base + 1 and base + 2; "<|s|>" is a prefix of "<|s|>>".
SpecialTokensMap engine_specials(Rank base) { return {{"<|s|>", base}, {"<|s|>>", base + 1}, {"<|t|>", base + 2}}; }

// On an error it records a failure with the error text and aborts, because none of the later
// checks can run without an engine.
CoreBPE must(base::StatusOr<CoreBPE> e) {
  if (!e) {
    ADD_FAILURE() << e.error().to_text();
    std::abort();
  }
  return std::move(*e);
}

// Besides the tables, it decodes each single rank up to ten past max_rank_plus_one, so the two
// engines must also agree on ranks that do not exist.
void expect_same_engines(const CoreBPE& got, const CoreBPE& want, const EngineCase& c) {
  EXPECT_EQ(got.debug(), want.debug());
  EXPECT_EQ(got.max_rank_plus_one(), want.max_rank_plus_one());
  EXPECT_EQ(got.special_tokens_iter(), want.special_tokens_iter());
  EXPECT_EQ(got.encoder(), want.encoder());
  EXPECT_EQ(got.common().backtrack_bpe.has_value(), want.common().backtrack_bpe.has_value());
  for (Rank r = 0; r < want.max_rank_plus_one() + 10; ++r) {
    const Rank one[1] = {r};
    ASSERT_EQ(got.decode_bytes(one), want.decode_bytes(one)) << r;
  }
  for (const std::string& text : c.texts) {
    ASSERT_EQ(got.encode_ordinary(text), want.encode_ordinary(text)) << text;
    ASSERT_EQ(got.encode_with_special_tokens(text), want.encode_with_special_tokens(text)) << text;
  }
}

TEST(CoreBPEFromRankList, GivesWhatTheMapBuildGivesUnderEveryOption) {
  const EngineCase& c = engine_case();
  for (const Rank first : {0u, 3u}) {
    // The three bits of `bits` give all eight combinations of the three options.
    for (int bits = 0; bits < 8; ++bits) {
      const TokenizerOpts opts{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
      SCOPED_TRACE(opts.debug() + " from " + std::to_string(first));
      // Puts the special tokens five ranks past the last regular one; for example, with 400 tokens
      // starting at rank 3 they begin at 408.
      const Rank specials = first + static_cast<Rank>(c.tokens.size()) + 5;
      // A fresh vocabulary is built on each pass, because the previous one was moved into the
      // engine.
      auto vocabulary = vocabulary_of(c.tokens, first);
      ASSERT_TRUE(vocabulary.has_value());
      const CoreBPE got =
          must(CoreBPE::new_with_options(std::move(*vocabulary), engine_specials(specials), "\\S+|\\s+", opts));
      const CoreBPE want =
          must(CoreBPE::new_with_options(map_of(c.tokens, first), engine_specials(specials), "\\S+|\\s+", opts));
      // Ranks from 3 leave no room for the backtracking encoder.
      EXPECT_EQ(got.common().backtrack_bpe.has_value(), opts.use_backtrack_bpe && first == 0);
      expect_same_engines(got, want, c);
    }
  }
}

TEST(CoreBPEFromRankList, TheMapFormTakesTheMapPath) {
  const EngineCase& c = engine_case();
  const CoreBPE got = must(CoreBPE::new_(Vocabulary(map_of(c.tokens, 0)), engine_specials(9000), kO200kPattern));
  const CoreBPE want = must(CoreBPE::new_(map_of(c.tokens, 0), engine_specials(9000), kO200kPattern));
  // The o200k pattern selects the fast parser, also when the map arrives wrapped in a Vocabulary.
  EXPECT_TRUE(got.is_o200k_fast_parser());
  expect_same_engines(got, want, c);
  // Construction errors come as they do for a map: a split pattern that does not compile.
  auto bad = CoreBPE::new_(*vocabulary_of(c.tokens, 0), engine_specials(9000), "(");
  auto bad_map = CoreBPE::new_(map_of(c.tokens, 0), engine_specials(9000), "(");
  ASSERT_FALSE(bad.has_value());
  ASSERT_FALSE(bad_map.has_value());
  EXPECT_EQ(bad.error().to_text(), bad_map.error().to_text());
}

// Eight threads call encoder() at nearly the same moment on an engine built from a rank list, and
// all must get the address of the same map.
TEST(CoreBPEFromRankList, EveryThreadGetsTheOneEncoderMap) {
  const EngineCase& c = engine_case();
  const CoreBPE e = must(CoreBPE::new_(*vocabulary_of(c.tokens, 0), engine_specials(9000), "\\S+|\\s+"));
  std::vector<const EncoderMap*> seen(8, nullptr);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      // A spin barrier: each thread counts itself in and then waits until all eight have, so the
      // calls to encoder() overlap as closely as possible.
      ++ready;
      while (ready.load() < static_cast<int>(seen.size())) {
      }
      // Each thread writes only its own slot, and the slots are read only after every join.
      seen[t] = &e.encoder();
    });
  }
  for (auto& t : threads) t.join();
  for (const EncoderMap* m : seen) EXPECT_EQ(m, seen[0]);
  EXPECT_EQ(*seen[0], map_of(c.tokens, 0));
}

}  // namespace
}  // namespace druvo::bpe
