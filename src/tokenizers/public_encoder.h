#pragma once
// PublicCoreBPEEncoder: one BPE engine with a byte-length table per ordinary id and the
// spelling of every special id. It is the public o200k chat tokenizer (the o200k
// vocabulary with the 60-id chat block) and the ordinary-vocabulary core of every
// fixed-vocabulary family tokenizer.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "bpe/core_bpe.h"
#include "tokenizers/chat_tokenizer.h"

namespace druvo::tokenizers {

using SharedCoreBPE = std::shared_ptr<const bpe::CoreBPE>;

class PublicCoreBPEEncoder final : public ChatTokenizer {
 public:
  // The public o200k chat tokenizer from the o200k rank text.
  static base::StatusOr<PublicCoreBPEEncoder> from_o200k_ranks(std::string_view rank_text);
  // Wraps any engine. Stops when an id below the engine's largest ordinary rank cannot
  // be decoded.
  static PublicCoreBPEEncoder new_(SharedCoreBPE engine);

  const SharedCoreBPE& encoder() const { return encoder_; }
  std::span<const std::uint32_t> byte_count_cache() const { return byte_count_cache_; }

  // Appends the ids of `text` (no special-token recognition) to `out`; on error nothing
  // of this call stays in `out`.
  TokResult<void> encode_ordinary_into(std::string_view text, std::vector<TokenId>& out) const;

  std::string fmt() const override;
  TokResult<std::vector<TokenId>> encode_ordinary(std::string_view text) const override;
  TokResult<std::string> decode_strict(std::span<const TokenId> ids) const override;
  TokResult<std::string> decode(std::span<const TokenId> ids) const override;
  TokResult<TokenId> encode_special(std::string_view name) const override;
  // Never recognises special spellings: the same as encode_ordinary.
  TokResult<std::vector<TokenId>> encode_with_special_tokens(std::string_view text) const override;
  std::optional<std::string_view> decode_special(TokenId id) const override;
  std::optional<std::string_view> special_spelling(TokenId id) const override;
  std::string_view eos_token() const override { return "endoftext"; }
  std::string_view bos_token() const override { return "begin_of_text"; }
  std::vector<std::string> special_tokens() const override;
  std::size_t token_byte_len(TokenId id) const override {
    if (id < byte_count_cache_.size()) return byte_count_cache_[id];
    return uncached_byte_len(id);
  }
  bool encode_is_lossless() const override { return true; }
  TokResult<std::string> decode_bytes(std::span<const TokenId> ids) const override;

 private:
  PublicCoreBPEEncoder() = default;
  std::size_t uncached_byte_len(TokenId id) const;

  SharedCoreBPE encoder_;
  std::vector<std::uint32_t> byte_count_cache_;
  std::unordered_map<TokenId, std::string> spelling_by_id_;
};

// The engine's special-token map for the chat block: "<|name|>" to id.
bpe::SpecialTokensMap public_special_token_map();

}  // namespace druvo::tokenizers
