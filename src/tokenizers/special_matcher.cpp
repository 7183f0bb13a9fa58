/*
 * Checks a list of special-token spellings and compiles it into the byte automaton that
 * SpecialTokenMatcher wraps. The constructor is private and befriends this builder, so the builder
 * is the only way to get a matcher. The checks run in a fixed order (empty list, empty spelling,
 * repeated spelling) before any automaton is built.
 */
#include "tokenizers/special_matcher.h"

#include <fmt/format.h>

#include <unordered_set>

namespace druvo::tokenizers {

base::StatusOr<SpecialTokenMatcher> build_special_token_matcher(std::span<const std::string> spellings,
                                                                std::size_t max_states) {
  using base::CanonicalCode;
  using base::Status;
  if (spellings.empty()) {
    return std::unexpected(Status(CanonicalCode::InvalidArgument, "special-token matcher requires non-empty spellings"));
  }
  for (const auto& s : spellings) {
    if (s.empty()) {
      return std::unexpected(
          Status(CanonicalCode::InvalidArgument, "special-token matcher requires non-empty spellings"));
    }
  }
  {
    // Repeats are found by size: the set of views collapses equal spellings, so ["a", "a"] gives
    // one entry for two spellings and fails.
    std::unordered_set<std::string_view> distinct(spellings.begin(), spellings.end());
    if (distinct.size() < spellings.size()) {
      return std::unexpected(
          Status(CanonicalCode::InvalidArgument, "special-token matcher contains duplicate spellings"));
    }
  }
  base::AhoCorasick::Options options;
  options.max_states = max_states;
  auto automaton = base::AhoCorasick::build(spellings, options);
  // A state-limit or other build failure keeps its own code and gains this context.
  if (!automaton) return std::unexpected(std::move(automaton.error()).add_context("building special-token matcher"));
  return SpecialTokenMatcher(std::move(*automaton));
}

std::string SpecialTokenMatcher::debug() const {
  return fmt::format("SpecialTokenMatcher {{ patterns: {}, states: {}, byte_classes: {} }}",
                     automaton_.pattern_count(), automaton_.state_count(), automaton_.byte_class_count());
}

}  // namespace druvo::tokenizers
