#pragma once
// Growing a list of ranks that the encoder appends to.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "bpe/rank.h"

namespace druvo::bpe {

// Makes room for `count` more ranks in `out`. When the list must grow its capacity at
// least doubles, so that many small appends cost amortised constant time per rank; a
// reserve of exactly the size needed would reallocate, and copy the whole list, on every
// append past the first.
inline void grow_for(std::vector<Rank>& out, std::size_t count) {
  const std::size_t need = out.size() + count;
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
}

// The ranks of a whole text of `text_bytes` bytes, before any are known: room for a token
// per three bytes. Running text takes about a token per three to four bytes (source code
// nearer three), so the list is seldom copied as it grows.
inline std::vector<Rank> ranks_for_text(std::size_t text_bytes) {
  std::vector<Rank> out;
  out.reserve(text_bytes / 3 + 16);
  return out;
}

// Appends out[first, first + count), ranks that are already in `out`, to its end
// (first + count <= out.size()). The room is made before anything is read and the ranks
// are copied by position, so a reallocation never leaves a reference into the old buffer.
inline void append_own_range(std::vector<Rank>& out, std::size_t first, std::size_t count) {
  grow_for(out, count);
  const std::size_t size = out.size();
  out.resize(size + count);
  std::memcpy(out.data() + size, out.data() + first, count * sizeof(Rank));
}

}  // namespace druvo::bpe
