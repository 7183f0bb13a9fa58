#pragma once
// Special-token metadata compiled in next to the vocabularies: the Kimi special-token
// table, the special-token lists of the five DeepSeek variants and the DeepSeek split
// patterns. Each document is compact JSON read into its record every time a tokenizer
// of the family is built.
//
// Reading rules (all records): one JSON value followed only by white space; a record
// from an object (unknown keys skipped, a field twice or a required field absent
// fails) or from an array of its field values in declaration order; lists from
// arrays; id maps from objects keyed by decimal u32 strings (a repeated key keeps its
// last value); 127 levels of nesting at most. Failures carry the reader's position.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace druvo::tokenizers {

// Token id to spelling.
using SpecialIdMap = std::unordered_map<std::uint32_t, std::string>;

// The special tokens of each Kimi variant.
struct VariantConfigs {
  SpecialIdMap k2_base;
  SpecialIdMap k2_thinking;
  SpecialIdMap k2_5;
  bool operator==(const VariantConfigs&) const = default;
};

// The Kimi special-token table.
struct Config {
  std::string eos_token;
  std::string bos_token;
  VariantConfigs variants;
  bool operator==(const Config&) const = default;
};

struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
  bool operator==(const AddedToken&) const = default;
};

// The special tokens of the DeepSeek variants, each list in document order.
struct SpecialTokenMetadata {
  std::vector<AddedToken> v3;
  std::vector<AddedToken> r1;
  std::vector<AddedToken> v3_1;
  std::vector<AddedToken> v4;
  std::vector<AddedToken> v41;
  bool operator==(const SpecialTokenMetadata&) const = default;
};

// The DeepSeek split patterns, in stage order.
struct SplitPatternMetadata {
  std::vector<std::string> v3;
  bool operator==(const SplitPatternMetadata&) const = default;
};

// Reading a document into its record; the error is the JSON reader's.
std::expected<Config, base::JsonError> read_kimi_special_tokens(std::string_view document);
std::expected<SpecialTokenMetadata, base::JsonError> read_deepseek_special_tokens(
    std::string_view document);
std::expected<SplitPatternMetadata, base::JsonError> read_deepseek_split_patterns(
    std::string_view document);

// The same, as the builders report a failure: DATA_LOSS with the reader's text
// (position included) and one context entry naming the document.
base::StatusOr<Config> parse_kimi_special_tokens(std::string_view document);
base::StatusOr<SpecialTokenMetadata> parse_deepseek_special_tokens(std::string_view document);
base::StatusOr<SplitPatternMetadata> parse_deepseek_split_patterns(std::string_view document);

// The compiled-in documents, in place.
std::string_view embedded_kimi_special_tokens();
std::string_view embedded_deepseek_special_tokens();
std::string_view embedded_deepseek_split_patterns();

}  // namespace druvo::tokenizers
