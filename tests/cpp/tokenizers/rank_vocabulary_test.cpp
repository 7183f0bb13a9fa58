// parse_rank_vocabulary reads every rank text to the entries and errors of
// parse_rank_text, and an engine built from what it reads equals one built from the
// encoder map: on the real vocabularies, on odd texts and on damaged ones.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bpe/core_bpe.h"
#include "tokenizers/family_config.h"
#include "tokenizers/kimi_tokenizer.h"
#include "tokenizers/mixed_text.h"
#include "tokenizers/public_encoder.h"
#include "tokenizers/rank_text.h"
#include "tokenizers/special_meta.h"
#include "tokenizers/vocab_data.h"

namespace druvo::tokenizers {
namespace {

std::string o200k_text() {
  std::ifstream in(std::string(DRUVO_SOURCE_DIR) + "/python/druvo_renderers/data/o200k_base.tiktoken",
                   std::ios::binary);
  EXPECT_TRUE(in.good());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string family_text(VocabFamily family) {
  auto hold = load_embedded_rank_text(family);
  EXPECT_TRUE(hold.has_value()) << hold.error().to_text();
  return hold ? std::string(hold->text()) : std::string();
}

// Both readers agree on `text`: the same map, or the same error. Returns whether the
// text read to a rank list.
bool expect_same_reading(std::string_view text) {
  auto want = parse_rank_text(text);
  auto got = parse_rank_vocabulary(text);
  EXPECT_EQ(got.has_value(), want.has_value()) << text;
  if (!got.has_value() || !want.has_value()) {
    if (!got.has_value() && !want.has_value()) {
      EXPECT_EQ(got.error(), want.error()) << text;
    }
    return false;
  }
  const bool list = got->is_rank_list();
  EXPECT_EQ(got->size(), want->size()) << text;
  EXPECT_EQ(std::move(*got).to_map(), *want) << text;
  return list;
}

TEST(RankVocabulary, EveryShippedTextReadsToARankListOfTheSameEntries) {
  for (const VocabInfo& info : all_vocab_infos()) {
    SCOPED_TRACE(info.name);
    EXPECT_TRUE(expect_same_reading(family_text(info.family)));
  }
  SCOPED_TRACE("o200k");
  EXPECT_TRUE(expect_same_reading(o200k_text()));
}

TEST(RankVocabulary, OddTextsReadAsParseRankTextReadsThem) {
  struct Row {
    std::string text;
    bool rank_list;  // read without building the map
  };
  const Row rows[] = {
      // Plain texts.
      {"IQ== 0\nIg== 1\nSGVsbG8= 2\n", true},
      {"IQ== 0\nIg== 1\nSGVsbG8= 2", true},  // no line feed at the end
      {"IQ== 3\nIg== 4\n", true},            // from rank 3
      {"IQ== 1024\nIg== 1025\n", true},      // the highest first rank of a list
      {"IQ== 007\nIg== 8\n", true},          // leading zeros
      {"+/+/ 0\n/w== 1\nAAAA 2\n", true},
      // Read through the map.
      {"", false},
      {"\n\n\n", false},
      {"IQ== 1025\nIg== 1026\n", false},   // first rank too high for a list
      {"IQ== 0\r\nIg== 1\r\n", false},     // CRLF
      {"IQ== 0\n\nIg== 2\n", false},       // an empty line (the rank after it is 2)
      {"IQ== 0\nIg== 1 third\n", false},   // a third field
      {"IQ== 0\nIg== +1\n", false},        // a plus sign
      {"IQ== 1\nIg== 0\n", false},         // descending ranks
      {"IQ== 0\nIg== 2\n", false},         // a gap
      {"IQ== 0\nIg== 0\n", false},         // one rank twice
      {"IQ== 0\nIQ== 1\n", false},         // one token twice: the later rank wins
      {"SGVsbG8= 0\nIQ== 1\nSGVsbG8= 2\n", false},
      {" 0\nIQ== 1\n", false},             // the empty token
      {"IQ== 4294967295\n", false},
      {"IQ== 00000000001\n", false},       // eleven digits
      // Errors, reported by the map reader.
      {"IQ==\n", false},
      {"IQ== \n", false},
      {"IQ== 0\nIQ 1\n", false},
      {"IQ== 0\nI!== 1\n", false},
      {"IQ== 0\nIx== 1\n", false},         // data-less bits set in "xy=="
      {"IQ== 0\nSGk= 1\nSGl= 2\n", false}, // data-less bits set in "xyz="
      {"IQ== 0\nIQ=A 1\n", false},
      {"IQ== 0\n=IQ= 1\n", false},
      {"IQ== 0\nIg== -1\n", false},
      {"IQ== 0\nIg== 4294967296\n", false},
      {"IQ== 0\nIg== 1x\n", false},
      {"IQ== 0\nIg==\t1\n", false},
      {"IQ== 0\nIg== 1\n\xff\xff 2\n", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(expect_same_reading(row.text), row.rank_list) << row.text;
  }
}

// Plain texts of random tokens, damaged in one place at a time.
TEST(RankVocabulary, DamagedTextsReadAsParseRankTextReadsThem) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto encode = [](std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      std::uint32_t v = 0;
      const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
      for (std::size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0);
      for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
  };
  const std::string_view damage = "=A/+ \n\r-09z\x80#\t";
  std::mt19937 rng(17);
  std::size_t lists = 0;
  for (int round = 0; round < 3000; ++round) {
    const auto first = static_cast<std::uint32_t>(rng() % 3 == 0 ? rng() % 1100 : 0);
    std::set<std::string> tokens;
    const std::size_t count = 1 + rng() % 12;
    while (tokens.size() < count) {
      std::string t;
      for (std::size_t j = 1 + rng() % 5; j > 0; --j) t.push_back(static_cast<char>(rng() % 4 == 0 ? rng() : 'a' + rng() % 3));
      tokens.insert(t);
    }
    std::vector<std::string> lines;
    std::uint32_t rank = first;
    for (const std::string& t : tokens) lines.push_back(fmt::format("{} {}\n", encode(t), rank++));
    if (rng() % 2 == 0) std::shuffle(lines.begin(), lines.end(), rng);
    std::string text;
    for (const std::string& l : lines) text += l;
    lists += expect_same_reading(text);  // shuffled lines make a list only when still in order
    for (int k = 0; k < 8; ++k) {
      std::string damaged = text;
      const std::size_t at = rng() % damaged.size();
      switch (rng() % 4) {
        case 0: damaged[at] = damage[rng() % damage.size()]; break;
        case 1: damaged.erase(at, 1); break;
        case 2: damaged.insert(at, 1, damage[rng() % damage.size()]); break;
        default: damaged += lines[rng() % lines.size()]; break;  // a line again
      }
      expect_same_reading(damaged);
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(lists, 1000u);
}

// The engine of each family built from both readings: the same tables, the same ids.
struct EngineRow {
  std::string name;
  std::string text;
  std::string_view pattern;
  bpe::SpecialTokensMap specials;
  bpe::TokenizerOpts opts;
};

bpe::SpecialTokensMap map_of(const SpecialTokenList& list) {
  bpe::SpecialTokensMap map;
  for (const auto& [id, spelling] : list) map.insert_or_assign(spelling, id);
  return map;
}

std::vector<EngineRow> engine_rows() {
  std::vector<EngineRow> rows;
  rows.push_back({"o200k", o200k_text(), bpe::kO200kPattern, public_special_token_map(), {}});
  rows.push_back({"Harmony", o200k_text(), harmony_config().split_pattern, map_of(harmony_special_tokens()), {}});
  rows.push_back({"GLM", family_text(VocabFamily::Glm), glm_config().split_pattern, map_of(glm_special_tokens()), {}});
  rows.push_back(
      {"Qwen3", family_text(VocabFamily::Qwen3), qwen3_config().split_pattern, map_of(qwen3_special_tokens()), {}});
  rows.push_back({"Qwen3.5", family_text(VocabFamily::Qwen35), qwen35_config().split_pattern,
                  map_of(qwen35_special_tokens()), {}});
  rows.push_back({"Nemotron 3", family_text(VocabFamily::Nemotron3), nemotron3_config().split_pattern,
                  map_of(nemotron3_special_tokens()), {}});
  auto kimi = parse_kimi_special_tokens(embedded_kimi_special_tokens());
  EXPECT_TRUE(kimi.has_value());
  rows.push_back({"Kimi", family_text(VocabFamily::Kimi), kKimiPattern,
                  kimi ? kimi_special_token_map(kimi->variants.k2_5) : bpe::SpecialTokensMap{}, {}});
  auto deepseek = parse_deepseek_special_tokens(embedded_deepseek_special_tokens());
  EXPECT_TRUE(deepseek.has_value());
  bpe::SpecialTokensMap deepseek_specials;
  if (deepseek) {
    for (const AddedToken& t : deepseek->v3) deepseek_specials.emplace(t.content, t.id);
  }
  rows.push_back({"DeepSeek", family_text(VocabFamily::DeepSeek), "(?s).+", std::move(deepseek_specials),
                  bpe::TokenizerOpts{.use_rank_map = true, .use_adaptive_bpe = true, .use_backtrack_bpe = false}});
  return rows;
}

TEST(RankVocabulary, EachFamilyEngineEqualsTheOneBuiltFromTheMap) {
  for (EngineRow& row : engine_rows()) {
    SCOPED_TRACE(row.name);
    auto map = parse_rank_text(row.text);
    auto vocabulary = parse_rank_vocabulary(row.text);
    ASSERT_TRUE(map.has_value() && vocabulary.has_value());
    ASSERT_TRUE(vocabulary->is_rank_list());
    const bpe::EncoderMap tokens = *map;
    auto want = bpe::CoreBPE::new_with_options(std::move(*map), row.specials, row.pattern, row.opts);
    auto got = bpe::CoreBPE::new_with_options(std::move(*vocabulary), row.specials, row.pattern, row.opts);
    ASSERT_TRUE(want.has_value() && got.has_value());

    EXPECT_EQ(got->debug(), want->debug());
    EXPECT_EQ(got->max_rank_plus_one(), want->max_rank_plus_one());
    EXPECT_EQ(got->special_tokens_iter(), want->special_tokens_iter());
    // Every rank decodes alike, the specials' included.
    Rank top = static_cast<Rank>(want->max_rank_plus_one());
    for (const auto& [spelling, id] : row.specials) top = std::max(top, id + 1);
    for (Rank r = 0; r < top + 2; ++r) {
      const Rank one[1] = {r};
      ASSERT_EQ(got->decode_bytes(one), want->decode_bytes(one)) << r;
    }
    // Every token has its rank in both rank maps, and the map made on demand is the map.
    const bpe::RankMap& got_ranks = got->common().rank_map;
    for (const auto& [bytes, rank] : tokens) {
      ASSERT_EQ(got_ranks.rank_of(bytes), rank);
      ASSERT_EQ(got_ranks.piece_rank(bytes, bytes.data() + bytes.size()), rank);
    }
    EXPECT_EQ(got_ranks.rest_size(), want->common().rank_map.rest_size());
    EXPECT_TRUE(got->encoder() == tokens);
    // The backtracking encoder is built from the same tokens into the same tables.
    const auto& got_bt = got->common().backtrack_bpe;
    const auto& want_bt = want->common().backtrack_bpe;
    ASSERT_EQ(got_bt.has_value(), want_bt.has_value());
    if (got_bt) {
      ASSERT_EQ(got_bt->token_count(), want_bt->token_count());
      EXPECT_EQ(got_bt->pair_merge_size(), want_bt->pair_merge_size());
      EXPECT_EQ(got_bt->every_token_is_merged(), want_bt->every_token_is_merged());
      for (Rank t = 0; t < got_bt->token_count(); ++t) {
        ASSERT_EQ(got_bt->merge_parts(t), want_bt->merge_parts(t)) << t;
        ASSERT_EQ(got_bt->longest_prefix(t), want_bt->longest_prefix(t)) << t;
      }
    }
    // And they encode alike.
    std::vector<std::string> spellings;
    for (const auto& [spelling, id] : row.specials) {
      if (spellings.size() < 20) spellings.push_back(spelling);
    }
    const std::string text = testing::mixed_text(1 << 18, spellings, 7);
    EXPECT_EQ(got->encode_with_special_tokens(text), want->encode_with_special_tokens(text));
    EXPECT_EQ(got->encode_ordinary(text), want->encode_ordinary(text));
  }
}

}  // namespace
}  // namespace druvo::tokenizers
