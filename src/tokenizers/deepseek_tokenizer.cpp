#include "tokenizers/deepseek_tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/debug_text.h"
#include "base/utf8.h"
#include "bpe/adaptive_bpe.h"
#include "bpe/byte_pair_merge.h"
#include "bpe/piece_lookup.h"
#include "bpe/rank_output.h"
#include "tokenizers/deepseek_scanner.h"
#include "tokenizers/rank_text.h"
#include "tokenizers/special_tables.h"
#include "tokenizers/vocab_data.h"
#include "tokenizers/debug_maps.h"

namespace druvo::tokenizers {

using base::CanonicalCode;
using base::Status;

namespace {

// The engine encodes whole tokens through its rank map and the rest with the adaptive
// merge; encode_ordinary_into relies on it.
constexpr bpe::TokenizerOpts kEngineOpts{.use_rank_map = true, .use_adaptive_bpe = true, .use_backtrack_bpe = false};

// The vocabulary named in the id-layout messages.
constexpr std::string_view kVocabName = "V3";

constexpr std::string_view kFullwidthBar = "\xEF\xBD\x9C";  // U+FF5C
constexpr std::string_view kLowBlock = "\xE2\x96\x81";      // U+2581

Status data_loss(std::string message) { return Status(CanonicalCode::DataLoss, std::move(message)); }

std::string replace_low_blocks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(kLowBlock, pos);
    if (hit == std::string_view::npos) break;
    out.append(text, pos, hit - pos);
    out += '_';
    pos = hit + kLowBlock.size();
  }
  out.append(text, pos);
  return out;
}

}  // namespace

std::string_view deepseek_variant_key(DeepSeekTokenizerVariant variant) {
  switch (variant) {
    case DeepSeekTokenizerVariant::V3:
      return "v3";
    case DeepSeekTokenizerVariant::R1:
      return "r1";
    case DeepSeekTokenizerVariant::V3_1:
      return "v3_1";
    case DeepSeekTokenizerVariant::V4:
      return "v4";
    case DeepSeekTokenizerVariant::V41:
      return "v41";
  }
  return "v3";
}

std::string deepseek_bare_name(std::string_view spelling) {
  if (spelling.size() >= 4 && spelling.starts_with("<|") && spelling.ends_with("|>")) {
    return replace_low_blocks(spelling.substr(2, spelling.size() - 4));
  }
  // "<" + U+FF5C at the front, U+FF5C + ">" at the back: four bytes each.
  if (spelling.size() >= 8 && spelling.starts_with('<') && spelling.substr(1).starts_with(kFullwidthBar) &&
      spelling.ends_with('>') && spelling.substr(0, spelling.size() - 1).ends_with(kFullwidthBar)) {
    return replace_low_blocks(spelling.substr(4, spelling.size() - 8));
  }
  return std::string(spelling);
}

namespace {

// Calls f(rank, byte length) for every entry of a vocabulary, as a map or in either form
// of the engine's vocabulary (the checks below read them alike).
template <class F>
void for_each_rank(const bpe::EncoderMap& encoder, F&& f) {
  for (const auto& [bytes, rank] : encoder) f(rank, bytes.size());
}
template <class F>
void for_each_rank(const bpe::Vocabulary& vocabulary, F&& f) {
  vocabulary.for_each([&f](std::string_view bytes, bpe::Rank rank) { f(rank, bytes.size()); });
}

template <class Entries>
base::StatusOr<std::vector<bool>> rank_set_of(const Entries& encoder) {
  const auto layout_error = [] {
    return std::unexpected(data_loss(fmt::format("DeepSeek {} ranks do not have the expected id layout", kVocabName)));
  };
  if (encoder.size() != kDeepSeekOrdinaryRanks) return layout_error();
  TokenId lowest = ~TokenId{0};
  TokenId highest = 0;
  for_each_rank(encoder, [&](TokenId rank, std::size_t) {
    lowest = std::min(lowest, rank);
    highest = std::max(highest, rank);
  });
  if (lowest != kDeepSeekLowestRank) return layout_error();
  if (highest != kDeepSeekHighestRank) return layout_error();

  std::vector<bool> ranks(std::size_t{highest} + 1, false);
  std::size_t distinct = 0;
  for_each_rank(encoder, [&](TokenId rank, std::size_t) {
    if (!ranks[rank]) {
      ranks[rank] = true;
      ++distinct;
    }
  });
  if (distinct < encoder.size()) {
    return std::unexpected(data_loss(fmt::format("DeepSeek {} ranks contain duplicate ids", kVocabName)));
  }
  return ranks;
}

}  // namespace

base::StatusOr<std::vector<bool>> deepseek_rank_set(const bpe::EncoderMap& encoder) { return rank_set_of(encoder); }

base::StatusOr<DeepSeekSpecialTables> deepseek_special_tables(std::span<const AddedToken> tokens,
                                                              const std::vector<bool>& ranks) {
  DeepSeekSpecialTables t;
  t.specials.reserve(tokens.size());
  t.aliases.reserve(tokens.size() * 2);
  t.names_by_id.reserve(tokens.size());
  t.spellings_by_id.reserve(tokens.size());

  const auto add_alias = [&t](const std::string& text, TokenId id) -> base::StatusOr<void> {
    auto [it, inserted] = t.aliases.try_emplace(text, id);
    if (!inserted && it->second != id) {
      return std::unexpected(
          data_loss(fmt::format("DeepSeek special-token alias {} maps to both {} and {}", text, it->second, id)));
    }
    return {};
  };

  for (const AddedToken& token : tokens) {
    const TokenId id = token.id;
    const std::string& spelling = token.content;
    if (id < ranks.size() && ranks[id]) {
      return std::unexpected(data_loss(fmt::format("DeepSeek token id {} is both ordinary and special", id)));
    }
    if (!t.specials.try_emplace(spelling, id).second) {
      return std::unexpected(data_loss(fmt::format("duplicate DeepSeek special spelling {}", spelling)));
    }
    std::string name = deepseek_bare_name(spelling);
    if (auto r = add_alias(spelling, id); !r) return std::unexpected(std::move(r.error()));
    if (auto r = add_alias(name, id); !r) return std::unexpected(std::move(r.error()));
    if (!t.names_by_id.try_emplace(id, std::move(name)).second ||
        !t.spellings_by_id.try_emplace(id, spelling).second) {
      return std::unexpected(data_loss(fmt::format("duplicate DeepSeek special id {}", id)));
    }
  }
  return t;
}

namespace {

template <class Entries>
base::StatusOr<std::vector<std::size_t>> bytes_by_id_of(const Entries& encoder, std::span<const AddedToken> tokens) {
  if (encoder.empty() && tokens.empty()) return std::unexpected(data_loss("empty DeepSeek vocabulary"));
  TokenId largest = 0;
  for_each_rank(encoder, [&](TokenId rank, std::size_t) { largest = std::max(largest, rank); });
  for (const AddedToken& token : tokens) largest = std::max(largest, token.id);

  std::vector<std::size_t> lengths(std::size_t{largest} + 1, 0);
  for_each_rank(encoder, [&](TokenId rank, std::size_t size) { lengths[rank] = size; });
  for (const AddedToken& token : tokens) lengths[token.id] = token.content.size();
  return lengths;
}

}  // namespace

base::StatusOr<std::vector<std::size_t>> deepseek_bytes_by_id(const bpe::EncoderMap& encoder,
                                                              std::span<const AddedToken> tokens) {
  return bytes_by_id_of(encoder, tokens);
}

base::StatusOr<std::vector<base::Regex>> compile_deepseek_split_patterns(std::string_view split_patterns_json) {
  auto meta = parse_deepseek_split_patterns(split_patterns_json);
  if (!meta) return std::unexpected(std::move(meta.error()));
  std::vector<base::Regex> stages;
  stages.reserve(meta->v3.size());
  for (const std::string& pattern : meta->v3) {
    auto compiled = base::Regex::compile(pattern);
    if (!compiled) {
      return std::unexpected(data_loss(compiled.error().to_text()).add_context("compiling DeepSeek split patterns"));
    }
    stages.push_back(std::move(*compiled));
  }
  return stages;
}

base::StatusOr<std::vector<base::Regex>> compile_deepseek_split_patterns() {
  return compile_deepseek_split_patterns(embedded_deepseek_split_patterns());
}

std::expected<std::vector<std::string_view>, base::RegexError> deepseek_split(std::string_view text,
                                                                              std::span<const base::Regex> stages) {
  std::vector<std::string_view> pieces;
  if (text.empty()) return pieces;
  pieces.push_back(text);
  std::vector<std::string_view> next;
  for (const base::Regex& stage : stages) {
    next.clear();
    next.reserve(pieces.size() * 2);
    for (const std::string_view piece : pieces) {
      std::size_t last = 0;
      auto searched = stage.for_each_match(piece, [&](const base::RegexMatch& m) {
        if (m.start > last) next.push_back(piece.substr(last, m.start - last));
        if (m.end > m.start) next.push_back(piece.substr(m.start, m.end - m.start));
        last = m.end;
      });
      if (!searched) return std::unexpected(std::move(searched.error()));
      if (last < piece.size()) next.push_back(piece.substr(last));
    }
    pieces.swap(next);
  }
  return pieces;
}

DeepSeekBuildSources DeepSeekBuildSources::embedded() {
  return {embedded_vocab_bytes(VocabFamily::DeepSeek), embedded_deepseek_special_tokens(),
          embedded_deepseek_split_patterns()};
}

DeepSeekTokenizer::DeepSeekTokenizer(bpe::CoreBPE inner, std::vector<base::Regex> split_stages,
                                     SpecialTokenMatcher special_matcher, DeepSeekSpecialTables tables,
                                     std::vector<std::size_t> bytes_by_id)
    : inner_(std::move(inner)),
      split_stages_(std::move(split_stages)),
      scans_split_(deepseek_scanner_implements(split_stages_)),
      special_matcher_(std::move(special_matcher)),
      aliases_(std::move(tables.aliases)),
      names_by_id_(std::move(tables.names_by_id)),
      spellings_by_id_(std::move(tables.spellings_by_id)),
      bytes_by_id_(std::move(bytes_by_id)) {}

base::StatusOr<DeepSeekTokenizer> DeepSeekTokenizer::build(DeepSeekTokenizerVariant variant) {
  return build_from(DeepSeekBuildSources::embedded(), variant);
}

base::StatusOr<DeepSeekTokenizer> DeepSeekTokenizer::build_from(const DeepSeekBuildSources& sources,
                                                                DeepSeekTokenizerVariant variant) {
  // Ordinary vocabulary; the decompressed text lives only until it is parsed.
  bpe::Vocabulary encoder;
  {
    auto text = decompress_rank_text(sources.ranks_gzip, VocabFamily::DeepSeek);
    if (!text) return std::unexpected(std::move(text.error()));
    auto ranks = parse_rank_vocabulary(*text);
    if (!ranks) return std::unexpected(std::move(ranks.error()));
    encoder = std::move(*ranks);
  }
  auto ranks = rank_set_of(encoder);
  if (!ranks) return std::unexpected(std::move(ranks.error()));

  // Special tokens: all five lists are read, the variant's is kept.
  std::vector<AddedToken> tokens;
  {
    auto meta = parse_deepseek_special_tokens(sources.special_tokens_json);
    if (!meta) return std::unexpected(std::move(meta.error()));
    switch (variant) {
      case DeepSeekTokenizerVariant::V3:
        tokens = std::move(meta->v3);
        break;
      case DeepSeekTokenizerVariant::R1:
        tokens = std::move(meta->r1);
        break;
      case DeepSeekTokenizerVariant::V3_1:
        tokens = std::move(meta->v3_1);
        break;
      case DeepSeekTokenizerVariant::V4:
        tokens = std::move(meta->v4);
        break;
      case DeepSeekTokenizerVariant::V41:
        tokens = std::move(meta->v41);
        break;
    }
  }
  auto tables = deepseek_special_tables(tokens, *ranks);
  if (!tables) return std::unexpected(std::move(tables.error()));
  ranks->clear();
  ranks->shrink_to_fit();

  auto bytes_by_id = bytes_by_id_of(encoder, tokens);
  if (!bytes_by_id) return std::unexpected(std::move(bytes_by_id.error()));

  // The engine holds the ordinary vocabulary and the variant's special tokens; it decodes
  // both. Spellings in text are found by this tokenizer's own matcher.
  auto engine = bpe::CoreBPE::new_with_options(std::move(encoder), std::move(tables->specials),
                                               kDeepSeekEnginePattern, kEngineOpts);
  if (!engine) {
    return std::unexpected(data_loss(engine.error().message()).add_context("building DeepSeek tokenizer"));
  }

  auto stages = compile_deepseek_split_patterns(sources.split_patterns_json);
  if (!stages) return std::unexpected(std::move(stages.error()));

  std::vector<std::string> spellings;
  spellings.reserve(tokens.size());
  for (AddedToken& token : tokens) spellings.push_back(std::move(token.content));
  auto matcher = build_special_token_matcher(spellings);
  if (!matcher) return std::unexpected(std::move(matcher.error()));

  DeepSeekTokenizer out(std::move(*engine), std::move(*stages), std::move(*matcher), std::move(*tables),
                        std::move(*bytes_by_id));
  // The backtracking encoder, kept only where it gives what the adaptive merge gives.
  {
    const bpe::CoreBPECommon& core = out.inner_.common();
    std::vector<std::string_view> by_rank(core.decoder.empty() ? 0 : std::size_t{core.max_rank} + 1);
    for (std::size_t r = 0; r < by_rank.size(); ++r) {
      if (auto bytes = core.decoder.find(static_cast<bpe::Rank>(r))) by_rank[r] = *bytes;
    }
    auto backtrack = bpe::BacktrackBpe::from_tokens(std::span<const std::string_view>(by_rank), core.rank_map);
    if (backtrack.every_token_is_merged()) {
      // Runs of Han characters are merged a character at a time where the ranks allow it:
      // on this vocabulary that is the faster way by up to a third (its walk down the trie
      // meets more dead ends on them than the other families' do).
      backtrack.enable_char_units();
      out.backtrack_ = std::move(backtrack);
    }
  }
  return out;
}

// The tokenizer's merge, as bpe::PieceLookup and bpe::append_cached_merge take it: a short
// piece of ASCII by the classic merge on the stack, which gives what the adaptive merge
// gives; its few merges read the rank map's tables, which the whole-piece lookups of the
// same text keep in the caches, where the backtracking encoder would read its trie, token
// entries and merge table, which the first merges of a text meet cold. Longer pieces, and
// short ones of characters beyond ASCII, backtrack where the tokenizer has the
// backtracking encoder; the adaptive merge takes the rest.
class DeepSeekTokenizer::PieceMerge {
 public:
  explicit PieceMerge(const DeepSeekTokenizer& tokenizer) : tokenizer_(tokenizer) {}

  std::size_t short_into(std::string_view piece, bpe::Rank* dst) const noexcept {
    if (!bpe::is_short_ascii(piece)) return 0;
    return bpe::byte_pair_encode_short(piece, tokenizer_.inner_.common().rank_map, dst);
  }
  void long_way(std::string_view piece, std::vector<TokenId>& out) const {
    const std::size_t first = out.size();
    if (!tokenizer_.backtrack_ || !tokenizer_.backtrack_->encode(piece, out)) {
      out.resize(first);
      bpe::adaptive_bpe_merge(piece, tokenizer_.inner_.common().rank_map, out);
    }
  }

 private:
  const DeepSeekTokenizer& tokenizer_;
};

// Encodes the scanner's pieces as they come, each by the engine's PieceLookup with this
// tokenizer's merge: a whole-token lookup (most of them inline), else the piece cache,
// else the merge. A piece longer than sixteen bytes (a run of CJK characters, a rare long
// word, a rule of dashes) is seldom a token: with the backtracking encoder, whose first
// walk down the trie takes the whole piece when it is one, it is not looked up whole, and
// a long token is cached like any merged piece; without it, a long token found whole is
// not cached. Ranks gather in the lookup's buffer until finish().
class DeepSeekTokenizer::EncodingSink final : public DeepSeekPieceSink {
 public:
  EncodingSink(const DeepSeekTokenizer& tokenizer, std::string_view text, std::vector<TokenId>& out)
      : lookup_(tokenizer.inner_.common().rank_map, *tokenizer.inner_.common().piece_cache, text, out,
                PieceMerge(tokenizer), whole_token_lookups(tokenizer.backtrack_.has_value())) {}
  EncodingSink(const EncodingSink&) = delete;
  EncodingSink& operator=(const EncodingSink&) = delete;

  void take(std::span<const bpe::Piece> pieces) override {
    // Inlined into the lookup's run, so that the loop keeps the step's state in registers.
    lookup_.run([pieces](auto& step) __attribute__((always_inline)) {
      for (const bpe::Piece at : pieces) step(at.start, at.end);
    });
  }

  // Appends the ranks still buffered to the output.
  void finish() { lookup_.finish(); }

 private:
  static constexpr bpe::WholeTokenLookups whole_token_lookups(bool backtracks) {
    return {.unlooked_from = backtracks ? bpe::PieceCache::kShortPiece + 1 : bpe::WholeTokenLookups::kNoLimit,
            .caches_long_tokens = false};
  }

  bpe::PieceLookup<PieceMerge> lookup_;
};

TokResult<void> DeepSeekTokenizer::encode_ordinary_into(std::string_view text, std::vector<TokenId>& out) const {
  // The engine's own split pattern, "(?s).+", would hand every (non-empty) piece back
  // whole, at the cost of a pattern search per piece as dear as the split itself: each
  // piece goes straight to what the engine does with it under kEngineOpts, a whole-token
  // lookup and otherwise the merge.
  const bpe::RankMap& ranks = inner_.common().rank_map;
  // The scanner cuts valid text the way the stages do, and the pieces are encoded as it
  // makes them; anything else (other patterns, or text that is not UTF-8, which the
  // stages refuse with an error) goes to the stages.
  if (scans_split_) {
    const std::size_t first = out.size();
    EncodingSink sink(*this, text, out);
    if (deepseek_scan(text, sink)) {
      sink.finish();
      return {};
    }
    out.resize(first);
  }
  auto pieces = deepseek_split(text, split_stages_);
  if (!pieces) return std::unexpected(TokenizerError::encoding(pieces.error().to_text()));
  for (const std::string_view piece : *pieces) {
    if (const bpe::Rank rank = ranks.piece_rank(piece, text.data() + text.size()); rank != bpe::kNoRank) {
      out.push_back(rank);
    } else {
      merge_piece(piece, out);
    }
  }
  return {};
}

void DeepSeekTokenizer::merge_piece(std::string_view piece, std::vector<TokenId>& out) const {
  // The engine's cache of merged pieces first: it holds what the merge gives.
  bpe::append_cached_merge(*inner_.common().piece_cache, PieceMerge(*this), piece, out);
}

TokResult<std::vector<TokenId>> deepseek_encode_ordinary(const DeepSeekTokenizer& tokenizer, std::string_view text) {
  std::vector<TokenId> out = bpe::ranks_for_text(text.size());
  if (auto r = tokenizer.encode_ordinary_into(text, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

TokResult<std::vector<TokenId>> DeepSeekTokenizer::encode_ordinary(std::string_view text) const {
  return deepseek_encode_ordinary(*this, text);
}

TokResult<std::vector<TokenId>> DeepSeekTokenizer::encode_with_special_tokens(std::string_view text) const {
  return split_on_special_spellings(
      text, special_matcher_,
      [this](std::string_view stretch, std::vector<TokenId>& out) { return encode_ordinary_into(stretch, out); },
      [this](std::string_view spelling) { return encode_special(spelling); });
}

TokResult<std::string> DeepSeekTokenizer::decode_bytes(std::span<const TokenId> ids) const {
  auto bytes = inner_.decode_bytes(ids);
  if (!bytes) return std::unexpected(TokenizerError::decoding(bytes.error().to_text()));
  return std::move(*bytes);
}

TokResult<std::string> DeepSeekTokenizer::decode_strict(std::span<const TokenId> ids) const {
  return strict_from_bytes(decode_bytes(ids));
}

TokResult<std::string> DeepSeekTokenizer::decode(std::span<const TokenId> ids) const {
  auto text = inner_.decode(ids);
  if (!text) return std::unexpected(TokenizerError::decoding(text.error().to_text()));
  return std::move(*text);
}

TokResult<TokenId> DeepSeekTokenizer::encode_special(std::string_view name) const { return special_id(aliases_, name); }

std::optional<std::string_view> DeepSeekTokenizer::decode_special(TokenId id) const {
  return special_text(names_by_id_, id);
}

std::optional<std::string_view> DeepSeekTokenizer::special_spelling(TokenId id) const {
  return special_text(spellings_by_id_, id);
}

std::vector<std::string> DeepSeekTokenizer::special_tokens() const { return special_names(names_by_id_); }

std::string DeepSeekTokenizer::fmt() const {
  std::string out = "DeepSeekTokenizer { inner: ";
  out += inner_.debug();
  out += ", split_stages: [";
  for (std::size_t i = 0; i < split_stages_.size(); ++i) {
    if (i != 0) out += ", ";
    out += split_stages_[i].debug();
  }
  out += "], special_matcher: ";
  out += special_matcher_.debug();
  out += ", aliases: ";
  append_sorted_text_id_map(out, aliases_);
  out += ", names_by_id: ";
  append_sorted_id_text_map(out, names_by_id_);
  out += ", spellings_by_id: ";
  append_sorted_id_text_map(out, spellings_by_id_);
  out += fmt::format(", bytes_by_id: [{} entries] }}", bytes_by_id_.size());
  return out;
}

}  // namespace druvo::tokenizers
