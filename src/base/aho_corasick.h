#pragma once
// AhoCorasick: finds any of a list of byte strings in running text with one left-to-right
// pass, whatever the number of patterns. Matching is leftmost-longest, non-overlapping,
// unanchored, over bytes and case-sensitive: of all matches the one that starts first
// wins; among matches that start at the same position, the longest. A caller that wants
// every match searches again from the end of the previous one.
//
// The automaton is a trie of the patterns in breadth-first order with failure links. A
// small automaton also gets a full transition table (states times byte classes), so that
// a search reads one entry per byte; a large one keeps only its trie edges and follows
// failure links, so that its size stays proportional to the total length of the
// patterns.
//
// An automaton never changes after construction; any number of threads search it at once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace druvo::base {

class AhoCorasick {
 public:
  struct Match {
    std::size_t start = 0;
    std::size_t end = 0;
    std::uint32_t pattern = 0;  // index into the list the automaton was built from
    bool operator==(const Match&) const = default;
  };

  struct Options {
    // An automaton with more states than this is refused.
    std::size_t max_states = std::size_t{0xFFFFFFFEu};
    // The full transition table is built while states times byte classes stays at or
    // below this; a larger automaton follows failure links instead.
    std::size_t max_dense_transitions = std::size_t{1} << 21;
  };

  AhoCorasick() = default;

  // Builds the automaton over `patterns` (pattern i is patterns[i]). An empty pattern is
  // never found; of equal patterns the first is reported. Fails with INVALID_ARGUMENT
  // when the automaton would have more than `options.max_states` states.
  static StatusOr<AhoCorasick> build(std::span<const std::string_view> patterns, const Options& options);
  static StatusOr<AhoCorasick> build(std::span<const std::string_view> patterns) {
    return build(patterns, Options{});
  }
  static StatusOr<AhoCorasick> build(std::span<const std::string> patterns, const Options& options);
  static StatusOr<AhoCorasick> build(std::span<const std::string> patterns) { return build(patterns, Options{}); }

  // The leftmost-longest match that starts at or after `from`, if any.
  std::optional<Match> find(std::string_view text, std::size_t from = 0) const {
    return dense_ ? find_impl<true>(text, from) : find_impl<false>(text, from);
  }

  std::size_t pattern_count() const noexcept { return pattern_count_; }
  std::size_t state_count() const noexcept { return depth_.size(); }
  std::size_t byte_class_count() const noexcept { return class_count_; }
  // Whether searches read the full transition table.
  bool is_dense() const noexcept { return dense_; }
  std::size_t memory_bytes() const noexcept;

 private:
  using State = std::uint32_t;

  template <bool kDense>
  std::optional<Match> find_impl(std::string_view text, std::size_t from) const;
  // The state reached from `state` on byte `b`, following failure links.
  State step_sparse(State state, std::uint8_t b) const noexcept;
  // The trie child of `state` on byte `b`, or kNoState.
  State child(State state, std::uint8_t b) const noexcept;

  static constexpr State kNoState = 0xFFFFFFFFu;

  std::size_t pattern_count_ = 0;
  bool dense_ = true;
  std::uint8_t byte_class_[256] = {};
  std::uint32_t class_count_ = 1;
  bool starts_match_[256] = {};        // bytes that begin some pattern
  std::vector<std::uint32_t> depth_;   // length of the state's prefix
  std::vector<std::uint32_t> out_len_;      // longest pattern ending in this state, 0 for none
  std::vector<std::uint32_t> out_pattern_;  // its index
  // Dense form: state * class_count_ + class -> state, failure links folded in.
  std::vector<State> next_;
  // Sparse form: the trie (children of a state are consecutive, sorted by byte), the
  // failure link of every state, and the root's transitions by byte.
  std::vector<State> first_child_;
  std::vector<std::uint16_t> child_count_;
  std::vector<std::uint8_t> label_;  // the byte that leads into each state
  std::vector<State> fail_;
  std::vector<State> root_next_;
};

}  // namespace druvo::base
