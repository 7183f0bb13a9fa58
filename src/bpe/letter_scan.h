#pragma once
// The letter branches of the letter-case split patterns, for the scanners that stand in for
// them (the o200k scanner, and those of Nemotron 3 and Kimi):
//
//   [^\r\n\p{L}\p{N}]?[upper class]*[lower class]+C
//   |[^\r\n\p{L}\p{N}]?[upper class]+[lower class]*C
//
// with C an optional contraction where the pattern has one. Each scanner classifies
// characters with its own class table; `Rules` names its bits and what it adds:
//
//   static constexpr std::uint8_t kLead, kUpper, kLower
//       the class bits of the optional leading character and of the two letter classes;
//   static constexpr bool kContractions
//       whether a contraction may follow the letters;
//   static constexpr bool kWideRuns
//       whether the runs go on beyond ASCII by the scanner's own steps over many
//       characters at once; then
//       template <class Cls> static auto upper_run(const Cls&, std::string_view text, std::size_t i)
//           the run of upper-class characters from i (at a character beyond ASCII), as
//           {end, last_also_end}: where it ends, and the end of its last character that is
//           also lower-class (0 if none); it may stop early, the scan goes on after it;
//       template <class Cls> static std::size_t lower_run(const Cls&, std::string_view text, std::size_t i)
//           the same for the run of lower-class characters, its end.
//
// `Cls` is the scanner's classifier: cls.in_run(text, pos) is the class (len, bits) of the
// character at pos, or no class (bits 0) at the end of the text.
#include <cstddef>
#include <string_view>

#include "bpe/scanner.h"

namespace druvo::bpe::scanner_detail {

// The letter branches from `start`, `first` being the class of the character there (none
// at the end of the text), optionally taking it as the leading character: upper-class
// characters, then the longest run of lower-class ones (the first branch) if there is one;
// else, if the upper run held a character of both classes, its last such character is the
// lower run (the first branch again, the characters after it being upper-only); else the
// upper run alone (the second branch). Each character is classified once.
template <class Rules, class Cls, class CharClass>
LetterScan scan_letters(const Cls& cls, std::string_view text, std::size_t start, CharClass first, bool allow_lead) {
  const std::size_t n = text.size();
  std::size_t cur = start;
  CharClass c = first;
  if (allow_lead && (c.bits & Rules::kLead)) {
    cur += c.len;
    c = cls.in_run(text, cur);
  }
  if (cur == n) return {start, LetterScanOutcome::kNoMatch};

  // The upper run; remember the end of its last character that is also lower-class.
  std::size_t u = cur;
  std::size_t last_both_end = 0;
  bool has_both = false;
  const auto wide_at = [&](std::size_t at) { return at < n && static_cast<unsigned char>(text[at]) >= 0x80; };
  while (c.bits & Rules::kUpper) {
    u += c.len;
    if (c.bits & Rules::kLower) {
      has_both = true;
      last_both_end = u;
    }
    if constexpr (Rules::kWideRuns) {
      if (wide_at(u)) {
        const auto run = Rules::upper_run(cls, text, u);
        if (run.last_also_end != 0) {
          has_both = true;
          last_both_end = run.last_also_end;
        }
        u = run.end;
      }
    }
    c = cls.in_run(text, u);
  }
  // The lower run from u, where c is the class of the character ending the upper run.
  std::size_t l = u;
  while (c.bits & Rules::kLower) {
    l += c.len;
    if constexpr (Rules::kWideRuns) {
      if (wide_at(l)) l = Rules::lower_run(cls, text, l);
    }
    c = cls.in_run(text, l);
  }

  LetterScan found;
  if (l > u) {
    found = {l, LetterScanOutcome::kLowerRun};
  } else if (has_both) {
    // The last character that is in both classes serves as the lower run; the characters
    // after it are upper-only and the one at u is not lower-class.
    found = {last_both_end, LetterScanOutcome::kLowerRun};
  } else if (u == cur) {
    return {start, LetterScanOutcome::kNoMatch};
  } else {
    found = {u, LetterScanOutcome::kUpperRun};
  }
  if constexpr (Rules::kContractions) {
    if (found.end < n && text[found.end] == '\'') found.end += O200kScanner::contraction_len(text.substr(found.end));
  }
  return found;
}

}  // namespace druvo::bpe::scanner_detail
