#pragma once
// KimiTokenizer: the chat tokenizer of the Kimi K2 family. One vocabulary of 163,584
// ordinary tokens, followed by a block of 256 special ids (163,584 to 163,839). The three
// variants differ only in which special ids carry a named spelling; every other id of
// the block is "<|reserved_token_{offset}|>".
//
// Text is cut by the Kimi split pattern, which keeps runs of Han characters apart from
// all other letters; the engine runs with the rank map, the adaptive merge and the
// backtracking encoder.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "bpe/core_bpe.h"
#include "bpe/split_scanners.h"
#include "tokenizers/chat_tokenizer.h"
#include "tokenizers/special_meta.h"

namespace druvo::tokenizers {

enum class KimiTokenizerVariant : std::uint8_t { K2Base = 0, K2Thinking = 1, K25 = 2 };

// "k2_base", "k2_thinking", "k2_5": the variant's key in the metadata.
std::string_view kimi_variant_key(KimiTokenizerVariant variant);

inline constexpr TokenId kKimiFirstSpecialId = 163'584;  // also the number of ordinary ranks
inline constexpr std::size_t kKimiOrdinaryRanks = 163'584;
inline constexpr std::uint32_t kKimiSpecialCount = 256;

// The Kimi split pattern lives with its scanner in the engine.
inline constexpr std::string_view kKimiPattern = bpe::kKimiPattern;

// The spelling of a special id that the variant does not name, by its offset in the
// block: "<|reserved_token_{offset}|>".
std::string kimi_reserved_spelling(std::uint32_t offset);

// The bare name of a spelling: what lies between "<|" and "|>" for a spelling of at
// least four bytes framed by them, otherwise the spelling itself.
std::string_view kimi_bare_name(std::string_view spelling);

// The engine's special-token map of a variant: for every offset of the block in
// ascending order, the variant's spelling for the id or else the reserved spelling.
// A later pair with the same spelling replaces an earlier one; ids of the variant map
// outside the block are ignored.
bpe::SpecialTokensMap kimi_special_token_map(const SpecialIdMap& variant_map);

using TextIdMap = std::unordered_map<std::string, TokenId, bpe::BytesHash, std::equal_to<>>;
using IdTextMap = std::unordered_map<TokenId, std::string>;

// The lookup tables over a special-token map: every spelling and every bare name to its
// id, and each id to its bare name and to its spelling.
struct KimiSpecialTables {
  TextIdMap aliases;
  IdTextMap names_by_id;
  IdTextMap spellings_by_id;
};
KimiSpecialTables kimi_special_tables(const bpe::SpecialTokensMap& specials);

// What a Kimi build reads: the metadata document and the gzip member of the rank text.
struct KimiBuildSources {
  std::string_view metadata_json;
  std::string_view ranks_gzip;

  // The documents compiled into the module.
  static KimiBuildSources embedded();
};

class KimiTokenizer final : public ChatTokenizer {
 public:
  // Builds the variant from the compiled-in data. Errors: DATA_LOSS for the metadata,
  // the entry count and the engine; the reader's code for decompression; the rank-text
  // parser's status unchanged.
  static base::StatusOr<KimiTokenizer> build(KimiTokenizerVariant variant);
  static base::StatusOr<KimiTokenizer> build_from(const KimiBuildSources& sources, KimiTokenizerVariant variant);

  const bpe::CoreBPE& engine() const { return *inner_; }
  const TextIdMap& aliases() const { return aliases_; }
  const IdTextMap& names_by_id() const { return names_by_id_; }
  const IdTextMap& spellings_by_id() const { return spellings_by_id_; }

  std::string fmt() const override;
  TokResult<std::vector<TokenId>> encode_ordinary(std::string_view text) const override;
  TokResult<std::string> decode_strict(std::span<const TokenId> ids) const override;
  TokResult<std::string> decode(std::span<const TokenId> ids) const override;
  TokResult<TokenId> encode_special(std::string_view name) const override;
  TokResult<std::vector<TokenId>> encode_with_special_tokens(std::string_view text) const override;
  std::optional<std::string_view> decode_special(TokenId id) const override;
  std::optional<std::string_view> special_spelling(TokenId id) const override;
  std::string_view eos_token() const override { return eos_token_; }
  std::string_view bos_token() const override { return bos_token_; }
  std::vector<std::string> special_tokens() const override;
  // Decodes the id on every call; 0 when it cannot be decoded.
  std::size_t token_byte_len(TokenId id) const override;
  bool encode_is_lossless() const override { return true; }
  TokResult<std::string> decode_bytes(std::span<const TokenId> ids) const override;

 private:
  KimiTokenizer() = default;

  std::shared_ptr<const bpe::CoreBPE> inner_;
  TextIdMap aliases_;
  IdTextMap names_by_id_;
  IdTextMap spellings_by_id_;
  std::string eos_token_;
  std::string bos_token_;
};

}  // namespace druvo::tokenizers
