#pragma once
// The one interface behind which every tokenizer family sits. Renderers and parsers
// address special tokens by bare name and hold tokenizers through shared handles.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace druvo::tokenizers {

using TokenId = std::uint32_t;

class TokenizerError {
 public:
  enum class Kind : std::uint8_t {
    EncodingError = 0,
    DecodingError = 1,
    InvalidUtf8 = 2,
    DecodeBytesUnsupported = 3,
    SpecialTokenNotFound = 4,
  };

  static TokenizerError encoding(std::string text) { return {Kind::EncodingError, std::move(text)}; }
  static TokenizerError decoding(std::string text) { return {Kind::DecodingError, std::move(text)}; }
  static TokenizerError invalid_utf8() { return {Kind::InvalidUtf8, {}}; }
  static TokenizerError decode_bytes_unsupported() { return {Kind::DecodeBytesUnsupported, {}}; }
  static TokenizerError special_token_not_found(std::string name) {
    return {Kind::SpecialTokenNotFound, std::move(name)};
  }

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }

  // "Encoding failed: {}", "Decoding failed: {}", "Invalid UTF-8", ...
  std::string to_text() const;
  // SpecialTokenNotFound("im_end"), InvalidUtf8, ...
  std::string debug() const;

  bool operator==(const TokenizerError&) const = default;

 private:
  TokenizerError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

template <class T>
using TokResult = std::expected<T, TokenizerError>;

// Text of the decoding failure for an id outside the vocabulary, as the engine's
// status prints it: "INVALID_ARGUMENT: Invalid token for decoding: {id}".
TokenizerError unknown_token_error(TokenId id);

// The sixteen operations, in dispatch order. Tokenizers never change after
// construction, so every operation is const and safe to call from any thread.
class ChatTokenizer {
 public:
  virtual ~ChatTokenizer() = default;

  virtual std::string fmt() const = 0;
  virtual TokResult<std::vector<TokenId>> encode_ordinary(std::string_view text) const = 0;
  virtual TokResult<std::string> decode_strict(std::span<const TokenId> ids) const = 0;
  virtual TokResult<std::string> decode(std::span<const TokenId> ids) const = 0;
  // decode_strict of the one-element list.
  virtual TokResult<std::string> decode_token(TokenId id) const;
  virtual TokResult<TokenId> encode_special(std::string_view name) const = 0;
  virtual TokResult<std::vector<TokenId>> encode_with_special_tokens(std::string_view text) const = 0;
  // The bare name of a special id; the text lives as long as the tokenizer.
  virtual std::optional<std::string_view> decode_special(TokenId id) const = 0;
  // Whether decode_special gives a name.
  virtual bool is_special_token(TokenId id) const;
  virtual std::optional<std::string_view> special_spelling(TokenId id) const = 0;
  virtual std::string_view eos_token() const = 0;
  virtual std::string_view bos_token() const = 0;
  virtual std::vector<std::string> special_tokens() const = 0;
  virtual std::size_t token_byte_len(TokenId id) const = 0;
  virtual bool encode_is_lossless() const = 0;
  virtual TokResult<std::string> decode_bytes(std::span<const TokenId> ids) const = 0;

  // Shared helpers for implementations: the strict and lossy conversions applied to
  // the result of decode_bytes.
  static TokResult<std::string> strict_from_bytes(TokResult<std::string> bytes);
  static TokResult<std::string> lossy_from_bytes(TokResult<std::string> bytes);
};

using SharedTokenizer = std::shared_ptr<const ChatTokenizer>;

// A shared handle is itself a tokenizer: every operation forwards to the tokenizer it
// points to, arguments and result unchanged.
class TokenizerHandle final : public ChatTokenizer {
 public:
  explicit TokenizerHandle(SharedTokenizer inner) : inner_(std::move(inner)) {}
  const SharedTokenizer& shared() const { return inner_; }

  std::string fmt() const override { return inner_->fmt(); }
  TokResult<std::vector<TokenId>> encode_ordinary(std::string_view t) const override {
    return inner_->encode_ordinary(t);
  }
  TokResult<std::string> decode_strict(std::span<const TokenId> ids) const override {
    return inner_->decode_strict(ids);
  }
  TokResult<std::string> decode(std::span<const TokenId> ids) const override { return inner_->decode(ids); }
  TokResult<std::string> decode_token(TokenId id) const override { return inner_->decode_token(id); }
  TokResult<TokenId> encode_special(std::string_view n) const override { return inner_->encode_special(n); }
  TokResult<std::vector<TokenId>> encode_with_special_tokens(std::string_view t) const override {
    return inner_->encode_with_special_tokens(t);
  }
  std::optional<std::string_view> decode_special(TokenId id) const override { return inner_->decode_special(id); }
  bool is_special_token(TokenId id) const override { return inner_->is_special_token(id); }
  std::optional<std::string_view> special_spelling(TokenId id) const override {
    return inner_->special_spelling(id);
  }
  std::string_view eos_token() const override { return inner_->eos_token(); }
  std::string_view bos_token() const override { return inner_->bos_token(); }
  std::vector<std::string> special_tokens() const override { return inner_->special_tokens(); }
  std::size_t token_byte_len(TokenId id) const override { return inner_->token_byte_len(id); }
  bool encode_is_lossless() const override { return inner_->encode_is_lossless(); }
  TokResult<std::string> decode_bytes(std::span<const TokenId> ids) const override {
    return inner_->decode_bytes(ids);
  }

 private:
  SharedTokenizer inner_;
};

// Display spelling of bare names: "<...>" stays, anything else becomes "<|name|>".
void normalize_special_token_names(std::vector<std::string>& names);

}  // namespace druvo::tokenizers
