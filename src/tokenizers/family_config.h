#pragma once
// What the five fixed-vocabulary families differ in: one configuration record and one
// ordered list of special tokens per family.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bpe/split_scanners.h"
#include "tokenizers/chat_tokenizer.h"

namespace druvo::tokenizers {

enum class Normalization : std::uint8_t { None, Nfc };

// "None" or "Nfc".
std::string_view normalization_name(Normalization n);

enum class SpecialScannerKind : std::uint8_t {
  Disabled = 0,     // spellings in text are never special
  CoreBpe = 1,      // the engine's own special-token search
  LongestMatch = 2  // the leftmost-longest special-token matcher
};

struct FixedTokenizerConfig {
  std::optional<std::size_t> expected_ranks;  // ordinary entries the rank text must hold
  std::string_view display_name;              // used in build error messages
  std::string_view split_pattern;
  std::string_view eos_token;
  std::string_view bos_token;  // empty when the family has none
  Normalization normalization;
  bool expose_special_spelling;
  SpecialScannerKind special_scanner_kind;
};

// Special tokens as (id, spelling), in the family's order.
using SpecialTokenList = std::vector<std::pair<TokenId, std::string>>;

// The split patterns of the families with a hand-written scanner in the engine live
// with their scanners.
inline constexpr std::string_view kGlmPattern = bpe::kGlmPattern;
inline constexpr std::string_view kQwen3Pattern = bpe::kQwen3Pattern;
inline constexpr std::string_view kQwen35Pattern = bpe::kQwen35Pattern;
inline constexpr std::string_view kNemotronPattern = bpe::kNemotronPattern;

const FixedTokenizerConfig& harmony_config();
const FixedTokenizerConfig& glm_config();
const FixedTokenizerConfig& qwen3_config();
const FixedTokenizerConfig& qwen35_config();
const FixedTokenizerConfig& nemotron3_config();

inline constexpr TokenId kHarmonyFirstSpecialId = 199998;
inline constexpr TokenId kGlmFirstSpecialId = 154820;
inline constexpr TokenId kQwen3FirstSpecialId = 151643;
inline constexpr TokenId kQwen35FirstSpecialId = 248044;

// The spellings of each family, in order, numbered from its first special id.
SpecialTokenList harmony_special_tokens();
SpecialTokenList glm_special_tokens();
// The 26 Qwen 3 spellings followed by `extra`, numbered on from 151643.
SpecialTokenList qwen3_special_tokens(const std::vector<std::string>& extra = {});
SpecialTokenList qwen35_special_tokens();
// Ids 0 to 999: 18 named spellings, then "<SPECIAL_{id}>".
SpecialTokenList nemotron3_special_tokens();

// The bare name of a spelling: what lies between "<|" and "|>" for a spelling of at
// least four bytes framed by them, otherwise the spelling itself.
std::string_view name_of_spelling(std::string_view spelling);

}  // namespace druvo::tokenizers
