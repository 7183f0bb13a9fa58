#pragma once
// Split and search patterns on PCRE2 (8-bit, UTF + UCP, JIT).
//
// A `Regex` is cheap to copy: every copy shares one compiled program. Matching state
// (match data, JIT stack, match context) is kept per thread, so any number of threads
// may search with the same `Regex` at once.
//
// Patterns are written in the usual split-pattern dialect and translated before PCRE2
// sees them:
//   - `\s` is exactly the Unicode White_Space property and `\S` its complement (PCRE2's
//     own `\s` also takes U+180E);
//   - `\p{Han}` (also `Hani`, `sc=Han`, `Script=Han`) is the Han script, not PCRE2's
//     script-extension set, which takes CJK punctuation as well; `\p{scx=Han}` is the
//     extension set. Both come from Unicode 16 data;
//   - bracketed classes may nest (`[a[bc]]`) and combine with `&&` (intersection), `--`
//     (difference) and `~~` (symmetric difference);
//   - POSIX classes (`[[:alpha:]]`) are ASCII only, and `\x7F`, `\x{..}`, `\u....`,
//     `\u{..}`, `\U........` and `\U{..}` are code point escapes;
//   - `$` matches only at the very end and `.` matches anything but a line feed.
// Other general-category properties (`\p{L}`, `\p{Lu}`, ...) are PCRE2's own tables.
//
// Subjects must be valid UTF-8; an invalid subject is reported as a match error, never
// read past its end.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace druvo::base {

struct RegexError {
  enum class Kind : std::uint8_t { Compile, Match };

  Kind kind = Kind::Compile;
  int code = 0;             // PCRE2's error number; 0 for errors found by the translation
  std::size_t offset = 0;   // compile errors: byte offset in the pattern as given
  std::string message;      // the engine's (or the translation's) description

  // Compile errors: "regex parse error at offset {}: {}"; match errors: the message.
  std::string to_text() const;
  bool operator==(const RegexError&) const = default;
};

struct RegexMatch {
  std::size_t start = 0;
  std::size_t end = 0;

  bool empty() const { return start == end; }
  bool operator==(const RegexMatch&) const = default;
};

// A match with its capture groups: groups[0] is the whole match, groups[k] group k, absent
// when the group took no part in the match.
struct RegexCaptures {
  std::vector<std::optional<RegexMatch>> groups;

  const RegexMatch& whole() const { return *groups[0]; }
  // The text of group k in `subject`, or absent when the group took no part.
  std::optional<std::string_view> group(std::string_view subject, std::size_t k) const {
    if (k >= groups.size() || !groups[k]) return std::nullopt;
    return subject.substr(groups[k]->start, groups[k]->end - groups[k]->start);
  }
  bool operator==(const RegexCaptures&) const = default;
};

// Limits of one search. The defaults are far above what any split pattern needs on real
// input (a run of many megabytes of one character class stays well inside them).
struct RegexLimits {
  std::uint32_t match_limit = 4'000'000'000u;
  std::size_t jit_stack_max = std::size_t{256} << 20;
};

// The result of translating a pattern (exposed for tests and debugging).
struct TranslatedPattern {
  std::string pcre2_pattern;
  // (offset in pcre2_pattern, offset in the original pattern) at every translated token,
  // increasing, for mapping PCRE2's compile error offsets back.
  std::vector<std::pair<std::size_t, std::size_t>> offset_map;
};

std::expected<TranslatedPattern, RegexError> translate_pattern(std::string_view pattern);

class Regex {
 public:
  static std::expected<Regex, RegexError> compile(std::string_view pattern);
  // A pattern that matches `text` literally (every ASCII punctuation character escaped).
  static std::string escape(std::string_view text);

  // The pattern as given, and the text PCRE2 compiled.
  const std::string& pattern() const;
  const std::string& pcre2_pattern() const;
  bool uses_jit() const;

  // Leftmost match that starts at or after `start` (a start inside a character moves on
  // to the next character). The whole of `text` is the subject: anchors and look-around
  // see its ends. `text_checked` skips the UTF-8 check of `text` when the caller has
  // already had a search on this very text succeed or fail without error.
  std::expected<std::optional<RegexMatch>, RegexError> find_at(std::string_view text,
                                                               std::size_t start,
                                                               bool text_checked = false) const;

  // Every non-overlapping match, left to right. After an empty match the search moves on
  // by one character; an empty match that begins where the previous match ended is
  // skipped. `on_match(RegexMatch)` is called for each match; when it returns a bool,
  // false ends the walk there (no further search is made).
  template <class F>
  std::expected<void, RegexError> for_each_match(std::string_view text, F&& on_match) const {
    const int program = program_for(text);
    return iterate(
        text, [&](std::size_t pos, bool checked) { return find_in(text, pos, checked, program); },
        [](const RegexMatch& m) { return m; }, on_match);
  }

  std::expected<std::vector<RegexMatch>, RegexError> find_all(std::string_view text) const;

  // find_at with the capture groups. `match_limit`, when given, caps the engine's
  // backtracking for this search below the thread's limit; a search that exceeds it
  // fails with a match error.
  std::expected<std::optional<RegexCaptures>, RegexError> captures_at(
      std::string_view text, std::size_t start, std::optional<std::uint32_t> match_limit = std::nullopt,
      bool text_checked = false) const;

  // for_each_match with the capture groups of each match (`on_match` may end the walk the
  // same way).
  template <class F>
  std::expected<void, RegexError> for_each_captures(std::string_view text, std::optional<std::uint32_t> match_limit,
                                                    F&& on_match) const {
    const int program = program_for(text);
    return iterate(
        text,
        [&](std::size_t pos, bool checked) { return captures_in(text, pos, match_limit, checked, program); },
        [](const RegexCaptures& c) { return c.whole(); }, on_match);
  }

  // Regex("pattern") with the pattern quoted.
  std::string debug() const;

  // Limits used by searches on the calling thread (for tests of the limits themselves).
  static void set_thread_limits(const RegexLimits& limits);
  static RegexLimits thread_limits();

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  // The compiled program that serves a text: the full one, whose category classes follow
  // the library's Unicode tables, or a plain one on PCRE2's own character data, faster and
  // answering the same on a text with no code point the two classify differently. A text
  // is looked at once per search loop.
  static constexpr int kFullProgram = 1;
  static constexpr int kPlainProgram = 0;
  int program_for(std::string_view text) const;
  std::expected<std::optional<RegexMatch>, RegexError> find_in(std::string_view text, std::size_t start,
                                                               bool text_checked, int program) const;
  std::expected<std::optional<RegexCaptures>, RegexError> captures_in(std::string_view text, std::size_t start,
                                                                     std::optional<std::uint32_t> match_limit,
                                                                     bool text_checked, int program) const;
  static std::size_t next_char_boundary(std::string_view text, std::size_t pos);

  // The loop of for_each_match: `find(pos, checked)` searches from pos, `whole(found)`
  // is the found value's whole match.
  template <class Find, class Whole, class F>
  static std::expected<void, RegexError> iterate(std::string_view text, Find&& find, Whole&& whole, F& on_match) {
    std::size_t pos = 0;
    std::size_t last_end = SIZE_MAX;
    bool checked = false;
    while (pos <= text.size()) {
      auto found = find(pos, checked);
      if (!found) return std::unexpected(std::move(found.error()));
      checked = true;
      if (!found->has_value()) break;
      const RegexMatch m = whole(**found);
      if (m.empty() && m.end == last_end) {
        pos = next_char_boundary(text, pos);
        continue;
      }
      if constexpr (std::is_same_v<std::invoke_result_t<F&, decltype(**found)>, bool>) {
        if (!on_match(**found)) break;
      } else {
        on_match(**found);
      }
      last_end = m.end;
      pos = m.end;
    }
    return {};
  }

  std::shared_ptr<const Impl> impl_;
};

}  // namespace druvo::base
