#include "bpe/core_bpe.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "base/debug_text.h"
#include "base/panic.h"
#include "base/utf8.h"
#include "bpe/adaptive_bpe.h"
#include "bpe/byte_pair_merge.h"
#include "bpe/piece_lookup.h"
#include "bpe/rank_output.h"
#include "bpe/scanner.h"

namespace druvo::bpe {

namespace {

constexpr std::string_view kDuplicateRankMessage = "assertion failed: encoder.len() == decoder.len()";
constexpr std::string_view kNonUtf8SpellingMessage = "special-token spelling is not valid UTF-8";

// The error the pattern engine reports for a search over `text` when `text` is not valid
// UTF-8 (the engine checks the whole subject before its first search), or nothing.
std::optional<base::RegexError> subject_error(std::string_view text) {
  if (base::is_valid_utf8(text)) return std::nullopt;
  static const base::Regex probe = [] {
    auto compiled = base::Regex::compile("a");
    if (!compiled) panic("the UTF-8 probe pattern does not compile");
    return std::move(*compiled);
  }();
  auto found = probe.find_at(text, 0, false);
  if (found) return std::nullopt;
  return std::move(found.error());
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

// The length from which a piece is taken to the merge without looking it up whole. In
// running text about one piece in eight of this length or more is a token.
constexpr std::size_t kLongPiece = 16;

}  // namespace

std::string TokenizerOpts::debug() const {
  return fmt::format("TokenizerOpts {{ use_rank_map: {}, use_adaptive_bpe: {}, use_backtrack_bpe: {} }}",
                     bool_text(use_rank_map), bool_text(use_adaptive_bpe), bool_text(use_backtrack_bpe));
}

std::string BpeEncodeError::to_text() const {
  return fmt::format("Regex error on text of length {}: {}", text_len, error.to_text());
}

std::string BpeEncodeError::debug() const {
  return fmt::format("BpeEncodeError {{ error: {}, text_len: {} }}", base::debug_quoted(error.to_text()),
                     text_len);
}

bool DecoderTable::build(const std::vector<std::pair<Rank, std::string_view>>& entries) {
  *this = DecoderTable();
  std::size_t total = 0;
  Rank max_rank = 0;
  for (const auto& [rank, bytes] : entries) {
    total += bytes.size();
    max_rank = std::max(max_rank, rank);
  }
  const bool dense = !entries.empty() && total < kAbsentBit &&
                     std::uint64_t{max_rank} < 4 * std::uint64_t{entries.size()} + 1024;
  if (!dense) {
    sparse_.reserve(entries.size());
    bool unique = true;
    for (const auto& [rank, bytes] : entries) {
      unique = sparse_.try_emplace(rank, bytes).second && unique;
    }
    size_ = sparse_.size();
    return unique;
  }
  // Each rank's entry, placed by rank; of entries with the same rank the first is kept.
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::vector<std::uint32_t> at(std::size_t{max_rank} + 1, kNone);
  bool unique = true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint32_t& slot = at[entries[i].first];
    if (slot == kNone) {
      slot = static_cast<std::uint32_t>(i);
    } else {
      unique = false;
    }
  }
  dense_ = true;
  arena_.reserve(total);
  starts_.assign(std::size_t{max_rank} + 2, 0);
  for (std::size_t r = 0; r <= max_rank; ++r) {
    const auto offset = static_cast<std::uint32_t>(arena_.size());
    if (at[r] != kNone) {
      starts_[r] = offset;
      arena_.append(entries[at[r]].second);
      ++size_;
    } else {
      starts_[r] = offset | kAbsentBit;
    }
  }
  starts_[std::size_t{max_rank} + 1] = static_cast<std::uint32_t>(arena_.size()) | kAbsentBit;
  return unique;
}

DecoderTable DecoderTable::from_rank_list(std::string arena, std::vector<std::uint32_t> starts, Rank first_rank) {
  const std::size_t count = starts.empty() ? 0 : starts.size() - 1;
  const std::uint64_t max_rank = std::uint64_t{first_rank} + count - 1;
  // The layout build() chooses for these entries: dense unless the ranks are spread out.
  if (count == 0 || arena.size() >= kAbsentBit || max_rank >= kNoRank || max_rank >= 4 * std::uint64_t{count} + 1024) {
    std::vector<std::pair<Rank, std::string_view>> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      entries.emplace_back(first_rank + static_cast<Rank>(i),
                           std::string_view(arena).substr(starts[i], starts[i + 1] - starts[i]));
    }
    DecoderTable table;
    (void)table.build(entries);
    return table;
  }
  DecoderTable table;
  table.dense_ = true;
  table.size_ = count;
  table.arena_ = std::move(arena);
  // The ranks below the first are absent; one entry past the largest closes the last token.
  if (first_rank > 0) starts.insert(starts.begin(), first_rank, kAbsentBit);
  starts.back() |= kAbsentBit;
  table.starts_ = std::move(starts);
  return table;
}

std::string CoreBPECommon::debug() const {
  return fmt::format(
      "CoreBPECommon {{ encoder: {{{} entries}}, rank_map: {}, special_tokens_encoder: {{{} entries}}, "
      "decoder: {{{} entries}}, special_tokens_decoder: {{{} entries}}, special_regex_tls: {}, "
      "backtrack_bpe: {}, opts: {} }}",
      decoder.size() /* as many as the encoder map */, rank_map.debug(), special_tokens_encoder.size(), decoder.size(),
      special_tokens_decoder.size(), "Regex(" + base::debug_quoted(special_tokens_pattern(special_tokens_encoder)) + ")",
      backtrack_bpe ? "Some(" + backtrack_bpe->debug() + ")" : std::string("None"), opts.debug());
}

std::string special_tokens_pattern(const SpecialTokensMap& special_tokens_encoder) {
  std::vector<std::string_view> spellings;
  spellings.reserve(special_tokens_encoder.size());
  for (const auto& [spelling, rank] : special_tokens_encoder) spellings.push_back(spelling);
  // Longest first, so that a spelling that extends another at the same position wins.
  std::sort(spellings.begin(), spellings.end(), [](std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  std::string pattern;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    if (i > 0) pattern += '|';
    pattern += base::Regex::escape(spellings[i]);
  }
  return pattern;
}

namespace {

// Construction steps 1 and 2: the compiled split pattern (none for the o200k pattern,
// which the scanner serves) and the special-token finder.
struct Finders {
  std::optional<base::Regex> split;
  base::AhoCorasick special;
};

base::StatusOr<Finders> build_finders(const SpecialTokensMap& special_tokens_encoder, std::string_view pattern) {
  using base::CanonicalCode;
  using base::Status;
  Finders out;
  // 1. The split pattern: the o200k pattern is served by the scanner.
  if (pattern != kO200kPattern) {
    auto compiled = base::Regex::compile(pattern);
    if (!compiled) return std::unexpected(Status(CanonicalCode::InvalidArgument, compiled.error().to_text()));
    out.split = std::move(*compiled);
  }
  // 2. The special-token finder. A spelling that is not UTF-8 cannot be written in a
  // pattern: the alternation's own compile error reports it.
  for (const auto& [spelling, rank] : special_tokens_encoder) {
    if (base::is_valid_utf8(spelling)) continue;
    auto compiled = base::Regex::compile(special_tokens_pattern(special_tokens_encoder));
    return std::unexpected(Status(CanonicalCode::InvalidArgument,
                                  compiled ? std::string(kNonUtf8SpellingMessage) : compiled.error().to_text()));
  }
  std::vector<std::string_view> spellings;
  spellings.reserve(special_tokens_encoder.size());
  for (const auto& [spelling, rank] : special_tokens_encoder) spellings.push_back(spelling);
  auto built = base::AhoCorasick::build(std::span<const std::string_view>(spellings));
  if (!built) return std::unexpected(Status(CanonicalCode::InvalidArgument, built.error().message()));
  out.special = std::move(*built);
  return out;
}

// Step 5: the inverse of the special tokens; of two spellings with one rank, one is kept.
DecoderTable special_decoder_of(const SpecialTokensMap& special_tokens_encoder) {
  std::vector<std::pair<Rank, std::string_view>> entries;
  entries.reserve(special_tokens_encoder.size());
  for (const auto& [spelling, rank] : special_tokens_encoder) entries.emplace_back(rank, spelling);
  DecoderTable special_decoder;
  (void)special_decoder.build(entries);
  return special_decoder;
}

// Step 7 for `count` distinct tokens whose ranks run from 0 without gaps: the tokens are
// read in rank order from the decoder, which holds them in one place.
BacktrackBpe backtrack_of(const DecoderTable& decoder, std::size_t count, const RankMap& rank_map) {
  std::vector<std::string_view> tokens(count);
  for (std::size_t r = 0; r < tokens.size(); ++r) {
    const auto bytes = decoder.find(static_cast<Rank>(r));
    if (!bytes) panic("the decoder lacks a rank below the number of tokens");
    tokens[r] = *bytes;
  }
  return BacktrackBpe::from_tokens(std::span<const std::string_view>(tokens), rank_map);
}

// The inverse of a decoder whose tokens are distinct.
EncoderMap encoder_map_of(const DecoderTable& decoder) {
  EncoderMap map;
  map.reserve(decoder.size());
  decoder.for_each([&map](Rank rank, std::string_view bytes) { map.emplace(bytes, rank); });
  return map;
}

// Steps 8 and 9: the variant for the split pattern.
std::variant<O200KFastParser, RegexCoreBPE> variant_of(CoreBPECommon core, std::optional<base::Regex> split,
                                                       std::string_view pattern) {
  if (split) return RegexCoreBPE{std::move(core), std::move(*split), split_scanner_for(pattern)};
  // The scanner's class tables, so that the first encoding does not build them.
  O200kScanner::prepare();
  return O200KFastParser{std::move(core)};
}

}  // namespace

const EncoderMap& LazyEncoderMap::get(const DecoderTable& decoder) const {
  std::call_once(once_, [&] { map_ = encoder_map_of(decoder); });
  return map_;
}

base::StatusOr<CoreBPE> CoreBPE::new_with_options(EncoderMap encoder, SpecialTokensMap special_tokens_encoder,
                                                  std::string_view pattern, TokenizerOpts opts) {
  using base::CanonicalCode;
  using base::Status;
  auto finders = build_finders(special_tokens_encoder, pattern);
  if (!finders) return std::unexpected(std::move(finders.error()));

  // 3, 4. The inverse of the vocabulary; two tokens with one rank cannot be decoded.
  Rank max_rank = 0;
  DecoderTable decoder;
  {
    std::vector<std::pair<Rank, std::string_view>> entries;
    entries.reserve(encoder.size());
    for (const auto& [bytes, rank] : encoder) {
      entries.emplace_back(rank, bytes);
      max_rank = std::max(max_rank, rank);
    }
    if (!decoder.build(entries)) {
      return std::unexpected(Status(CanonicalCode::InvalidArgument, std::string(kDuplicateRankMessage)));
    }
  }
  // 5.
  DecoderTable special_decoder = special_decoder_of(special_tokens_encoder);

  // 6. The rank map, 7. the backtracking encoder. Its tokens are numbered by position,
  // so a vocabulary whose ranks do not run from 0 without gaps gets none and merges
  // adaptively instead. The ranks are distinct here, so they run from 0 without gaps
  // exactly when the largest is below their number.
  RankMap rank_map = RankMap::from_encoder(encoder);
  std::optional<BacktrackBpe> backtrack;
  if (opts.use_backtrack_bpe && (encoder.empty() || std::size_t{max_rank} < encoder.size())) {
    backtrack = backtrack_of(decoder, encoder.size(), rank_map);
  }

  CoreBPECommon core{std::move(encoder),       std::move(rank_map), std::move(special_tokens_encoder),
                     std::move(decoder),       std::move(special_decoder), std::move(finders->special),
                     std::move(backtrack),     opts,                max_rank,
                     std::make_unique<PieceCache>(), nullptr};
  return CoreBPE(variant_of(std::move(core), std::move(finders->split), pattern));
}

base::StatusOr<CoreBPE> CoreBPE::new_with_options(Vocabulary vocabulary, SpecialTokensMap special_tokens_encoder,
                                                  std::string_view pattern, TokenizerOpts opts) {
  if (!vocabulary.is_rank_list()) {
    return new_with_options(std::move(vocabulary).to_map(), std::move(special_tokens_encoder), pattern, opts);
  }
  auto finders = build_finders(special_tokens_encoder, pattern);
  if (!finders) return std::unexpected(std::move(finders.error()));

  // 3, 4. The rank list's ranks are distinct and its arena is in rank order: it becomes
  // the decoder as it is. 6. Its rank map comes with it.
  const std::size_t count = vocabulary.size();
  const Rank first_rank = vocabulary.first_rank();
  const Rank max_rank = first_rank + static_cast<Rank>(count - 1);
  RankMap rank_map = std::move(vocabulary).take_rank_map();
  DecoderTable decoder = DecoderTable::from_rank_list(std::move(vocabulary).take_arena(),
                                                      std::move(vocabulary).take_starts(), first_rank);
  // 5.
  DecoderTable special_decoder = special_decoder_of(special_tokens_encoder);
  // 7. The ranks run from 0 without gaps exactly when the list starts at rank 0.
  std::optional<BacktrackBpe> backtrack;
  if (opts.use_backtrack_bpe && first_rank == 0) backtrack = backtrack_of(decoder, count, rank_map);

  // Encoding reads the map only without the rank map; otherwise it is made on demand.
  EncoderMap encoder;
  std::unique_ptr<LazyEncoderMap> lazy_encoder;
  if (opts.use_rank_map) {
    lazy_encoder = std::make_unique<LazyEncoderMap>();
  } else {
    encoder = encoder_map_of(decoder);
  }
  CoreBPECommon core{std::move(encoder),       std::move(rank_map), std::move(special_tokens_encoder),
                     std::move(decoder),       std::move(special_decoder), std::move(finders->special),
                     std::move(backtrack),     opts,                max_rank,
                     std::make_unique<PieceCache>(), std::move(lazy_encoder)};
  return CoreBPE(variant_of(std::move(core), std::move(finders->split), pattern));
}

base::StatusOr<CoreBPE> CoreBPE::new_(EncoderMap encoder, SpecialTokensMap special_tokens_encoder,
                                      std::string_view pattern) {
  return new_with_options(std::move(encoder), std::move(special_tokens_encoder), pattern, TokenizerOpts{});
}

base::StatusOr<CoreBPE> CoreBPE::new_(Vocabulary vocabulary, SpecialTokensMap special_tokens_encoder,
                                      std::string_view pattern) {
  return new_with_options(std::move(vocabulary), std::move(special_tokens_encoder), pattern, TokenizerOpts{});
}

const EncoderMap& CoreBPE::encoder() const {
  const CoreBPECommon& c = common();
  return c.lazy_encoder ? c.lazy_encoder->get(c.decoder) : c.encoder;
}

const CoreBPECommon& CoreBPE::common() const {
  return std::visit([](const auto& v) -> const CoreBPECommon& { return v.core; }, variant_);
}

const base::Regex* CoreBPE::split_regex() const {
  const auto* r = std::get_if<RegexCoreBPE>(&variant_);
  return r ? &r->regex_tls : nullptr;
}

SplitScanner CoreBPE::split_scanner() const {
  const auto* r = std::get_if<RegexCoreBPE>(&variant_);
  return r ? r->scanner : SplitScanner::kNone;
}

// The engine's merge for its PieceLookup: the classic merge on the stack for the short
// pieces merge_short_piece takes, merge_long_way for the rest.
class CoreBPE::LookupMerge {
 public:
  LookupMerge(const CoreBPE& engine, const CoreBPECommon& c) : engine_(engine), c_(c) {}

  std::size_t short_into(std::string_view piece, Rank* dst) const noexcept {
    return engine_.merge_short_piece(c_, piece, dst);
  }
  void long_way(std::string_view piece, std::vector<Rank>& out) const { engine_.merge_long_way(piece, out); }

 private:
  const CoreBPE& engine_;
  const CoreBPECommon& c_;
};

void CoreBPE::encode_piece(const CoreBPECommon& c, std::string_view piece, std::vector<Rank>& out) const {
  // Most short pieces are whole tokens, most long ones are not (runs of CJK characters,
  // rare words): a long piece goes straight to the backtracking encoder, whose first walk
  // down the trie takes the whole piece when it is a token, and the lookup of the whole
  // piece, a read at random in a table of megabytes, is saved.
  if (piece.size() < kLongPiece || !c.backtrack_bpe || !c.opts.use_backtrack_bpe) {
    if (c.opts.use_rank_map) {
      const Rank r = c.rank_map.rank_of(piece);
      if (r != kNoRank) {
        out.push_back(r);
        return;
      }
    } else if (!c.encoder.empty()) {
      auto it = c.encoder.find(piece);
      if (it != c.encoder.end()) {
        out.push_back(it->second);
        return;
      }
    }
  }
  // The engine's cache, shared by calls and threads, then the merge.
  append_cached_merge(*c.piece_cache, LookupMerge(*this, c), piece, out);
}

std::size_t CoreBPE::merge_short_piece(const CoreBPECommon& c, std::string_view piece, Rank* dst) const noexcept {
  // Where no token that no merge forms may occur in the piece, the backtracking encoder
  // gives what the classic merge gives. For a short piece of ASCII the classic merge is the
  // cheaper of the two when the tables are cold: its lookups are of the rank map's tables,
  // which the lookups of whole pieces keep in cache, where the backtracking encoder reads
  // trie nodes, token entries and the merge table, mostly at random (is_short_ascii).
  if (!is_short_ascii(piece) || !c.opts.use_rank_map || !c.backtrack_bpe || !c.opts.use_backtrack_bpe ||
      c.backtrack_bpe->may_hold_unmerged(piece)) {
    return 0;
  }
  return byte_pair_encode_short(piece, c.rank_map, dst);
}

void CoreBPE::merge_long_way(std::string_view piece, std::vector<Rank>& out) const {
  const CoreBPECommon& c = common();
  if (c.backtrack_bpe && c.opts.use_backtrack_bpe) {
    // A piece the backtracking encoder cannot cover (a vocabulary without some single
    // byte) goes on to the merges, which stop with their fixed message, rather than
    // being dropped.
    if (c.backtrack_bpe->encode(piece, out)) return;
  }
  if (c.opts.use_adaptive_bpe) {
    if (c.opts.use_rank_map) {
      adaptive_bpe_merge(piece, c.rank_map, out);
    } else {
      adaptive_bpe_merge(piece, c.encoder, out);
    }
  } else if (c.opts.use_rank_map) {
    byte_pair_encode(piece, c.rank_map, out);
  } else {
    byte_pair_encode(piece, c.encoder, out);
  }
}

std::expected<void, BpeEncodeError> CoreBPE::encode_native(std::string_view text, std::vector<Rank>& out,
                                                           std::size_t whole_len) const {
  const CoreBPECommon& c = common();
  // Encodes every piece [start, end) of the text that `cut` hands to the step it is given
  // and returns what `cut` returns; the ranks are all in the output then. With the rank map
  // the lookups that most pieces end in are made inline (PieceLookup); without it every
  // piece goes to encode_piece.
  const auto cut_with = [&](auto&& cut) {
    if (!c.opts.use_rank_map) {
      const auto step = [&](std::size_t start, std::size_t stop) {
        encode_piece(c, text.substr(start, stop - start), out);
      };
      return cut(step);
    }
    // With the backtracking encoder a long piece is not looked up whole (encode_piece); a
    // long token that a lookup finds is cached like a short one.
    const WholeTokenLookups whole{
        .unlooked_from = c.backtrack_bpe && c.opts.use_backtrack_bpe ? kLongPiece : WholeTokenLookups::kNoLimit,
        .caches_long_tokens = true};
    PieceLookup<LookupMerge> lookup(c.rank_map, *c.piece_cache, text, out, LookupMerge(*this, c), whole);
    bool done = false;
    lookup.run([&](auto& step) { done = cut(step); });
    lookup.finish();
    return done;
  };
  if (std::holds_alternative<O200KFastParser>(variant_)) {
    cut_with([&](auto& step) {
      O200kScanner scanner(text);
      // Room for several windows of ASCII pieces per call: a window cut short where the room
      // ends is classified again by the next call (once a call instead of once in four).
      Piece pieces[256];
      while (const std::size_t count = scanner.fill(pieces, std::size(pieces))) {
        for (std::size_t i = 0; i < count; ++i) step(pieces[i].start, pieces[i].end);
      }
      return true;
    });
    return {};
  }
  const auto& regex_core = std::get<RegexCoreBPE>(variant_);
  if (regex_core.scanner != SplitScanner::kNone) {
    const std::size_t first = out.size();
    const bool scanned = cut_with([&](auto& step) {
      // Inlined into each scanner's loop, so that the loop keeps its state in registers.
      return for_each_scanned_piece(regex_core.scanner, text, [&](Piece piece) __attribute__((always_inline)) {
        step(piece.start, piece.end);
      });
    });
    if (scanned) return {};
    // Not UTF-8: the compiled pattern reports its error for this text.
    out.resize(first);
  }
  std::optional<base::RegexError> error;
  cut_with([&](auto& step) {
    auto r = regex_core.regex_tls.for_each_match(text, [&](base::RegexMatch m) { step(m.start, m.end); });
    if (!r) error = std::move(r.error());
    return true;
  });
  if (error) return std::unexpected(BpeEncodeError{std::move(*error), whole_len});
  return {};
}

std::expected<std::vector<Rank>, BpeEncodeError> CoreBPE::encode_ordinary(std::string_view text) const {
  std::vector<Rank> out = ranks_for_text(text.size());
  auto r = encode_native(text, out, text.size());
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

template <class IsAllowed>
std::expected<std::vector<Rank>, BpeEncodeError> CoreBPE::encode_with_special(std::string_view text,
                                                                              IsAllowed&& is_allowed) const {
  const CoreBPECommon& c = common();
  const bool search = !c.special_tokens_encoder.empty();
  // The search reads text only after the whole of it has passed the pattern engine's
  // UTF-8 check, and fails with that check's error.
  if (search) {
    if (auto error = subject_error(text)) return std::unexpected(BpeEncodeError{std::move(*error), text.size()});
  }
  std::vector<Rank> out = ranks_for_text(text.size());
  std::size_t start = 0;
  while (true) {
    std::optional<base::AhoCorasick::Match> next;
    if (search) {
      std::size_t start_find = start;
      while (auto m = c.special_regex_tls.find(text, start_find)) {
        if (is_allowed(text.substr(m->start, m->end - m->start))) {
          next = m;
          break;
        }
        start_find = m->start + 1;
      }
    }
    const std::size_t end = next ? next->start : text.size();
    auto r = encode_native(text.substr(start, end - start), out, text.size());
    if (!r) return std::unexpected(std::move(r.error()));
    if (!next) return out;
    auto it = c.special_tokens_encoder.find(text.substr(next->start, next->end - next->start));
    if (it == c.special_tokens_encoder.end()) panic("no entry found for key");
    out.push_back(it->second);
    start = next->end;
  }
}

std::expected<std::vector<Rank>, BpeEncodeError> CoreBPE::encode_with_special_tokens(std::string_view text) const {
  // Every spelling is allowed; whatever the pattern finds is a key.
  return encode_with_special(text, [](std::string_view) { return true; });
}

std::expected<std::vector<Rank>, BpeEncodeError> CoreBPE::encode_with_allowed_special(
    std::string_view text, const SpellingSet& allowed) const {
  if (allowed.empty()) return encode_ordinary(text);
  return encode_with_special(text, [&](std::string_view spelling) { return allowed.contains(spelling); });
}

base::StatusOr<std::string> CoreBPE::decode_bytes(std::span<const Rank> tokens) const {
  const CoreBPECommon& c = common();
  std::string out;
  if (tokens.empty()) return out;
  out.reserve(tokens.size() * 2);
  for (const Rank r : tokens) {
    std::optional<std::string_view> bytes;
    if (!c.decoder.empty()) bytes = c.decoder.find(r);
    if (!bytes && !c.special_tokens_decoder.empty()) bytes = c.special_tokens_decoder.find(r);
    if (!bytes) {
      return std::unexpected(
          base::Status(base::CanonicalCode::InvalidArgument, fmt::format("Invalid token for decoding: {}", r)));
    }
    out.append(*bytes);
  }
  return out;
}

base::StatusOr<std::string> CoreBPE::decode(std::span<const Rank> tokens) const {
  auto bytes = decode_bytes(tokens);
  if (!bytes) return bytes;
  if (base::is_valid_utf8(*bytes)) return bytes;
  return base::utf8_lossy(*bytes);
}

std::uint64_t CoreBPE::max_rank_plus_one() const {
  const CoreBPECommon& c = common();
  if (c.decoder.empty()) panic("called `Option::unwrap()` on a `None` value");
  return std::uint64_t{c.max_rank} + 1;
}

std::string CoreBPE::debug() const {
  if (const auto* fast = std::get_if<O200KFastParser>(&variant_)) {
    return fmt::format("O200KFastParser(O200KFastParser {{ core: {} }})", fast->core.debug());
  }
  const auto& r = std::get<RegexCoreBPE>(variant_);
  return fmt::format("RegexCoreBPE(RegexCoreBPE {{ core: {}, regex_tls: {} }})", r.core.debug(),
                     r.regex_tls.debug());
}

}  // namespace druvo::bpe
