#pragma once
// TokenTrie: a byte trie over token byte strings that answers "the longest token that
// is a prefix of these bytes". Nodes sit in breadth-first order, so the children of a
// node are consecutive and sorted by their byte. A node of 16 bytes holds where its
// children start, how many there are, the token that ends there, and the bytes of up to
// six children, so that a step down usually reads one node; wider nodes search a side
// array of child bytes. The root's children are also kept in a table of 256 entries.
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
  // tokens the first one is kept. With `longest_prefix`, it also receives for every
  // token the id of the longest token that is a proper prefix of it, or kNoRank (what
  // longest_prefix() answers for the token without its last byte).
  static TokenTrie build(std::span<const std::string_view> tokens, std::vector<Rank>* longest_prefix = nullptr);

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
      if (nodes_[node].token != kNoRank) {
        best = nodes_[node].token;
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

  // The id of the token that is exactly `bytes`, or kNoRank.
  Rank exact(std::string_view bytes) const noexcept {
    if (bytes.empty()) {
      return kNoRank;
    }
    std::uint32_t node = root_child_[static_cast<std::uint8_t>(bytes[0])];
    for (std::size_t depth = 1; node != kNoNode && depth < bytes.size(); ++depth) {
      node = child(node, static_cast<std::uint8_t>(bytes[depth]));
    }
    return node == kNoNode ? kNoRank : nodes_[node].token;
  }

  std::size_t node_count() const noexcept { return nodes_.size(); }
  std::size_t memory_bytes() const noexcept {
    return nodes_.capacity() * sizeof(Node) + label_.capacity() + sizeof(root_child_);
  }

 private:
  static constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;
  static constexpr std::uint32_t kInline = 6;

  struct Node {
    std::uint32_t first_child = 0;
    Rank token = kNoRank;
    std::uint16_t count = 0;          // number of children, at most 256
    std::uint8_t label[kInline] = {};  // their bytes, when there are at most six
  };
  static_assert(sizeof(Node) == 16);

  std::uint32_t child(std::uint32_t node, std::uint8_t b) const noexcept {
    const Node& n = nodes_[node];
    if (n.count <= kInline) {
      for (std::uint32_t k = 0; k < n.count; ++k) {
        if (n.label[k] == b) {
          return n.first_child + k;
        }
      }
      return kNoNode;
    }
    std::uint32_t lo = n.first_child;
    std::uint32_t hi = n.first_child + n.count;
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

  std::vector<Node> nodes_;
  std::vector<std::uint8_t> label_;  // the byte of every node, by node
  std::array<std::uint32_t, 256> root_child_{};
};

}  // namespace druvo::bpe
