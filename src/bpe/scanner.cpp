#include "bpe/scanner.h"

#include <array>
#include <cstdint>
#include <memory>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/panic.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace druvo::bpe {
namespace {

using base::GeneralCategory;

// Character class bits. A character's bits are fixed by its category, its White_Space
// property, and for ASCII by direct comparisons.
enum : std::uint8_t {
  kWhite = 1 << 0,   // White_Space
  kLetter = 1 << 1,  // L*
  kNumber = 1 << 2,  // N*
  kMark = 1 << 3,    // M*
  kUpper = 1 << 4,   // Lu Lt Lm Lo and marks
  kLower = 1 << 5,   // Ll Lm Lo and marks
  kPrefix = 1 << 6,  // neither letter nor number, and not CR or LF
};

constexpr std::uint8_t category_bits(GeneralCategory gc) {
  switch (gc) {
    case GeneralCategory::Lu:
    case GeneralCategory::Lt: return kLetter | kUpper;
    case GeneralCategory::Ll: return kLetter | kLower;
    case GeneralCategory::Lm:
    case GeneralCategory::Lo: return kLetter | kUpper | kLower;
    case GeneralCategory::Mn:
    case GeneralCategory::Mc:
    case GeneralCategory::Me: return kMark | kUpper | kLower | kPrefix;
    case GeneralCategory::Nd:
    case GeneralCategory::Nl:
    case GeneralCategory::No: return kNumber;
    default: return kPrefix;
  }
}

constexpr std::array<std::uint8_t, base::kGeneralCategoryCount> kCategoryBits = [] {
  std::array<std::uint8_t, base::kGeneralCategoryCount> bits{};
  for (int i = 0; i < base::kGeneralCategoryCount; ++i) {
    bits[i] = category_bits(static_cast<GeneralCategory>(i));
  }
  return bits;
}();

constexpr std::array<std::uint8_t, 128> kAsciiBits = [] {
  std::array<std::uint8_t, 128> bits{};
  for (int c = 0; c < 128; ++c) {
    if ((c >= 'A' && c <= 'Z')) {
      bits[c] = kLetter | kUpper;
    } else if (c >= 'a' && c <= 'z') {
      bits[c] = kLetter | kLower;
    } else if (c >= '0' && c <= '9') {
      bits[c] = kNumber;
    } else if (c == '\r' || c == '\n') {
      bits[c] = kWhite;
    } else if ((c >= 0x09 && c <= 0x0D) || c == ' ') {
      bits[c] = kWhite | kPrefix;
    } else {
      bits[c] = kPrefix;
    }
  }
  return bits;
}();

struct CharClass {
  std::uint32_t len;
  std::uint8_t bits;
};

std::uint8_t code_point_bits(char32_t cp) {
  const std::uint8_t bits = kCategoryBits[static_cast<unsigned>(base::general_category(cp))];
  return static_cast<std::uint8_t>(bits | (base::is_white_space(cp) ? kWhite : 0));
}

// The class bits of every code point of the Basic Multilingual Plane, where nearly all
// text beyond ASCII lies: one lookup instead of the property tables' chain. Built on
// first use (64 KiB).
struct BmpClasses {
  std::array<std::uint8_t, 0x10000> bits;
  BmpClasses() {
    for (char32_t cp = 0; cp < 0x10000; ++cp) bits[cp] = code_point_bits(cp);
  }
};

const BmpClasses& bmp_classes() {
  static const BmpClasses classes;
  return classes;
}

// The class of a character that does not start with an ASCII byte.
[[gnu::noinline]] CharClass classify_non_ascii(std::string_view text, std::size_t pos) {
  const base::Utf8Char ch = base::decode_utf8_at(text, pos);
  if (ch.cp < 0x10000) return {ch.len, bmp_classes().bits[ch.cp]};
  return {ch.len, code_point_bits(ch.cp)};
}

// Kept small, so that it is inlined wherever a character is classified: most text is
// ASCII.
inline CharClass classify(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {1, kAsciiBits[b0]};
  return classify_non_ascii(text, pos);
}

// The class bits of the byte at pos when it is ASCII, else 0.
inline std::uint8_t ascii_bits_at(std::string_view text, std::size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  return b < 0x80 ? kAsciiBits[b] : 0;
}

// The piece at p when it is the most common piece of ASCII text: an optional prefix
// character, ASCII capitals, then ASCII small letters, followed by the end of the text
// or by an ASCII character that is no letter and no apostrophe. The first letter branch
// of the pattern matches exactly that; the piece then ends where the small letters end.
// Anything else (no small letter, a character beyond ASCII, a possible contraction)
// returns nothing and goes through the general branches.
inline std::optional<std::size_t> ascii_word_end(std::string_view text, std::size_t p) {
  const std::size_t n = text.size();
  std::size_t i = p;
  if (ascii_bits_at(text, i) & kPrefix) ++i;
  while (i < n && ascii_bits_at(text, i) == (kLetter | kUpper)) ++i;
  const std::size_t lower_start = i;
  while (i < n && ascii_bits_at(text, i) == (kLetter | kLower)) ++i;
  if (i == lower_start) return std::nullopt;
  if (i == n) return i;
  const auto b = static_cast<unsigned char>(text[i]);
  if (b >= 0x80 || (kAsciiBits[b] & kLetter) || b == '\'') return std::nullopt;
  return i;
}

inline bool is_cr_or_lf(char c) { return c == '\r' || c == '\n'; }

// The contraction pattern, compiled once per process; match data per thread.
constexpr std::string_view kContractionPattern = "\\A'(?i:s|t|re|ve|m|ll|d)";

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

const pcre2_code* contraction_code() {
  static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kContractionPattern.data()),
                                         kContractionPattern.size(), PCRE2_UTF | PCRE2_UCP, &error,
                                         &offset, nullptr);
    if (compiled == nullptr) panic("called `Result::unwrap()` on an `Err` value");
    // Without JIT support the interpreter runs the pattern.
    (void)pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
    return std::unique_ptr<pcre2_code, CodeDeleter>(compiled);
  }();
  return code.get();
}

pcre2_match_data* contraction_match_data(const pcre2_code* code) {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) panic("O200kScanner: out of memory for match data");
  return data.get();
}

// A contraction is an apostrophe and at most two letters (at most 2 bytes each, with
// case variants such as U+017F), so a short window decides the match.
constexpr std::size_t kContractionWindow = 16;

}  // namespace

std::size_t O200kScanner::lower_run_end(std::string_view text, std::size_t offset) {
  std::size_t i = offset;
  while (i < text.size()) {
    const CharClass c = classify(text, i);
    if (!(c.bits & kLower)) break;
    i += c.len;
  }
  return i;
}

std::size_t O200kScanner::contraction_len(std::string_view text) {
  if (text.empty() || text[0] != '\'') return 0;
  const pcre2_code* code = contraction_code();
  std::string_view window = text.substr(0, base::utf8_floor_boundary(text, kContractionWindow));
  if (auto valid = base::validate_utf8(window); !valid) {
    window = window.substr(0, valid.error().valid_up_to());
  }
  pcre2_match_data* data = contraction_match_data(code);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(window.data()), window.size(), 0,
                             PCRE2_NO_UTF_CHECK, data, nullptr);
  if (rc < 0) return 0;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  return ovector[1] - ovector[0];
}

LetterScan O200kScanner::scan_letters(std::string_view text, std::size_t start, bool allow_prefix) {
  const std::size_t n = text.size();
  std::size_t cur = start;
  if (allow_prefix && cur < n) {
    const CharClass c = classify(text, cur);
    if (c.bits & kPrefix) cur += c.len;
  }
  if (cur == n) return {start, LetterScanOutcome::kNoMatch};

  // Upper run; remember the end of its last character that is also lower-class.
  std::size_t u = cur;
  std::size_t last_both_end = 0;
  bool has_both = false;
  while (u < n) {
    const CharClass c = classify(text, u);
    if (!(c.bits & kUpper)) break;
    u += c.len;
    if (c.bits & kLower) {
      has_both = true;
      last_both_end = u;
    }
  }

  std::size_t end;
  LetterScanOutcome outcome;
  const std::size_t l = lower_run_end(text, u);
  if (l > u) {
    end = l;
    outcome = LetterScanOutcome::kLowerRun;
  } else if (has_both) {
    // The last character that is in both classes serves as the lower run; the
    // characters after it are upper-only and the one at u is not lower-class.
    end = last_both_end;
    outcome = LetterScanOutcome::kLowerRun;
  } else if (u == cur) {
    return {start, LetterScanOutcome::kNoMatch};
  } else {
    end = u;
    outcome = LetterScanOutcome::kUpperRun;
  }
  if (end < n && text[end] == '\'') end += contraction_len(text.substr(end));
  return {end, outcome};
}

std::optional<Piece> O200kScanner::next() {
  const std::string_view text = text_;
  const std::size_t n = text.size();
  const std::size_t p = pos_;
  if (p >= n) return std::nullopt;

  const auto finish = [&](std::size_t end) {
    pos_ = end;
    return Piece{p, end};
  };

  if (const auto end = ascii_word_end(text, p)) return finish(*end);

  // Letter branches.
  const CharClass first = classify(text, p);
  const LetterScan with_prefix = scan_letters(text, p, true);
  if (first.bits & kMark) {
    // A mark can be the optional prefix or the first letter-class character: try the
    // four combinations in the pattern's order.
    const LetterScan without_prefix = scan_letters(text, p, false);
    if (with_prefix.outcome == LetterScanOutcome::kLowerRun) return finish(with_prefix.end);
    if (without_prefix.outcome == LetterScanOutcome::kLowerRun) return finish(without_prefix.end);
    if (with_prefix.outcome == LetterScanOutcome::kUpperRun) return finish(with_prefix.end);
    if (without_prefix.outcome == LetterScanOutcome::kUpperRun) return finish(without_prefix.end);
  } else if (with_prefix.outcome != LetterScanOutcome::kNoMatch) {
    return finish(with_prefix.end);
  }

  // One to three numbers.
  if (first.bits & kNumber) {
    std::size_t end = p + first.len;
    for (int k = 0; k < 2 && end < n; ++k) {
      const CharClass c = classify(text, end);
      if (!(c.bits & kNumber)) break;
      end += c.len;
    }
    return finish(end);
  }

  // Optional space, a run of characters that are neither whitespace, letters nor
  // numbers, then any CR, LF and '/'.
  {
    const std::size_t q = text[p] == ' ' ? p + 1 : p;
    std::size_t end = q;
    while (end < n) {
      const CharClass c = classify(text, end);
      if (c.bits & (kWhite | kLetter | kNumber)) break;
      end += c.len;
    }
    if (end > q) {
      while (end < n && (is_cr_or_lf(text[end]) || text[end] == '/')) ++end;
      return finish(end);
    }
  }

  // Whitespace run: up to its last CR or LF if it holds one.
  std::size_t w = p;
  std::size_t after_last_newline = 0;
  std::size_t last_char_start = p;
  std::size_t count = 0;
  while (w < n) {
    const CharClass c = classify(text, w);
    if (!(c.bits & kWhite)) break;
    if (is_cr_or_lf(text[w])) after_last_newline = w + 1;
    last_char_start = w;
    ++count;
    w += c.len;
  }
  if (after_last_newline != 0) return finish(after_last_newline);
  if (count == 0) panic(scanner_detail::no_branch_message(text, p));
  if (w == n || count == 1) return finish(w);
  // Leave the last whitespace character to join the non-whitespace after it.
  return finish(last_char_start);
}

namespace scanner_detail {

std::string no_branch_message(std::string_view text, std::size_t at) {
  std::string character = "None";
  if (at < text.size()) {
    const base::Utf8Char ch = base::decode_utf8_at(text, at);
    const std::string spelled = base::utf8_encode(ch.cp);
    std::string quoted;
    if (ch.cp == '\'') {
      quoted = "'\\''";
    } else if (ch.cp == '"') {
      quoted = "'\"'";
    } else {
      quoted = base::debug_quoted(spelled);
      quoted.front() = '\'';
      quoted.back() = '\'';
    }
    character = fmt::format("Some({})", quoted);
  }
  std::string_view rest = at < text.size() ? text.substr(at) : std::string_view();
  if (rest.size() > 40) rest = rest.substr(0, base::utf8_floor_boundary(rest, 40));
  return fmt::format("O200kScanner: no branch matched at byte {} char {} in {}", at, character,
                     base::debug_quoted(rest));
}

}  // namespace scanner_detail
}  // namespace druvo::bpe
