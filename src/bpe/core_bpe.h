#pragma once
// CoreBPE: the byte-pair-encoding engine behind every chat tokenizer. It owns one
// vocabulary (token bytes to rank), the vocabulary's special tokens (spelling to rank),
// their inverses, and a way of cutting text into pieces: the hand-written o200k scanner
// when the split pattern is exactly the o200k pattern, a compiled split pattern
// otherwise, run by a hand-written scanner of its own when there is one for it
// (split_scanners.h). Each piece is looked up whole; a piece that is no token is merged by the
// backtracking encoder, the adaptive merge or the classic merge, as the options say.
//
// A CoreBPE never changes after construction; any number of threads encode and decode
// with one CoreBPE at once. Compiled patterns keep their matching state per thread.
//
// Texts are UTF-8. The o200k scanner takes a byte that starts no character as a
// character of its own; the compiled split pattern and the special-token search report
// invalid UTF-8 as an engine error (BpeEncodeError) rather than reading it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/aho_corasick.h"
#include "base/regex.h"
#include "base/status.h"
#include "bpe/backtrack_bpe.h"
#include "bpe/piece_cache.h"
#include "bpe/rank.h"
#include "bpe/rank_map.h"
#include "bpe/split_scanners.h"
#include "bpe/vocabulary.h"

namespace druvo::bpe {

struct TokenizerOpts {
  bool use_rank_map = true;
  bool use_adaptive_bpe = true;
  bool use_backtrack_bpe = true;

  // "TokenizerOpts { use_rank_map: true, use_adaptive_bpe: true, use_backtrack_bpe: true }"
  std::string debug() const;
  bool operator==(const TokenizerOpts&) const = default;
};

// Special-token spelling to rank.
using SpecialTokensMap = std::unordered_map<std::string, Rank, BytesHash, std::equal_to<>>;
// A set of special-token spellings.
using SpellingSet = std::unordered_set<std::string, BytesHash, std::equal_to<>>;

// The error of the encode operations: the pattern engine failed while cutting pieces or
// searching for special tokens. `text_len` is the length of the whole text given to the
// encode call.
struct BpeEncodeError {
  base::RegexError error;
  std::size_t text_len = 0;

  // "Regex error on text of length {}: {}"
  std::string to_text() const;
  std::string debug() const;
  bool operator==(const BpeEncodeError&) const = default;
};

// Rank to token bytes: one byte arena with an offset table indexed by rank when the
// ranks are dense enough, a hash map otherwise.
class DecoderTable {
 public:
  DecoderTable() = default;
  // Returns false when two entries share a rank (the table then holds one of them).
  bool build(const std::vector<std::pair<Rank, std::string_view>>& entries);
  // The table of a rank list (see Vocabulary): token i of rank first_rank + i with the
  // bytes arena[starts[i], starts[i + 1]). The arena is adopted as the table's own.
  static DecoderTable from_rank_list(std::string arena, std::vector<std::uint32_t> starts, Rank first_rank);

  std::optional<std::string_view> find(Rank rank) const noexcept {
    if (dense_) {
      if (rank + std::size_t{1} >= starts_.size()) return std::nullopt;
      const std::uint32_t s = starts_[rank];
      if (s & kAbsentBit) return std::nullopt;
      const std::uint32_t e = starts_[rank + 1] & ~kAbsentBit;
      return std::string_view(arena_).substr(s, e - s);
    }
    auto it = sparse_.find(rank);
    if (it == sparse_.end()) return std::nullopt;
    return std::string_view(it->second);
  }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Calls f(rank, bytes) for every entry.
  template <class F>
  void for_each(F&& f) const {
    if (!dense_) {
      for (const auto& [rank, bytes] : sparse_) f(rank, std::string_view(bytes));
      return;
    }
    for (std::size_t r = 0; r + 1 < starts_.size(); ++r) {
      if (!(starts_[r] & kAbsentBit)) f(static_cast<Rank>(r), *find(static_cast<Rank>(r)));
    }
  }

 private:
  static constexpr std::uint32_t kAbsentBit = 0x80000000u;
  bool dense_ = false;
  std::string arena_;
  // Indexed by rank, one entry past the largest: the offset in arena_ where the rank's
  // bytes begin (they end where the next entry begins), with kAbsentBit set for a rank
  // that is no token.
  std::vector<std::uint32_t> starts_;
  std::unordered_map<Rank, std::string> sparse_;
  std::size_t size_ = 0;
};

// The encoder map of an engine that was given a rank list and reads its ranks through
// the rank map: nothing in encoding reads the map, so it is made from the decoder the
// first time CoreBPE::encoder() asks for it, and kept. Safe to ask from any thread.
class LazyEncoderMap {
 public:
  const EncoderMap& get(const DecoderTable& decoder) const;

 private:
  mutable std::once_flag once_;
  mutable EncoderMap map_;
};

// The state shared by both variants of the engine.
struct CoreBPECommon {
  // The vocabulary map, unless `lazy_encoder` makes it on demand (then empty here): read
  // it through CoreBPE::encoder().
  EncoderMap encoder;
  RankMap rank_map;
  SpecialTokensMap special_tokens_encoder;
  DecoderTable decoder;
  DecoderTable special_tokens_decoder;
  // The finder of special-token spellings: a leftmost-longest byte automaton over the
  // keys of special_tokens_encoder, which finds exactly what their alternation (longest
  // spelling first) finds, whatever the number of spellings. Read-only, shared by every
  // thread. Its debug form is that alternation.
  base::AhoCorasick special_regex_tls;
  std::optional<BacktrackBpe> backtrack_bpe;
  TokenizerOpts opts;
  Rank max_rank = 0;
  // The ranks of pieces seen before, shared by all threads (bounded: see
  // PieceCache::kDefaultShortEntries and kDefaultLongEntries, 4 MiB in all). Never part of
  // what the engine yields.
  std::unique_ptr<PieceCache> piece_cache;
  std::unique_ptr<LazyEncoderMap> lazy_encoder;

  std::string debug() const;
};

// Pieces come from the hand-written o200k scanner.
struct O200KFastParser {
  CoreBPECommon core;
};

// Pieces come from the compiled split pattern, or from the hand-written scanner of that
// pattern when it has one (the compiled pattern then reports a text that is not UTF-8).
struct RegexCoreBPE {
  CoreBPECommon core;
  base::Regex regex_tls;
  SplitScanner scanner = SplitScanner::kNone;
};

class CoreBPE {
 public:
  // Builds the engine. Errors (code INVALID_ARGUMENT): the split pattern does not compile
  // or a special-token spelling is not valid UTF-8 (message: the pattern engine's error
  // text for the pattern, or for the special-token alternation), or two ordinary tokens
  // share a rank ("assertion failed: encoder.len() == decoder.len()"). Any number of
  // special tokens is accepted; an empty spelling is never found in text.
  static base::StatusOr<CoreBPE> new_with_options(EncoderMap encoder,
                                                  SpecialTokensMap special_tokens_encoder,
                                                  std::string_view pattern, TokenizerOpts opts);
  // `new_with_options` with all three options on. (`new` is a C++ keyword.)
  static base::StatusOr<CoreBPE> new_(EncoderMap encoder, SpecialTokensMap special_tokens_encoder,
                                      std::string_view pattern);
  // The same for a vocabulary in either form: an engine built from a rank list adopts its
  // bytes and rank map and gives what one built from the same entries as a map gives.
  static base::StatusOr<CoreBPE> new_with_options(Vocabulary vocabulary, SpecialTokensMap special_tokens_encoder,
                                                  std::string_view pattern, TokenizerOpts opts);
  static base::StatusOr<CoreBPE> new_(Vocabulary vocabulary, SpecialTokensMap special_tokens_encoder,
                                      std::string_view pattern);

  // The ranks of `text`, special-token spellings encoded as ordinary text.
  std::expected<std::vector<Rank>, BpeEncodeError> encode_ordinary(std::string_view text) const;
  // The ranks of `text`, every special-token spelling as its special rank.
  std::expected<std::vector<Rank>, BpeEncodeError> encode_with_special_tokens(
      std::string_view text) const;
  // The ranks of `text`, the spellings in `allowed` as their special ranks and every
  // other spelling as ordinary text.
  std::expected<std::vector<Rank>, BpeEncodeError> encode_with_allowed_special(
      std::string_view text, const SpellingSet& allowed) const;
  // Appends the ranks of `text` to `out`, with no special-token recognition. The ends of
  // `text` are the ends the split pattern sees; `whole_len` is the length reported by an
  // error. On error, ranks already appended stay in `out` for the caller to drop.
  std::expected<void, BpeEncodeError> encode_native(std::string_view text, std::vector<Rank>& out,
                                                    std::size_t whole_len) const;

  // The bytes of the ranks in order; an unknown rank fails with INVALID_ARGUMENT
  // "Invalid token for decoding: {}". An ordinary rank wins over a special one.
  base::StatusOr<std::string> decode_bytes(std::span<const Rank> tokens) const;
  // decode_bytes as text, every invalid UTF-8 sequence replaced by U+FFFD.
  base::StatusOr<std::string> decode(std::span<const Rank> tokens) const;

  // The largest ordinary rank plus one. Stops when the vocabulary is empty.
  std::uint64_t max_rank_plus_one() const;
  // The (spelling, rank) entries of the special tokens, in map order.
  const SpecialTokensMap& special_tokens_iter() const { return common().special_tokens_encoder; }

  bool is_o200k_fast_parser() const { return std::holds_alternative<O200KFastParser>(variant_); }
  const CoreBPECommon& common() const;
  // The vocabulary as token bytes to rank (made on first use for an engine built from a
  // rank list).
  const EncoderMap& encoder() const;
  const TokenizerOpts& opts() const { return common().opts; }
  // The compiled split pattern; none for the o200k scanner.
  const base::Regex* split_regex() const;
  // The hand-written scanner that cuts in place of the compiled split pattern, if any.
  SplitScanner split_scanner() const;

  // "O200KFastParser(O200KFastParser { core: CoreBPECommon { ... } })" or
  // "RegexCoreBPE(RegexCoreBPE { core: ..., regex_tls: Regex(\"...\") })".
  std::string debug() const;

 private:
  explicit CoreBPE(std::variant<O200KFastParser, RegexCoreBPE> v) : variant_(std::move(v)) {}

  // The engine's merge, as PieceLookup and append_cached_merge take it (core_bpe.cpp).
  class LookupMerge;

  // Appends the tokens of `piece`: its rank when it is a token, else those the engine's
  // cache holds for it, else its merge. (A long piece that is a token is left to the
  // backtracking encoder, which gives it whole.)
  void encode_piece(const CoreBPECommon& c, std::string_view piece, std::vector<Rank>& out) const;
  // The merge of a piece that is no token, as the options say, in two steps. A short
  // piece, when the engine takes it by the classic merge on the stack: writes its ranks to
  // `dst` (room for piece.size() ranks) and returns their number; 0 when the piece goes the
  // long way.
  std::size_t merge_short_piece(const CoreBPECommon& c, std::string_view piece, Rank* dst) const noexcept;
  // The merge of a piece that merge_short_piece does not take.
  void merge_long_way(std::string_view piece, std::vector<Rank>& out) const;
  template <class IsAllowed>
  std::expected<std::vector<Rank>, BpeEncodeError> encode_with_special(std::string_view text,
                                                                       IsAllowed&& is_allowed) const;

  std::variant<O200KFastParser, RegexCoreBPE> variant_;
};

// The special-token alternation for these spellings: each escaped to match literally,
// longest first (equal lengths in byte order), joined with "|". The engine's finder
// matches exactly what this pattern matches (but an empty spelling); the pattern itself
// serves the debug form and the error for a spelling that is not UTF-8.
std::string special_tokens_pattern(const SpecialTokensMap& special_tokens_encoder);

}  // namespace druvo::bpe
