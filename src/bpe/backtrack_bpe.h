#pragma once
// BacktrackBpe: byte-pair encoding without running the merges. It walks a piece from
// left to right, tries the longest token that starts at the current offset first, and
// accepts a token only if byte-pair encoding keeps the boundary between it and the
// token before it; that test reads how each token is formed from two smaller ones,
// worked out from the vocabulary when the encoder is built. When nothing fits, the
// offset is marked as a dead end and the last token is dropped for a shorter one.
//
// Tokens are numbered by their position in the list the encoder is built from, which
// must equal their rank.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bpe/pair_table.h"
#include "bpe/rank.h"
#include "bpe/rank_map.h"
#include "bpe/token_trie.h"

namespace druvo::bpe {

// A piece that no sequence of the vocabulary's tokens encodes (a vocabulary that lacks
// some single byte).
struct NoEncodingError {
  std::size_t piece_len = 0;
  // The first offset of the piece at which no token starts, or piece_len when a token
  // starts at every offset.
  std::size_t offset = 0;

  std::string to_text() const;
  bool operator==(const NoEncodingError&) const = default;
};

class BacktrackBpe {
 public:
  struct Parts {
    Rank left;
    Rank right;
    bool operator==(const Parts&) const = default;
  };

  // Builds the encoder from the tokens in rank order (position = rank); they are only
  // read. Stops with "failed to build AhoCorasick" when the tables cannot hold them.
  static BacktrackBpe from_tokens(std::span<const std::string_view> tokens);
  static BacktrackBpe from_tokens(std::span<const std::string> tokens);
  // The same for distinct tokens whose ranks `ranks` holds, each token's rank being its
  // position: the build then finds tokens by their bytes through `ranks`.
  static BacktrackBpe from_tokens(std::span<const std::string_view> tokens, const RankMap& ranks);

  // Builds the encoder from a vocabulary whose ranks run from 0 to n - 1 without gaps;
  // any other vocabulary gets no encoder.
  static std::optional<BacktrackBpe> from_encoder(const EncoderMap& encoder);

  // Appends the ranks of the piece's tokens to `out`, left to right. An empty piece
  // appends nothing. A piece that admits no encoding appends nothing and fails.
  std::expected<void, NoEncodingError> encode(std::string_view piece,
                                              std::vector<Rank>& out) const;

  // Whether byte-pair encoding keeps the boundary between token a and a following
  // token b.
  bool pair_is_valid(Rank a, Rank b) const noexcept;

  std::size_t token_count() const noexcept { return longest_prefix_.size(); }
  std::string_view token(Rank t) const noexcept {
    return std::string_view(token_bytes_).substr(token_offsets_[t],
                                                 token_offsets_[t + 1] - token_offsets_[t]);
  }
  std::size_t token_len(Rank t) const noexcept {
    return token_offsets_[t + 1] - token_offsets_[t];
  }
  // The longest token that is a proper prefix of token t, or kNoRank.
  Rank longest_prefix(Rank t) const noexcept { return longest_prefix_[t]; }
  // The two tokens whose merge forms t; (t, t) when no merge forms it.
  Parts merge_parts(Rank t) const noexcept { return merge_parts_[t]; }
  // The token formed by merging a and b, or kNoRank. Most pairs asked about are no
  // merge; the filter answers most of those without reading the merge table.
  Rank pair_merge(Rank a, Rank b) const noexcept {
    return pair_filter_.may_hold(a, b) ? pair_merge_.find(a, b) : kNoRank;
  }
  std::size_t pair_merge_size() const noexcept { return pair_merge_.size(); }

  // The longest token that is a prefix of `bytes`, or kNoRank.
  Rank longest_match(std::string_view bytes) const noexcept {
    std::size_t len = 0;
    return matcher_.longest_prefix(bytes, len);
  }

  // Bytes held by the encoder's tables.
  std::size_t memory_bytes() const noexcept;

  // "BacktrackBpe(tokens={})".
  std::string debug() const;

 private:
  BacktrackBpe() = default;
  // `exact(bpe, bytes)`: the first token that is exactly `bytes`, or kNoRank.
  template <class Exact>
  static BacktrackBpe build(std::span<const std::string_view> tokens, Exact&& exact);
  // pair_is_valid with `find(a, b)` answering for pair_merge.
  template <class Find>
  bool pair_is_valid_with(Rank a, Rank b, Find&& find) const noexcept;

  std::string token_bytes_;
  std::vector<std::uint32_t> token_offsets_;
  std::vector<Rank> longest_prefix_;
  std::vector<Parts> merge_parts_;
  detail::PairTable pair_merge_;
  detail::PairFilter pair_filter_;
  TokenTrie matcher_;
};

}  // namespace druvo::bpe
