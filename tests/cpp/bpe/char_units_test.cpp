// The merge of pieces a character at a time (BacktrackBpe::encode_by_units) against the
// backtracking walk it stands in for and the classic merge: where it takes a piece it must
// give the same tokens, and it must decline where the merges of the bytes cross the edges
// between characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/backtrack_bpe.h"
#include "bpe/byte_pair_merge.h"
#include "bpe/loaded_vocabulary.h"
#include "bpe/mixed_text.h"
#include "bpe/rank_map.h"
#include "bpe/toy_vocab.h"
#include "bpe/vocab_file.h"

namespace druvo::bpe {
namespace {

std::string utf8(std::uint32_t cp) {
  std::string s;
  toy::append_utf8(s, cp);
  return s;
}

// The tokens of `piece` by each way; the units' may be absent (declined).
struct Encodings {
  bool by_units = false;
  std::vector<Rank> units;
  std::vector<Rank> backtracking;
  std::vector<Rank> encoded;
  std::vector<Rank> classic;
};

Encodings encodings(const BacktrackBpe& bpe, const RankMap& ranks, std::string_view piece) {
  Encodings e;
  e.by_units = bpe.encode_by_units(piece, e.units);
  EXPECT_TRUE(e.by_units || e.units.empty()) << "a declined piece left tokens behind";
  EXPECT_TRUE(bpe.encode_by_backtracking(piece, e.backtracking).has_value());
  EXPECT_TRUE(bpe.encode(piece, e.encoded).has_value());
  byte_pair_encode(piece, ranks, e.classic);
  return e;
}

// A vocabulary from single bytes and then, rank by rank, the concatenations of two lower
// tokens given by their bytes (each token formed by a merge).
struct Toy {
  EncoderMap map;
  std::vector<std::string> tokens;

  explicit Toy(std::initializer_list<std::pair<std::string, std::string>> merges) {
    for (int b = 0; b < 256; ++b) tokens.push_back(std::string(1, static_cast<char>(b)));
    for (const auto& [left, right] : merges) tokens.push_back(left + right);
    for (std::size_t r = 0; r < tokens.size(); ++r) map.emplace(tokens[r], static_cast<Rank>(r));
  }
};

// Two characters of one lead byte: U+4E00 (E4 B8 80) and U+4E01 (E4 B8 81).
const std::string kA = "\xE4\xB8\x80";
const std::string kB = "\xE4\xB8\x81";
const std::string kC = "\xE5\x9B\xBD";

struct EdgeCase {
  const char* name;
  Toy vocab;
  std::string piece;
  bool by_units;
};

TEST(CharUnits, DeclinesWhereTheBytesMergeAcrossAnEdge) {
  const EdgeCase cases[] = {
      // Lead and first continuation byte merge first, then each character, then the pair.
      {"characters then word", Toy({{"\xE4", "\xB8"}, {"\xE4\xB8", "\x80"}, {"\xE4\xB8", "\x81"}, {kA, kB}}),
       kA + kB + kA, true},
      // A token across the edge (last byte of A, lead byte of B) that ranks below the
      // first merge of B: the bytes merge across the edge, A and B never form.
      {"low token across the edge", Toy({{"\x80", "\xE4"}, {"\xE4", "\xB8"}, {"\xE4\xB8", "\x80"}, {"\xE4\xB8", "\x81"}}),
       kA + kB, false},
      // The same token ranking above every merge inside the characters: it can never form.
      {"high token across the edge", Toy({{"\xE4", "\xB8"}, {"\xE4\xB8", "\x80"}, {"\xE4\xB8", "\x81"}, {"\x80", "\xE4"}}),
       kA + kB, true},
      // A token made of A's last byte and all of B, ranked below A's last merge.
      {"byte and whole character", Toy({{"\xE4", "\xB8"}, {"\xE4\xB8", "\x81"}, {"\x80", kB}, {"\xE4\xB8", "\x80"}}),
       kA + kB, false},
      // The first two bytes of B after all of A, below B's last merge.
      {"whole character and two bytes", Toy({{"\xE4", "\xB8"}, {"\xE4\xB8", "\x80"}, {kA, "\xE4\xB8"}, {"\xE4\xB8", "\x81"}}),
       kA + kB, false},
      // A word of two characters that ranks below the last merge of one of them.
      {"word below its character", Toy({{"\xE4", "\xB8"}, {"\xE4\xB8", "\x80"}, {kA, kA}, {"\xE4\xB8", "\x81"}}),
       kA + kA + kB, true},
      // A token across one edge only (A's last byte, the lead byte of C = U+56FD, E5 9B BD)
      // below the first merges of both: A and the C after it go in bytes, the rest whole.
      {"one edge in bytes",
       Toy({{"\x80", "\xE5"}, {"\xE4", "\xB8"}, {"\xE4\xB8", "\x80"}, {"\xE5", "\x9B"}, {"\xE5\x9B", "\xBD"}}),
       kC + kC + kC + kC + kC + kC + kA + kC + kC + kC, true},
      // A character that is no token.
      {"no token", Toy({{"\xE4", "\xB8"}, {"\xE4\xB8", "\x80"}}), kA + kB, false},
      // A space before the characters; and a space merged with a lead byte before the
      // lead byte's own merge.
      {"space first", Toy({{"\xE4", "\xB8"}, {"\xE4\xB8", "\x80"}, {"\xE4\xB8", "\x81"}, {" ", kA}}), " " + kA + kB, true},
      {"space and lead byte", Toy({{" ", "\xE4"}, {"\xE4", "\xB8"}, {"\xE4\xB8", "\x80"}, {"\xE4\xB8", "\x81"}}),
       " " + kA + kB, false},
      // What is no run of units: a four-byte character, a stray continuation byte, a
      // character cut short, two ASCII bytes first.
      {"four-byte character", Toy({{"\xE4", "\xB8"}, {"\xE4\xB8", "\x80"}}), kA + "\xF0\x9F\x98\x80", false},
      {"stray continuation", Toy({{"\xE4", "\xB8"}, {"\xE4\xB8", "\x80"}}), kA + "\x80" + kA, false},
      {"cut short", Toy({{"\xE4", "\xB8"}, {"\xE4\xB8", "\x80"}}), kA + kA + "\xE4\xB8", false},
      {"two ASCII bytes first", Toy({{"\xE4", "\xB8"}, {"\xE4\xB8", "\x80"}}), "ab" + kA + kA, false},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    BacktrackBpe bpe = BacktrackBpe::from_tokens(std::span<const std::string>(c.vocab.tokens));
    bpe.enable_char_units();
    const RankMap ranks = RankMap::from_encoder(c.vocab.map);
    const Encodings e = encodings(bpe, ranks, c.piece);
    EXPECT_EQ(e.by_units, c.by_units);
    if (e.by_units) {
      EXPECT_EQ(e.units, e.backtracking);
    }
    EXPECT_EQ(e.encoded, e.backtracking);
    EXPECT_EQ(e.backtracking, e.classic);
  }
}

// Pieces too short for a run (nothing, one character) go the long way, and an encoder that
// has not enabled the merge of characters takes no piece by it.
TEST(CharUnits, ShortPiecesAndEncodersWithoutIt) {
  const Toy vocab({{"\xE4", "\xB8"}, {"\xE4\xB8", "\x80"}, {"\xE4\xB8", "\x81"}});
  BacktrackBpe bpe = BacktrackBpe::from_tokens(std::span<const std::string>(vocab.tokens));
  std::vector<Rank> out;
  EXPECT_FALSE(bpe.encode_by_units(kA + kB, out));  // not enabled
  bpe.enable_char_units();
  for (const std::string& piece : {std::string(), kA, " " + kA}) {
    EXPECT_FALSE(bpe.encode_by_units(piece, out)) << piece.size() << " bytes";
    EXPECT_TRUE(out.empty());
  }
  EXPECT_TRUE(bpe.encode("", out).has_value());
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(bpe.encode_by_units(kA + kB, out));
  EXPECT_EQ(out, (std::vector<Rank>{257, 258}));
}

// Trained vocabularies over text of Han characters with a space before some words: on odd
// seeds most characters share their lead and last bytes (E4 .. 80) but not their middle
// byte, so that training merges bytes across characters (80 E4 is the most frequent pair)
// before it forms some characters; on even seeds they do not. Random pieces of those
// characters, by every way.
TEST(CharUnits, TrainedVocabulariesAgreeWithBacktrackingAndTheClassicMerge) {
  std::vector<std::string> shared;
  for (std::uint32_t cp : {0x4E00u, 0x4E40u, 0x4E80u, 0x4EC0u, 0x4F00u, 0x4F40u, 0x4F80u, 0x4FC0u, 0x4E01u, 0x4E2Du,
                           0x56FDu, 0x5927u, 0x6587u}) {
    shared.push_back(utf8(cp));
  }
  // Even seeds: characters of many bytes, whose merges stay inside them.
  std::vector<std::string> plain;
  for (std::uint32_t cp : {0x4E00u, 0x4E2Du, 0x56FDu, 0x5927u, 0x6587u, 0x4EBAu, 0x662Fu, 0x7684u, 0x5B66u, 0x751Fu}) {
    plain.push_back(utf8(cp));
  }
  std::size_t taken = 0, declined = 0, pieces = 0;
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    const std::vector<std::string>& chars = seed % 2 == 0 ? plain : shared;
    std::mt19937 rng(seed);
    // Words of one to four characters, drawn with skewed weights; a space before some.
    std::vector<std::string> corpus;
    for (int w = 0; w < 3000; ++w) {
      std::string word = rng() % 5 == 0 ? " " : "";
      for (std::size_t k = 1 + rng() % 4; k > 0; --k) word += chars[std::min(rng() % chars.size(), rng() % chars.size())];
      corpus.push_back(word);
    }
    const std::size_t merges = 40 + 60 * seed;
    const EncoderMap vocab = toy::train_bpe(corpus, merges);
    std::vector<std::string> tokens(vocab.size());
    for (const auto& [bytes, rank] : vocab) tokens[rank] = bytes;
    BacktrackBpe bpe = BacktrackBpe::from_tokens(std::span<const std::string>(tokens));
    bpe.enable_char_units();
    const RankMap ranks = RankMap::from_encoder(vocab);
    for (int i = 0; i < 400; ++i) {
      std::string piece = rng() % 4 == 0 ? " " : "";
      for (std::size_t k = 2 + rng() % 40; k > 0; --k) piece += chars[rng() % chars.size()];
      const Encodings e = encodings(bpe, ranks, piece);
      ++pieces;
      (e.by_units ? taken : declined) += 1;
      if (e.by_units) {
        ASSERT_EQ(e.units, e.backtracking) << "seed " << seed << " piece " << i;
      }
      ASSERT_EQ(e.encoded, e.backtracking) << "seed " << seed << " piece " << i;
      ASSERT_EQ(e.backtracking, e.classic) << "seed " << seed << " piece " << i;
    }
  }
  std::printf("%zu pieces: %zu by units, %zu declined\n", pieces, taken, declined);
  // Both ways are taken: the vocabularies hold edges that allow it and edges that do not.
  EXPECT_GT(taken, pieces / 10);
  EXPECT_GT(declined, pieces / 10);
}

// The published vocabularies, on long runs of Han characters: the vocabulary's own words
// of Han characters and random ones (rare ones included), some after a space or a
// full-width comma.
class PublishedRuns : public ::testing::TestWithParam<const char*> {};

TEST_P(PublishedRuns, UnitsAgreeWithBacktracking) {
  const auto loaded = toy::load_vocabulary(GetParam());
  ASSERT_NE(loaded, nullptr) << GetParam() << " not found; set DRUVO_VOCAB_DIR";
  ASSERT_GT(loaded->encoder.size(), 100000u);
  std::vector<std::string_view> words;
  for (const auto& [bytes, rank] : loaded->encoder) {
    bool han = bytes.size() >= 6 && bytes.size() % 3 == 0;
    for (std::size_t i = 0; han && i < bytes.size(); i += 3) {
      const auto lead = static_cast<unsigned char>(bytes[i]);
      han = lead >= 0xE4 && lead <= 0xE9 && (static_cast<unsigned char>(bytes[i + 1]) & 0xC0) == 0x80 &&
            (static_cast<unsigned char>(bytes[i + 2]) & 0xC0) == 0x80;
    }
    if (han) words.push_back(bytes);
  }
  std::sort(words.begin(), words.end());
  ASSERT_GT(words.size(), 500u);
  BacktrackBpe& bpe = *loaded->bpe;
  bpe.enable_char_units();

  std::mt19937 rng(46);
  std::size_t pieces = 0, taken = 0, mismatches = 0;
  std::vector<Rank> units, walked;
  for (std::size_t total = 0; total < (3u << 19);) {
    const unsigned first = rng() % 8;
    std::string piece = first == 0 ? " " : first == 1 ? "\xEF\xBC\x8C" : "";
    for (std::size_t k = 2 + rng() % 30; k > 0; --k) {
      if (rng() % 12 == 0) {
        toy::append_utf8(piece, 0x4E00 + rng() % (0x9FFF - 0x4E00 + 1));
      } else {
        piece += words[rng() % words.size()];
      }
    }
    total += piece.size();
    ++pieces;
    units.clear();
    walked.clear();
    ASSERT_TRUE(bpe.encode_by_backtracking(piece, walked).has_value());
    if (!bpe.encode_by_units(piece, units)) continue;
    ++taken;
    if (units != walked && ++mismatches <= 5) {
      ADD_FAILURE() << "piece of " << piece.size() << " bytes differs: \"" << piece << "\"";
    }
  }
  EXPECT_EQ(mismatches, 0u);
  std::printf("%s: %zu of %zu pieces by units\n", GetParam(), taken, pieces);
  // Random characters of rare ones break many edges; the vocabulary's words mostly not.
  EXPECT_GT(taken, pieces / 20);
}

INSTANTIATE_TEST_SUITE_P(Bpe, PublishedRuns, ::testing::ValuesIn(toy::kPublishedRankFiles),
                         [](const auto& info) { return toy::rank_file_test_name(info.param); });

}  // namespace
}  // namespace druvo::bpe
