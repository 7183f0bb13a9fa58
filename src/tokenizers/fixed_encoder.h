/*
 * SpecialScanner pairs a scanner kind with the matcher, which only LongestMatch carries.
 * FixedCoreBPEEncoder holds its engine wrapper and lookup tables behind shared pointers to const,
 * so copies share them rather than duplicate them. Its constructor is private, and
 * build_fixed_tokenizer is its only maker. FixedFamilyTokenizer forwards every ChatTokenizer call
 * to one encoder. The five named families differ only in the type name that fmt prints.
 */
#pragma once
// FixedCoreBPEEncoder: the one tokenizer of the five fixed-vocabulary families (GPT-OSS
// Harmony, GLM, Qwen 3, Qwen 3.5, Nemotron 3). A family is a configuration, a rank text
// and an ordered special-token list; encoding, decoding and byte lengths come from a
// PublicCoreBPEEncoder over the family's own engine.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "tokenizers/chat_tokenizer.h"
#include "tokenizers/family_config.h"
#include "tokenizers/public_encoder.h"
#include "tokenizers/special_matcher.h"

namespace druvo::tokenizers {

// How encode_with_special_tokens finds special spellings in text.
class SpecialScanner {
 public:
  // No matcher; matcher() returns nullptr for this kind and for core_bpe.
  static SpecialScanner disabled() { return SpecialScanner(SpecialScannerKind::Disabled, nullptr); }
  static SpecialScanner core_bpe() { return SpecialScanner(SpecialScannerKind::CoreBpe, nullptr); }
  // The LongestMatch path of encode_with_special_tokens dereferences matcher(), so this kind must
  // carry one.
  static SpecialScanner longest_match(std::shared_ptr<const SpecialTokenMatcher> m) {
    return SpecialScanner(SpecialScannerKind::LongestMatch, std::move(m));
  }

  SpecialScannerKind kind() const { return kind_; }
  // Non-owning; valid while this scanner or another copy holds the matcher.
  const SpecialTokenMatcher* matcher() const { return matcher_.get(); }
  // "Disabled", "CoreBpe" or "LongestMatch(SpecialTokenMatcher { ... })".
  std::string debug() const;

 private:
  // Private, so scanners come only from the three factories, which keep kind and matcher paired.
  SpecialScanner(SpecialScannerKind kind, std::shared_ptr<const SpecialTokenMatcher> m)
      : kind_(kind), matcher_(std::move(m)) {}
  SpecialScannerKind kind_;
  std::shared_ptr<const SpecialTokenMatcher> matcher_;
};

// With is_transparent and std::equal_to<>, IdsByName::find accepts a string_view as is.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using NamesById = std::unordered_map<TokenId, std::string>;
using IdsByName = std::unordered_map<std::string, TokenId, StringHash, std::equal_to<>>;

class FixedCoreBPEEncoder final : public ChatTokenizer {
 public:
  // Only the tables set at build are read after this.
  Normalization normalization() const { return normalization_; }
  const SpecialScanner& special_scanner() const { return special_scanner_; }
  bool expose_special_spelling() const { return expose_special_spelling_; }
  const PublicCoreBPEEncoder& inner() const { return *inner_; }
  const SpecialTokenList& special_token_list() const { return *special_tokens_; }

  std::string fmt() const override;
  TokResult<std::vector<TokenId>> encode_ordinary(std::string_view text) const override;
  TokResult<std::string> decode_strict(std::span<const TokenId> ids) const override {
    return inner_->decode_strict(ids);
  }
  TokResult<std::string> decode(std::span<const TokenId> ids) const override { return inner_->decode(ids); }
  TokResult<TokenId> encode_special(std::string_view name) const override;
  TokResult<std::vector<TokenId>> encode_with_special_tokens(std::string_view text) const override;
  std::optional<std::string_view> decode_special(TokenId id) const override;
  std::optional<std::string_view> special_spelling(TokenId id) const override;
  std::string_view eos_token() const override { return eos_token_; }
  std::string_view bos_token() const override { return bos_token_; }
  std::vector<std::string> special_tokens() const override;
  // Byte lengths come straight from the wrapped public encoder.
  std::size_t token_byte_len(TokenId id) const override { return inner_->token_byte_len(id); }
  // NFC may rewrite the input's bytes, so decoding the ids need not reproduce the text; only
  // unnormalized families report lossless.
  bool encode_is_lossless() const override { return normalization_ == Normalization::None; }
  TokResult<std::string> decode_bytes(std::span<const TokenId> ids) const override {
    return inner_->decode_bytes(ids);
  }

 private:
  // Friend, because the constructor is private and this overload is where encoders are made.
  friend base::StatusOr<FixedCoreBPEEncoder> build_fixed_tokenizer(const FixedTokenizerConfig&, bpe::Vocabulary,
                                                                    SpecialTokenList);
  FixedCoreBPEEncoder(Normalization normalization, SpecialScanner scanner, bool expose, std::string_view eos,
                      std::string_view bos, std::shared_ptr<const PublicCoreBPEEncoder> inner,
                      std::shared_ptr<const SpecialTokenList> specials, std::shared_ptr<const NamesById> names_by_id,
                      std::shared_ptr<const IdsByName> ids_by_name);

  Normalization normalization_;
  SpecialScanner special_scanner_;
  bool expose_special_spelling_;
  // Views into the configuration's strings; the configurations in family_config.cpp use string
  // literals.
  std::string_view eos_token_;
  std::string_view bos_token_;
  // Const and shared, so copies of the encoder use one engine wrapper and one set of tables.
  std::shared_ptr<const PublicCoreBPEEncoder> inner_;
  std::shared_ptr<const SpecialTokenList> special_tokens_;
  // Id to bare name, for decode_special.
  std::shared_ptr<const NamesById> names_by_id_;
  // Spelling and bare name to id, for encode_special and the longest-match path.
  std::shared_ptr<const IdsByName> ids_by_name_;
};

// Builds a family tokenizer from its configuration, rank text and special list (ids and
// spellings, in order). Errors: the rank text's parse errors, a wrong number of ordinary
// ranks, the engine's construction errors and the matcher's.
base::StatusOr<FixedCoreBPEEncoder> build_fixed_tokenizer(const FixedTokenizerConfig& config, std::string_view text,
                                                          SpecialTokenList specials);
// The same for a rank text already read (parse_rank_vocabulary).
base::StatusOr<FixedCoreBPEEncoder> build_fixed_tokenizer(const FixedTokenizerConfig& config, bpe::Vocabulary ranks,
                                                          SpecialTokenList specials);

// A family tokenizer: one FixedCoreBPEEncoder, every operation handed to it.
class FixedFamilyTokenizer : public ChatTokenizer {
 public:
  const FixedCoreBPEEncoder& inner() const { return inner_; }

  std::string fmt() const override;
  TokResult<std::vector<TokenId>> encode_ordinary(std::string_view t) const override {
    return inner_.encode_ordinary(t);
  }
  TokResult<std::string> decode_strict(std::span<const TokenId> ids) const override {
    return inner_.decode_strict(ids);
  }
  TokResult<std::string> decode(std::span<const TokenId> ids) const override { return inner_.decode(ids); }
  TokResult<TokenId> encode_special(std::string_view n) const override { return inner_.encode_special(n); }
  TokResult<std::vector<TokenId>> encode_with_special_tokens(std::string_view t) const override {
    return inner_.encode_with_special_tokens(t);
  }
  std::optional<std::string_view> decode_special(TokenId id) const override { return inner_.decode_special(id); }
  std::optional<std::string_view> special_spelling(TokenId id) const override {
    return inner_.special_spelling(id);
  }
  std::string_view eos_token() const override { return inner_.eos_token(); }
  std::string_view bos_token() const override { return inner_.bos_token(); }
  std::vector<std::string> special_tokens() const override { return inner_.special_tokens(); }
  std::size_t token_byte_len(TokenId id) const override { return inner_.token_byte_len(id); }
  bool encode_is_lossless() const override { return inner_.encode_is_lossless(); }
  TokResult<std::string> decode_bytes(std::span<const TokenId> ids) const override {
    return inner_.decode_bytes(ids);
  }

 protected:
  // Protected, so only the named families construct it. type_name_ is printed only by fmt.
  FixedFamilyTokenizer(std::string_view type_name, FixedCoreBPEEncoder inner)
      : type_name_(type_name), inner_(std::move(inner)) {}

 private:
  // A view; each subclass passes a string literal.
  std::string_view type_name_;
  FixedCoreBPEEncoder inner_;
};

class HarmonyTokenizer final : public FixedFamilyTokenizer {
 public:
  // Prints as "HarmonyTokenizer". from_o200k_ranks is its builder.
  explicit HarmonyTokenizer(FixedCoreBPEEncoder inner) : FixedFamilyTokenizer("HarmonyTokenizer", std::move(inner)) {}
  // The Harmony specials and configuration over the o200k rank text.
  static base::StatusOr<HarmonyTokenizer> from_o200k_ranks(std::string_view rank_text);
};

class GlmTokenizer final : public FixedFamilyTokenizer {
 public:
  explicit GlmTokenizer(FixedCoreBPEEncoder inner) : FixedFamilyTokenizer("GlmTokenizer", std::move(inner)) {}
};

class Qwen3Tokenizer final : public FixedFamilyTokenizer {
 public:
  explicit Qwen3Tokenizer(FixedCoreBPEEncoder inner) : FixedFamilyTokenizer("Qwen3Tokenizer", std::move(inner)) {}
};

class Qwen35Tokenizer final : public FixedFamilyTokenizer {
 public:
  explicit Qwen35Tokenizer(FixedCoreBPEEncoder inner) : FixedFamilyTokenizer("Qwen35Tokenizer", std::move(inner)) {}
};

class Nemotron3Tokenizer final : public FixedFamilyTokenizer {
 public:
  explicit Nemotron3Tokenizer(FixedCoreBPEEncoder inner)
      : FixedFamilyTokenizer("Nemotron3Tokenizer", std::move(inner)) {}
};

// Family builders over a given rank text.
base::StatusOr<GlmTokenizer> build_glm_tokenizer(std::string_view rank_text);
// The 26 Qwen 3 spellings followed by `extra_spellings`, numbered on from 151643.
base::StatusOr<Qwen3Tokenizer> build_qwen3_tokenizer_from_ranks(std::string_view rank_text,
                                                                const std::vector<std::string>& extra_spellings = {});
// Uses the fixed Qwen 3.5 list with its seven additions.
base::StatusOr<Qwen35Tokenizer> build_qwen35_tokenizer(std::string_view rank_text);
// Ids 0 to 999 are special; none are found in text.
base::StatusOr<Nemotron3Tokenizer> build_nemotron3_tokenizer(std::string_view rank_text);

// The same over the compiled-in rank texts (the Qwen 3.5 text is decompressed first).
base::StatusOr<Qwen3Tokenizer> build_qwen3_tokenizer(const std::vector<std::string>& extra_spellings = {});
base::StatusOr<GlmTokenizer> build_embedded_glm_tokenizer();
// Unlike the other embedded builders, this reads and parses the text in a scope of its own before
// building the engine.
base::StatusOr<Qwen35Tokenizer> build_embedded_qwen35_tokenizer();
base::StatusOr<Nemotron3Tokenizer> build_embedded_nemotron3_tokenizer();

}  // namespace druvo::tokenizers
