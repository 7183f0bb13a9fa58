/*
 * Checks the fixed data behind the chat special-token block and the per-family tokenizer records.
 * It covers lookups by id and by name across the block, and how numbered unused names are parsed.
 * It also covers the shape of the block listing, each config's fields and split pattern, each
 * family's special-token list, and the rule that turns a spelling into its bare name. Every test
 * is table-driven: each row pairs an input with its expected result, and the id or name streamed
 * after a check labels a failing row.
 */
#include "tokenizers/family_config.h"

#include <gtest/gtest.h>

#include <set>

#include "bpe/scanner.h"
#include "tokenizers/chat_block.h"

namespace druvo::tokenizers {
namespace {

// The block answers only for ids 199998 through 200057, so 199997, 200058 and 0 give no name.
// Named rows are also looked up backwards, so each name must map to exactly the id that produced
// it.
TEST(ChatBlock, NamesAndIds) {
  struct Row {
    TokenId id;
    std::optional<std::string_view> name;
  };
  const Row rows[] = {
      {199997, std::nullopt},      {199998, "unused"},          {199999, "endoftext"},
      {200000, "message_user"},    {200006, "content_model_end_sampling"},
      {200007, "unused_200007"},   {200010, "end_message"},     {200028, "begin_of_text"},
      {200056, "unused_200056"},   {200057, "content_invoke_tool_text"},
      {200058, std::nullopt},      {0, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(public_special_name_by_id(row.id), row.name) << row.id;
    if (row.name) {
      EXPECT_EQ(public_special_id_by_name(*row.name), row.id) << *row.name;
    }
  }
}

// Only the text after unused_ is read as a number, so leading zeros and a plus sign still give
// 200007. The result counts only if it lands on an id whose own name is unused_<id>. That rules
// out 200000 (named message_user), 199998 (named plain unused) and 200058 (past the block).
// Missing digits, a lone sign, a minus, trailing text, values too large, other letter case and
// full spellings all give nothing.
TEST(ChatBlock, UnusedNamesAreReadAsNumbers) {
  struct Row {
    const char* name;
    std::optional<TokenId> id;
  };
  const Row rows[] = {
      {"unused_0200007", 200007},  {"unused_+200007", 200007}, {"unused_200000", std::nullopt},
      {"unused_199998", std::nullopt}, {"unused_200058", std::nullopt}, {"unused_", std::nullopt},
      {"unused_+", std::nullopt},  {"unused_-200007", std::nullopt}, {"unused_200007 ", std::nullopt},
      {"unused_99999999999999999999", std::nullopt}, {"unused_4294967296", std::nullopt},
      {"Unused", std::nullopt},    {"<|message_user|>", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(public_special_id_by_name(row.name), row.id) << row.name;
}

// The 60 entries run from 199998 to 200057 one id apart, so entry i has id 199998 + i. Of these,
// 41 carry the numbered unused_ names.
TEST(ChatBlock, SixtyEntriesInIdOrder) {
  const auto list = public_chat_block_specials();
  ASSERT_EQ(list.size(), 60u);
  EXPECT_EQ(list.front(), (std::pair<std::string_view, TokenId>{"unused", 199998}));
  EXPECT_EQ(list[2], (std::pair<std::string_view, TokenId>{"message_user", 200000}));
  EXPECT_EQ(list.back(), (std::pair<std::string_view, TokenId>{"content_invoke_tool_text", 200057}));
  std::size_t unused = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].second, 199998 + i);
    if (list[i].first.starts_with("unused_")) ++unused;
  }
  EXPECT_EQ(unused, 41u);
}

// glm_config, qwen3_config and qwen35_config expect as many ordinary ranks as the first id of
// their special lists in SpecialLists: 154820, 151643 and 248044. nemotron3_config's 131072 does
// not match its first special id 0, and harmony_config sets no count. Only the two qwen configs
// normalise to NFC and use the LongestMatch scanner.
TEST(FamilyConfig, Records) {
  struct Row {
    const FixedTokenizerConfig& config;
    std::optional<std::size_t> ranks;
    std::string_view name, eos, bos;
    Normalization norm;
    bool expose;
    SpecialScannerKind scanner;
  };
  const Row rows[] = {
      {harmony_config(), std::nullopt, "the public Harmony", "endoftext", "startoftext", Normalization::None, true,
       SpecialScannerKind::CoreBpe},
      {glm_config(), 154820, "GLM", "endoftext", "", Normalization::None, true, SpecialScannerKind::CoreBpe},
      {qwen3_config(), 151643, "Qwen3", "im_end", "", Normalization::Nfc, true, SpecialScannerKind::LongestMatch},
      {qwen35_config(), 248044, "Qwen3.5", "im_end", "", Normalization::Nfc, true, SpecialScannerKind::LongestMatch},
      {nemotron3_config(), 131072, "Nemotron", "im_end", "<s>", Normalization::None, false,
       SpecialScannerKind::Disabled},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.config.expected_ranks, row.ranks) << row.name;
    EXPECT_EQ(row.config.display_name, row.name);
    EXPECT_EQ(row.config.eos_token, row.eos) << row.name;
    EXPECT_EQ(row.config.bos_token, row.bos) << row.name;
    EXPECT_EQ(row.config.normalization, row.norm) << row.name;
    EXPECT_EQ(row.config.expose_special_spelling, row.expose) << row.name;
    EXPECT_EQ(row.config.special_scanner_kind, row.scanner) << row.name;
  }
  EXPECT_EQ(harmony_config().split_pattern, bpe::kO200kPattern);
  EXPECT_EQ(glm_config().split_pattern, kGlmPattern);
  EXPECT_EQ(qwen3_config().split_pattern, kQwen3Pattern);
  EXPECT_EQ(qwen35_config().split_pattern, kQwen35Pattern);
  EXPECT_EQ(nemotron3_config().split_pattern, kNemotronPattern);
  EXPECT_EQ(normalization_name(Normalization::Nfc), "Nfc");
  EXPECT_EQ(normalization_name(Normalization::None), "None");
}

// Each list must run without gaps from its first id, so entry i has id first + i and a probe for
// an id sits at index id - first. Its spellings must also be distinct. Extra spellings passed to
// qwen3_special_tokens are appended after the last fixed id: 151643 + 26 = 151669 for the first,
// so two extras bring the size to 28.
TEST(FamilyConfig, SpecialLists) {
  struct Row {
    const char* family;
    SpecialTokenList list;
    std::size_t size;
    TokenId first;
    std::vector<std::pair<TokenId, std::string>> probes;
  };
  const Row rows[] = {
      {"Harmony", harmony_special_tokens(), 21, 199998,
       {{199998, "<|startoftext|>"}, {199999, "<|endoftext|>"}, {200000, "<|reserved_200000|>"},
        {200002, "<|return|>"}, {200005, "<|channel|>"}, {200006, "<|start|>"}, {200007, "<|end|>"},
        {200008, "<|message|>"}, {200012, "<|call|>"}, {200018, "<|endofprompt|>"}}},
      {"GLM", glm_special_tokens(), 36, 154820,
       {{154820, "<|endoftext|>"}, {154822, "[gMASK]"}, {154841, "<think>"}, {154851, "/nothink"},
        {154855, "<|video|>"}}},
      {"Qwen3", qwen3_special_tokens(), 26, 151643,
       {{151643, "<|endoftext|>"}, {151644, "<|im_start|>"}, {151645, "<|im_end|>"}, {151667, "<think>"},
        {151668, "</think>"}}},
      {"Qwen3.5", qwen35_special_tokens(), 33, 248044,
       {{248044, "<|endoftext|>"}, {248046, "<|im_end|>"}, {248069, "</think>"}, {248070, "<|audio_start|>"},
        {248076, "<|audio_pad|>"}}},
      {"Nemotron 3", nemotron3_special_tokens(), 1000, 0,
       {{0, "<unk>"}, {1, "<s>"}, {3, "[INST]"}, {11, "<|im_end|>"}, {17, "</tool_response>"},
        {18, "<SPECIAL_18>"}, {500, "<SPECIAL_500>"}, {999, "<SPECIAL_999>"}}},
      {"Qwen3 + extra", qwen3_special_tokens({"<extra_a>", "<extra_b>"}), 28, 151643,
       {{151669, "<extra_a>"}, {151670, "<extra_b>"}}},
  };
  for (const auto& row : rows) {
    ASSERT_EQ(row.list.size(), row.size) << row.family;
    std::set<std::string> spellings;
    for (std::size_t i = 0; i < row.list.size(); ++i) {
      EXPECT_EQ(row.list[i].first, row.first + i) << row.family;
      spellings.insert(row.list[i].second);
    }
    EXPECT_EQ(spellings.size(), row.size) << row.family << ": spellings are distinct";
    for (const auto& [id, spelling] : row.probes) {
      EXPECT_EQ(row.list[id - row.first].second, spelling) << row.family;
    }
  }
}

// The <| and |> wrapper is stripped only when both ends are present without overlapping. So <||>
// gives an empty name, while <|> and <|a keep their spelling, as do spellings with other brackets.
TEST(FamilyConfig, NameOfSpelling) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"<|im_end|>", "im_end"}, {"<think>", "<think>"}, {"[INST]", "[INST]"}, {"/nothink", "/nothink"},
      {"<s>", "<s>"},           {"<||>", ""},           {"<|>", "<|>"},       {"<|a|>", "a"},
      {"<|a", "<|a"},           {"", ""},
  };
  for (const auto& [spelling, name] : rows) EXPECT_EQ(name_of_spelling(spelling), name) << spelling;
}

}  // namespace
}  // namespace druvo::tokenizers
