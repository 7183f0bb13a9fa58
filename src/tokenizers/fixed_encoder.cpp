/*
 * Turns a family configuration, a rank text and an ordered special list into a
 * FixedCoreBPEEncoder. The rank text is parsed and its count checked. The engine is built with the
 * spellings, and the name and id tables are derived. The configured special scanner is set up, and
 * everything is shared with the public encoder wrapper. Encoding applies NFC first when
 * configured, then takes one of three scanner paths. Lookups go through the tables built here. The
 * family builders pair each configuration with its special list; the embedded ones read the
 * compiled-in rank texts.
 */
#include "tokenizers/fixed_encoder.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/debug_text.h"
#include "tokenizers/nfc.h"
#include "tokenizers/rank_text.h"
#include "tokenizers/vocab_data.h"

namespace druvo::tokenizers {

std::string SpecialScanner::debug() const {
  switch (kind_) {
    case SpecialScannerKind::Disabled: return "Disabled";
    case SpecialScannerKind::CoreBpe: return "CoreBpe";
    case SpecialScannerKind::LongestMatch: return "LongestMatch(" + matcher_->debug() + ")";
  }
  // Reached only by a value outside the three enumerators.
  return {};
}

FixedCoreBPEEncoder::FixedCoreBPEEncoder(Normalization normalization, SpecialScanner scanner, bool expose,
                                         std::string_view eos, std::string_view bos,
                                         std::shared_ptr<const PublicCoreBPEEncoder> inner,
                                         std::shared_ptr<const SpecialTokenList> specials,
                                         std::shared_ptr<const NamesById> names_by_id,
                                         std::shared_ptr<const IdsByName> ids_by_name)
    : normalization_(normalization),
      special_scanner_(std::move(scanner)),
      expose_special_spelling_(expose),
      eos_token_(eos),
      bos_token_(bos),
      inner_(std::move(inner)),
      special_tokens_(std::move(specials)),
      names_by_id_(std::move(names_by_id)),
      ids_by_name_(std::move(ids_by_name)) {}

base::StatusOr<FixedCoreBPEEncoder> build_fixed_tokenizer(const FixedTokenizerConfig& config, std::string_view text,
                                                          SpecialTokenList specials) {
  // Parse errors are returned unchanged, before any other check runs.
  auto ranks = parse_rank_vocabulary(text);
  if (!ranks) return std::unexpected(std::move(ranks.error()));
  return build_fixed_tokenizer(config, std::move(*ranks), std::move(specials));
}

base::StatusOr<FixedCoreBPEEncoder> build_fixed_tokenizer(const FixedTokenizerConfig& config, bpe::Vocabulary ranks,
                                                          SpecialTokenList specials) {
  using base::CanonicalCode;
  using base::Status;
  // Checked only when the configuration sets a count, which Harmony does not. Example message:
  // "GLM ranks contain 100 entries, expected 154820".
  if (config.expected_ranks && ranks.size() != *config.expected_ranks) {
    return std::unexpected(Status(CanonicalCode::InvalidArgument,
                                  fmt::format("{} ranks contain {} entries, expected {}", config.display_name,
                                              ranks.size(), *config.expected_ranks)));
  }

  bpe::SpecialTokensMap engine_specials;
  engine_specials.reserve(specials.size());
  // A spelling listed twice keeps its later id in the engine's map.
  for (const auto& [id, spelling] : specials) engine_specials.insert_or_assign(spelling, id);

  auto engine = bpe::CoreBPE::new_(std::move(ranks), std::move(engine_specials), config.split_pattern);
  if (!engine) {
    // Engine errors keep their code, with the family's display name added as context.
    return std::unexpected(
        std::move(engine.error()).add_context(fmt::format("failed to build {} tokenizer", config.display_name)));
  }
  auto shared_engine = std::make_shared<const bpe::CoreBPE>(std::move(*engine));

  auto names_by_id = std::make_shared<NamesById>();
  auto ids_by_name = std::make_shared<IdsByName>();
  names_by_id->reserve(specials.size());
  // Room for two keys per token: the spelling and the bare name.
  ids_by_name->reserve(specials.size() * 2);
  // Both the spelling and its bare name map to the id, so encode_special accepts "<|im_end|>" and
  // "im_end" alike. When the two are equal, as for "<think>", the second insert rewrites the same
  // key. On any collision, the later list entry wins.
  for (const auto& [id, spelling] : specials) {
    const std::string_view name = name_of_spelling(spelling);
    names_by_id->insert_or_assign(id, std::string(name));
    ids_by_name->insert_or_assign(spelling, id);
    ids_by_name->insert_or_assign(std::string(name), id);
  }

  SpecialScanner scanner = SpecialScanner::disabled();
  switch (config.special_scanner_kind) {
    case SpecialScannerKind::Disabled: break;
    case SpecialScannerKind::CoreBpe: scanner = SpecialScanner::core_bpe(); break;
    case SpecialScannerKind::LongestMatch: {
      // The matcher gets every spelling in list order. Its build error is returned unchanged.
      std::vector<std::string> spellings;
      spellings.reserve(specials.size());
      for (const auto& entry : specials) spellings.push_back(entry.second);
      auto matcher = build_special_token_matcher(spellings);
      if (!matcher) return std::unexpected(std::move(matcher.error()));
      scanner = SpecialScanner::longest_match(std::make_shared<const SpecialTokenMatcher>(std::move(*matcher)));
      break;
    }
  }

  auto inner = std::make_shared<const PublicCoreBPEEncoder>(PublicCoreBPEEncoder::new_(std::move(shared_engine)));
  return FixedCoreBPEEncoder(config.normalization, std::move(scanner), config.expose_special_spelling,
                             config.eos_token, config.bos_token, std::move(inner),
                             std::make_shared<const SpecialTokenList>(std::move(specials)), std::move(names_by_id),
                             std::move(ids_by_name));
}

// The NFC branch declares storage so that the view nfc_view returns can refer into it until the
// encode finishes.
TokResult<std::vector<TokenId>> FixedCoreBPEEncoder::encode_ordinary(std::string_view text) const {
  if (normalization_ == Normalization::Nfc) {
    std::string storage;
    return inner_->encode_ordinary(nfc_view(text, storage));
  }
  return inner_->encode_ordinary(text);
}

TokResult<std::vector<TokenId>> FixedCoreBPEEncoder::encode_with_special_tokens(std::string_view text) const {
  // Function scope, because the possibly normalized `text` is used by every branch below. Matching
  // therefore sees the NFC text, not the caller's.
  std::string storage;
  if (normalization_ == Normalization::Nfc) text = nfc_view(text, storage);
  switch (special_scanner_.kind()) {
    // Spellings in text stay ordinary bytes.
    case SpecialScannerKind::Disabled: return inner_->encode_ordinary(text);
    case SpecialScannerKind::CoreBpe: {
      auto r = inner_->encoder()->encode_with_special_tokens(text);
      // The engine's error is reported as an encoding error carrying its text.
      if (!r) return std::unexpected(TokenizerError::encoding(r.error().to_text()));
      return std::move(*r);
    }
    case SpecialScannerKind::LongestMatch:
      // Stretches between matched spellings go through encode_ordinary_into. Each match is
      // resolved by encode_special, which finds it because ids_by_name_ is keyed by every
      // spelling.
      return split_on_special_spellings(
          text, *special_scanner_.matcher(),
          [this](std::string_view stretch, std::vector<TokenId>& out) {
            return inner_->encode_ordinary_into(stretch, out);
          },
          [this](std::string_view spelling) { return encode_special(spelling); });
  }
  // Reached only by a kind outside the three enumerators.
  return std::vector<TokenId>{};
}

TokResult<TokenId> FixedCoreBPEEncoder::encode_special(std::string_view name) const {
  // The transparent hash lets a string_view key look up without building a string. Both names and
  // spellings are keys.
  auto it = ids_by_name_->find(name);
  if (it == ids_by_name_->end()) return std::unexpected(TokenizerError::special_token_not_found(std::string(name)));
  return it->second;
}

std::optional<std::string_view> FixedCoreBPEEncoder::decode_special(TokenId id) const {
  // Gives the bare name, not the spelling; special_spelling gives the spelling.
  auto it = names_by_id_->find(id);
  if (it == names_by_id_->end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string_view> FixedCoreBPEEncoder::special_spelling(TokenId id) const {
  // Families built with expose_special_spelling false always get nullopt, whatever the id.
  if (!expose_special_spelling_) return std::nullopt;
  return inner_->special_spelling(id);
}

std::vector<std::string> FixedCoreBPEEncoder::special_tokens() const {
  std::vector<std::string> out;
  out.reserve(special_tokens_->size());
  // Bare names in list order, e.g. "im_end". Spellings without the frame are listed as they are.
  for (const auto& entry : *special_tokens_) out.emplace_back(name_of_spelling(entry.second));
  return out;
}

std::string FixedCoreBPEEncoder::fmt() const {
  std::string out = "FixedCoreBPEEncoder { normalization: ";
  out += normalization_name(normalization_);
  out += ", special_scanner: ";
  out += special_scanner_.debug();
  out += expose_special_spelling_ ? ", expose_special_spelling: true" : ", expose_special_spelling: false";
  out += ", eos_token: ";
  base::append_debug_quoted(out, eos_token_);
  out += ", bos_token: ";
  base::append_debug_quoted(out, bos_token_);
  out += ", inner: ";
  out += inner_->fmt();
  out += ", special_tokens: [";
  for (std::size_t i = 0; i < special_tokens_->size(); ++i) {
    const auto& [id, spelling] = (*special_tokens_)[i];
    out += i == 0 ? "(" : ", (";
    out += std::to_string(id);
    out += ", ";
    base::append_debug_quoted(out, spelling);
    out += ")";
  }
  // The two lookup tables print sorted, so that the text does not depend on hashing.
  std::vector<std::pair<TokenId, std::string_view>> names(names_by_id_->begin(), names_by_id_->end());
  // Ordered by id, then by name.
  std::sort(names.begin(), names.end());
  out += "], names_by_id: {";
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += i == 0 ? "" : ", ";
    out += std::to_string(names[i].first);
    out += ": ";
    base::append_debug_quoted(out, names[i].second);
  }
  std::vector<std::pair<std::string_view, TokenId>> ids(ids_by_name_->begin(), ids_by_name_->end());
  // Ordered by key bytes; each spelling and its name appear as separate entries.
  std::sort(ids.begin(), ids.end());
  out += "}, ids_by_name: {";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out += i == 0 ? "" : ", ";
    base::append_debug_quoted(out, ids[i].first);
    out += ": ";
    out += std::to_string(ids[i].second);
  }
  out += "} }";
  return out;
}

std::string FixedFamilyTokenizer::fmt() const {
  // The doubled braces print literal braces, giving e.g. "GlmTokenizer { inner:
  // FixedCoreBPEEncoder { ... } }".
  return fmt::format("{} {{ inner: {} }}", type_name_, inner_.fmt());
}

namespace {

template <class Family>
base::StatusOr<Family> build_family(const FixedTokenizerConfig& config, std::string_view text,
                                    SpecialTokenList specials) {
  auto inner = build_fixed_tokenizer(config, text, std::move(specials));
  if (!inner) return std::unexpected(std::move(inner.error()));
  return Family(std::move(*inner));
}

}  // namespace

base::StatusOr<HarmonyTokenizer> HarmonyTokenizer::from_o200k_ranks(std::string_view rank_text) {
  return build_family<HarmonyTokenizer>(harmony_config(), rank_text, harmony_special_tokens());
}

base::StatusOr<GlmTokenizer> build_glm_tokenizer(std::string_view rank_text) {
  return build_family<GlmTokenizer>(glm_config(), rank_text, glm_special_tokens());
}

base::StatusOr<Qwen3Tokenizer> build_qwen3_tokenizer_from_ranks(std::string_view rank_text,
                                                                const std::vector<std::string>& extra_spellings) {
  return build_family<Qwen3Tokenizer>(qwen3_config(), rank_text, qwen3_special_tokens(extra_spellings));
}

base::StatusOr<Qwen35Tokenizer> build_qwen35_tokenizer(std::string_view rank_text) {
  return build_family<Qwen35Tokenizer>(qwen35_config(), rank_text, qwen35_special_tokens());
}

base::StatusOr<Nemotron3Tokenizer> build_nemotron3_tokenizer(std::string_view rank_text) {
  return build_family<Nemotron3Tokenizer>(nemotron3_config(), rank_text, nemotron3_special_tokens());
}

base::StatusOr<Qwen3Tokenizer> build_qwen3_tokenizer(const std::vector<std::string>& extra_spellings) {
  // Reads the family's plain rank text and passes the caller's extra spellings through.
  return build_qwen3_tokenizer_from_ranks(embedded_plain_rank_text(VocabFamily::Qwen3), extra_spellings);
}

base::StatusOr<GlmTokenizer> build_embedded_glm_tokenizer() {
  return build_glm_tokenizer(embedded_plain_rank_text(VocabFamily::Glm));
}

base::StatusOr<Nemotron3Tokenizer> build_embedded_nemotron3_tokenizer() {
  return build_nemotron3_tokenizer(embedded_plain_rank_text(VocabFamily::Nemotron3));
}

base::StatusOr<Qwen35Tokenizer> build_embedded_qwen35_tokenizer() {
  // The decompressed text is released once it is read, before the engine is built.
  base::StatusOr<bpe::Vocabulary> ranks;
  {
    auto text = load_embedded_rank_text(VocabFamily::Qwen35);
    if (!text) return std::unexpected(std::move(text.error()));
    // text() views the loaded buffer, so the parse has to finish inside this scope.
    ranks = parse_rank_vocabulary(text->text());
  }
  if (!ranks) return std::unexpected(std::move(ranks.error()));
  // Uses the overload that takes parsed ranks, so the text is not parsed again.
  auto inner = build_fixed_tokenizer(qwen35_config(), std::move(*ranks), qwen35_special_tokens());
  if (!inner) return std::unexpected(std::move(inner.error()));
  return Qwen35Tokenizer(std::move(*inner));
}

}  // namespace druvo::tokenizers
