#pragma once
// TokenTrie: a byte trie over token byte strings that answers "the longest token that
// is a prefix of these bytes". Nodes sit in breadth-first order, so the children of a
// node are consecutive and sorted by their byte. A node of 16 bytes holds where its
// children start, how many there are, the token that ends there, and the bytes of up to
// six children, so that a step down usually reads one node. A wider node (such as the
// node of a UTF-8 lead byte, whose children are most continuation bytes) holds instead
// the number of its entry in a side table: a 256-bit set of the bytes that have a child
// and, for each such byte, the child's place among the node's children, so that a step
// down costs the same at any width. The root's children are also kept in a table of 256
// entries.
#include <array>
#include <cstdint>
#include <cstring>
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
    return nodes_.capacity() * sizeof(Node) + wide_.capacity() * sizeof(WideSet) + sizeof(root_child_);
  }

 private:
  static constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;
  static constexpr std::uint32_t kInline = 6;

  struct Node {
    std::uint32_t first_child = 0;
    Rank token = kNoRank;
    std::uint16_t count = 0;  // number of children, at most 256
    // The children's bytes when there are at most six; otherwise the first four bytes
    // hold the number of the node's WideSet.
    std::uint8_t label[kInline] = {};
  };
  static_assert(sizeof(Node) == 16);

  // The children of a wide node: bit b of the 256 is set when a child has byte b, and
  // that child is the node's place[b]-th.
  struct WideSet {
    std::uint64_t bits[4];
    std::uint8_t place[256];
  };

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
    std::uint32_t index;
    std::memcpy(&index, n.label, sizeof index);
    const WideSet& set = wide_[index];
    if (((set.bits[b >> 6] >> (b & 63)) & 1) == 0) {
      return kNoNode;
    }
    return n.first_child + set.place[b];
  }

  std::vector<Node> nodes_;
  std::vector<WideSet> wide_;
  std::array<std::uint32_t, 256> root_child_{};
};

}  // namespace druvo::bpe
