#include "bpe/token_trie.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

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
  trie.build_char_steps(label);
  return trie;
}

void TokenTrie::build_char_steps(const std::vector<std::uint8_t>& label) {
  char_root_.clear();
  char_edges_.clear();
  char_edge_count_ = 0;
  const auto is_lead = [](std::uint8_t b) { return (b & 0xF0u) == 0xE0u; };
  const auto is_continuation = [](std::uint8_t b) { return (b & 0xC0u) == 0x80u; };
  const auto children = [this](std::uint32_t v) {
    const Node& n = nodes_[v];
    return std::pair<std::uint32_t, std::uint32_t>{n.first_child, n.first_child + n.count};
  };
  const auto word_of = [&](std::uint32_t c, std::uint32_t g, std::uint32_t h) {
    return std::uint32_t{label[c]} | (std::uint32_t{label[g]} << 8) | (std::uint32_t{label[h]} << 16);
  };
  // Calls f(c, g, h) for every path lead byte, continuation byte, continuation byte below v.
  const auto for_each_step = [&](std::uint32_t v, auto&& f) {
    const auto [c_lo, c_hi] = children(v);
    for (std::uint32_t c = c_lo; c < c_hi; ++c) {
      if (!is_lead(label[c])) continue;
      const auto [g_lo, g_hi] = children(c);
      for (std::uint32_t g = g_lo; g < g_hi; ++g) {
        if (!is_continuation(label[g])) continue;
        const auto [h_lo, h_hi] = children(g);
        for (std::uint32_t h = h_lo; h < h_hi; ++h) {
          if (is_continuation(label[h])) f(c, g, h);
        }
      }
    }
  };

  // The block of each node other than the root with steps below it, in node order: 2^k
  // entries for n steps, at least one of them empty and, from four steps on, at most two
  // thirds full (a block of four entries fills one cache line).
  struct Block {
    std::uint32_t node;
    std::uint32_t start;
    std::uint32_t k;
  };
  std::vector<Block> blocks;
  std::size_t total = 0;
  for (std::uint32_t v = 1; v < nodes_.size(); ++v) {
    std::size_t steps = 0;
    for_each_step(v, [&](std::uint32_t, std::uint32_t, std::uint32_t) { ++steps; });
    if (steps == 0) continue;
    const std::size_t need = steps < 4 ? steps + 1 : steps + steps / 2;
    std::uint32_t k = 1;
    while ((std::size_t{1} << k) < need) ++k;
    if (k > kMaxBlockLog || total + (std::size_t{1} << k) > 0xFFFFFFFFu) {
      char_edge_count_ = 0;
      return;  // walks go a byte at a time
    }
    blocks.push_back(Block{v, static_cast<std::uint32_t>(total), k});
    total += std::size_t{1} << k;
    char_edge_count_ += steps;
  }
  // The block of node h, or none (k = 0).
  const auto block_of = [&](std::uint32_t h) {
    const auto it = std::lower_bound(blocks.begin(), blocks.end(), h,
                                     [](const Block& b, std::uint32_t node) { return b.node < node; });
    return it != blocks.end() && it->node == h ? *it : Block{h, 0, 0};
  };

  // What node h has below it, in the bits of a step's head.
  const auto below = [&](std::uint32_t h, std::uint32_t k) {
    std::uint32_t bits = k << kBlockShift;
    const auto [c_lo, c_hi] = children(h);
    for (std::uint32_t c = c_lo; c < c_hi; ++c) {
      if (!is_lead(label[c])) {
        bits |= kOtherChildren;
        continue;
      }
      if (nodes_[c].token != kNoRank) bits |= kPartialTokens;
      const auto [g_lo, g_hi] = children(c);
      for (std::uint32_t g = g_lo; g < g_hi; ++g) {
        if (is_continuation(label[g]) && nodes_[g].token != kNoRank) bits |= kPartialTokens;
      }
    }
    return bits;
  };
  // The step to h (or to no node: kNoNode) given the step's best token and its length.
  const auto step_to = [&](std::uint32_t word, std::uint32_t h, Rank token, std::uint32_t token_len) {
    CharStep step;
    step.head = word | (token_len << kStepLengthShift);
    step.token = token;
    if (h != kNoNode) {
      const Block b = block_of(h);
      step.head |= below(h, b.k);
      step.node = h;
      step.block = b.start;
    }
    return step;
  };
  // The best token and its length after the first two bytes c, g of a step.
  const auto partial = [&](std::uint32_t c, std::uint32_t g) -> std::pair<Rank, std::uint32_t> {
    if (nodes_[g].token != kNoRank) return {nodes_[g].token, 2};
    if (nodes_[c].token != kNoRank) return {nodes_[c].token, 1};
    return {kNoRank, 0};
  };

  // From the root: every code gets the longest token among its first one, two and three
  // bytes, and the node three bytes down.
  char_root_.assign(std::size_t{1} << 16, CharStep{});
  {
    const auto [c_lo, c_hi] = children(0);
    for (std::uint32_t c = c_lo; c < c_hi; ++c) {
      if (!is_lead(label[c])) continue;
      const std::uint32_t lead_bits = std::uint32_t{label[c] & 0x0Fu} << 12;
      const Rank t1 = nodes_[c].token;
      for (std::uint32_t rest = 0; rest < (1u << 12); ++rest) {
        char_root_[lead_bits | rest] = t1 == kNoRank ? CharStep{} : step_to(0, kNoNode, t1, 1);
      }
      const auto [g_lo, g_hi] = children(c);
      for (std::uint32_t g = g_lo; g < g_hi; ++g) {
        if (!is_continuation(label[g])) continue;
        const std::uint32_t mid_bits = lead_bits | (std::uint32_t{label[g] & 0x3Fu} << 6);
        const auto [t2, len2] = partial(c, g);
        for (std::uint32_t last = 0; last < 64; ++last) {
          char_root_[mid_bits | last] = step_to(0, kNoNode, t2, len2);
        }
        const auto [h_lo, h_hi] = children(g);
        for (std::uint32_t h = h_lo; h < h_hi; ++h) {
          if (!is_continuation(label[h])) continue;
          const bool own = nodes_[h].token != kNoRank;
          char_root_[mid_bits | (label[h] & 0x3Fu)] = step_to(0, h, own ? nodes_[h].token : t2, own ? 3 : len2);
        }
      }
    }
  }

  // Below the other nodes: each node's steps in its block.
  char_edges_.assign(total, CharStep{});
  for (const Block& b : blocks) {
    const std::uint32_t k = b.k;
    CharStep* block = char_edges_.data() + b.start;
    for_each_step(b.node, [&](std::uint32_t c, std::uint32_t g, std::uint32_t h) {
      const std::uint32_t word = word_of(c, g, h);
      const auto [t2, len2] = partial(c, g);
      const bool own = nodes_[h].token != kNoRank;
      std::uint32_t i = block_slot(word, k);
      while ((block[i].head & kWordMask) != 0) i = (i + 1) & ((1u << k) - 1);
      block[i] = step_to(word, h, own ? nodes_[h].token : t2, own ? 3 : len2);
    });
  }
}

}  // namespace druvo::bpe
