#pragma once
// Finds special-token spellings in running text with one left-to-right pass: an
// Aho-Corasick automaton, leftmost-longest, non-overlapping, unanchored, over bytes.
//
// Of all matches the one that starts first wins; among matches that start at the same
// position, the longest. The next search starts where the previous match ended.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "tokenizers/chat_tokenizer.h"

namespace druvo::tokenizers {

class SpecialTokenMatcher {
 public:
  struct Match {
    std::size_t start = 0;
    std::size_t end = 0;
    std::uint32_t pattern = 0;  // index into the list the matcher was built from
    bool operator==(const Match&) const = default;
  };

  // The leftmost-longest match that starts at or after `from`, if any.
  std::optional<Match> find(std::string_view text, std::size_t from = 0) const;

  std::size_t pattern_count() const { return patterns_.size(); }
  const std::string& pattern(std::size_t i) const { return patterns_[i]; }
  std::size_t state_count() const { return depth_.size(); }

  // SpecialTokenMatcher { patterns: 26, states: 312, byte_classes: 41 }
  std::string debug() const;

 private:
  friend base::StatusOr<SpecialTokenMatcher> build_special_token_matcher(std::span<const std::string>,
                                                                         std::size_t);
  using State = std::uint32_t;

  std::vector<std::string> patterns_;
  std::uint8_t byte_class_[256] = {};
  std::uint32_t class_count_ = 0;
  bool starts_match_[256] = {};     // bytes that begin some pattern
  std::vector<State> next_;         // state * class_count_ + class -> state (failures folded in)
  std::vector<std::uint32_t> depth_;     // length of the state's prefix
  std::vector<std::uint32_t> out_len_;   // longest pattern ending in this state, 0 for none
  std::vector<std::uint32_t> out_pattern_;
};

// Largest automaton (states times byte classes) the builder accepts by default.
inline constexpr std::size_t kMaxSpecialMatcherTransitions = std::size_t{1} << 25;

// Builds the matcher over `spellings` (pattern i is spellings[i]). Fails with
// INVALID_ARGUMENT for an empty list, an empty spelling or a repeated spelling, and for an
// automaton larger than `max_transitions`.
base::StatusOr<SpecialTokenMatcher> build_special_token_matcher(
    std::span<const std::string> spellings, std::size_t max_transitions = kMaxSpecialMatcherTransitions);

// Encodes `text`, cutting out every special spelling the matcher finds: each stretch
// between spellings goes to `encode_ordinary(stretch, out)` as a text of its own, each
// matched spelling to `encode_special(spelling)`. Ids come out in text order; the first
// error ends the call.
//
// `encode_ordinary` is called as `TokResult<void>(std::string_view, std::vector<TokenId>&)`
// and appends; `encode_special` as `TokResult<TokenId>(std::string_view)`.
template <class EncodeOrdinary, class EncodeSpecial>
TokResult<std::vector<TokenId>> split_on_special_spellings(std::string_view text, const SpecialTokenMatcher& matcher,
                                                            EncodeOrdinary&& encode_ordinary,
                                                            EncodeSpecial&& encode_special) {
  std::vector<TokenId> out;
  std::size_t pos = 0;
  while (auto match = matcher.find(text, pos)) {
    if (auto r = encode_ordinary(text.substr(pos, match->start - pos), out); !r) {
      return std::unexpected(std::move(r.error()));
    }
    auto id = encode_special(text.substr(match->start, match->end - match->start));
    if (!id) return std::unexpected(std::move(id.error()));
    out.push_back(*id);
    pos = match->end;
  }
  if (auto r = encode_ordinary(text.substr(pos), out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace druvo::tokenizers
