/*
 * Tests the DeepSeek tokenizer, first through its building blocks and then as a whole. The blocks
 * are bare-name rules, the rank-id layout check, special-token tables, the per-id byte lengths,
 * and the staged split. The whole tokenizer is built once per variant from the embedded sources
 * and then encoded, decoded and shared across threads. Special names and counts are checked per
 * variant. A fixture rebuilds the tokenizer from altered embedded sources so that each build check
 * fails with a known error and context. Many checks compare the tokenizer with its engine fed the
 * split pieces one by one, so the tokenizer must match that composition exactly.
 */
#include "tokenizers/deepseek_tokenizer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kimi_deepseek_support.h"
#include "tokenizers/special_meta.h"
#include "tokenizers/tokenizer_cell.h"
#include "tokenizers/vocab_data.h"

namespace druvo::tokenizers {
namespace {

using base::CanonicalCode;
using testing::gzip_member;
using testing::joined;
using V = DeepSeekTokenizerVariant;

// Order matters: the counts and table_sizes arrays in VariantWideProperties are indexed in step
// with this list.
constexpr V kVariants[] = {V::V3, V::R1, V::V3_1, V::V4, V::V41};

// One tokenizer per variant for all tests of this file.
const DeepSeekTokenizer& deepseek(V variant) {
  // One lazily built cell per variant, indexed by the variant's enum value; static, so a build is
  // paid once per test binary and every test gets the same instance.
  static TokenizerCell<DeepSeekTokenizer> cells[5];
  // get runs the build lambda only on first use; later calls return the stored result, including a
  // stored error.
  auto got = cells[static_cast<std::size_t>(variant)].get([variant] { return DeepSeekTokenizer::build(variant); });
  if (!got) {
    ADD_FAILURE() << got.error().to_text();
    // A reference must be returned, so a failed build cannot continue; ADD_FAILURE records the
    // build error text first.
    std::abort();
  }
  return **got;
}

// The two framed forms, ASCII bars and fullwidth bars, are stripped, and ▁ turns into _ only
// inside them. An empty frame gives an empty name. A half frame, or a frame with nothing to strip
// such as "<｜>", is kept unchanged.
TEST(DeepSeekBareName, Rules) {
  const std::pair<const char*, const char*> rows[] = {
      {"<｜begin▁of▁sentence｜>", "begin_of_sentence"},
      {"<｜▁pad▁｜>", "_pad_"},
      {"<|EOT|>", "EOT"},
      {"<|a▁b|>", "a_b"},
      {"<｜place▁holder▁no▁798｜>", "place_holder_no_798"},
      {"<|place_holder_mm_span_0021|>", "place_holder_mm_span_0021"},
      {"<｜latest_reminder｜>", "latest_reminder"},
      {"<think>", "<think>"},
      {"｜DSML｜", "｜DSML｜"},
      {"<dsml:", "<dsml:"},
      {"<｜/table>｜", "<｜/table>｜"},
      {"a▁b", "a▁b"},  // no replacement outside the two framed forms
      {"<||>", ""},
      {"<｜｜>", ""},
      {"<|", "<|"},
      {"<｜>", "<｜>"},
  };
  for (const auto& [spelling, name] : rows) EXPECT_EQ(deepseek_bare_name(spelling), name) << spelling;
}

// An encoder with the ranks `first`..`last` (one token per rank, distinct bytes).
bpe::EncoderMap ranks_encoder(TokenId first, TokenId last) {
  // Example: first 3, last 5 gives {t3:3, t4:4, t5:5}, with keys distinct because each holds its
  // rank.
  bpe::EncoderMap encoder;
  for (TokenId r = first; r <= last; ++r) encoder.emplace(fmt::format("t{}", r), r);
  return encoder;
}

// Only ids 3 through 127999, each exactly once, are accepted. Row "from 0" has the same count,
// 127997, but starts at 0, so the count alone does not pass. Row "largest too high" also keeps the
// count but covers 4..128000.
TEST(DeepSeekRankSet, IdLayout) {
  const std::string layout = "DATA_LOSS: DeepSeek V3 ranks do not have the expected id layout";
  struct Row {
    const char* what;
    bpe::EncoderMap encoder;
    std::string error;  // empty: accepted
  };
  std::vector<Row> rows;
  rows.push_back({"exact", ranks_encoder(3, 127999), ""});
  rows.push_back({"from 0", ranks_encoder(0, 127996), layout});
  rows.push_back({"one short", ranks_encoder(3, 127998), layout});
  rows.push_back({"one over", ranks_encoder(3, 128000), layout});
  auto shifted = ranks_encoder(3, 127999);
  shifted.erase("t3");
  shifted.emplace("t128000", 128000);
  rows.push_back({"largest too high", std::move(shifted), layout});
  auto twice = ranks_encoder(3, 127999);
  // Gives t6 the rank 5 already held by t5, so the count stays right while one id repeats.
  twice.at("t6") = 5;
  rows.push_back({"duplicate", std::move(twice), "DATA_LOSS: DeepSeek V3 ranks contain duplicate ids"});

  for (const auto& row : rows) {
    auto set = deepseek_rank_set(row.encoder);
    if (row.error.empty()) {
      ASSERT_TRUE(set.has_value()) << row.what;
      // The returned set is indexed by id up to 127999: ids 0..2 are unset and 3..127999 are set.
      EXPECT_EQ(set->size(), 128000u);
      EXPECT_FALSE((*set)[2]);
      EXPECT_TRUE((*set)[3]);
      EXPECT_TRUE((*set)[127999]);
    } else {
      ASSERT_FALSE(set.has_value()) << row.what;
      EXPECT_EQ(set.error().to_text(), row.error) << row.what;
    }
  }
}

TEST(DeepSeekSpecialTables, Checks) {
  // Ordinary ids here are 3..9; ids 0..2 and anything at 10 or above are free for specials.
  std::vector<bool> ranks(10, false);
  for (int r = 3; r < 10; ++r) ranks[r] = true;
  struct Row {
    std::vector<AddedToken> tokens;
    std::string error;
  };
  // Each row breaks exactly one rule. In the third row, "x" has no frame, so its bare name is
  // itself and collides with the bare name of "<|x|>". The fourth row uses ids 11 and 12, past the
  // end of ranks, which only the alias check rejects.
  const Row rows[] = {
      {{{0, "<|a|>"}, {5, "<|b|>"}}, "DATA_LOSS: DeepSeek token id 5 is both ordinary and special"},
      {{{0, "<|a|>"}, {1, "<|a|>"}}, "DATA_LOSS: duplicate DeepSeek special spelling <|a|>"},
      {{{0, "x"}, {1, "<|x|>"}}, "DATA_LOSS: DeepSeek special-token alias x maps to both 0 and 1"},
      {{{11, "<|x|>"}, {12, "x"}}, "DATA_LOSS: DeepSeek special-token alias x maps to both 11 and 12"},
      {{{0, "<|a|>"}, {0, "<|b|>"}}, "DATA_LOSS: duplicate DeepSeek special id 0"},
  };
  for (const auto& row : rows) {
    auto tables = deepseek_special_tables(row.tokens, ranks);
    ASSERT_FALSE(tables.has_value()) << row.error;
    EXPECT_EQ(tables.error().to_text(), row.error);
    // These checks report bare errors, with no context frames attached.
    EXPECT_TRUE(tables.error().contexts().empty());
  }

  // A spelling that is its own bare name is one alias.
  const std::vector<AddedToken> ok = {{0, "<think>"}, {1, "<｜a▁b｜>"}, {12, "<|c|>"}};
  auto tables = deepseek_special_tables(ok, ranks);
  ASSERT_TRUE(tables.has_value()) << tables.error().to_text();
  // Five aliases. "<think>" is its own bare name and counts once, while "<｜a▁b｜>" and "<|c|>" each
  // add their spelling and their bare name.
  EXPECT_EQ(tables->aliases.size(), 5u);
  EXPECT_EQ(tables->aliases.at("a_b"), 1u);
  EXPECT_EQ(tables->names_by_id.at(1), "a_b");
  EXPECT_EQ(tables->spellings_by_id.at(12), "<|c|>");
  EXPECT_EQ(tables->specials.size(), 3u);
}

TEST(DeepSeekBytesById, Lengths) {
  // The vector is indexed by id and is one past the largest id, here 9 long. Example: "<|x|>" at 0
  // is 5 bytes, "abc" at 3 is 3, "d" at 5 is 1, "<think>" at 8 is 7, and unused ids are 0.
  bpe::EncoderMap encoder = {{"abc", 3}, {"d", 5}};
  const std::vector<AddedToken> specials = {{0, "<|x|>"}, {8, "<think>"}};
  auto lengths = deepseek_bytes_by_id(encoder, specials);
  ASSERT_TRUE(lengths.has_value());
  EXPECT_EQ(*lengths, (std::vector<std::size_t>{5, 0, 0, 3, 0, 1, 0, 0, 7}));
  EXPECT_EQ(deepseek_bytes_by_id({}, {}).error().to_text(), "DATA_LOSS: empty DeepSeek vocabulary");
  // Specials alone are enough to avoid the empty-vocabulary error; the size still follows the
  // largest special id.
  EXPECT_EQ(deepseek_bytes_by_id({}, specials)->size(), 9u);
}

// Compiles the embedded patterns anew on each call and copies the returned views into owned
// strings, so results outlive the text.
std::vector<std::string> split(std::string_view text) {
  auto stages = compile_deepseek_split_patterns();
  EXPECT_TRUE(stages.has_value());
  auto pieces = deepseek_split(text, *stages);
  EXPECT_TRUE(pieces.has_value());
  std::vector<std::string> out;
  for (auto p : *pieces) out.emplace_back(p);
  return out;
}

TEST(DeepSeekSplit, StagesFeedEveryPieceOn) {
  // Each row gives the text and its expected pieces. Together the rows cover the three stages in
  // order: digits, then Han and kana runs, then the general word pattern.
  const std::pair<const char*, std::vector<std::string>> rows[] = {
      // Digits are cut first, three at a time, and never joined with letters.
      {"12345", {"123", "45"}},
      {"abc12345def", {"abc", "123", "45", "def"}},
      {"x1y", {"x", "1", "y"}},
      // Han and kana runs are cut from the Latin letters around them.
      {"abc中文def", {"abc", "中文", "def"}},
      {"Hello世界", {"Hello", "世界"}},
      {"ひらがなカタカナ漢字", {"ひらがなカタカナ漢字"}},
      // The general word pattern on what is left.
      {"Hello, world!", {"Hello", ",", " world", "!"}},
      {".NET rocks", {".NET", " rocks"}},
      {"a  \n\n b", {"a", "  \n\n", " b"}},
      // A control character that no stage matches stays a gap piece.
      {"\x01", {"\x01"}},
      {"a\x01" "b", {"a", "\x01" "b"}},  // the control character leads the word
      {"a\x01", {"a", "\x01"}},
      {"", {}},
  };
  for (const auto& [text, expected] : rows) {
    auto pieces = split(text);
    EXPECT_EQ(pieces, expected) << text << " gave " << joined(pieces);
    // Joining the pieces must rebuild the input byte for byte, so the split drops nothing and adds
    // nothing.
    std::string back;
    for (const auto& p : pieces) back += p;
    EXPECT_EQ(back, text);
  }
}

TEST(DeepSeekSplit, CompileErrors) {
  // An integer where a pattern string is expected fails as DATA_LOSS, with one context naming the
  // parse step.
  auto bad_json = compile_deepseek_split_patterns("{\"v3\":[1]}");
  ASSERT_FALSE(bad_json.has_value());
  EXPECT_EQ(bad_json.error().to_text().substr(0, 30), "DATA_LOSS: invalid type: integ");
  ASSERT_EQ(bad_json.error().contexts().size(), 1u);
  EXPECT_EQ(bad_json.error().contexts()[0].message, "parsing embedded DeepSeek split patterns");

  // "(b" is an unbalanced group, so JSON parsing succeeds and the regex compile fails under its
  // own context.
  auto bad_pattern = compile_deepseek_split_patterns(R"({"v3":["a","(b"]})");
  ASSERT_FALSE(bad_pattern.has_value());
  EXPECT_EQ(bad_pattern.error().canonical(), CanonicalCode::DataLoss);
  ASSERT_EQ(bad_pattern.error().contexts().size(), 1u);
  EXPECT_EQ(bad_pattern.error().contexts()[0].message, "compiling DeepSeek split patterns");
}

struct NameRow {
  V variant;
  TokenId id;
  // nullopt means the id is expected not to be special in that variant.
  std::optional<std::string> name;
};

TEST(DeepSeekTokenizer, SpecialNamesByVariant) {
  std::vector<NameRow> rows;
  // Rows shared by all variants first, then ids whose meaning differs between variants or that lie
  // just past a variant's table.
  for (V v : kVariants) {
    rows.push_back({v, 0, "begin_of_sentence"});
    rows.push_back({v, 1, "end_of_sentence"});
    rows.push_back({v, 2, "_pad_"});
    rows.push_back({v, 3, std::nullopt});
    rows.push_back({v, 127999, std::nullopt});
    rows.push_back({v, 128000, "place_holder_no_0"});
    rows.push_back({v, 128803, "User"});
    rows.push_back({v, 128805, "EOT"});
    rows.push_back({v, 128814, "tool_sep"});
  }
  rows.push_back({V::V3, 128798, "place_holder_no_798"});
  rows.push_back({V::V3, 128796, "place_holder_no_796"});
  rows.push_back({V::R1, 128798, "<think>"});
  rows.push_back({V::R1, 128799, "</think>"});
  rows.push_back({V::V3_1, 128798, "<think>"});
  rows.push_back({V::V3_1, 128796, "search_begin"});
  rows.push_back({V::V3, 128815, std::nullopt});
  rows.push_back({V::V4, 128821, "<think>"});
  rows.push_back({V::V4, 128825, "｜DSML｜"});
  rows.push_back({V::V4, 128840, "<dsml:"});
  rows.push_back({V::V4, 128847, "place_holder_mm_span_0021"});
  rows.push_back({V::V4, 128799, "place_holder_no_799"});
  rows.push_back({V::V41, 128799, "System"});
  rows.push_back({V::V4, 129264, "image2"});
  rows.push_back({V::V41, 129264, "deepseek_image"});
  rows.push_back({V::V41, 129279, "place_holder_mm_span_0442"});
  rows.push_back({V::V4, 129279, "image"});
  rows.push_back({V::V4, 129265, "<｜/table>｜"});
  rows.push_back({V::V4, 129280, std::nullopt});

  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(deepseek_variant_key(row.variant)) + " " + std::to_string(row.id));
    const DeepSeekTokenizer& tok = deepseek(row.variant);
    auto name = tok.decode_special(row.id);
    // Converts the returned optional view into an optional owned string so it compares with the
    // row.
    EXPECT_EQ(name ? std::optional<std::string>(std::string(*name)) : std::nullopt, row.name);
    EXPECT_EQ(tok.is_special_token(row.id), row.name.has_value());
    if (!row.name) continue;
    // Both the bare name and the full spelling must map back to the id. The byte length and the
    // strict decode must equal the spelling, so the tables agree with each other.
    EXPECT_EQ(tok.encode_special(*row.name), row.id);
    auto spelling = tok.special_spelling(row.id);
    ASSERT_TRUE(spelling.has_value());
    EXPECT_EQ(tok.encode_special(*spelling), row.id);
    EXPECT_EQ(tok.token_byte_len(row.id), spelling->size());
    EXPECT_EQ(tok.decode_strict(std::vector<TokenId>{row.id}), *spelling);
  }
}

TEST(DeepSeekTokenizer, VariantWideProperties) {
  // Number of special tokens per variant, followed by the id-table size per variant, in kVariants
  // order.
  const std::size_t counts[] = {818, 818, 818, 1283, 1283};
  const std::size_t table_sizes[] = {128815, 128815, 128815, 129280, 129280};
  for (std::size_t i = 0; i < std::size(kVariants); ++i) {
    SCOPED_TRACE(deepseek_variant_key(kVariants[i]));
    const DeepSeekTokenizer& tok = deepseek(kVariants[i]);
    EXPECT_EQ(tok.eos_token(), "end_of_sentence");
    EXPECT_EQ(tok.bos_token(), "begin_of_sentence");
    EXPECT_EQ(tok.encode_special("begin_of_sentence"), 0u);
    // The full spelling and its bare name resolve to the same id 0.
    EXPECT_EQ(tok.encode_special("<｜begin▁of▁sentence｜>"), 0u);
    EXPECT_EQ(tok.encode_special("end_of_sentence"), 1u);
    EXPECT_EQ(tok.encode_special("eos"), std::unexpected(TokenizerError::special_token_not_found("eos")));
    EXPECT_EQ(tok.special_tokens().size(), counts[i]);
    EXPECT_EQ(tok.names_by_id().size(), counts[i]);
    EXPECT_EQ(tok.spellings_by_id().size(), counts[i]);
    EXPECT_EQ(tok.bytes_by_id().size(), table_sizes[i]);
    // 29 bytes is the UTF-8 length of "<｜begin▁of▁sentence｜>". That is 1 for "<", 3 for each of
    // the two "｜" and three "▁" (15 in all), 13 for "begin", "of" and "sentence", and 1 for ">".
    EXPECT_EQ(tok.token_byte_len(0), 29u);
    // An id equal to the table size is one past the end and gives length 0 instead of an error.
    EXPECT_EQ(tok.token_byte_len(static_cast<TokenId>(table_sizes[i])), 0u);
    EXPECT_EQ(tok.token_byte_len(127999), tok.decode_bytes(std::vector<TokenId>{127999})->size());
    EXPECT_TRUE(tok.encode_is_lossless());
    EXPECT_EQ(tok.split_stages().size(), 3u);
    // The engine runs without backtracking BPE in every variant.
    EXPECT_FALSE(tok.engine().opts().use_backtrack_bpe);
    EXPECT_FALSE(tok.engine().common().backtrack_bpe.has_value());
    // The engine holds every special token of the variant and decodes it to its spelling.
    const bpe::SpecialTokensMap& engine_specials = tok.engine().special_tokens_iter();
    EXPECT_EQ(engine_specials.size(), counts[i]);
    // Every spelling the tokenizer knows is in the engine's special map under the same id.
    for (const auto& [id, spelling] : tok.spellings_by_id()) {
      auto found = engine_specials.find(spelling);
      ASSERT_NE(found, engine_specials.end()) << spelling;
      EXPECT_EQ(found->second, id);
    }
    // Mixes specials (0, 128803, 1) with an ordinary id so the comparison covers both kinds of
    // decoding.
    const std::vector<TokenId> ids = {0, 127999, 128803, 1};
    auto engine_bytes = tok.engine().decode_bytes(ids);
    ASSERT_TRUE(engine_bytes.has_value());
    EXPECT_EQ(tok.decode_bytes(ids), *engine_bytes);
    EXPECT_TRUE(engine_bytes->starts_with("<｜begin▁of▁sentence｜>")) << *engine_bytes;
    EXPECT_TRUE(engine_bytes->ends_with("<｜User｜><｜end▁of▁sentence｜>")) << *engine_bytes;
    // The engine's own special-token search agrees with the tokenizer's matcher on where
    // the spellings are.
    const std::string text = "a<｜User｜>b<｜Assistant｜><｜place▁holder▁no▁5｜>";
    // The engine's own special search is used here so it can be compared with the tokenizer's
    // matcher; "a" and "b" encode as ordinary ids and are filtered out below.
    auto by_engine = tok.engine().encode_with_special_tokens(text);
    ASSERT_TRUE(by_engine.has_value());
    const std::vector<TokenId> specials_found = [&] {
      std::vector<TokenId> out;
      for (TokenId id : *by_engine) {
        if (tok.is_special_token(id)) out.push_back(id);
      }
      return out;
    }();
    // 128005 is place_holder_no_5, since place_holder_no_0 sits at 128000.
    EXPECT_EQ(specials_found, (std::vector<TokenId>{128803, 128804, 128005}));
  }
}

TEST(DeepSeekTokenizer, EncodesSpecialSpellingsOnlyWhenAsked) {
  const DeepSeekTokenizer& tok = deepseek(V::V3);
  EXPECT_EQ(tok.encode_with_special_tokens("<｜User｜>"), (std::vector<TokenId>{128803}));
  // Without special handling the spelling is plain text. It becomes several ordinary ids in
  // 3..127999 and still decodes back to the same bytes.
  auto ordinary = tok.encode_ordinary("<｜User｜>");
  ASSERT_TRUE(ordinary.has_value());
  EXPECT_GT(ordinary->size(), 1u);
  for (TokenId id : *ordinary) EXPECT_TRUE(id >= 3 && id <= 127999) << id;
  EXPECT_EQ(tok.decode_strict(*ordinary), "<｜User｜>");

  EXPECT_EQ(tok.encode_ordinary(""), std::vector<TokenId>{});
  EXPECT_EQ(tok.encode_with_special_tokens(""), std::vector<TokenId>{});

  // Stretches around spellings are encoded on their own; spellings back to back give
  // their ids with nothing between.
  const std::string text = "<｜begin▁of▁sentence｜><｜User｜>12345 中文abc<｜Assistant｜></think>";
  // The expected ids are built by hand: the special ids plus encode_ordinary of each stretch
  // between them.
  auto ids = tok.encode_with_special_tokens(text);
  ASSERT_TRUE(ids.has_value());
  std::vector<TokenId> expected = {0, 128803};
  auto middle = tok.encode_ordinary("12345 中文abc");
  expected.insert(expected.end(), middle->begin(), middle->end());
  expected.push_back(128804);
  auto tail = tok.encode_ordinary("</think>");  // an ordinary text in V3
  expected.insert(expected.end(), tail->begin(), tail->end());
  EXPECT_EQ(*ids, expected);
  EXPECT_EQ(tok.decode_strict(*ids), text);

  // The same text in R1, where "</think>" is special.
  auto r1 = deepseek(V::R1).encode_with_special_tokens("a</think>");
  // The last id shows "</think>" was matched as one special token in R1.
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->back(), 128799u);
}

TEST(DeepSeekTokenizer, EncodingFollowsTheSplit) {
  const DeepSeekTokenizer& tok = deepseek(V::V3);
  for (const char* text : {"12345", "abc中文def", "\x01", "Hello, world!\n\nNew paragraph  here."}) {
    SCOPED_TRACE(text);
    std::vector<TokenId> expected;
    // Reference encoding: the engine encodes each split piece alone and the results are
    // concatenated; the tokenizer must give exactly this.
    for (const auto& piece : split(text)) {
      auto r = tok.engine().encode_ordinary(piece);
      ASSERT_TRUE(r.has_value());
      expected.insert(expected.end(), r->begin(), r->end());
    }
    auto ids = tok.encode_ordinary(text);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, expected);
    EXPECT_FALSE(ids->empty());
    EXPECT_EQ(tok.decode_strict(*ids), text);
  }
  // A five-digit number is two tokens' worth of pieces: never one piece.
  auto digits = tok.encode_ordinary("12345");
  auto first = tok.encode_ordinary("123");
  auto second = tok.encode_ordinary("45");
  std::vector<TokenId> both = *first;
  both.insert(both.end(), second->begin(), second->end());
  EXPECT_EQ(*digits, both);
}

TEST(DeepSeekTokenizer, ScansWithTheCompiledInPatternsAndRefusesInvalidTextAsTheStagesDo) {
  // With the embedded patterns every variant uses its scanner instead of the pattern stages.
  for (const V variant : kVariants) EXPECT_TRUE(deepseek(variant).scans_split()) << deepseek_variant_key(variant);
  const DeepSeekTokenizer& tok = deepseek(V::V3);
  // Each input is invalid UTF-8. The scanner must refuse it with the same message the pattern
  // stages give, wrapped as an encoding error.
  for (const std::string_view text : {std::string_view("ab\xff"), std::string_view("\xe4\xb8"),
                                      std::string_view("12\xc0\x80 x")}) {
    auto expected = deepseek_split(text, tok.split_stages());
    ASSERT_FALSE(expected.has_value());
    EXPECT_EQ(tok.encode_ordinary(text), std::unexpected(TokenizerError::encoding(expected.error().to_text())));
  }
}

// The scanner's pieces are encoded while it scans: text that turns out not to be UTF-8
// after many pieces (more than one batch of them) still gives the stages' error and
// leaves nothing of the call in the output, whether it is found in the first stretch,
// after a special token, or at the very end.
TEST(DeepSeekTokenizer, InvalidTextFoundLateLeavesNothingBehind) {
  const DeepSeekTokenizer& tok = deepseek(V::V3);
  // Grown past 5000 bytes so the invalid bytes are found only after many pieces have already been
  // encoded.
  std::string prose;
  while (prose.size() < 5000) prose += "Some words, 12345 numbers and 中文かな; ";
  for (const std::string& bad : {std::string("\xff"), std::string("\xe4\xb8"), std::string("\xed\xa0\x80"),
                                 std::string("\xc0\x80")}) {
    for (const std::string& text :
         {prose + bad, prose + bad + prose, bad + prose, prose + "<｜User｜>" + prose + bad + "x"}) {
      auto expected = deepseek_split(text, tok.split_stages());
      ASSERT_FALSE(expected.has_value());
      const auto error = std::unexpected(TokenizerError::encoding(expected.error().to_text()));
      EXPECT_EQ(tok.encode_ordinary(text), error);
      EXPECT_EQ(tok.encode_with_special_tokens(text), error);
      // Prefilled so the test can see that a failed call leaves what was already in the output
      // untouched.
      std::vector<TokenId> out = {7, 8, 9};
      EXPECT_FALSE(tok.encode_ordinary_into(text, out).has_value());
      EXPECT_EQ(out, (std::vector<TokenId>{7, 8, 9}));
    }
  }
  // The valid text alone encodes as its pieces do, one after the other.
  auto pieces = deepseek_split(prose, tok.split_stages());
  ASSERT_TRUE(pieces.has_value());
  ASSERT_GT(pieces->size(), 1000u);
  // Starts with 7 because encode_ordinary_into appends to what the vector already holds.
  std::vector<TokenId> expected = {7};
  for (const std::string_view piece : *pieces) {
    auto ids = tok.engine().encode_ordinary(piece);
    ASSERT_TRUE(ids.has_value());
    expected.insert(expected.end(), ids->begin(), ids->end());
  }
  std::vector<TokenId> out = {7};
  ASSERT_TRUE(tok.encode_ordinary_into(prose, out).has_value());
  EXPECT_EQ(out, expected);
}

// Split patterns other than the compiled-in ones are applied by the pattern stages.
TEST(DeepSeekTokenizer, OtherSplitPatternsGoThroughTheStages) {
  auto sources = DeepSeekBuildSources::embedded();
  std::string patterns(sources.split_patterns_json);
  // Changing the digit quantifier from {1,3} to {1,2} makes the patterns differ from the
  // compiled-in ones, which turns the scanner off.
  const std::size_t at = patterns.find("{1,3}");
  ASSERT_NE(at, std::string::npos);
  patterns.replace(at, 5, "{1,2}");
  sources.split_patterns_json = patterns;
  auto built = DeepSeekTokenizer::build_from(sources, V::V3);
  ASSERT_TRUE(built.has_value()) << built.error().to_text();
  EXPECT_FALSE(built->scans_split());

  const std::string text = "12345 abc中文";
  auto pieces = deepseek_split(text, built->split_stages());
  ASSERT_TRUE(pieces.has_value());
  // With the edited pattern, "12345" splits into two-digit groups, "12", "34" and "5".
  EXPECT_EQ(std::vector<std::string_view>(pieces->begin(), pieces->begin() + 3),
            (std::vector<std::string_view>{"12", "34", "5"}));
  std::vector<TokenId> expected;
  for (const std::string_view piece : *pieces) {
    auto ids = built->engine().encode_ordinary(piece);
    ASSERT_TRUE(ids.has_value());
    expected.insert(expected.end(), ids->begin(), ids->end());
  }
  EXPECT_EQ(built->encode_ordinary(text), expected);
  // The edited patterns change the ids, which confirms the stages really were used.
  EXPECT_NE(built->encode_ordinary(text), deepseek(V::V3).encode_ordinary(text));
}

TEST(DeepSeekTokenizer, ThreadsEncodeAtOnce) {
  const DeepSeekTokenizer& tok = deepseek(V::V4);
  std::string text;
  // 200 lines, each with a special token, digits, CJK and punctuation, so every stage and the
  // matcher run in each call.
  for (int i = 0; i < 200; ++i) text += "<｜User｜>Line " + std::to_string(i * 7919) + ": 中文かな mixed, text!\n";
  const auto expected = tok.encode_with_special_tokens(text);
  ASSERT_TRUE(expected.has_value());
  std::vector<std::thread> threads;
  // Atomic, because eight threads may increment it at once.
  std::atomic<int> mismatches{0};
  // Eight threads each encode the same text five times on one shared tokenizer and must match the
  // single-threaded result.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        if (tok.encode_with_special_tokens(text) != expected) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(DeepSeekTokenizer, DecodingErrors) {
  const DeepSeekTokenizer& tok = deepseek(V::V3);
  // 128815 is the V3 table size, so it is the first id past the end. The error text is the
  // engine's message wrapped as a decoding error.
  const auto error = TokenizerError::decoding("INVALID_ARGUMENT: Invalid token for decoding: 128815");
  const std::vector<TokenId> ids = {5, 128815};
  EXPECT_EQ(tok.decode_bytes(ids), std::unexpected(error));
  EXPECT_EQ(tok.decode(ids), std::unexpected(error));
  EXPECT_EQ(tok.decode_strict(ids), std::unexpected(error));
  // The strict, lenient, byte-level and single-token decodes all report the same error.
  EXPECT_EQ(tok.decode_token(128815), std::unexpected(error));
}

TEST(DeepSeekTokenizer, DebugFormNamesTheFieldsInOrder) {
  const std::string text = deepseek(V::V3).fmt();
  EXPECT_TRUE(text.starts_with("DeepSeekTokenizer { inner: RegexCoreBPE(")) << text.substr(0, 80);
  std::size_t at = 0;
  // Each search starts where the last field was found, so the fields must appear in this order.
  for (const char* field : {"split_stages: [", "special_matcher: ", "aliases: {", "names_by_id: {",
                            "spellings_by_id: {", "bytes_by_id: [128815 entries]"}) {
    const std::size_t found = text.find(field, at);
    ASSERT_NE(found, std::string::npos) << field;
    at = found;
  }
}

class DeepSeekBuildFailure : public ::testing::Test {
 protected:
  // Decompresses the embedded rank text. If that fails, it returns an empty string after recording
  // a test failure, so callers fail at their own checks.
  static std::string ranks_text() {
    auto text = decompress_embedded_rank_text(VocabFamily::DeepSeek);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }
  static base::StatusOr<DeepSeekTokenizer> build_with_ranks(const std::string& text) {
    auto sources = DeepSeekBuildSources::embedded();
    // Re-gzips the altered text and builds V3 with every other embedded source unchanged.
    const std::string member = gzip_member(text);
    sources.ranks_gzip = member;
    return DeepSeekTokenizer::build_from(sources, V::V3);
  }
};

TEST_F(DeepSeekBuildFailure, SmallestRankZero) {
  std::string text = ranks_text();
  const std::size_t end = text.find('\n');
  // The first line must end in rank " 3", the smallest rank. Turning it into 0 breaks the layout
  // rule.
  ASSERT_EQ(text.substr(end - 2, 2), " 3");
  text[end - 1] = '0';
  auto built = build_with_ranks(text);
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(built.error().to_text().starts_with("DATA_LOSS: DeepSeek V3 ranks do not have the expected id layout"))
      << built.error().to_text();
}

TEST_F(DeepSeekBuildFailure, MissingLine) {
  // Removing one rank line leaves 127996 ranks, which fails the layout check.
  auto built = build_with_ranks(testing::drop_first_line(ranks_text()));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().to_text(), "DATA_LOSS: DeepSeek V3 ranks do not have the expected id layout");
}

TEST_F(DeepSeekBuildFailure, MetadataAndDecompression) {
  auto sources = DeepSeekBuildSources::embedded();
  // The JSON has no "v41" key, so the parse fails before any variant is picked; the message
  // carries the parser's column.
  sources.special_tokens_json = R"({"v3":[],"r1":[],"v3_1":[],"v4":[]})";
  auto built = DeepSeekTokenizer::build_from(sources, V::V3);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().canonical(), CanonicalCode::DataLoss);
  EXPECT_EQ(built.error().message(), "missing field `v41` at line 1 column 35");
  ASSERT_EQ(built.error().contexts().size(), 1u);
  EXPECT_EQ(built.error().contexts()[0].message, "parsing embedded DeepSeek special-token metadata");

  sources = DeepSeekBuildSources::embedded();
  // The first 1000 bytes of the gzip stream cannot decompress, and the error names the
  // decompression step.
  const std::string truncated(sources.ranks_gzip.substr(0, 1000));
  sources.ranks_gzip = truncated;
  built = DeepSeekTokenizer::build_from(sources, V::V3);
  ASSERT_FALSE(built.has_value());
  ASSERT_EQ(built.error().contexts().size(), 1u);
  EXPECT_EQ(built.error().contexts()[0].message, "decompressing embedded DeepSeek tiktoken ranks");

  // A special id inside the ordinary ranks, found after the metadata is read.
  sources = DeepSeekBuildSources::embedded();
  // Id 7 is an ordinary rank, so V3 fails the rule checked in DeepSeekSpecialTables.
  sources.special_tokens_json = R"({"v3":[[7,"<|x|>"]],"r1":[],"v3_1":[],"v4":[],"v41":[]})";
  built = DeepSeekTokenizer::build_from(sources, V::V3);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().to_text(), "DATA_LOSS: DeepSeek token id 7 is both ordinary and special");

  // An empty special list passes the checks and fails in the matcher.
  sources.special_tokens_json = R"({"v3":[],"r1":[],"v3_1":[],"v4":[],"v41":[]})";
  built = DeepSeekTokenizer::build_from(sources, V::V3);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().to_text(), "INVALID_ARGUMENT: special-token matcher requires non-empty spellings");
}

}  // namespace
}  // namespace druvo::tokenizers
