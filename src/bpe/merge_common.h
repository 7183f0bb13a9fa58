#pragma once
// Pieces shared by the classic and the adaptive merge.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/panic.h"
#include "bpe/byte_pair_merge.h"
#include "bpe/rank.h"

namespace druvo::bpe::detail {

inline constexpr char kKeyNotFound[] = "key not found";

// The initial boundary list: (s, rank of piece[s..s+2)) for s = 0..n-2, then (n-1, none)
// and (n, none). Returns the index of the lowest pair rank (leftmost among equals), or
// the list's size when every pair rank is none.
template <class Ranks>
std::size_t initial_boundaries(const Ranks& ranks, std::string_view piece,
                               std::vector<Boundary>& parts) {
  const std::size_t n = piece.size();
  parts.clear();
  parts.reserve(n + 1);
  Rank min_rank = kNoRank;
  std::size_t min_index = SIZE_MAX;
  for (std::size_t s = 0; s + 1 < n; ++s) {
    const Rank r = ranks.two(piece.data() + s);
    if (r < min_rank) {
      min_rank = r;
      min_index = s;
    }
    parts.push_back(Boundary{s, r});
  }
  if (n >= 1) {
    parts.push_back(Boundary{n - 1, kNoRank});
  }
  parts.push_back(Boundary{n, kNoRank});
  return min_rank == kNoRank ? parts.size() : min_index;
}

// The rank of piece[a..b).
template <class Ranks>
inline Rank span_rank(const Ranks& ranks, std::string_view piece, std::uint64_t a,
                      std::uint64_t b) {
  return ranks.span(piece.substr(a, b - a));
}

// One merge of the linear scan at index i: the neighbours' pair ranks are updated, then
// entry i+1 is removed.
template <class Ranks>
inline void merge_at(const Ranks& ranks, std::string_view piece, std::vector<Boundary>& parts,
                     std::size_t i) {
  if (i > 0) {
    parts[i - 1].pair_rank = span_rank(ranks, piece, parts[i - 1].start, parts[i + 2].start);
  }
  parts[i].pair_rank =
      i + 3 < parts.size() ? span_rank(ranks, piece, parts[i].start, parts[i + 3].start) : kNoRank;
  parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
}

// Index of the lowest pair rank among all entries but the last (leftmost among equals),
// or parts.size() when all are none.
inline std::size_t min_pair(const std::vector<Boundary>& parts) {
  Rank min_rank = kNoRank;
  std::size_t min_index = parts.size();
  const std::size_t end = parts.size() - 1;
  for (std::size_t k = 0; k < end; ++k) {
    if (parts[k].pair_rank < min_rank) {
      min_rank = parts[k].pair_rank;
      min_index = k;
    }
  }
  return min_index;
}

// Appends the rank of every token between two consecutive boundaries.
template <class Ranks>
void append_token_ranks(const Ranks& ranks, std::string_view piece,
                        const std::vector<Boundary>& parts, std::vector<Rank>& out) {
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    const Rank r = span_rank(ranks, piece, parts[k].start, parts[k + 1].start);
    if (r == kNoRank) {
      panic(kKeyNotFound);
    }
    out.push_back(r);
  }
}

// The rank of a one-byte piece.
template <class Ranks>
void append_single_byte(const Ranks& ranks, std::string_view piece, std::vector<Rank>& out) {
  const Rank r = ranks.one(piece.data());
  if (r == kNoRank) {
    panic(kKeyNotFound);
  }
  out.push_back(r);
}

}  // namespace druvo::bpe::detail
