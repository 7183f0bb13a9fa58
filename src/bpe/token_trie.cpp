#include "bpe/token_trie.h"

#include <algorithm>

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
  trie.nodes_.emplace_back();
  trie.label_.push_back(0);
  auto byte_at = [&](std::uint32_t k, std::uint32_t d) {
    return static_cast<std::uint8_t>(tokens[order[k]][d]);
  };
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const Range r = ranges[i];
    const auto first = static_cast<std::uint32_t>(ranges.size());
    std::uint32_t k = r.lo;
    while (k < r.hi && tokens[order[k]].size() == r.depth) {
      if (trie.nodes_[i].token == kNoRank) {
        trie.nodes_[i].token = order[k];
      }
      ++k;
    }
    while (k < r.hi) {
      const std::uint8_t b = byte_at(k, r.depth);
      std::uint32_t j = k + 1;
      while (j < r.hi && byte_at(j, r.depth) == b) {
        ++j;
      }
      if (ranges.size() >= kNoNode) {
        panic("failed to build AhoCorasick: too many trie nodes");
      }
      ranges.push_back(Range{k, j, r.depth + 1});
      trie.nodes_.emplace_back();
      trie.label_.push_back(b);
      k = j;
    }
    Node& node = trie.nodes_[i];
    node.first_child = first;
    node.count = static_cast<std::uint16_t>(ranges.size() - first);
    if (node.count <= kInline) {
      for (std::uint32_t c = 0; c < node.count; ++c) {
        node.label[c] = trie.label_[first + c];
      }
    }
  }
  trie.root_child_.fill(kNoNode);
  const Node& root = trie.nodes_[0];
  for (std::uint32_t c = root.first_child; c < root.first_child + root.count; ++c) {
    trie.root_child_[trie.label_[c]] = c;
  }
  trie.nodes_.shrink_to_fit();
  trie.label_.shrink_to_fit();
  return trie;
}

}  // namespace druvo::bpe
