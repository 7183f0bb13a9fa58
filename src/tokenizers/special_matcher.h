#pragma once
// Finds special-token spellings in running text with one left-to-right pass: the
// leftmost-longest, non-overlapping, unanchored byte automaton of base/aho_corasick.h
// over the tokenizer's list of spellings.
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

#include "base/aho_corasick.h"
#include "base/status.h"
#include "tokenizers/chat_tokenizer.h"

namespace druvo::tokenizers {

class SpecialTokenMatcher {
 public:
  using Match = base::AhoCorasick::Match;

  // The leftmost-longest match that starts at or after `from`, if any.
  std::optional<Match> find(std::string_view text, std::size_t from = 0) const {
    return automaton_.find(text, from);
  }

  const base::AhoCorasick& automaton() const { return automaton_; }

  // SpecialTokenMatcher { patterns: 26, states: 312, byte_classes: 41 }
  std::string debug() const;

 private:
  friend base::StatusOr<SpecialTokenMatcher> build_special_token_matcher(std::span<const std::string>,
                                                                         std::size_t);
  explicit SpecialTokenMatcher(base::AhoCorasick automaton) : automaton_(std::move(automaton)) {}

  base::AhoCorasick automaton_;
};

// Most states the builder accepts by default.
inline constexpr std::size_t kMaxSpecialMatcherStates = std::size_t{1} << 24;

// Builds the matcher over `spellings` (pattern i is spellings[i]). Fails with
// INVALID_ARGUMENT for an empty list, an empty spelling or a repeated spelling, and for an
// automaton of more than `max_states` states.
base::StatusOr<SpecialTokenMatcher> build_special_token_matcher(
    std::span<const std::string> spellings, std::size_t max_states = kMaxSpecialMatcherStates);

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
