#pragma once
// CandidateHeap: a binary min-heap of (rank, offset) pairs, smallest rank first and,
// among equal ranks, smallest offset first. A pair is packed into one integer key
// (rank in the high half), so that ordering is a single integer comparison.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "bpe/rank.h"

namespace druvo::bpe::detail {

// Key is std::uint64_t for offsets below 2^32, unsigned __int128 otherwise.
template <class Key>
class CandidateHeap {
 public:
  static constexpr int kShift = sizeof(Key) * 4;

  void reserve(std::size_t n) { keys_.reserve(n); }
  bool empty() const noexcept { return keys_.empty(); }

  // Adds a candidate without restoring the heap order; heapify() must follow.
  void add_unordered(Rank rank, std::uint64_t offset) { keys_.push_back(make(rank, offset)); }
  void heapify() { std::make_heap(keys_.begin(), keys_.end(), std::greater<>{}); }

  void push(Rank rank, std::uint64_t offset) {
    keys_.push_back(make(rank, offset));
    std::push_heap(keys_.begin(), keys_.end(), std::greater<>{});
  }

  Rank top_rank() const noexcept { return static_cast<Rank>(keys_.front() >> kShift); }

  // Removes the smallest candidate and returns it.
  void pop(Rank& rank, std::uint64_t& offset) {
    const Key k = keys_.front();
    std::pop_heap(keys_.begin(), keys_.end(), std::greater<>{});
    keys_.pop_back();
    rank = static_cast<Rank>(k >> kShift);
    offset = static_cast<std::uint64_t>(k & ((Key{1} << kShift) - 1));
  }

 private:
  static Key make(Rank rank, std::uint64_t offset) {
    return (static_cast<Key>(rank) << kShift) | static_cast<Key>(offset);
  }

  std::vector<Key> keys_;
};

using WideKey = unsigned __int128;

}  // namespace druvo::bpe::detail
