/*
 * Tests KimiTokenizer in its three variants. It covers the 256-id special block starting at 163584
 * and its reserved fillers, the bare-name rule and lookup tables, and per-variant special names.
 * It also covers encoding with and without special spellings, decoding errors, the split pattern's
 * handling of Han text, the debug form, and build failures from altered sources. One tokenizer per
 * variant is built lazily through a TokenizerCell and shared by all tests. The KimiBuildFailure
 * tests instead build from metadata and gzip rank data that they alter themselves.
 */
#include "tokenizers/kimi_tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/regex.h"
#include "kimi_deepseek_support.h"
#include "tokenizers/special_meta.h"
#include "tokenizers/tokenizer_cell.h"
#include "tokenizers/vocab_data.h"

namespace druvo::tokenizers {
namespace {

using base::CanonicalCode;
using testing::gzip_member;
using testing::joined;

// Loops over this array run each check once for every variant.
constexpr KimiTokenizerVariant kVariants[] = {KimiTokenizerVariant::K2Base, KimiTokenizerVariant::K2Thinking,
                                              KimiTokenizerVariant::K25};

// One tokenizer per variant for all tests of this file.
const KimiTokenizer& kimi(KimiTokenizerVariant variant) {
  // The variant's enum value indexes the three cells, and each cell builds its tokenizer on its
  // first get. A failed build records a test failure and aborts, since there is no tokenizer to
  // return a reference to.
  static TokenizerCell<KimiTokenizer> cells[3];
  auto got = cells[static_cast<std::size_t>(variant)].get([variant] { return KimiTokenizer::build(variant); });
  if (!got) {
    ADD_FAILURE() << got.error().to_text();
    std::abort();
  }
  return **got;
}

// The block runs from 163584 to 163839. An id the map names keeps that spelling, and every other
// id gets <|reserved_token_N|> with N = id - 163584. So 163585 becomes reserved_token_1, while
// 163600 (N = 16) gets no reserved entry. Ids outside the block, such as 170000, are dropped.
TEST(KimiSpecials, ReservedSpellingsFollowTheOffset) {
  EXPECT_EQ(kimi_reserved_spelling(0), "<|reserved_token_0|>");
  EXPECT_EQ(kimi_reserved_spelling(255), "<|reserved_token_255|>");

  // A map that names two ids of the block and one outside it.
  SpecialIdMap named = {{163584, "[BOS]"}, {163600, "<|x|>"}, {170000, "<|outside|>"}};
  auto specials = kimi_special_token_map(named);
  EXPECT_EQ(specials.size(), 256u);
  EXPECT_EQ(specials.at("[BOS]"), 163584u);
  EXPECT_EQ(specials.at("<|x|>"), 163600u);
  EXPECT_EQ(specials.at("<|reserved_token_1|>"), 163585u);
  EXPECT_EQ(specials.at("<|reserved_token_255|>"), 163839u);
  EXPECT_FALSE(specials.contains("<|reserved_token_16|>"));  // 163600 is named
  EXPECT_FALSE(specials.contains("<|outside|>"));

  // A name that repeats a reserved spelling takes its entry over: the later id wins.
  auto clash = kimi_special_token_map({{163590, "<|reserved_token_2|>"}});
  // The map is keyed by spelling, so 163590 takes over the entry that 163586 had and loses its own
  // reserved_token_6 spelling, leaving 255 entries.
  EXPECT_EQ(clash.size(), 255u);
  EXPECT_EQ(clash.at("<|reserved_token_2|>"), 163590u);
}

// The wrapper rule matches name_of_spelling: <| and |> are stripped only when both are present
// without overlap, so <|>, <|a and a|> keep their spelling.
TEST(KimiSpecials, BareNameRule) {
  const std::pair<const char*, const char*> rows[] = {
      {"<|im_end|>", "im_end"}, {"[BOS]", "[BOS]"}, {"<think>", "<think>"}, {"</think>", "</think>"},
      {"<||>", ""},             {"<|>", "<|>"},     {"<|a", "<|a"},         {"a|>", "a|>"},
  };
  for (const auto& [spelling, name] : rows) EXPECT_EQ(kimi_bare_name(spelling), name) << spelling;
}

TEST(KimiSpecials, TablesHoldSpellingsAndNames) {
  // Both per-id tables cover all 256 ids, and the aliases count 256 + 256 - 1 = 511.
  auto tables = kimi_special_tables(kimi_special_token_map({{163586, "<|im_end|>"}, {163606, "<think>"}}));
  EXPECT_EQ(tables.names_by_id.size(), 256u);
  EXPECT_EQ(tables.spellings_by_id.size(), 256u);
  // One alias per spelling and one per bare name, except "<think>", which is its own name.
  EXPECT_EQ(tables.aliases.size(), 511u);
  EXPECT_EQ(tables.aliases.at("im_end"), 163586u);
  EXPECT_EQ(tables.aliases.at("<|im_end|>"), 163586u);
  EXPECT_EQ(tables.aliases.at("<think>"), 163606u);
  EXPECT_EQ(tables.names_by_id.at(163589), "reserved_token_5");
  EXPECT_EQ(tables.spellings_by_id.at(163589), "<|reserved_token_5|>");
}

struct SpecialRow {
  KimiTokenizerVariant variant;
  TokenId id;
  const char* spelling;
  const char* name;
};

// Ten ids have the same spelling in every variant. The rows after the loop cover ids whose
// spelling depends on the variant, such as 163606: a reserved filler in K2Base but <think> in
// K2Thinking. For each row, both spelling and bare name must resolve to the id, decoding the id
// must yield its spelling, and its byte length must equal the spelling's length.
TEST(KimiTokenizer, SpecialIdsByVariant) {
  std::vector<SpecialRow> rows;
  for (auto v : kVariants) {
    rows.push_back({v, 163584, "[BOS]", "[BOS]"});
    rows.push_back({v, 163585, "[EOS]", "[EOS]"});
    rows.push_back({v, 163586, "<|im_end|>", "im_end"});
    rows.push_back({v, 163589, "<|reserved_token_5|>", "reserved_token_5"});
    rows.push_back({v, 163593, "[EOT]", "[EOT]"});
    rows.push_back({v, 163601, "<|im_middle|>", "im_middle"});
    rows.push_back({v, 163608, "<|reserved_token_24|>", "reserved_token_24"});
    rows.push_back({v, 163837, "<|reserved_token_253|>", "reserved_token_253"});
    rows.push_back({v, 163838, "[UNK]", "[UNK]"});
    rows.push_back({v, 163839, "[PAD]", "[PAD]"});
  }
  rows.push_back({KimiTokenizerVariant::K2Base, 163606, "<|reserved_token_22|>", "reserved_token_22"});
  rows.push_back({KimiTokenizerVariant::K2Base, 163607, "<|reserved_token_23|>", "reserved_token_23"});
  rows.push_back({KimiTokenizerVariant::K2Thinking, 163606, "<think>", "<think>"});
  rows.push_back({KimiTokenizerVariant::K25, 163607, "</think>", "</think>"});
  rows.push_back({KimiTokenizerVariant::K2Base, 163602, "<|reserved_token_18|>", "reserved_token_18"});
  rows.push_back({KimiTokenizerVariant::K2Thinking, 163605, "<|reserved_token_21|>", "reserved_token_21"});
  rows.push_back({KimiTokenizerVariant::K25, 163602, "<|media_begin|>", "media_begin"});
  rows.push_back({KimiTokenizerVariant::K25, 163605, "<|media_pad|>", "media_pad"});

  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(kimi_variant_key(row.variant)) + " " + std::to_string(row.id));
    const KimiTokenizer& tok = kimi(row.variant);
    EXPECT_EQ(tok.decode_special(row.id), std::optional<std::string_view>(row.name));
    EXPECT_EQ(tok.special_spelling(row.id), std::optional<std::string_view>(row.spelling));
    EXPECT_EQ(tok.encode_special(row.spelling), row.id);
    EXPECT_EQ(tok.encode_special(row.name), row.id);
    EXPECT_TRUE(tok.is_special_token(row.id));
    EXPECT_EQ(tok.decode_strict(std::vector<TokenId>{row.id}), row.spelling);
    EXPECT_EQ(tok.token_byte_len(row.id), std::string_view(row.spelling).size());
  }
}

// Sorting the names and finding no adjacent repeat proves all 256 are distinct. 163583 and 163840
// sit one below and one above the block, so neither is special, and unknown ids, even far past the
// vocabulary, report a byte length of 0. Lookup is exact: eos matches neither [EOS] nor its bare
// name, which keeps the brackets.
TEST(KimiTokenizer, VariantWideProperties) {
  for (auto v : kVariants) {
    SCOPED_TRACE(kimi_variant_key(v));
    const KimiTokenizer& tok = kimi(v);
    EXPECT_EQ(tok.eos_token(), "[EOS]");
    EXPECT_EQ(tok.bos_token(), "[BOS]");
    EXPECT_TRUE(tok.encode_is_lossless());
    EXPECT_EQ(tok.engine().encoder().size(), kKimiOrdinaryRanks);
    EXPECT_EQ(tok.engine().special_tokens_iter().size(), 256u);

    auto names = tok.special_tokens();
    ASSERT_EQ(names.size(), 256u);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "im_end"));

    EXPECT_FALSE(tok.is_special_token(163583));
    EXPECT_FALSE(tok.is_special_token(163840));
    EXPECT_EQ(tok.decode_special(163583), std::nullopt);
    EXPECT_EQ(tok.special_spelling(163840), std::nullopt);
    EXPECT_EQ(tok.token_byte_len(163840), 0u);
    EXPECT_EQ(tok.token_byte_len(4'000'000'000u), 0u);

    EXPECT_EQ(tok.encode_special("<|im_end|>"), 163586u);
    EXPECT_EQ(tok.encode_special("im_end"), 163586u);
    EXPECT_EQ(tok.encode_special("[EOS]"), 163585u);
    EXPECT_EQ(tok.encode_special("eos"), std::unexpected(TokenizerError::special_token_not_found("eos")));
  }
  // K2Base leaves 163606 as a reserved filler, so <think> is not a spelling there.
  EXPECT_EQ(kimi(KimiTokenizerVariant::K2Base).encode_special("<think>"),
            std::unexpected(TokenizerError::special_token_not_found("<think>")));
}

// Only encode_with_special_tokens maps a spelling to its special id. encode_ordinary splits it
// into ids below kKimiFirstSpecialId that still decode to the same text. The mixed text starts and
// ends with specials, so the first and last ids are checked directly and the whole text must
// round-trip. Empty input gives an empty vector on both paths.
TEST(KimiTokenizer, EncodesSpecialSpellingsOnlyWhenAsked) {
  const KimiTokenizer& tok = kimi(KimiTokenizerVariant::K25);
  EXPECT_EQ(tok.encode_with_special_tokens("<|im_end|>"), (std::vector<TokenId>{163586}));

  auto ordinary = tok.encode_ordinary("<|im_end|>");
  ASSERT_TRUE(ordinary.has_value());
  EXPECT_GT(ordinary->size(), 1u);
  for (TokenId id : *ordinary) EXPECT_LT(id, kKimiFirstSpecialId);
  EXPECT_EQ(tok.decode_strict(*ordinary), "<|im_end|>");

  const std::string text = "<|im_user|>user<|im_middle|>Hi 你好<think>x</think><|im_end|>";
  auto ids = tok.encode_with_special_tokens(text);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->front(), 163587u);
  EXPECT_EQ(ids->back(), 163586u);
  EXPECT_EQ(tok.decode_strict(*ids), text);
  EXPECT_EQ(tok.encode_with_special_tokens(""), std::vector<TokenId>{});
  EXPECT_EQ(tok.encode_ordinary(""), std::vector<TokenId>{});
}

// One unknown id anywhere fails every decoding entry point with the same error, whether the call
// returns bytes, lenient text, strict text or a single token.
TEST(KimiTokenizer, DecodingErrors) {
  const KimiTokenizer& tok = kimi(KimiTokenizerVariant::K2Base);
  const std::vector<TokenId> unknown = {100, 163840, 7};
  const auto error = TokenizerError::decoding("INVALID_ARGUMENT: Invalid token for decoding: 163840");
  EXPECT_EQ(tok.decode_bytes(unknown), std::unexpected(error));
  EXPECT_EQ(tok.decode(unknown), std::unexpected(error));
  EXPECT_EQ(tok.decode_strict(unknown), std::unexpected(error));
  EXPECT_EQ(tok.decode_token(163840), std::unexpected(error));

  // "é" is two bytes; the token of its first byte alone is no valid UTF-8.
  auto lead = tok.engine().encoder().find(std::string("\xC3"));
  ASSERT_NE(lead, tok.engine().encoder().end());
  const std::vector<TokenId> half = {lead->second};
  EXPECT_EQ(tok.decode_strict(half), std::unexpected(TokenizerError::invalid_utf8()));
  EXPECT_EQ(tok.decode_token(lead->second), std::unexpected(TokenizerError::invalid_utf8()));
  EXPECT_EQ(tok.decode(half), "\xEF\xBF\xBD");
  EXPECT_EQ(tok.token_byte_len(lead->second), 1u);
  EXPECT_EQ(tok.decode_bytes(std::vector<TokenId>{}), "");
}

// The split pattern cuts Han runs away from every other letter (kana included), and
// keeps the o200k letter rules otherwise.
TEST(KimiSplitPattern, KeepsHanApart) {
  // Each piece is rebuilt from its match's start and end offsets. The rows show Han runs split
  // from Latin and kana, and accented Latin words staying whole. They also show a space before Han
  // or digits standing alone, and digits taken three at a time.
  auto re = base::Regex::compile(kKimiPattern);
  ASSERT_TRUE(re.has_value()) << re.error().to_text();
  const std::pair<const char*, std::vector<std::string>> rows[] = {
      {"你好world", {"你好", "world"}},
      {"Hello世界World", {"Hello", "世界", "World"}},
      {"日本語のテキスト", {"日本語", "のテキスト"}},
      {"Été naïve", {"Été", " naïve"}},
      {" 中文", {" ", "中文"}},
      {"HTTPServer's", {"HTTPServer's"}},
      {"abc 123456 x", {"abc", " ", "123", "456", " x"}},
      {"a/b\n\n  c", {"a", "/b", "\n\n", " ", " c"}},
  };
  for (const auto& [text, expected] : rows) {
    auto matches = re->find_all(text);
    ASSERT_TRUE(matches.has_value());
    std::vector<std::string> pieces;
    for (const auto& m : *matches) pieces.emplace_back(std::string_view(text).substr(m.start, m.end - m.start));
    EXPECT_EQ(pieces, expected) << text << " gave " << joined(pieces);
  }
}

// The pattern cuts between 世界 and Hello, so encoding them together must equal the two encodings
// joined.
TEST(KimiTokenizer, HanRunsAndLatinWordsEncodeApart) {
  const KimiTokenizer& tok = kimi(KimiTokenizerVariant::K2Thinking);
  auto joined_ids = tok.encode_ordinary("世界Hello");
  auto han = tok.encode_ordinary("世界");
  auto latin = tok.encode_ordinary("Hello");
  ASSERT_TRUE(joined_ids && han && latin);
  std::vector<TokenId> expected = *han;
  expected.insert(expected.end(), latin->begin(), latin->end());
  EXPECT_EQ(*joined_ids, expected);
}

// Each field is searched from where the previous one was found, so the check fails on fields out
// of order as well as on a missing one.
TEST(KimiTokenizer, DebugFormNamesTheFieldsInOrder) {
  const std::string text = kimi(KimiTokenizerVariant::K2Base).fmt();
  EXPECT_TRUE(text.starts_with("KimiTokenizer { inner: RegexCoreBPE(")) << text.substr(0, 80);
  std::size_t at = 0;
  for (const char* field : {"aliases: {", "names_by_id: {", "spellings_by_id: {", "eos_token: \"[EOS]\"",
                            "bos_token: \"[BOS]\""}) {
    const std::size_t found = text.find(field, at);
    ASSERT_NE(found, std::string::npos) << field;
    at = found;
  }
}

// Builds from other sources than the compiled-in ones.
class KimiBuildFailure : public ::testing::Test {
 protected:
  // Decompresses the embedded ranks so a test can alter them. On failure it records a failed
  // expectation and returns an empty string.
  static std::string ranks_text() {
    auto text = decompress_embedded_rank_text(VocabFamily::Kimi);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }
};

// A document lacking bos_token and one that does not parse both fail as DataLoss, each with a
// single context naming the metadata step. The missing-field message gives the position in the
// document.
TEST_F(KimiBuildFailure, MetadataErrorsAreDataLoss) {
  const std::string no_bos = R"({"eos_token":"[EOS]","variants":{"k2_base":{},"k2_thinking":{},"k2_5":{}}})";
  const std::string not_json = "{";
  for (const std::string& doc : {no_bos, not_json}) {
    auto built = KimiTokenizer::build_from({doc, KimiBuildSources::embedded().ranks_gzip},
                                           KimiTokenizerVariant::K2Base);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().canonical(), CanonicalCode::DataLoss);
    ASSERT_EQ(built.error().contexts().size(), 1u);
    EXPECT_EQ(built.error().contexts()[0].message, "parsing embedded Kimi special-token metadata");
  }
  auto built = KimiTokenizer::build_from({no_bos, KimiBuildSources::embedded().ranks_gzip},
                                         KimiTokenizerVariant::K2Base);
  EXPECT_EQ(built.error().message(), "missing field `bos_token` at line 1 column 74");
}

// Halving the gzip member leaves a stream that cannot be fully decompressed, and the error carries
// the decompression context.
TEST_F(KimiBuildFailure, CorruptRankDataCarriesTheDecompressionContext) {
  std::string member(KimiBuildSources::embedded().ranks_gzip);
  member.resize(member.size() / 2);
  auto built = KimiTokenizer::build_from({KimiBuildSources::embedded().metadata_json, member},
                                         KimiTokenizerVariant::K25);
  ASSERT_FALSE(built.has_value());
  ASSERT_EQ(built.error().contexts().size(), 1u);
  EXPECT_EQ(built.error().contexts()[0].message, "decompressing embedded Kimi tiktoken ranks");
}

// Dropping the first rank line and recompressing leaves one entry fewer than the 163584 expected.
// This count error is DataLoss with no context, whereas build_glm_tokenizer reports its count
// error as INVALID_ARGUMENT.
TEST_F(KimiBuildFailure, OneEntryTooFew) {
  const std::string member = gzip_member(testing::drop_first_line(ranks_text()));
  auto built = KimiTokenizer::build_from({KimiBuildSources::embedded().metadata_json, member},
                                         KimiTokenizerVariant::K2Base);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().to_text(), "DATA_LOSS: Kimi ranks contain 163583 entries, expected 163584");
  EXPECT_TRUE(built.error().contexts().empty());
}

TEST_F(KimiBuildFailure, RankTextErrorsPassUnchanged) {
  // A malformed rank line keeps the parser's InvalidArgument code and its single context, with no
  // decompression or metadata context added.
  const std::string member = gzip_member("IQ== 0\nIQ\n");
  auto built = KimiTokenizer::build_from({KimiBuildSources::embedded().metadata_json, member},
                                         KimiTokenizerVariant::K2Base);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().canonical(), CanonicalCode::InvalidArgument);
  ASSERT_EQ(built.error().contexts().size(), 1u);
  EXPECT_EQ(built.error().contexts()[0].message, "invalid base64 token on BPE vocab line 1");
}

}  // namespace
}  // namespace druvo::tokenizers
