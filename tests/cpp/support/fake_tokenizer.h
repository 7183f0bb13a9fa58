#pragma once
// A small tokenizer for tests that need no real vocabulary: one id per byte (the byte's
// value), a few multi-byte merges, and special tokens addressed by bare name with the
// spelling "<|name|>".
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tokenizers/chat_tokenizer.h"

namespace druvo::testing {

class FakeTokenizer final : public tokenizers::ChatTokenizer {
 public:
  // Ids 256.. are the merges below; specials follow from kFirstSpecialId in the given order.
  static constexpr tokenizers::TokenId kFirstSpecialId = 1000;
  static const std::vector<std::string>& merges();  // "\n\n", "user\n", "model\n", ..., ""
  static constexpr tokenizers::TokenId kEmptyTokenId = 263;  // decodes to no bytes

  explicit FakeTokenizer(std::vector<std::string> special_names = default_special_names(),
                         std::string eos = "end_message", std::string bos = "");
  static std::vector<std::string> default_special_names();
  static std::shared_ptr<const FakeTokenizer> make_shared(std::vector<std::string> names = default_special_names());

  tokenizers::TokenId special_id(std::string_view name) const;
  // Makes decode_bytes answer DecodeBytesUnsupported, as a tokenizer without raw bytes.
  void set_raw_bytes_unsupported(bool value) { raw_bytes_unsupported_ = value; }

  std::string fmt() const override;
  tokenizers::TokResult<std::vector<tokenizers::TokenId>> encode_ordinary(std::string_view text) const override;
  tokenizers::TokResult<std::string> decode_strict(std::span<const tokenizers::TokenId> ids) const override;
  tokenizers::TokResult<std::string> decode(std::span<const tokenizers::TokenId> ids) const override;
  tokenizers::TokResult<tokenizers::TokenId> encode_special(std::string_view name) const override;
  tokenizers::TokResult<std::vector<tokenizers::TokenId>> encode_with_special_tokens(
      std::string_view text) const override;
  std::optional<std::string_view> decode_special(tokenizers::TokenId id) const override;
  std::optional<std::string_view> special_spelling(tokenizers::TokenId id) const override;
  std::string_view eos_token() const override { return eos_; }
  std::string_view bos_token() const override { return bos_; }
  std::vector<std::string> special_tokens() const override { return names_; }
  std::size_t token_byte_len(tokenizers::TokenId id) const override;
  bool encode_is_lossless() const override { return true; }
  tokenizers::TokResult<std::string> decode_bytes(std::span<const tokenizers::TokenId> ids) const override;

 private:
  std::vector<std::string> names_;
  std::vector<std::string> spellings_;
  std::map<std::string, tokenizers::TokenId, std::less<>> id_by_name_;
  std::string eos_;
  std::string bos_;
  bool raw_bytes_unsupported_ = false;

  tokenizers::TokResult<std::string> bytes_of(std::span<const tokenizers::TokenId> ids) const;
};

}  // namespace druvo::testing
