/*
 * Checks each embedded vocabulary against its VocabInfo row and the package's o200k rank text.
 * expect_well_formed parses a text with parse_rank_text and then walks the raw lines itself, so
 * the encoder size, the per-line ranks and the 256 single-byte tokens are checked independently of
 * each other. The parameterized suite runs these checks for six families. Separate tests pin how
 * compressed entries are stored, how the Glm and Kimi tables relate to o200k, and fixed ranks in
 * the Nemotron3 and DeepSeek tables.
 */
#include "tokenizers/vocab_data.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tokenizers/rank_text.h"
#include "tokenizers/vocab_gzip.h"

namespace druvo::tokenizers {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A path that cannot be opened records a non-fatal failure, but the function still returns
  // whatever was read, so callers go on with an empty text.
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string o200k_text() {
  return read_file(std::string(DRUVO_SOURCE_DIR) +
                   "/python/druvo_renderers/data/o200k_base.tiktoken");
}

// Checks a rank text line by line against its table row: one entry per line, every
// line ended by a line feed, no carriage return, ranks contiguous and ascending from
// `first_rank`, tokens distinct, all 256 one-byte tokens present.
void expect_well_formed(std::string_view text, std::size_t entries, Rank first_rank) {
  // The raw text is scanned for carriage returns before parsing, since the line walk below splits
  // on line feeds only.
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');

  auto encoder = parse_rank_text(text);
  ASSERT_TRUE(encoder.has_value()) << encoder.error().to_text();
  EXPECT_EQ(encoder->size(), entries);  // equal to the line count below: tokens distinct

  std::size_t line = 0;
  std::size_t pos = 0;
  // Each pass takes one line up to its line feed, splits it at the first space and reads the rest
  // as a decimal rank. pos moves one past the line feed, so it equals text.size() exactly after
  // the last line.
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string_view::npos);
    const std::string_view fields = text.substr(pos, end - pos);
    const std::size_t space = fields.find(' ');
    ASSERT_NE(space, std::string_view::npos) << "line " << line;
    const auto rank = parse_u32_decimal(fields.substr(space + 1));
    ASSERT_TRUE(rank.has_value()) << "line " << line;
    // Ranks must follow line order with no gaps: with first_rank 3, the line at index 2 must carry
    // rank 5.
    ASSERT_EQ(*rank, first_rank + line) << "line " << line;
    ++line;
    pos = end + 1;
  }
  EXPECT_EQ(line, entries);

  // Each of the 256 one-byte strings, the zero byte included, is looked up in the parsed encoder.
  for (int byte = 0; byte < 256; ++byte) {
    EXPECT_TRUE(encoder->contains(std::string(1, static_cast<char>(byte)))) << "byte " << byte;
  }
}

class EmbeddedVocab : public ::testing::TestWithParam<VocabFamily> {};

TEST_P(EmbeddedVocab, MatchesItsTableRow) {
  const VocabInfo& info = vocab_info(GetParam());
  // text is a view obtained from hold, so hold stays in scope for every use of it.
  auto hold = load_embedded_rank_text(info.family);
  ASSERT_TRUE(hold.has_value()) << hold.error().to_text();
  const std::string_view text = hold->text();
  // The exact byte count from the row is compared only when embedded_vocab_is_stand_in is false;
  // the shape checks below apply to every family.
  if (!embedded_vocab_is_stand_in(info.family)) {
    EXPECT_EQ(text.size(), info.text_bytes) << info.name;
  }
  expect_well_formed(text, info.entries, info.first_rank);
}

TEST_P(EmbeddedVocab, StoredAsItsTableSays) {
  const VocabInfo& info = vocab_info(GetParam());
  const std::string_view stored = embedded_vocab_bytes(info.family);
  // Pointer equality, not equal contents, shows that neither path copies the bytes.
  if (!info.compressed) {
    // Used in place: the text is the compiled-in bytes themselves.
    EXPECT_EQ(embedded_plain_rank_text(info.family).data(), stored.data());
    auto hold = load_embedded_rank_text(info.family);
    ASSERT_TRUE(hold.has_value());
    EXPECT_EQ(hold->text().data(), stored.data());
    return;
  }
  // A single gzip member: deflate, no optional header fields, fixed modification time.
  ASSERT_GE(stored.size(), 18u);
  // Bytes 0–1 are the gzip ID, byte 2 the compression method, byte 3 the flags, and bytes 4–7 the
  // modification time.
  EXPECT_EQ(static_cast<unsigned char>(stored[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(stored[1]), 0x8b);
  EXPECT_EQ(stored[2], 8);
  EXPECT_EQ(stored[3], 0);
  EXPECT_EQ(stored.substr(4, 4), std::string_view("\0\0\0\0", 4));
  // Bounds the compressed size below 16 bytes per entry; for example, 150,000 entries must fit in
  // fewer than 2,400,000 bytes.
  EXPECT_LT(stored.size(), info.entries * 16);
}

INSTANTIATE_TEST_SUITE_P(Families, EmbeddedVocab,
                         ::testing::Values(VocabFamily::Glm, VocabFamily::Qwen3,
                                           VocabFamily::Nemotron3, VocabFamily::Qwen35,
                                           VocabFamily::Kimi, VocabFamily::DeepSeek),
                         [](const auto& info) {
                           std::string name(vocab_info(info.param).name);
                           // Parameter names may hold only letters, digits and underscores, so
                           // spaces and dots are dropped; a name "Qwen3.5" would become "Qwen35".
                           std::erase_if(name, [](char c) { return c == ' ' || c == '.'; });
                           return name;
                         });

TEST(EmbeddedVocabs, PublishedOnesAreNeverStandIns) {
  EXPECT_FALSE(embedded_vocab_is_stand_in(VocabFamily::Qwen3));
  EXPECT_FALSE(embedded_vocab_is_stand_in(VocabFamily::Qwen35));
  EXPECT_FALSE(embedded_vocab_is_stand_in(VocabFamily::Nemotron3));
  EXPECT_FALSE(embedded_vocab_is_stand_in(VocabFamily::DeepSeek));
}

TEST(EmbeddedVocabs, StandInsAreBuiltFromTheO200kRanks) {
  // First N o200k lines; past o200k's end, each token joins two lower-ranked ones.
  const std::string o200k = o200k_text();
  auto base = parse_rank_text(o200k);
  ASSERT_TRUE(base.has_value()) << base.error().to_text();
  // by_rank inverts the o200k encoder. at() throws for a rank not below the entry count, which the
  // contiguous ranks checked in O200kBaseMatchesItsTableRow rule out.
  std::vector<std::string> by_rank(base->size());
  for (const auto& [token, rank] : *base) by_rank.at(rank) = token;

  for (VocabFamily family : {VocabFamily::Glm, VocabFamily::Kimi}) {
    if (!embedded_vocab_is_stand_in(family)) continue;  // a real file took its place
    const VocabInfo& info = vocab_info(family);
    auto hold = load_embedded_rank_text(family);
    ASSERT_TRUE(hold.has_value());
    const std::string_view text = hold->text();
    // shared is the number of leading lines both texts must have in common: all entries of a
    // smaller table, or else every o200k line.
    const std::size_t shared = std::min(info.entries, by_rank.size());
    std::size_t cut = 0;
    // Each step moves cut just past the next line feed. If the first two lines are 7 and 9 bytes
    // long, line feeds included, cut goes to 7 and then 16.
    for (std::size_t i = 0; i < shared; ++i) cut = o200k.find('\n', cut) + 1;
    EXPECT_EQ(text.substr(0, cut), std::string_view(o200k).substr(0, cut)) << info.name;

    auto encoder = parse_rank_text(text);
    ASSERT_TRUE(encoder.has_value());
    std::size_t joined = 0;
    for (const auto& [token, rank] : *encoder) {
      // Ranks inside o200k's range were covered by the prefix comparison, so only ranks past it
      // are checked as joins.
      if (rank < by_rank.size()) continue;
      bool found = false;
      // Every split point from 1 to size−1 is tried. The token passes if both halves are o200k
      // tokens, and the loop stops at the first such split.
      for (std::size_t split = 1; split < token.size() && !found; ++split) {
        auto left = base->find(token.substr(0, split));
        auto right = base->find(token.substr(split));
        found = left != base->end() && right != base->end();
      }
      EXPECT_TRUE(found) << info.name << " rank " << rank;
      ++joined;
    }
    // With 200,000 entries over 199,998 o200k ranks, two joined tokens are expected; a table no
    // larger than o200k expects none.
    EXPECT_EQ(joined, info.entries > by_rank.size() ? info.entries - by_rank.size() : 0u);
  }
}

TEST(EmbeddedVocabs, NemotronStartsWithSpecialSpellings) {
  auto encoder = parse_rank_text(embedded_plain_rank_text(VocabFamily::Nemotron3));
  ASSERT_TRUE(encoder.has_value());
  EXPECT_EQ(encoder->at("<unk>"), 0u);
  EXPECT_EQ(encoder->at("<s>"), 1u);
  EXPECT_EQ(encoder->at("</s>"), 2u);
}

TEST(EmbeddedVocabs, DeepSeekLeavesSentenceIdsFree) {
  auto text = decompress_embedded_rank_text(VocabFamily::DeepSeek);
  ASSERT_TRUE(text.has_value()) << text.error().to_text();
  auto encoder = parse_rank_text(*text);
  ASSERT_TRUE(encoder.has_value());
  // Every rank must lie between 3 and 127999, so ranks 0 to 2 are never used by a token.
  for (const auto& [token, rank] : *encoder) {
    EXPECT_GE(rank, 3u);
    EXPECT_LE(rank, 127999u);
  }
}

TEST(PackageVocab, O200kBaseMatchesItsTableRow) {
  const std::string text = o200k_text();
  // Pins the exact byte size of the package file, alongside its 199,998 entries starting at rank
  // 0.
  EXPECT_EQ(text.size(), 3'613'922u);
  expect_well_formed(text, 199'998, 0);
}

}  // namespace
}  // namespace druvo::tokenizers
