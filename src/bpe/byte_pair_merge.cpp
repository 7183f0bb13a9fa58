#include "bpe/byte_pair_merge.h"

#include <cstring>

#include "bpe/candidate_heap.h"
#include "bpe/merge_common.h"
#include "bpe/rank_source.h"

namespace druvo::bpe {

namespace {

using detail::EncoderRanks;
using detail::RankMapRanks;

constexpr std::uint64_t kAbsent = ~std::uint64_t{0};

template <class Ranks>
std::vector<Boundary> merge_linear(const Ranks& ranks, std::string_view piece) {
  std::vector<Boundary> parts;
  std::size_t i = detail::initial_boundaries(ranks, piece, parts);
  while (i < parts.size()) {
    detail::merge_at(ranks, piece, parts, i);
    i = detail::min_pair(parts);
  }
  return parts;
}

// The ordered path. The rank index (rank -> ordered set of offsets) is kept as a min-heap
// of (rank, offset) candidates: a candidate stands for "offset is in the set of rank"
// while the offset is still in the chain and still has that rank. Each sweep takes
// every current candidate of the lowest rank, in increasing offset order; candidates
// pushed during the sweep wait for later sweeps, as sets created after the smallest key
// was taken out do.
template <class Key, class Ranks>
std::vector<Boundary> merge_ordered_keyed(const Ranks& ranks, std::string_view piece) {
  const std::uint64_t n = piece.size();
  if (n < 2) {
    std::vector<Boundary> parts;
    detail::initial_boundaries(ranks, piece, parts);
    return parts;
  }
  std::vector<Rank> rank(n + 1, kNoRank);
  std::vector<std::uint64_t> prev(n + 1, kAbsent);
  std::vector<std::uint64_t> next(n + 1, kAbsent);
  std::vector<bool> gone(n + 1, false);
  detail::CandidateHeap<Key> heap;
  heap.reserve(n + n / 2);
  const auto push = [&heap](Rank r, std::uint64_t offset) {
    if (r != kNoRank) {
      heap.push(r, offset);
    }
  };
  for (std::uint64_t p = 0; p <= n; ++p) {
    if (p + 2 <= n) {
      rank[p] = ranks.two(piece.data() + p);
    }
    if (p >= 1) {
      prev[p] = p - 1;
      next[p - 1] = p;
    }
    if (rank[p] != kNoRank) {
      heap.add_unordered(rank[p], p);
    }
  }
  heap.heapify();

  std::vector<std::uint64_t> sweep;
  while (!heap.empty()) {
    const Rank R = heap.top_rank();
    sweep.clear();
    while (!heap.empty() && heap.top_rank() == R) {
      Rank r;
      std::uint64_t m;
      heap.pop(r, m);
      if (!gone[m] && rank[m] == R && (sweep.empty() || sweep.back() != m)) {
        sweep.push_back(m);
      }
    }
    for (const std::uint64_t m : sweep) {
      // An offset absorbed by the merge to its left earlier in this sweep is skipped.
      if (gone[m]) {
        continue;
      }
      const std::uint64_t p = prev[m];
      const std::uint64_t x = next[m];
      const std::uint64_t y = next[x];
      const std::uint64_t z = y == n ? kAbsent : next[y];
      if (p != kAbsent) {
        const Rank r = detail::span_rank(ranks, piece, p, y);
        if (r != rank[p]) {
          rank[p] = r;
          push(r, p);
        }
      }
      rank[m] = z == kAbsent ? kNoRank : detail::span_rank(ranks, piece, m, z);
      push(rank[m], m);
      next[m] = y;
      prev[y] = m;
      gone[x] = true;
    }
  }

  std::vector<Boundary> parts;
  for (std::uint64_t p = 0; p != kAbsent; p = next[p]) {
    parts.push_back(Boundary{p, kNoRank});
  }
  return parts;
}

template <class Ranks>
std::vector<Boundary> merge_ordered(const Ranks& ranks, std::string_view piece) {
  return piece.size() < (std::uint64_t{1} << 32)
             ? merge_ordered_keyed<std::uint64_t>(ranks, piece)
             : merge_ordered_keyed<detail::WideKey>(ranks, piece);
}

template <class Ranks>
std::vector<Boundary> merge(const Ranks& ranks, std::string_view piece) {
  return piece.size() <= kLinearMergeMaxLen ? merge_linear(ranks, piece)
                                            : merge_ordered(ranks, piece);
}

template <class Ranks>
void encode(const Ranks& ranks, std::string_view piece, std::vector<Rank>& out) {
  if (piece.empty()) {
    return;
  }
  if (piece.size() == 1) {
    detail::append_single_byte(ranks, piece, out);
    return;
  }
  detail::append_token_ranks(ranks, piece, merge(ranks, piece), out);
}

}  // namespace

std::size_t byte_pair_encode_short(std::string_view piece, const RankMap& ranks, Rank* dst) noexcept {
  const std::size_t n = piece.size();
  if (n == 0 || n > kShortMergeMaxLen) return 0;
  // The piece, zero-padded so that every span of up to eight bytes is read in one load.
  char bytes[kShortMergeMaxLen + 8] = {};
  std::memcpy(bytes, piece.data(), n);
  const char* const bytes_end = bytes + sizeof bytes;
  const auto rank_of_span = [&](std::size_t a, std::size_t b) {
    return ranks.piece_rank(std::string_view(bytes + a, b - a), bytes_end);
  };
  // Part k spans [start[k], start[k + 1]) and has the rank part[k]; pair[k] is the rank of
  // parts k and k + 1 joined.
  std::uint8_t start[kShortMergeMaxLen + 1];
  Rank part[kShortMergeMaxLen];
  Rank pair[kShortMergeMaxLen];
  for (std::size_t k = 0; k < n; ++k) {
    start[k] = static_cast<std::uint8_t>(k);
    part[k] = ranks.one_byte_rank(static_cast<std::uint8_t>(bytes[k]));
    pair[k] = k + 1 < n ? ranks.two_byte_rank(static_cast<std::uint8_t>(bytes[k]),
                                              static_cast<std::uint8_t>(bytes[k + 1]))
                        : kNoRank;
  }
  start[n] = static_cast<std::uint8_t>(n);
  std::size_t parts = n;
  for (;;) {
    // The lowest pair, leftmost among equals.
    Rank min_rank = kNoRank;
    std::size_t i = 0;
    for (std::size_t k = 0; k + 1 < parts; ++k) {
      if (pair[k] < min_rank) {
        min_rank = pair[k];
        i = k;
      }
    }
    if (min_rank == kNoRank) break;
    // Parts i and i + 1 become one.
    part[i] = min_rank;
    for (std::size_t k = i + 1; k + 1 < parts; ++k) {
      start[k] = start[k + 1];
      part[k] = part[k + 1];
      pair[k] = pair[k + 1];
    }
    start[parts - 1] = start[parts];
    --parts;
    pair[parts - 1] = kNoRank;
    if (i > 0) pair[i - 1] = rank_of_span(start[i - 1], start[i + 1]);
    if (i + 1 < parts) pair[i] = rank_of_span(start[i], start[i + 2]);
  }
  for (std::size_t k = 0; k < parts; ++k) {
    if (part[k] == kNoRank) return 0;
    dst[k] = part[k];
  }
  return parts;
}

void byte_pair_encode(std::string_view piece, const EncoderMap& ranks, std::vector<Rank>& out) {
  encode(EncoderRanks(ranks), piece, out);
}

void byte_pair_encode(std::string_view piece, const RankMap& ranks, std::vector<Rank>& out) {
  encode(RankMapRanks(ranks), piece, out);
}

std::vector<Boundary> byte_pair_merge(const EncoderMap& ranks, std::string_view piece) {
  return merge(EncoderRanks(ranks), piece);
}

std::vector<Boundary> byte_pair_merge(const RankMap& ranks, std::string_view piece) {
  return merge(RankMapRanks(ranks), piece);
}

namespace detail {

std::vector<Boundary> byte_pair_merge_linear(const EncoderMap& ranks, std::string_view piece) {
  return merge_linear(EncoderRanks(ranks), piece);
}
std::vector<Boundary> byte_pair_merge_linear(const RankMap& ranks, std::string_view piece) {
  return merge_linear(RankMapRanks(ranks), piece);
}
std::vector<Boundary> byte_pair_merge_ordered(const EncoderMap& ranks, std::string_view piece) {
  return merge_ordered(EncoderRanks(ranks), piece);
}
std::vector<Boundary> byte_pair_merge_ordered(const RankMap& ranks, std::string_view piece) {
  return merge_ordered(RankMapRanks(ranks), piece);
}

}  // namespace detail

}  // namespace druvo::bpe
