#pragma once
// TokenTrie: a byte trie over token byte strings that answers "the longest token that
// is a prefix of these bytes". Nodes sit in breadth-first order, so the children of a
// node are consecutive and sorted by their byte; each node holds its byte, the token
// that ends there and where its children start. The root's children are also kept in
// a table of 256 entries.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "bpe/rank.h"

namespace druvo::bpe {

class TokenTrie {
 public:
  TokenTrie() = default;

  // A trie over `tokens`, token t holding id t. Empty tokens are left out; of two equal
  // tokens the first one is kept.
  static TokenTrie build(std::span<const std::string_view> tokens);

  // The id of the longest token that is a prefix of `bytes`, or kNoRank. `length`
  // receives its length.
  Rank longest_prefix(std::string_view bytes, std::size_t& length) const noexcept {
    if (bytes.empty()) {
      return kNoRank;
    }
    std::uint32_t node = root_child_[static_cast<std::uint8_t>(bytes[0])];
    Rank best = kNoRank;
    std::size_t depth = 1;
    while (node != kNoNode) {
      if (token_[node] != kNoRank) {
        best = token_[node];
        length = depth;
      }
      if (depth == bytes.size()) {
        break;
      }
      node = child(node, static_cast<std::uint8_t>(bytes[depth]));
      ++depth;
    }
    return best;
  }

  std::size_t node_count() const noexcept { return label_.size(); }
  std::size_t memory_bytes() const noexcept {
    return first_child_.capacity() * sizeof(std::uint32_t) + label_.capacity() +
           token_.capacity() * sizeof(Rank) + sizeof(root_child_);
  }

 private:
  static constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

  std::uint32_t child(std::uint32_t node, std::uint8_t b) const noexcept {
    std::uint32_t lo = first_child_[node];
    std::uint32_t hi = first_child_[node + 1];
    // Binary search down to a short run, then a linear scan.
    while (hi - lo > 8) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      if (label_[mid] <= b) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    for (; lo < hi; ++lo) {
      if (label_[lo] == b) {
        return lo;
      }
    }
    return kNoNode;
  }

  std::vector<std::uint32_t> first_child_;  // node count + 1 entries
  std::vector<std::uint8_t> label_;
  std::vector<Rank> token_;
  std::array<std::uint32_t, 256> root_child_{};
};

}  // namespace druvo::bpe
