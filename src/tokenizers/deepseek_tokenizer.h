#pragma once
// DeepSeekTokenizer: the chat tokenizer of DeepSeek V3, R1, V3.1, V4 and V4.1. The five
// variants share one ordinary vocabulary (ranks 3 to 127,999) and differ in their
// special tokens, which hold ids 0 to 2 and the ids from 128,000 on.
//
// The tokenizer cuts text itself, in three stages: every piece (match or gap) that a
// stage makes is offered to the next stage (with the compiled-in patterns, the
// hand-written deepseek_scan makes the same cuts), and each final piece goes to the engine
// whole (its split pattern "(?s).+" makes any text one piece). The engine merges with
// the adaptive merge over the rank map and has no backtracking encoder; it holds the
// special tokens too and decodes special ids to their spellings. Special spellings in
// text are found by the leftmost-longest special-token matcher.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/regex.h"
#include "base/status.h"
#include "bpe/core_bpe.h"
#include "tokenizers/chat_tokenizer.h"
#include "tokenizers/special_meta.h"
#include "tokenizers/special_matcher.h"

namespace druvo::tokenizers {

enum class DeepSeekTokenizerVariant : std::uint8_t { V3 = 0, R1 = 1, V3_1 = 2, V4 = 3, V41 = 4 };

// "v3", "r1", "v3_1", "v4", "v41": the variant's list in the metadata.
std::string_view deepseek_variant_key(DeepSeekTokenizerVariant variant);

inline constexpr std::size_t kDeepSeekOrdinaryRanks = 127'997;
inline constexpr TokenId kDeepSeekLowestRank = 3;
inline constexpr TokenId kDeepSeekHighestRank = 127'999;
inline constexpr std::string_view kDeepSeekEnginePattern = "(?s).+";

// The bare name of a spelling: "<|" ... "|>" and "<｜" ... "｜>" are stripped and every
// U+2581 in the rest becomes "_"; any other spelling is its own name, unchanged.
std::string deepseek_bare_name(std::string_view spelling);

// The ordinary ranks, checked: exactly 127,997 entries, smallest rank 3, largest
// 127,999, no rank twice. The result marks every rank (indexed by rank).
base::StatusOr<std::vector<bool>> deepseek_rank_set(const bpe::EncoderMap& encoder);

using DeepSeekTextIdMap = std::unordered_map<std::string, TokenId, bpe::BytesHash, std::equal_to<>>;
using DeepSeekIdTextMap = std::unordered_map<TokenId, std::string>;

// The special tokens of a variant's list, checked against the ordinary ranks and each
// other: the engine's map (spelling to id), every spelling and bare name to its id, and
// each id to its bare name and spelling.
struct DeepSeekSpecialTables {
  bpe::SpecialTokensMap specials;
  DeepSeekTextIdMap aliases;
  DeepSeekIdTextMap names_by_id;
  DeepSeekIdTextMap spellings_by_id;
};
base::StatusOr<DeepSeekSpecialTables> deepseek_special_tables(std::span<const AddedToken> tokens,
                                                              const std::vector<bool>& ranks);

// Byte length of every id from 0 to the largest ordinary or special id: the ordinary
// token's, then (overriding) the special spelling's; 0 for an id in neither. Fails with
// "empty DeepSeek vocabulary" when there is neither.
base::StatusOr<std::vector<std::size_t>> deepseek_bytes_by_id(const bpe::EncoderMap& encoder,
                                                              std::span<const AddedToken> tokens);

// The stage patterns of a split-pattern document, compiled in order.
base::StatusOr<std::vector<base::Regex>> compile_deepseek_split_patterns(std::string_view split_patterns_json);
base::StatusOr<std::vector<base::Regex>> compile_deepseek_split_patterns();

// The staged split of `text`: the pieces (views into `text`) in order; they join back to
// exactly `text` and none is empty.
std::expected<std::vector<std::string_view>, base::RegexError> deepseek_split(std::string_view text,
                                                                              std::span<const base::Regex> stages);

// What a DeepSeek build reads: the gzip member of the rank text and the two metadata
// documents.
struct DeepSeekBuildSources {
  std::string_view ranks_gzip;
  std::string_view special_tokens_json;
  std::string_view split_patterns_json;

  // The documents compiled into the module.
  static DeepSeekBuildSources embedded();
};

class DeepSeekTokenizer final : public ChatTokenizer {
 public:
  // Builds the variant from the compiled-in data. Errors: DATA_LOSS for the id layout,
  // the metadata, the special-token checks, the engine and the split patterns; the
  // reader's code for decompression; the rank-text parser's and the matcher's status
  // unchanged.
  static base::StatusOr<DeepSeekTokenizer> build(DeepSeekTokenizerVariant variant);
  static base::StatusOr<DeepSeekTokenizer> build_from(const DeepSeekBuildSources& sources,
                                                      DeepSeekTokenizerVariant variant);

  const bpe::CoreBPE& engine() const { return inner_; }
  const std::vector<base::Regex>& split_stages() const { return split_stages_; }
  // True when the split stages are the ones deepseek_scan implements, which then cuts
  // the text in their place.
  bool scans_split() const { return scans_split_; }
  // True when pieces that are no whole token are merged by the backtracking encoder,
  // which then gives what the adaptive merge gives; false when the adaptive merge runs.
  bool merges_by_backtracking() const { return backtrack_.has_value(); }
  const DeepSeekTextIdMap& aliases() const { return aliases_; }
  const DeepSeekIdTextMap& names_by_id() const { return names_by_id_; }
  const DeepSeekIdTextMap& spellings_by_id() const { return spellings_by_id_; }
  std::span<const std::size_t> bytes_by_id() const { return bytes_by_id_; }

  // Appends the ids of `text` (the staged split, no special tokens) to `out`; on error
  // nothing of this call stays in `out`.
  TokResult<void> encode_ordinary_into(std::string_view text, std::vector<TokenId>& out) const;

  std::string fmt() const override;
  TokResult<std::vector<TokenId>> encode_ordinary(std::string_view text) const override;
  TokResult<std::string> decode_strict(std::span<const TokenId> ids) const override;
  TokResult<std::string> decode(std::span<const TokenId> ids) const override;
  TokResult<TokenId> encode_special(std::string_view name) const override;
  TokResult<std::vector<TokenId>> encode_with_special_tokens(std::string_view text) const override;
  std::optional<std::string_view> decode_special(TokenId id) const override;
  std::optional<std::string_view> special_spelling(TokenId id) const override;
  std::string_view eos_token() const override { return "end_of_sentence"; }
  std::string_view bos_token() const override { return "begin_of_sentence"; }
  std::vector<std::string> special_tokens() const override;
  std::size_t token_byte_len(TokenId id) const override {
    return id < bytes_by_id_.size() ? bytes_by_id_[id] : 0;
  }
  bool encode_is_lossless() const override { return true; }
  TokResult<std::string> decode_bytes(std::span<const TokenId> ids) const override;

 private:
  DeepSeekTokenizer(bpe::CoreBPE inner, std::vector<base::Regex> split_stages, SpecialTokenMatcher special_matcher,
                    DeepSeekSpecialTables tables, std::vector<std::size_t> bytes_by_id);

  class EncodingSink;
  // The merge of a piece that is no whole token, as bpe::PieceLookup takes it.
  class PieceMerge;

  // Appends the ranks of a piece that is no whole token, from the engine's piece cache
  // when it holds them.
  void merge_piece(std::string_view piece, std::vector<TokenId>& out) const;

  bpe::CoreBPE inner_;
  // The backtracking encoder over the ordinary vocabulary (ranks without a token hold an
  // empty one), present when it gives exactly what the adaptive merge gives: when every
  // token is formed by merges (BacktrackBpe::every_token_is_merged). It is several times
  // faster on long pieces such as runs of CJK characters; short pieces of ASCII are
  // merged by the classic merge on the stack all the same (PieceMerge).
  std::optional<bpe::BacktrackBpe> backtrack_;
  std::vector<base::Regex> split_stages_;
  bool scans_split_;
  SpecialTokenMatcher special_matcher_;
  DeepSeekTextIdMap aliases_;
  DeepSeekIdTextMap names_by_id_;
  DeepSeekIdTextMap spellings_by_id_;
  std::vector<std::size_t> bytes_by_id_;
};

// The staged split and engine encoding of `text`, as encode_ordinary.
TokResult<std::vector<TokenId>> deepseek_encode_ordinary(const DeepSeekTokenizer& tokenizer, std::string_view text);

}  // namespace druvo::tokenizers
