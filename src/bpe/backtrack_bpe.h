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
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/table_allocator.h"
#include "bpe/char_units.h"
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
  // appends nothing. A piece that admits no encoding appends nothing and fails. With the
  // merge of characters enabled, a run of Han characters goes to encode_by_units first;
  // everything else (and what it declines) to encode_by_backtracking.
  std::expected<void, NoEncodingError> encode(std::string_view piece,
                                              std::vector<Rank>& out) const;
  // Builds the tables of the merge of pieces a character at a time (CharUnitMerge), which
  // encode then tries first on runs of Han characters. An encoder whose walk is the slower
  // of the two on them enables it (DeepSeek's: see DeepSeekTokenizer::build).
  void enable_char_units();
  // encode for a run of Han characters (after any first character, such as a space or
  // mark the run begins with; ASCII bytes may stand among them) whose merge a character at
  // a time the ranks show to give what encode_by_backtracking gives: appends its tokens
  // and returns true. Otherwise, or when the merge of characters is not enabled, returns
  // false and leaves `out` as it was.
  bool encode_by_units(std::string_view piece, std::vector<Rank>& out) const;
  // encode by walking the piece from left to right, backtracking from dead ends.
  std::expected<void, NoEncodingError> encode_by_backtracking(std::string_view piece,
                                                              std::vector<Rank>& out) const;

  // A token's two signatures of the merges it takes part in (see TokenInfo), which the
  // pair test reads first.
  struct MergeSignatures {
    std::uint16_t right;  // of the merges (t, y)
    std::uint16_t left;   // of the merges (x, t)
  };
  MergeSignatures merge_signatures(Rank t) const noexcept {
    return MergeSignatures{info_[t].right_partners, info_[t].left_partners};
  }
  // The token formed by merging a and b, or kNoRank, as pair_merge, asked with the two
  // tokens' signatures already at hand.
  Rank pair_merge(Rank a, MergeSignatures sa, Rank b, MergeSignatures sb) const noexcept {
    return ((sa.right >> right_bit(b)) & (sb.left >> left_bit(a)) & 1u) != 0 ? find_merge(a, b) : kNoRank;
  }

  // Whether byte-pair encoding keeps the boundary between token a and a following
  // token b.
  bool pair_is_valid(Rank a, Rank b) const noexcept;

  std::size_t token_count() const noexcept { return info_.size(); }
  std::string_view token(Rank t) const noexcept {
    return std::string_view(token_bytes_).substr(token_offsets_[t],
                                                 token_offsets_[t + 1] - token_offsets_[t]);
  }
  std::size_t token_len(Rank t) const noexcept {
    return token_offsets_[t + 1] - token_offsets_[t];
  }
  // The longest token that is a proper prefix of token t, or kNoRank.
  Rank longest_prefix(Rank t) const noexcept { return info_[t].longest_prefix; }
  // The two tokens whose merge forms t; (t, t) when no merge forms it.
  Parts merge_parts(Rank t) const noexcept { return Parts{info_[t].left, info_[t].right}; }
  // The token formed by merging a and b, or kNoRank.
  Rank pair_merge(Rank a, Rank b) const noexcept {
    return may_merge(a, info_[a], b, info_[b]) ? find_merge(a, b) : kNoRank;
  }
  std::size_t pair_merge_size() const noexcept { return pair_merge_.size(); }

  // True when every token of two bytes or more is formed by a merge of two lower tokens
  // that byte-pair encoding places side by side: byte-pair encoding then gives every
  // token whole, and this encoder gives for every piece what the merges give. (A token
  // that no merge forms is one that the merges never produce but this encoder would.)
  bool every_token_is_merged() const noexcept { return every_token_is_merged_; }

  // Whether a token that no merge forms may occur in `bytes`: false is certain. Where none
  // occurs, every token this encoder or byte-pair encoding may give for `bytes` is formed
  // by merges of tokens within it, and the two give the same tokens.
  bool may_hold_unmerged(std::string_view bytes) const noexcept {
    if (every_token_is_merged_) return false;
    for (const char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      if ((unmerged_first_bytes_[b >> 6] >> (b & 63)) & 1u) return true;
    }
    return false;
  }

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

  // What encoding reads of one token, kept together so that each step of the pair test
  // reads one place per token: how the token is formed, its longest proper prefix, two
  // 16-bit signatures of the merges it takes part in, one bit (chosen by four bits of the
  // other part's rank) per merge, two 56-bit signatures of the token's spines (the token,
  // its right part, that part's right part and so on; the same to the left), and the
  // lengths of the token and of its longest proper prefix.
  struct TokenInfo {
    Rank left;
    Rank right;
    Rank longest_prefix;
    std::uint16_t right_partners;  // bit right_bit(y) for every merge (this, y)
    std::uint16_t left_partners;   // bit left_bit(x) for every merge (x, this)
    // Bits 0-55: bit spine_bit(y) for every merge (x, y) whose x lies on the right spine.
    // Bits 56-63: the token's length, kLongToken for one that long or longer.
    std::uint64_t right_spine_partners_and_length;
    // Bits 0-55: bit spine_bit(y) for every token y on the left spine. Bits 56-63: the
    // length of the longest proper prefix (0 for none), kLongToken as above.
    std::uint64_t left_spine_members_and_prefix_length;

    std::size_t length() const noexcept { return right_spine_partners_and_length >> 56; }
    std::size_t prefix_length() const noexcept { return left_spine_members_and_prefix_length >> 56; }
  };
  static_assert(sizeof(TokenInfo) == 32);
  static constexpr std::size_t kLongToken = 0xFF;
  static constexpr std::uint64_t kSpineBits = (std::uint64_t{1} << 56) - 1;

  // The bits of a rank that stand for it in the signatures. A token's rank says nothing
  // about the merges it takes part in, so four of its low bits serve as well as a hash
  // (bits 0-3 for the right part of a merge, bits 4-7 for the left).
  static unsigned right_bit(Rank y) noexcept { return y & 15; }
  static unsigned left_bit(Rank x) noexcept { return (x >> 4) & 15; }
  // True when a and b may form a merge; false is certain: one of the two signatures
  // lacks the other's bit, so the pair is no merge and the merge table is not asked.
  // The pair test asks mostly about pairs that form none; these answers read nothing
  // beyond the two tokens' own entries.
  static bool may_merge(Rank a, const TokenInfo& ia, Rank b, const TokenInfo& ib) noexcept {
    return ((ia.right_partners >> right_bit(b)) & ((ib.left_partners >> left_bit(a)) & 1u)) != 0;
  }
  // The bit that stands for a rank in the spine signatures: a hash of it, 0 to 55.
  static unsigned spine_bit(Rank y) noexcept { return static_cast<unsigned>((((y * 0x9E3779B1u) >> 16) * 56u) >> 16); }
  // The length of token t, read from its entry when it is short enough to be kept there.
  std::size_t length_of(const TokenInfo& it, Rank t) const noexcept {
    const std::size_t len = it.length();
    return len != kLongToken ? len : token_len(t);
  }
  // True when no token on the right spine of a merges with a token on the left spine of
  // b; false is no answer. The pair test asks only about pairs of these spines, so a
  // boundary whose spines share no bit stands.
  static bool spines_apart(const TokenInfo& ia, const TokenInfo& ib) noexcept {
    return ((ia.right_spine_partners_and_length & ib.left_spine_members_and_prefix_length) << 8) == 0;
  }
  // The merge table behind its filter: the token formed by merging a and b, or kNoRank.
  Rank find_merge(Rank a, Rank b) const noexcept {
    return pair_filter_.may_hold(a, b) ? pair_merge_.find(a, b) : kNoRank;
  }
  void add_merge(Rank a, Rank b, Rank t);

  std::string token_bytes_;
  std::vector<std::uint32_t, base::TableAllocator<std::uint32_t>> token_offsets_;
  std::vector<TokenInfo, base::TableAllocator<TokenInfo>> info_;
  detail::PairTable pair_merge_;
  detail::PairFilter pair_filter_;
  TokenTrie matcher_;
  // The merge of pieces of whole characters, a character at a time, where the ranks show
  // that it gives what this encoder gives; empty until enable_char_units.
  CharUnitMerge units_;
  bool every_token_is_merged_ = true;
  // Bit b: some token that no merge forms begins with byte b.
  std::array<std::uint64_t, 4> unmerged_first_bytes_{};
};

}  // namespace druvo::bpe
