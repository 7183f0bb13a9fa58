#pragma once
// The adaptive merge: the same tokens as the linear scan of the classic merge, at any
// piece length. It starts with linear scans over a compact boundary list and counts the
// entries its removals shift; past a budget of 4 x (n + 1) shifted entries it finishes
// the merge on a binary heap of candidate pairs over a bitfield of live boundaries.
#include <cstdint>
#include <string_view>
#include <vector>

#include "bpe/rank.h"
#include "bpe/rank_map.h"

namespace druvo::bpe {

// What one merge did, for tests and benchmarks.
struct AdaptiveMergeTrace {
  std::uint64_t linear_merges = 0;  // merges done by the linear phase
  std::uint64_t moved = 0;          // entries shifted by the linear phase's removals
  std::uint64_t scanned = 0;        // entries read by the linear phase's rescans
  bool heap_phase = false;          // whether the heap phase took over
};

// Appends the ranks of the piece's tokens to `out`, left to right. An empty piece
// appends nothing; a final token without a rank stops with "key not found".
void adaptive_bpe_merge(std::string_view piece, const EncoderMap& ranks, std::vector<Rank>& out,
                        AdaptiveMergeTrace* trace = nullptr);
void adaptive_bpe_merge(std::string_view piece, const RankMap& ranks, std::vector<Rank>& out,
                        AdaptiveMergeTrace* trace = nullptr);

// The linear phase's budgets for a piece of n bytes: it hands over to the heap phase
// once its removals have shifted more than moved_budget entries, or its rescans have
// read more than scan_budget entries.
inline constexpr std::uint64_t adaptive_moved_budget(std::uint64_t n) { return 4 * (n + 1); }
inline constexpr std::uint64_t adaptive_scan_budget(std::uint64_t n) { return 32 * (n + 1); }

}  // namespace druvo::bpe
