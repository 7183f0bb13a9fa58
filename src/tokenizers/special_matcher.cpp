#include "tokenizers/special_matcher.h"

#include <fmt/format.h>

#include <deque>
#include <unordered_set>

namespace druvo::tokenizers {

namespace {
constexpr std::uint32_t kNoState = 0xFFFFFFFFu;
}

base::StatusOr<SpecialTokenMatcher> build_special_token_matcher(std::span<const std::string> spellings,
                                                                std::size_t max_transitions) {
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
    std::unordered_set<std::string_view> distinct(spellings.begin(), spellings.end());
    if (distinct.size() < spellings.size()) {
      return std::unexpected(
          Status(CanonicalCode::InvalidArgument, "special-token matcher contains duplicate spellings"));
    }
  }

  SpecialTokenMatcher m;
  m.patterns_.assign(spellings.begin(), spellings.end());

  // Byte classes: every byte that occurs in a spelling gets a class of its own; all other
  // bytes share class 0 and always lead back to the root.
  bool used[256] = {};
  for (const auto& s : spellings) {
    for (unsigned char c : s) used[c] = true;
  }
  m.class_count_ = 1;
  for (int b = 0; b < 256; ++b) {
    m.byte_class_[b] = used[b] ? static_cast<std::uint8_t>(m.class_count_++) : 0;
  }
  const std::uint32_t classes = m.class_count_;

  // The trie. Its size is bounded by the total length of the spellings; refuse an
  // automaton whose transition table would be unreasonably large.
  std::size_t total_len = 1;
  for (const auto& s : spellings) total_len += s.size();
  std::vector<std::uint32_t> trie;  // state * classes + class -> child or kNoState
  trie.reserve(std::min(total_len, max_transitions / classes + 1) * classes);
  auto add_state = [&](std::uint32_t depth) -> std::uint32_t {
    trie.insert(trie.end(), classes, kNoState);
    m.depth_.push_back(depth);
    m.out_len_.push_back(0);
    m.out_pattern_.push_back(0);
    return static_cast<std::uint32_t>(m.depth_.size() - 1);
  };
  add_state(0);
  for (std::size_t p = 0; p < spellings.size(); ++p) {
    const std::string& s = spellings[p];
    std::uint32_t state = 0;
    for (unsigned char c : s) {
      std::uint32_t& child = trie[std::size_t{state} * classes + m.byte_class_[c]];
      if (child == kNoState) {
        if ((m.depth_.size() + 1) * classes > max_transitions) {
          return std::unexpected(
              Status(CanonicalCode::InvalidArgument,
                     fmt::format("automaton too large: more than {} states over {} byte classes exceed {} transitions",
                                 m.depth_.size(), classes, max_transitions))
                  .add_context("building special-token matcher"));
        }
        const std::uint32_t fresh = add_state(m.depth_[state] + 1);
        // add_state may have moved the table: index again.
        trie[std::size_t{state} * classes + m.byte_class_[c]] = fresh;
        state = fresh;
      } else {
        state = child;
      }
    }
    m.out_len_[state] = static_cast<std::uint32_t>(s.size());
    m.out_pattern_[state] = static_cast<std::uint32_t>(p);
    m.starts_match_[static_cast<unsigned char>(s[0])] = true;
  }

  // Failure links folded into a full transition table, breadth first. A state that ends
  // no pattern of its own inherits the longest pattern of its failure state.
  m.next_.assign(trie.size(), 0);
  std::vector<std::uint32_t> fail(m.depth_.size(), 0);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t c = 0; c < classes; ++c) {
    const std::uint32_t child = trie[c];
    if (child == kNoState) {
      m.next_[c] = 0;
    } else {
      m.next_[c] = child;
      fail[child] = 0;
      queue.push_back(child);
    }
  }
  while (!queue.empty()) {
    const std::uint32_t state = queue.front();
    queue.pop_front();
    if (m.out_len_[state] == 0 && m.out_len_[fail[state]] != 0) {
      m.out_len_[state] = m.out_len_[fail[state]];
      m.out_pattern_[state] = m.out_pattern_[fail[state]];
    }
    const std::size_t row = std::size_t{state} * classes;
    const std::size_t fail_row = std::size_t{fail[state]} * classes;
    for (std::uint32_t c = 0; c < classes; ++c) {
      const std::uint32_t child = trie[row + c];
      if (child == kNoState) {
        m.next_[row + c] = m.next_[fail_row + c];
      } else {
        m.next_[row + c] = child;
        fail[child] = m.next_[fail_row + c];
        queue.push_back(child);
      }
    }
  }
  return m;
}

std::optional<SpecialTokenMatcher::Match> SpecialTokenMatcher::find(std::string_view text, std::size_t from) const {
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
    state = next_[std::size_t{state} * classes + byte_class_[data[i]]];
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

std::string SpecialTokenMatcher::debug() const {
  return fmt::format("SpecialTokenMatcher {{ patterns: {}, states: {}, byte_classes: {} }}", patterns_.size(),
                     depth_.size(), class_count_);
}

}  // namespace druvo::tokenizers
