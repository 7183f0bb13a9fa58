#include "bpe/token_trie.h"

#include <algorithm>
#include <numeric>

#include "base/panic.h"

namespace druvo::bpe {

TokenTrie TokenTrie::build(std::span<const std::string_view> tokens) {
  // Non-empty tokens sorted by their bytes; equal tokens keep their order, so the first
  // of them comes first. A token sorts before every longer token it is a prefix of.
  std::vector<std::uint32_t> order;
  order.reserve(tokens.size());
  for (std::uint32_t t = 0; t < tokens.size(); ++t) {
    if (!tokens[t].empty()) {
      order.push_back(t);
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return tokens[a] < tokens[b]; });

  // Breadth-first construction: node i stands for the run order[lo, hi) of tokens that
  // share its first `depth` bytes.
  struct Range {
    std::uint32_t lo;
    std::uint32_t hi;
    std::uint32_t depth;
  };
  TokenTrie trie;
  std::vector<Range> ranges;
  ranges.push_back(Range{0, static_cast<std::uint32_t>(order.size()), 0});
  trie.label_.push_back(0);
  trie.token_.push_back(kNoRank);
  auto byte_at = [&](std::uint32_t k, std::uint32_t d) {
    return static_cast<std::uint8_t>(tokens[order[k]][d]);
  };
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (ranges.size() >= kNoNode) {
      panic("failed to build AhoCorasick: too many trie nodes");
    }
    const Range r = ranges[i];
    trie.first_child_.push_back(static_cast<std::uint32_t>(ranges.size()));
    std::uint32_t k = r.lo;
    while (k < r.hi && tokens[order[k]].size() == r.depth) {
      if (trie.token_[i] == kNoRank) {
        trie.token_[i] = order[k];
      }
      ++k;
    }
    while (k < r.hi) {
      const std::uint8_t b = byte_at(k, r.depth);
      std::uint32_t j = k + 1;
      while (j < r.hi && byte_at(j, r.depth) == b) {
        ++j;
      }
      ranges.push_back(Range{k, j, r.depth + 1});
      trie.label_.push_back(b);
      trie.token_.push_back(kNoRank);
      k = j;
    }
  }
  trie.first_child_.push_back(static_cast<std::uint32_t>(ranges.size()));
  trie.root_child_.fill(kNoNode);
  for (std::uint32_t c = trie.first_child_[0]; c < trie.first_child_[1]; ++c) {
    trie.root_child_[trie.label_[c]] = c;
  }
  trie.first_child_.shrink_to_fit();
  trie.label_.shrink_to_fit();
  trie.token_.shrink_to_fit();
  return trie;
}

}  // namespace druvo::bpe
