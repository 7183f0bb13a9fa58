#include "bpe/token_trie.h"

#include <algorithm>
#include <cstring>

#include "base/panic.h"

namespace druvo::bpe {

TokenTrie TokenTrie::build(std::span<const std::string_view> tokens, std::vector<Rank>* longest_prefix) {
  if (tokens.size() >= kNoNode) {
    panic("failed to build AhoCorasick: too many trie nodes");
  }
  if (longest_prefix != nullptr) {
    longest_prefix->assign(tokens.size(), kNoRank);
  }
  // Non-empty tokens by id. Breadth first, node i stands for the run order[lo, hi) of the
  // tokens that share its first `depth` bytes; the run is then ordered stably by what
  // follows: the tokens that end here first, then by the byte at `depth`. Each run stays
  // in ascending id order within a key, so the first of equal tokens comes first, and the
  // children of a node come out consecutive and sorted by their byte.
  //
  // Each entry carries its token's id and length and the token's next eight bytes from
  // the entry's depth on, so that ordering a run reads the entries in place; the entries
  // of one depth are visited in ascending place, a pass from one end to the other.
  struct Entry {
    std::uint64_t window;  // bytes [depth & ~7, (depth & ~7) + 8) of the token, zero-padded
    std::uint32_t id;
    std::uint32_t len;
  };
  auto load_window = [&](std::string_view tok, std::size_t from) -> std::uint64_t {
    std::uint64_t w = 0;
    const std::size_t n = std::min<std::size_t>(8, tok.size() - from);
    for (std::size_t k = 0; k < n; ++k) {
      w |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(tok[from + k])) << (8 * k);
    }
    return w;
  };
  std::vector<Entry> order;
  order.reserve(tokens.size());
  for (std::uint32_t t = 0; t < tokens.size(); ++t) {
    if (!tokens[t].empty()) {
      order.push_back(Entry{load_window(tokens[t], 0), t, static_cast<std::uint32_t>(tokens[t].size())});
    }
  }

  struct Range {
    std::uint32_t lo;
    std::uint32_t hi;
    std::uint32_t depth;
    Rank above;  // the deepest token on the path above this node
  };
  TokenTrie trie;
  // The nodes in the order they are made, one per distinct prefix of the tokens: in the
  // vocabularies the module carries between 2.0 and 2.4 per token, at most one per byte.
  // They go to the trie's own table only once their number is known and they are placed
  // depth first below, so that the table is written once and at its final size.
  std::size_t total_bytes = 0;
  for (const Entry& e : order) total_bytes += e.len;
  const std::size_t expected_nodes = std::min(total_bytes, tokens.size() * 5 / 2 + 256) + 1;
  std::vector<Node> nodes;
  nodes.reserve(expected_nodes);
  std::vector<Range> ranges;
  ranges.reserve(expected_nodes);
  // The byte of every node, by node.
  std::vector<std::uint8_t> label;
  label.reserve(expected_nodes);
  ranges.push_back(Range{0, static_cast<std::uint32_t>(order.size()), 0, kNoRank});
  nodes.emplace_back();
  label.push_back(0);

  // Ordering key of an entry at its depth: 0 when the token ends there, else 1 + its byte
  // there.
  std::vector<std::uint16_t> keys;
  std::vector<std::uint16_t> sorted_keys;
  std::vector<Entry> scratch;
  std::uint32_t counts[258];

  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const Range r = ranges[i];
    const std::uint32_t n = r.hi - r.lo;
    Entry* run = order.data() + r.lo;
    keys.resize(n);
    const unsigned shift = 8 * (r.depth & 7);
    for (std::uint32_t k = 0; k < n; ++k) {
      Entry& e = run[k];
      if (e.len == r.depth) {
        keys[k] = 0;
        continue;
      }
      if (shift == 0 && r.depth != 0) {
        e.window = load_window(tokens[e.id], r.depth);
      }
      keys[k] = static_cast<std::uint16_t>(1 + ((e.window >> shift) & 0xFF));
    }
    if (n <= 32) {
      // Insertion sort, stable.
      for (std::uint32_t k = 1; k < n; ++k) {
        const std::uint16_t key = keys[k];
        const Entry e = run[k];
        std::uint32_t j = k;
        while (j > 0 && keys[j - 1] > key) {
          keys[j] = keys[j - 1];
          run[j] = run[j - 1];
          --j;
        }
        keys[j] = key;
        run[j] = e;
      }
    } else {
      // Counting sort, stable.
      std::fill(std::begin(counts), std::end(counts), 0u);
      for (std::uint32_t k = 0; k < n; ++k) {
        ++counts[keys[k] + 1];
      }
      for (std::size_t c = 1; c < 258; ++c) {
        counts[c] += counts[c - 1];
      }
      scratch.resize(n);
      sorted_keys.resize(n);
      for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t at = counts[keys[k]]++;
        scratch[at] = run[k];
        sorted_keys[at] = keys[k];
      }
      std::copy(scratch.begin(), scratch.begin() + n, run);
      keys.swap(sorted_keys);
    }

    std::uint32_t k = 0;
    while (k < n && keys[k] == 0) {
      if (nodes[i].token == kNoRank) {
        nodes[i].token = run[k].id;
      }
      if (longest_prefix != nullptr) {
        (*longest_prefix)[run[k].id] = r.above;
      }
      ++k;
    }
    const Rank above = nodes[i].token != kNoRank ? nodes[i].token : r.above;
    const auto first = static_cast<std::uint32_t>(ranges.size());
    while (k < n) {
      const std::uint16_t key = keys[k];
      std::uint32_t j = k + 1;
      while (j < n && keys[j] == key) {
        ++j;
      }
      if (ranges.size() >= kNoNode) {
        panic("failed to build AhoCorasick: too many trie nodes");
      }
      ranges.push_back(Range{r.lo + k, r.lo + j, r.depth + 1, above});
      nodes.emplace_back();
      label.push_back(static_cast<std::uint8_t>(key - 1));
      k = j;
    }
    Node& node = nodes[i];
    node.first_child = first;
    node.count = static_cast<std::uint16_t>(ranges.size() - first);
    if (node.count <= kInline) {
      std::copy_n(label.begin() + first, node.count, std::begin(node.label));
    } else {
      // The children's bytes ascend, so the first and the last give the range. A range of
      // at most 64 entries is placed so that it does not cross a cache line.
      const std::uint8_t lo = label[first];
      const std::uint8_t hi = label[first + node.count - 1];
      const std::size_t span = std::size_t{hi} - lo + 1;
      std::size_t start = trie.places_.size();
      if (span <= 64 && start / 64 != (start + span - 1) / 64) start = (start + 63) / 64 * 64;
      if (start > 0xFFFFFFFFu - 256) panic("failed to build AhoCorasick: too many trie nodes");
      trie.places_.resize(start + span, kNoPlace);
      for (std::uint32_t c = first; c < first + node.count; ++c) {
        trie.places_[start + (label[c] - lo)] = static_cast<std::uint8_t>(c - first);
      }
      const auto at = static_cast<std::uint32_t>(start);
      std::memcpy(node.label, &at, sizeof at);
      node.label[4] = lo;
      node.label[5] = hi;
    }
  }
  // The groups of siblings laid out depth first: each group is followed by the groups
  // below its first node, then by those below its second, and so on. A walk reads one
  // node per byte, each depending on the one before; where it goes down a path that
  // branches little (the later bytes of a long token) the nodes it reads then lie next
  // to each other, mostly in one cache line or the next, instead of one level of the
  // whole trie apart.
  {
    const std::size_t count = nodes.size();
    std::vector<std::uint32_t> place(count);
    std::uint32_t next = 1;
    std::vector<std::uint32_t> pending{0};
    while (!pending.empty()) {
      const std::uint32_t v = pending.back();
      pending.pop_back();
      const Node& n = nodes[v];
      for (std::uint32_t k = 0; k < n.count; ++k) {
        place[n.first_child + k] = next + k;
      }
      next += n.count;
      for (std::uint32_t k = n.count; k-- > 0;) {
        pending.push_back(n.first_child + k);
      }
    }
    decltype(trie.nodes_) placed(count);
    std::vector<std::uint8_t> placed_label(count);
    for (std::size_t v = 0; v < count; ++v) {
      Node n = nodes[v];
      n.first_child = n.count == 0 ? 0 : place[n.first_child];
      placed[place[v]] = n;
      placed_label[place[v]] = label[v];
    }
    trie.nodes_ = std::move(placed);
    label = std::move(placed_label);
    nodes = {};
    ranges = {};
  }
  trie.root_child_.fill(kNoNode);
  trie.root_token_.fill(kNoRank);
  trie.second_level_.assign(std::size_t{1} << 16, kNoNode);
  const Node& root = trie.nodes_[0];
  for (std::uint32_t c = root.first_child; c < root.first_child + root.count; ++c) {
    trie.root_child_[label[c]] = c;
    trie.root_token_[label[c]] = trie.nodes_[c].token;
    const Node& first = trie.nodes_[c];
    for (std::uint32_t g = first.first_child; g < first.first_child + first.count; ++g) {
      trie.second_level_[(std::size_t{label[c]} << 8) | label[g]] = g;
    }
  }
  trie.nodes_.shrink_to_fit();
  trie.places_.shrink_to_fit();
  return trie;
}

}  // namespace druvo::bpe
