#pragma once
// TokenTrie: a byte trie over token byte strings that answers "the longest token that
// is a prefix of these bytes". The children of a node are consecutive and sorted by
// their byte; these groups of siblings are laid out depth first. A node of 16 bytes
// holds where its children start, how many there are, the token that ends there, and
// the bytes of up to six children, so that a step down usually reads one node. A wider
// node (such as the node of a UTF-8 lead byte, whose children are most continuation
// bytes) holds instead the range of its children's bytes and where its entries start in
// a side table: one byte per byte of the range, the child's place among the node's
// children, so that a step down reads the node and one entry. The root's children are
// also kept in a table of 256 entries, and the second level in one of 65,536.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "base/table_allocator.h"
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
    return longest_prefix(bytes, length, [](Rank) {});
  }

  // The same, calling `met(token)` for every token the walk passes, shortest first: the
  // walk goes on after it, so a caller can start loading what it will read of the
  // token while the walk still waits on its nodes.
  template <class Met>
  Rank longest_prefix(std::string_view bytes, std::size_t& length, Met&& met) const noexcept {
    if (bytes.empty()) {
      return kNoRank;
    }
    const auto b0 = static_cast<std::uint8_t>(bytes[0]);
    Rank best = root_token_[b0];
    if (best != kNoRank) {
      length = 1;
      met(best);
    }
    if (bytes.size() == 1) {
      return best;
    }
    // The node two bytes deep in one step.
    std::uint32_t node = second_level_[(std::size_t{b0} << 8) | static_cast<std::uint8_t>(bytes[1])];
    std::size_t depth = 2;
    while (node != kNoNode) {
      if (nodes_[node].token != kNoRank) {
        best = nodes_[node].token;
        length = depth;
        met(best);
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
    return nodes_.capacity() * sizeof(Node) + places_.capacity() + sizeof(root_child_) +
           sizeof(root_token_) + second_level_.capacity() * sizeof(std::uint32_t);
  }

 private:
  static constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;
  static constexpr std::uint32_t kInline = 6;
  static constexpr std::uint8_t kNoPlace = 0xFF;

  struct Node {
    std::uint32_t first_child = 0;
    Rank token = kNoRank;
    std::uint16_t count = 0;  // number of children, at most 256
    // The children's bytes when there are at most six. Otherwise the first four bytes
    // hold where the node's entries start in places_, the last two its lowest and its
    // highest child byte.
    std::uint8_t label[kInline] = {};
  };
  static_assert(sizeof(Node) == 16);
  static_assert(offsetof(Node, label) == offsetof(Node, count) + 2 && offsetof(Node, count) + 8 == sizeof(Node));

  std::uint32_t child(std::uint32_t node, std::uint8_t b) const noexcept {
    const Node& n = nodes_[node];
    if (n.count <= kInline) {
      // The labels compared with b all at once: a loop over them would stop after a
      // number of steps that varies from node to node, a mispredicted branch per step
      // down. Bit 7 of each byte of `zero` is set where the label equals b.
      constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
      std::uint64_t labels;  // the count in the low two bytes, then the labels
      std::memcpy(&labels, reinterpret_cast<const unsigned char*>(&n) + offsetof(Node, count), sizeof labels);
      const std::uint64_t diff = (labels >> 16) ^ (0x0101010101010101ull * b);
      const std::uint64_t zero = ~(((diff & kLow7) + kLow7) | diff | kLow7);
      const std::uint64_t found = zero & ((std::uint64_t{1} << (8 * n.count)) - 1);
      return found == 0 ? kNoNode : n.first_child + static_cast<std::uint32_t>(std::countr_zero(found)) / 8;
    }
    std::uint32_t start;
    std::memcpy(&start, n.label, sizeof start);
    const std::uint8_t lo = n.label[4];
    const std::uint8_t hi = n.label[5];
    if (b < lo || b > hi) {
      return kNoNode;
    }
    // With all 256 bytes present no entry means none.
    const std::uint8_t place = places_[start + (b - lo)];
    return place == kNoPlace && n.count < 256 ? kNoNode : n.first_child + place;
  }

  std::vector<Node, base::TableAllocator<Node>> nodes_;
  // The places of the wide nodes' children among their node's children, by byte from
  // the node's lowest child byte to its highest, kNoPlace for a byte without a child. A
  // node whose bytes span at most 64 (the continuation bytes of UTF-8) has its entries
  // within one cache line.
  std::vector<std::uint8_t, base::TableAllocator<std::uint8_t>> places_;
  std::array<std::uint32_t, 256> root_child_{};
  // The token of each one-byte node, and the node two bytes deep for every two bytes
  // (65,536 entries): a walk starts at the second level, and the steps through the wide
  // nodes of UTF-8 lead bytes are saved.
  std::array<Rank, 256> root_token_{};
  std::vector<std::uint32_t> second_level_;
};

}  // namespace druvo::bpe
