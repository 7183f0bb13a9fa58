#include "base/aho_corasick.h"

#include <fmt/format.h>

#include <algorithm>

namespace druvo::base {

StatusOr<AhoCorasick> AhoCorasick::build(std::span<const std::string> patterns, const Options& options) {
  std::vector<std::string_view> views(patterns.begin(), patterns.end());
  return build(std::span<const std::string_view>(views), options);
}

StatusOr<AhoCorasick> AhoCorasick::build(std::span<const std::string_view> patterns, const Options& options) {
  AhoCorasick ac;
  ac.pattern_count_ = patterns.size();

  // Non-empty patterns sorted by their bytes; equal patterns keep their order, so the
  // first of them comes first. A pattern sorts before every longer one it begins.
  std::vector<std::uint32_t> order;
  order.reserve(patterns.size());
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    if (!patterns[p].empty()) order.push_back(static_cast<std::uint32_t>(p));
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return patterns[a] < patterns[b]; });

  // Byte classes: every byte that occurs in a pattern gets a class of its own; all other
  // bytes share class 0 and always lead back to the root.
  bool used[256] = {};
  for (const std::uint32_t p : order) {
    for (const unsigned char c : patterns[p]) used[c] = true;
    ac.starts_match_[static_cast<unsigned char>(patterns[p][0])] = true;
  }
  ac.class_count_ = 1;
  for (int b = 0; b < 256; ++b) {
    ac.byte_class_[b] = used[b] ? static_cast<std::uint8_t>(ac.class_count_++) : 0;
  }

  // The trie, breadth first: state i stands for the run order[lo, hi) of patterns that
  // share its first `depth` bytes; its children are consecutive and sorted by byte.
  struct Range {
    std::uint32_t lo;
    std::uint32_t hi;
  };
  const auto too_large = [&] {
    return std::unexpected(
        Status(CanonicalCode::InvalidArgument,
               fmt::format("automaton too large: the patterns need more than {} states", options.max_states)));
  };
  if (options.max_states < 1) return too_large();
  std::vector<Range> ranges;
  const auto add_state = [&](Range r, std::uint32_t depth, std::uint8_t label) {
    ranges.push_back(r);
    ac.depth_.push_back(depth);
    ac.label_.push_back(label);
    ac.out_len_.push_back(0);
    ac.out_pattern_.push_back(0);
    ac.first_child_.push_back(0);
    ac.child_count_.push_back(0);
  };
  add_state(Range{0, static_cast<std::uint32_t>(order.size())}, 0, 0);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const Range r = ranges[i];
    const std::uint32_t depth = ac.depth_[i];
    std::uint32_t k = r.lo;
    if (k < r.hi && patterns[order[k]].size() == depth) {
      ac.out_len_[i] = depth;
      ac.out_pattern_[i] = order[k];
    }
    while (k < r.hi && patterns[order[k]].size() == depth) ++k;
    const auto first = static_cast<State>(ranges.size());
    while (k < r.hi) {
      const auto b = static_cast<std::uint8_t>(patterns[order[k]][depth]);
      std::uint32_t j = k + 1;
      while (j < r.hi && static_cast<std::uint8_t>(patterns[order[j]][depth]) == b) ++j;
      if (ranges.size() >= options.max_states || ranges.size() >= kNoState) return too_large();
      add_state(Range{k, j}, depth + 1, b);
      k = j;
    }
    ac.first_child_[i] = first;
    ac.child_count_[i] = static_cast<std::uint16_t>(ranges.size() - first);
  }
  ranges = {};
  const std::size_t states = ac.depth_.size();

  ac.root_next_.assign(256, 0);
  for (State c = ac.first_child_[0]; c < ac.first_child_[0] + ac.child_count_[0]; ++c) {
    ac.root_next_[ac.label_[c]] = c;
  }

  // Failure links in breadth-first order (a failure state is always shallower, hence
  // earlier). A state that ends no pattern of its own takes the longest pattern of its
  // failure state: the longest pattern that ends where the state's prefix ends.
  ac.fail_.assign(states, 0);
  for (State u = 0; u < states; ++u) {
    if (u != 0 && ac.out_len_[u] == 0 && ac.out_len_[ac.fail_[u]] != 0) {
      ac.out_len_[u] = ac.out_len_[ac.fail_[u]];
      ac.out_pattern_[u] = ac.out_pattern_[ac.fail_[u]];
    }
    for (State v = ac.first_child_[u]; v < ac.first_child_[u] + ac.child_count_[u]; ++v) {
      ac.fail_[v] = u == 0 ? 0 : ac.step_sparse(ac.fail_[u], ac.label_[v]);
    }
  }

  const std::uint32_t classes = ac.class_count_;
  ac.dense_ = states * classes <= options.max_dense_transitions;
  if (ac.dense_) {
    // The full table: a missing edge leads where the failure state's edge leads.
    ac.next_.assign(states * classes, 0);
    for (State u = 0; u < states; ++u) {
      const std::size_t row = std::size_t{u} * classes;
      if (u != 0) {
        const std::size_t fail_row = std::size_t{ac.fail_[u]} * classes;
        std::copy_n(ac.next_.begin() + static_cast<std::ptrdiff_t>(fail_row), classes,
                    ac.next_.begin() + static_cast<std::ptrdiff_t>(row));
      }
      for (State v = ac.first_child_[u]; v < ac.first_child_[u] + ac.child_count_[u]; ++v) {
        ac.next_[row + ac.byte_class_[ac.label_[v]]] = v;
      }
    }
    ac.first_child_ = {};
    ac.child_count_ = {};
    ac.label_ = {};
    ac.fail_ = {};
    ac.root_next_ = {};
  }
  return ac;
}

AhoCorasick::State AhoCorasick::child(State state, std::uint8_t b) const noexcept {
  State lo = first_child_[state];
  State hi = lo + child_count_[state];
  while (hi - lo > 8) {
    const State mid = lo + (hi - lo) / 2;
    if (label_[mid] <= b) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  for (; lo < hi; ++lo) {
    if (label_[lo] == b) return lo;
  }
  return kNoState;
}

AhoCorasick::State AhoCorasick::step_sparse(State state, std::uint8_t b) const noexcept {
  for (;;) {
    if (state == 0) return root_next_[b];
    const State c = child(state, b);
    if (c != kNoState) return c;
    state = fail_[state];
  }
}

template <bool kDense>
std::optional<AhoCorasick::Match> AhoCorasick::find_impl(std::string_view text, std::size_t from) const {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::uint32_t classes = class_count_;
  std::size_t i = from;
  State state = 0;
  bool found = false;
  Match best;
  while (i < n) {
    if (state == 0) {
      // At the root nothing is in progress: skip to the next byte that can begin a match.
      while (i < n && !starts_match_[data[i]]) ++i;
      if (i == n) break;
    }
    if constexpr (kDense) {
      state = next_[std::size_t{state} * classes + byte_class_[data[i]]];
    } else {
      state = step_sparse(state, data[i]);
    }
    ++i;
    if (const std::uint32_t len = out_len_[state]; len != 0) {
      // The longest pattern ending here has the earliest start of all that end here.
      const std::size_t start = i - len;
      if (!found || start < best.start) {
        best = Match{start, i, out_pattern_[state]};
        found = true;
      } else if (start == best.start) {
        best.end = i;
        best.pattern = out_pattern_[state];
      }
    }
    // Every match still in progress starts at i - depth or later; once that is past the
    // best start, nothing can beat the best match.
    if (found && i - depth_[state] > best.start) break;
  }
  if (!found) return std::nullopt;
  return best;
}

template std::optional<AhoCorasick::Match> AhoCorasick::find_impl<true>(std::string_view, std::size_t) const;
template std::optional<AhoCorasick::Match> AhoCorasick::find_impl<false>(std::string_view, std::size_t) const;

std::size_t AhoCorasick::memory_bytes() const noexcept {
  return (depth_.capacity() + out_len_.capacity() + out_pattern_.capacity() + next_.capacity() +
          first_child_.capacity() + fail_.capacity() + root_next_.capacity()) *
             sizeof(std::uint32_t) +
         child_count_.capacity() * sizeof(std::uint16_t) + label_.capacity();
}

}  // namespace druvo::base
