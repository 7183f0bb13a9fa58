/*
 * Merges a byte piece into the ranks of its BPE tokens. The linear phase merges on the compact
 * parts list: each index from initial_boundaries or min_pair selects the next merge, and
 * parts.size() means none is left. It also counts shifted and rescanned entries against budgets.
 * Past a budget, heap_phase rebuilds its state from parts and finishes the merge. Either way,
 * append_token_ranks emits the ranks from the final parts.
 */
#include "bpe/adaptive_bpe.h"

#include "bpe/bitfield.h"
#include "bpe/byte_pair_merge.h"
#include "bpe/candidate_heap.h"
#include "bpe/merge_common.h"
#include "bpe/rank_source.h"

namespace druvo::bpe {

namespace {

// Finishes the merge on a heap of (rank, offset) candidates. Stale candidates stay in the
// heap and are recognised on pop: their rank differs from rank_at. On return `parts`
// holds the live boundaries in increasing order.
template <class Key, class Ranks>
void heap_phase(const Ranks& ranks, std::string_view piece, std::vector<Boundary>& parts) {
  const std::uint64_t n = piece.size();
  constexpr std::uint64_t kNone = Bitfield::kNone;
  // rank_at[b] holds the current rank of the pair that starts at boundary b; kNoRank means no pair
  // can merge there.
  std::vector<Rank> rank_at(n + 1, kNoRank);
  Bitfield live(n, false);
  detail::CandidateHeap<Key> heap;
  heap.reserve(parts.size());
  for (const Boundary& b : parts) {
    rank_at[b.start] = b.pair_rank;
    live.set(b.start);
    if (b.pair_rank != kNoRank) {
      heap.add_unordered(b.pair_rank, b.start);
    }
  }
  heap.heapify();

  while (!heap.empty()) {
    Rank rank;
    std::uint64_t m;
    heap.pop(rank, m);
    // A heap entry is stale once a later merge has changed the rank at m. It is skipped rather
    // than removed.
    if (rank != rank_at[m]) {
      continue;
    }
    // Merging at m joins [m, x) and [x, y), so boundary x goes away. Without a next boundary there
    // is nothing to join.
    const std::uint64_t x = live.next_after(m);
    if (x == kNone || x > n) {
      continue;
    }
    const std::uint64_t y = live.next_after(x);
    if (m > 0) {
      const std::uint64_t p = live.prev_before(m);
      // The left neighbour's pair now spans p..y. It is pushed only when its rank changed, and any
      // older entry for p becomes stale.
      const Rank r = y == kNone ? kNoRank : detail::span_rank(ranks, piece, p, y);
      if (r != rank_at[p]) {
        rank_at[p] = r;
        if (r != kNoRank) {
          heap.push(r, p);
        }
      }
    }
    const std::uint64_t z = y == kNone ? kNone : live.next_after(y);
    // m's new pair spans the merged token and the one after it, m..z.
    rank_at[m] = z == kNone ? kNoRank : detail::span_rank(ranks, piece, m, z);
    if (rank_at[m] != kNoRank) {
      heap.push(rank_at[m], m);
    }
    rank_at[x] = kNoRank;
    live.clear(x);
  }

  const std::uint64_t first = parts.front().start;
  parts.clear();
  // Rebuilds parts as the live boundaries in order, starting from the first one.
  for (std::uint64_t p = first; p != kNone && p <= n; p = live.next_after(p)) {
    parts.push_back(Boundary{p, kNoRank});
  }
}

template <class Ranks>
void merge(const Ranks& ranks, std::string_view piece, std::vector<Rank>& out,
           AdaptiveMergeTrace* trace) {
  const std::uint64_t n = piece.size();
  if (n == 0) {
    return;
  }
  if (n == 1) {
    detail::append_single_byte(ranks, piece, out);
    return;
  }
  AdaptiveMergeTrace local;
  AdaptiveMergeTrace& t = trace != nullptr ? *trace : local;
  t = AdaptiveMergeTrace{};
  const std::uint64_t moved_budget = adaptive_moved_budget(n);
  const std::uint64_t scan_budget = adaptive_scan_budget(n);

  std::vector<Boundary> parts;
  std::size_t i = detail::initial_boundaries(ranks, piece, parts);
  while (i < parts.size()) {
    const std::size_t before = parts.size();
    detail::merge_at(ranks, piece, parts, i);
    ++t.linear_merges;
    // For example, a merge at i = 3 in a list of 10 entries counts 5 shifted entries.
    t.moved += before - i - 2;
    // The rescans are bounded too: merges that all fall near the right end shift few
    // entries but would still rescan the whole list each time.
    if (t.moved > moved_budget || t.scanned + parts.size() - 1 > scan_budget) {
      t.heap_phase = true;
      // Pieces under 2^32 bytes use the narrower 64-bit key. Longer pieces need WideKey.
      if (n < (std::uint64_t{1} << 32)) {
        heap_phase<std::uint64_t>(ranks, piece, parts);
      } else {
        heap_phase<detail::WideKey>(ranks, piece, parts);
      }
      break;
    }
    t.scanned += parts.size() - 1;
    i = detail::min_pair(parts);
  }
  detail::append_token_ranks(ranks, piece, parts, out);
}

}  // namespace

void adaptive_bpe_merge(std::string_view piece, const EncoderMap& ranks, std::vector<Rank>& out,
                        AdaptiveMergeTrace* trace) {
  merge(detail::EncoderRanks(ranks), piece, out, trace);
}

void adaptive_bpe_merge(std::string_view piece, const RankMap& ranks, std::vector<Rank>& out,
                        AdaptiveMergeTrace* trace) {
  merge(detail::RankMapRanks(ranks), piece, out, trace);
}

}  // namespace druvo::bpe
