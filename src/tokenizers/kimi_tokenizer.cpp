/*
 * Builds the Kimi chat tokenizer and implements its encode and decode calls. build_from parses the
 * metadata and keeps only the requested variant's id map. It then decompresses and parses the
 * ordinary ranks, checks their count, and lays the 256-id special block over the variant map. The
 * resulting engine and a set of lookup tables are built from that same special-token map. Encode
 * and decode forward to the shared engine and turn its errors into TokenizerError. Special-token
 * lookups use only the aliases, names_by_id and spellings_by_id tables built at construction.
 */
#include "tokenizers/kimi_tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/debug_text.h"
#include "tokenizers/rank_text.h"
#include "tokenizers/special_tables.h"
#include "tokenizers/vocab_data.h"
#include "tokenizers/debug_maps.h"

namespace druvo::tokenizers {

using base::CanonicalCode;
using base::Status;

std::string_view kimi_variant_key(KimiTokenizerVariant variant) {
  switch (variant) {
    case KimiTokenizerVariant::K2Base:
      return "k2_base";
    case KimiTokenizerVariant::K2Thinking:
      return "k2_thinking";
    case KimiTokenizerVariant::K25:
      return "k2_5";
  }
  // Reached only for an enum value outside the three cases, which falls back to "k2_base".
  return "k2_base";
}

// For example, offset 5 gives "<|reserved_token_5|>", which is the spelling of id 163,589.
std::string kimi_reserved_spelling(std::uint32_t offset) { return fmt::format("<|reserved_token_{}|>", offset); }

std::string_view kimi_bare_name(std::string_view spelling) {
  // The size check keeps "<|>" whole, because its prefix and suffix would overlap. For example,
  // "<|reserved_token_5|>" gives "reserved_token_5", and "<||>" gives an empty name.
  if (spelling.size() >= 4 && spelling.starts_with("<|") && spelling.ends_with("|>")) {
    return spelling.substr(2, spelling.size() - 4);
  }
  return spelling;
}

bpe::SpecialTokensMap kimi_special_token_map(const SpecialIdMap& variant_map) {
  bpe::SpecialTokensMap specials;
  specials.reserve(kKimiSpecialCount);
  for (std::uint32_t offset = 0; offset < kKimiSpecialCount; ++offset) {
    // Offsets 0 to 255 give ids 163,584 to 163,839. Ids in variant_map outside this range are
    // never looked up.
    const TokenId id = kKimiFirstSpecialId + offset;
    auto named = variant_map.find(id);
    std::string spelling = named != variant_map.end() ? named->second : kimi_reserved_spelling(offset);
    // If two ids have the same spelling, the higher id is inserted later and replaces the lower
    // one, so the lower id is left without an entry.
    specials.insert_or_assign(std::move(spelling), id);
  }
  return specials;
}

KimiSpecialTables kimi_special_tables(const bpe::SpecialTokensMap& specials) {
  KimiSpecialTables tables;
  // Each special adds up to two alias keys: its spelling and its bare name. When a spelling has no
  // "<|" and "|>" frame, both keys are the same and the second insert stores the same id again.
  tables.aliases.reserve(specials.size() * 2);
  tables.names_by_id.reserve(specials.size());
  tables.spellings_by_id.reserve(specials.size());
  for (const auto& [spelling, id] : specials) {
    const std::string_view name = kimi_bare_name(spelling);
    tables.aliases.insert_or_assign(spelling, id);
    // If one entry's bare name equals another entry's spelling, the entry visited later decides
    // which id that alias maps to.
    tables.aliases.insert_or_assign(std::string(name), id);
    tables.names_by_id.insert_or_assign(id, std::string(name));
    tables.spellings_by_id.insert_or_assign(id, spelling);
  }
  return tables;
}

KimiBuildSources KimiBuildSources::embedded() {
  return {embedded_kimi_special_tokens(), embedded_vocab_bytes(VocabFamily::Kimi)};
}

base::StatusOr<KimiTokenizer> KimiTokenizer::build(KimiTokenizerVariant variant) {
  return build_from(KimiBuildSources::embedded(), variant);
}

base::StatusOr<KimiTokenizer> KimiTokenizer::build_from(const KimiBuildSources& sources,
                                                        KimiTokenizerVariant variant) {
  // Metadata; only the requested variant's map is kept.
  auto config = parse_kimi_special_tokens(sources.metadata_json);
  if (!config) return std::unexpected(std::move(config.error()));
  SpecialIdMap variant_map;
  // With a value outside the three cases, variant_map stays empty and every id of the block gets
  // its reserved spelling.
  switch (variant) {
    case KimiTokenizerVariant::K2Base:
      variant_map = std::move(config->variants.k2_base);
      break;
    case KimiTokenizerVariant::K2Thinking:
      variant_map = std::move(config->variants.k2_thinking);
      break;
    case KimiTokenizerVariant::K25:
      variant_map = std::move(config->variants.k2_5);
      break;
  }
  // The unused variants' maps are released here; the chosen map was already moved out above.
  config->variants = {};

  // Ordinary vocabulary; the decompressed text lives only until it is parsed.
  bpe::Vocabulary encoder;
  {
    auto text = decompress_rank_text(sources.ranks_gzip, VocabFamily::Kimi);
    if (!text) return std::unexpected(std::move(text.error()));
    auto ranks = parse_rank_vocabulary(*text);
    if (!ranks) return std::unexpected(std::move(ranks.error()));
    encoder = std::move(*ranks);
  }
  // Only the count is checked: 163,584 entries, so that the ordinary vocabulary matches the start
  // of the special block at kKimiFirstSpecialId.
  if (encoder.size() != kKimiOrdinaryRanks) {
    return std::unexpected(Status(CanonicalCode::DataLoss, fmt::format("Kimi ranks contain {} entries, expected {}",
                                                                       encoder.size(), kKimiOrdinaryRanks)));
  }

  bpe::SpecialTokensMap specials = kimi_special_token_map(variant_map);
  // specials is still needed after this call, because the lookup tables at kimi_special_tables are
  // built from it.
  auto engine = bpe::CoreBPE::new_(std::move(encoder), specials, kKimiPattern);
  if (!engine) {
    // Any engine construction error is reported as DATA_LOSS with its message and a building
    // context.
    return std::unexpected(
        Status(CanonicalCode::DataLoss, engine.error().message()).add_context("building Kimi tokenizer"));
  }

  KimiTokenizer out;
  // The engine is held through a shared_ptr to const, so copies of the tokenizer share one engine.
  out.inner_ = std::make_shared<const bpe::CoreBPE>(std::move(*engine));
  KimiSpecialTables tables = kimi_special_tables(specials);
  out.aliases_ = std::move(tables.aliases);
  out.names_by_id_ = std::move(tables.names_by_id);
  out.spellings_by_id_ = std::move(tables.spellings_by_id);
  // eos and bos are stored as bare names, in the same form decode_special returns from
  // names_by_id_.
  out.eos_token_ = std::string(kimi_bare_name(config->eos_token));
  out.bos_token_ = std::string(kimi_bare_name(config->bos_token));
  return out;
}

std::string KimiTokenizer::fmt() const {
  std::string out = "KimiTokenizer { inner: ";
  out += inner_->debug();
  out += ", aliases: ";
  append_sorted_text_id_map(out, aliases_);
  out += ", names_by_id: ";
  append_sorted_id_text_map(out, names_by_id_);
  out += ", spellings_by_id: ";
  append_sorted_id_text_map(out, spellings_by_id_);
  out += ", eos_token: ";
  base::append_debug_quoted(out, eos_token_);
  out += ", bos_token: ";
  base::append_debug_quoted(out, bos_token_);
  out += " }";
  return out;
}

TokResult<std::vector<TokenId>> KimiTokenizer::encode_ordinary(std::string_view text) const {
  auto r = inner_->encode_ordinary(text);
  // The engine's error is turned into text and wrapped as an encoding error; a successful result
  // is moved out unchanged.
  if (!r) return std::unexpected(TokenizerError::encoding(r.error().to_text()));
  return std::move(*r);
}

TokResult<std::vector<TokenId>> KimiTokenizer::encode_with_special_tokens(std::string_view text) const {
  auto r = inner_->encode_with_special_tokens(text);
  if (!r) return std::unexpected(TokenizerError::encoding(r.error().to_text()));
  return std::move(*r);
}

TokResult<std::string> KimiTokenizer::decode_bytes(std::span<const TokenId> ids) const {
  auto r = inner_->decode_bytes(ids);
  if (!r) return std::unexpected(TokenizerError::decoding(r.error().to_text()));
  return std::move(*r);
}

TokResult<std::string> KimiTokenizer::decode_strict(std::span<const TokenId> ids) const {
  // Decodes to raw bytes first and passes that result, including any error, to strict_from_bytes.
  return strict_from_bytes(decode_bytes(ids));
}

TokResult<std::string> KimiTokenizer::decode(std::span<const TokenId> ids) const {
  // Unlike decode_strict, this uses the engine's own decode rather than going through the raw
  // bytes.
  auto r = inner_->decode(ids);
  if (!r) return std::unexpected(TokenizerError::decoding(r.error().to_text()));
  return std::move(*r);
}

// Because aliases_ holds both forms, either the framed spelling or the bare name resolves to the
// id.
TokResult<TokenId> KimiTokenizer::encode_special(std::string_view name) const { return special_id(aliases_, name); }

// Returns the bare name; special_spelling returns the framed spelling for the same id.
std::optional<std::string_view> KimiTokenizer::decode_special(TokenId id) const {
  return special_text(names_by_id_, id);
}

std::optional<std::string_view> KimiTokenizer::special_spelling(TokenId id) const {
  return special_text(spellings_by_id_, id);
}

std::vector<std::string> KimiTokenizer::special_tokens() const { return special_names(names_by_id_); }

std::size_t KimiTokenizer::token_byte_len(TokenId id) const {
  const TokenId one[1] = {id};
  // Decodes a one-element span on every call, with no cache; any decode error gives 0.
  auto bytes = inner_->decode_bytes(one);
  return bytes ? bytes->size() : 0;
}

}  // namespace druvo::tokenizers
