/*
 * Builds the public o200k chat encoder and implements its encode and decode calls.
 * from_o200k_ranks parses the rank text and builds an engine using the o200k split pattern. Its
 * special tokens are the chat block's names, each framed as "<|name|>". new_ then precomputes a
 * byte length for every id up to max_rank_plus_one and an id-to-spelling table, and panics if any
 * id in that range has no bytes. Encoding with special tokens is the same as ordinary encoding.
 * Special-name lookups go to the chat block functions rather than the engine.
 */
#include "tokenizers/public_encoder.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/debug_text.h"
#include "base/panic.h"
#include "bpe/scanner.h"
#include "tokenizers/chat_block.h"
#include "tokenizers/rank_text.h"

namespace druvo::tokenizers {

bpe::SpecialTokensMap public_special_token_map() {
  bpe::SpecialTokensMap map;
  // emplace keeps the first id when two names give the same spelling.
  for (const auto& [name, id] : public_chat_block_specials()) map.emplace(fmt::format("<|{}|>", name), id);
  return map;
}

base::StatusOr<PublicCoreBPEEncoder> PublicCoreBPEEncoder::from_o200k_ranks(std::string_view rank_text) {
  auto ranks = parse_rank_vocabulary(rank_text);
  if (!ranks) return std::unexpected(std::move(ranks.error()));
  auto engine = bpe::CoreBPE::new_(std::move(*ranks), public_special_token_map(), bpe::kO200kPattern);
  if (!engine) {
    return std::unexpected(std::move(engine.error()).add_context("failed to build public o200k_base chat tokenizer"));
  }
  return new_(std::make_shared<const bpe::CoreBPE>(std::move(*engine)));
}

PublicCoreBPEEncoder PublicCoreBPEEncoder::new_(SharedCoreBPE engine) {
  PublicCoreBPEEncoder out;
  // The cache has one slot per id from 0 to max_rank_plus_one minus 1. Every id in that range must
  // be found in one of the two decoders, so the ordinary and special ids together must leave no
  // gaps.
  const std::uint64_t n = engine->max_rank_plus_one();
  out.byte_count_cache_.assign(n, 0);
  // The length of what decode_bytes gives for each id alone, read from the engine's
  // decoders in place.
  const bpe::CoreBPECommon& core = engine->common();
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto rank = static_cast<bpe::Rank>(i);
    auto bytes = core.decoder.find(rank);
    // The ordinary decoder is checked first, and the special decoder only when it misses.
    if (!bytes) bytes = core.special_tokens_decoder.find(rank);
    if (!bytes) {
      const bpe::Rank one[1] = {rank};
      // This decode is done only to put the engine's error text into the panic message. The build
      // never continues past an id that has no bytes.
      auto decoded = engine->decode_bytes(one);
      panic(fmt::format("failed to decode token during byte count cache initialization: {}",
                        decoded ? std::string("no error") : decoded.error().debug()));
    }
    out.byte_count_cache_[i] = static_cast<std::uint32_t>(bytes->size());
  }
  const auto& specials = engine->special_tokens_iter();
  out.spelling_by_id_.reserve(specials.size());
  // Maps each id to its framed spelling. If two spellings share an id, whichever is visited later
  // is kept.
  for (const auto& [spelling, id] : specials) out.spelling_by_id_.insert_or_assign(id, spelling);
  // The engine is moved last because the loops above still read through it.
  out.encoder_ = std::move(engine);
  return out;
}

TokResult<void> PublicCoreBPEEncoder::encode_ordinary_into(std::string_view text, std::vector<TokenId>& out) const {
  const std::size_t before = out.size();
  auto r = encoder_->encode_native(text, out, text.size());
  if (!r) {
    // Anything appended before the failure is cut off, so out keeps exactly what it held before
    // the call.
    out.resize(before);
    return std::unexpected(TokenizerError::encoding(r.error().to_text()));
  }
  return {};
}

TokResult<std::vector<TokenId>> PublicCoreBPEEncoder::encode_ordinary(std::string_view text) const {
  auto r = encoder_->encode_ordinary(text);
  if (!r) return std::unexpected(TokenizerError::encoding(r.error().to_text()));
  return std::move(*r);
}

TokResult<std::vector<TokenId>> PublicCoreBPEEncoder::encode_with_special_tokens(std::string_view text) const {
  // Special spellings in the text are encoded as ordinary text, not as their special ids.
  return encode_ordinary(text);
}

TokResult<std::string> PublicCoreBPEEncoder::decode_bytes(std::span<const TokenId> ids) const {
  auto r = encoder_->decode_bytes(ids);
  if (!r) return std::unexpected(TokenizerError::decoding(r.error().to_text()));
  return std::move(*r);
}

TokResult<std::string> PublicCoreBPEEncoder::decode_strict(std::span<const TokenId> ids) const {
  return strict_from_bytes(decode_bytes(ids));
}

TokResult<std::string> PublicCoreBPEEncoder::decode(std::span<const TokenId> ids) const {
  // Decodes to raw bytes and passes that result to lossy_from_bytes.
  return lossy_from_bytes(decode_bytes(ids));
}

TokResult<TokenId> PublicCoreBPEEncoder::encode_special(std::string_view name) const {
  // Looks the name up in the public chat block, not in spelling_by_id_.
  if (auto id = public_special_id_by_name(name)) return *id;
  return std::unexpected(TokenizerError::special_token_not_found(std::string(name)));
}

std::optional<std::string_view> PublicCoreBPEEncoder::decode_special(TokenId id) const {
  return public_special_name_by_id(id);
}

std::optional<std::string_view> PublicCoreBPEEncoder::special_spelling(TokenId id) const {
  auto it = spelling_by_id_.find(id);
  if (it == spelling_by_id_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::vector<std::string> PublicCoreBPEEncoder::special_tokens() const {
  std::vector<std::string> out;
  out.reserve(kChatBlockSize);
  for (const auto& [name, id] : public_chat_block_specials()) out.emplace_back(name);
  return out;
}

std::size_t PublicCoreBPEEncoder::uncached_byte_len(TokenId id) const {
  // Decodes a one-element span on every call, without using byte_count_cache_; any decode error
  // gives 0.
  const TokenId one[1] = {id};
  auto bytes = encoder_->decode_bytes(one);
  return bytes ? bytes->size() : 0;
}

std::string PublicCoreBPEEncoder::fmt() const {
  // Copying to a vector and sorting by id makes the output order independent of the hash map's
  // order.
  std::vector<std::pair<TokenId, std::string_view>> spellings(spelling_by_id_.begin(), spelling_by_id_.end());
  std::sort(spellings.begin(), spellings.end());
  std::string out = "PublicCoreBPEEncoder { encoder: ";
  out += encoder_->debug();
  // "{{" is fmt's escape for a literal opening brace; the matching "}" is added after the loop.
  out += fmt::format(", byte_count_cache: [{} entries], spelling_by_id: {{", byte_count_cache_.size());
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    out += i == 0 ? "" : ", ";
    out += std::to_string(spellings[i].first);
    out += ": ";
    base::append_debug_quoted(out, spellings[i].second);
  }
  out += "} }";
  return out;
}

}  // namespace druvo::tokenizers
