#pragma once
// The classic byte-pair merge: a piece starts as single bytes, and the adjacent pair
// whose joined bytes have the lowest rank merges until no adjacent pair is a token.
// Pieces of up to kLinearMergeMaxLen bytes merge by linear scans over one compact list
// (lowest rank first, leftmost among equals); longer pieces merge through an ordered
// index from rank to offsets, sweeping every occurrence of the lowest rank at once.
#include <cstdint>
#include <string_view>
#include <vector>

#include "bpe/rank.h"
#include "bpe/rank_map.h"

namespace druvo::bpe {

inline constexpr std::size_t kLinearMergeMaxLen = 2048;

// One entry of a boundary list: the start offset of a token (the last entry holds the
// piece's length) and the rank of that token joined with the next one.
struct Boundary {
  std::uint64_t start;
  Rank pair_rank;

  bool operator==(const Boundary&) const = default;
};

// Appends the ranks of the piece's tokens to `out`, left to right. An empty piece
// appends nothing. A final token without a rank (a vocabulary that lacks a single
// byte) stops with "key not found".
void byte_pair_encode(std::string_view piece, const EncoderMap& ranks, std::vector<Rank>& out);
void byte_pair_encode(std::string_view piece, const RankMap& ranks, std::vector<Rank>& out);

// The longest piece byte_pair_encode_short takes.
inline constexpr std::size_t kShortMergeMaxLen = 16;

// byte_pair_encode of a piece of 1 to kShortMergeMaxLen bytes, with its state on the
// stack and no allocation: writes the ranks to `dst` (room for piece.size() ranks) and
// returns their number, or 0 (having written anything) when a single byte of the piece
// has no rank, for the caller to take the piece the long way.
std::size_t byte_pair_encode_short(std::string_view piece, const RankMap& ranks, Rank* dst) noexcept;

// Whether `piece` is 1 to kShortMergeMaxLen bytes of ASCII (a rare word or identifier, a
// run of punctuation): the pieces that are no token for which the short merge beats the
// backtracking encoder on a first pass. A short piece of wider characters takes a merge
// per byte pair to reach its few tokens, where the backtracking walk takes a step per
// character, and stays with the backtracking encoder.
inline bool is_short_ascii(std::string_view piece) noexcept {
  if (piece.empty() || piece.size() > kShortMergeMaxLen) return false;
  unsigned char any = 0;
  for (const char c : piece) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// The boundary list of the merged piece: first start 0, last start n. The pair ranks
// carry no information. An empty piece gives the single entry 0.
std::vector<Boundary> byte_pair_merge(const EncoderMap& ranks, std::string_view piece);
std::vector<Boundary> byte_pair_merge(const RankMap& ranks, std::string_view piece);

namespace detail {

// The two paths on their own, at any length.
std::vector<Boundary> byte_pair_merge_linear(const EncoderMap& ranks, std::string_view piece);
std::vector<Boundary> byte_pair_merge_linear(const RankMap& ranks, std::string_view piece);
std::vector<Boundary> byte_pair_merge_ordered(const EncoderMap& ranks, std::string_view piece);
std::vector<Boundary> byte_pair_merge_ordered(const RankMap& ranks, std::string_view piece);

}  // namespace detail

}  // namespace druvo::bpe
