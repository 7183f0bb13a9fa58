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
//
// Three-byte UTF-8 characters (most of CJK text) are walked a whole character at a
// time: a table of 65,536 entries, one per three-byte sequence of the form 1110xxxx
// 10xxxxxx 10xxxxxx, gives the node three bytes below the root, and a small hash table
// per node of the steps below it gives the node three bytes further. A step also says
// which token it passes last, what the node it reaches has below it and where that
// node's steps are, so that a walk through CJK text reads one entry per character and no
// node at all. The nodes' tables lie in node order, as near each other as the nodes.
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

  // The same, calling `met(token)` for tokens the walk passes (at least for the one it
  // gives), shorter ones first: the walk goes on after it, so a caller can start loading
  // what it will read of the token while the walk still waits on its entries.
  template <class Met>
  Rank longest_prefix(std::string_view bytes, std::size_t& length, Met&& met) const noexcept {
    std::uint32_t word;
    if (bytes.size() >= 3 && three_byte_word(bytes.data(), word) && !char_root_.empty()) {
      const CharStep& step = char_root_[code_of(word)];
      Rank best = step.token;
      if (best != kNoRank) {
        length = step_length(step.head);
        met(best);
      }
      return walk_by_characters(bytes, 3, &step, best, length, met);
    }
    return walk_by_bytes(bytes, length, met);
  }

  // The same walk a byte at a time, without the three-byte steps: what the steps must
  // reproduce.
  Rank longest_prefix_by_bytes(std::string_view bytes, std::size_t& length) const noexcept {
    return walk_by_bytes(bytes, length, [](Rank) {});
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
  // The number of three-byte steps below nodes other than the root.
  std::size_t char_edge_count() const noexcept { return char_edge_count_; }
  std::size_t memory_bytes() const noexcept {
    return nodes_.capacity() * sizeof(Node) + places_.capacity() + sizeof(root_child_) +
           sizeof(root_token_) + second_level_.capacity() * sizeof(std::uint32_t) +
           char_root_.capacity() * sizeof(CharStep) + char_edges_.capacity() * sizeof(CharStep);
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

  // A three-byte step: the node it reaches (kNoNode when the bytes leave the trie before
  // the third), the last token it passes, and in `head` the character's three bytes (for
  // a step below the root), the length of that token (1 to 3, 0 for none) and what the
  // node reached has below it: whether a token ends one or two bytes down on a path of a
  // lead byte 0xE0-0xEF and continuation bytes, whether a child's byte is no such lead
  // byte, and the size of the node's block of steps (none, or 2^k entries from `block`).
  static constexpr std::uint32_t kWordMask = 0xFFFFFFu;
  static constexpr std::uint32_t kStepLengthShift = 24;
  static constexpr std::uint32_t kPartialTokens = 1u << 26;
  static constexpr std::uint32_t kOtherChildren = 1u << 27;
  static constexpr std::uint32_t kBlockShift = 28;  // k in the high four bits, 0 for no block
  static constexpr std::uint32_t kMaxBlockLog = 15;

  struct CharStep {
    std::uint32_t head = 0;
    std::uint32_t node = kNoNode;
    Rank token = kNoRank;
    std::uint32_t block = 0;
  };
  static_assert(sizeof(CharStep) == 16);

  static std::size_t step_length(std::uint32_t head) noexcept { return (head >> kStepLengthShift) & 3; }

  // Whether p[0..3) is a lead byte 0xE0-0xEF and two continuation bytes; `word` then gets
  // the three bytes, p[0] lowest.
  static bool three_byte_word(const char* p, std::uint32_t& word) noexcept {
    std::uint16_t head;
    std::memcpy(&head, p, sizeof head);
    word = std::uint32_t{head} | (std::uint32_t{static_cast<std::uint8_t>(p[2])} << 16);
    return (word & 0xC0C0F0u) == 0x8080E0u;
  }
  // The sixteen payload bits of a three-byte character's word: the index of its step from
  // the root.
  static std::uint32_t code_of(std::uint32_t word) noexcept {
    return ((word & 0x0Fu) << 12) | ((word & 0x3F00u) >> 2) | ((word >> 16) & 0x3Fu);
  }
  // The place of a character's step in a block of 2^k entries.
  static std::uint32_t block_slot(std::uint32_t word, std::uint32_t k) noexcept {
    return (word * 0x9E3779B1u) >> (32 - k);
  }

  // The step below the node of `from` through the character of `word`, or nullptr. The
  // node's steps leave at least one entry of its block empty (open addressing, linear
  // probing); the blocks lie in the order of their nodes, so that the steps of a walk's
  // nodes lie near each other as the nodes do.
  const CharStep* find_char_edge(const CharStep& from, std::uint32_t word) const noexcept {
    const std::uint32_t k = from.head >> kBlockShift;
    if (k == 0) return nullptr;
    const std::uint32_t mask = (1u << k) - 1;
    const CharStep* block = char_edges_.data() + from.block;
    std::uint32_t i = block_slot(word, k);
    for (;;) {
      const std::uint32_t w = block[i].head & kWordMask;
      if (w == word) return block + i;
      if (w == 0) return nullptr;
      i = (i + 1) & mask;
    }
  }

  // From the node of `step`, `depth` bytes into `bytes`, with the best token so far.
  template <class Met>
  Rank walk_by_characters(std::string_view bytes, std::size_t depth, const CharStep* step, Rank best,
                          std::size_t& length, Met&& met) const noexcept {
    const std::size_t n = bytes.size();
    for (;;) {
      const std::uint32_t node = step->node;
      if (node == kNoNode) return best;
      const std::uint32_t head = step->head;
      std::uint32_t word;
      if (n - depth >= 3 && three_byte_word(bytes.data() + depth, word)) {
        if (const CharStep* next = find_char_edge(*step, word)) {
          step = next;
          if (next->token != kNoRank) {
            best = next->token;
            length = depth + step_length(next->head);
            met(best);
          }
          depth += 3;
          continue;
        }
        // No node three bytes down: only a token one or two bytes down is left, if the
        // node has one on such a path.
        if ((head & kPartialTokens) == 0) return best;
      } else {
        if (depth == n) return best;
        const auto b = static_cast<std::uint8_t>(bytes[depth]);
        if ((head & kOtherChildren) == 0 && (b & 0xF0u) != 0xE0u) return best;
      }
      // The rest a byte at a time; the node's own token is counted already.
      return walk_from(node, depth, bytes, best, length, met);
    }
  }

  template <class Met>
  Rank walk_by_bytes(std::string_view bytes, std::size_t& length, Met&& met) const noexcept {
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
    return walk_down(node, 2, bytes, best, length, met);
  }

  // Down from `node`, `depth` bytes into `bytes`, whose token is counted already.
  template <class Met>
  Rank walk_from(std::uint32_t node, std::size_t depth, std::string_view bytes, Rank best, std::size_t& length,
                 Met&& met) const noexcept {
    node = child(node, static_cast<std::uint8_t>(bytes[depth]));
    return walk_down(node, depth + 1, bytes, best, length, met);
  }

  // Down from `node` (or none), `depth` bytes into `bytes`, counting its token.
  template <class Met>
  Rank walk_down(std::uint32_t node, std::size_t depth, std::string_view bytes, Rank best, std::size_t& length,
                 Met&& met) const noexcept {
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

  // Builds the three-byte steps; `label` holds every node's byte.
  void build_char_steps(const std::vector<std::uint8_t>& label);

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
  // The three-byte steps from the root, by character code; empty when a node has too
  // many steps below it for one block (then every walk goes a byte at a time).
  std::vector<CharStep, base::TableAllocator<CharStep>> char_root_;
  // The three-byte steps below the other nodes, in one block per node.
  std::vector<CharStep, base::TableAllocator<CharStep>> char_edges_;
  std::size_t char_edge_count_ = 0;
};

}  // namespace druvo::bpe
