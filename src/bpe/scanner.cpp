#include "bpe/scanner.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/panic.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "bpe/letter_scan.h"

namespace druvo::bpe {
namespace {

using base::GeneralCategory;
using namespace scanner_detail;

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

struct CharClass {
  std::uint32_t len;
  std::uint8_t bits;
};

std::uint8_t code_point_bits(char32_t cp) {
  const std::uint8_t bits = kCategoryBits[static_cast<unsigned>(base::general_category(cp))];
  return static_cast<std::uint8_t>(bits | (base::is_white_space(cp) ? kWhite : 0));
}

// The class bits of every code point of the Basic Multilingual Plane.
const std::uint8_t* bmp_classes() { return base::bmp_byte_table<code_point_bits>(); }

// The class of a character of four bytes, or of an invalid sequence (decoded as U+FFFD
// with the length of its maximal subpart).
[[gnu::noinline]] CharClass classify_other(std::string_view text, std::size_t pos) {
  const base::Utf8Char ch = base::decode_utf8_at(text, pos);
  return {ch.len, code_point_bits(ch.cp)};
}

// Classifies the characters of a text: ASCII characters by a table of 128 entries, the
// well-formed sequences of two and three bytes (the rest of the Basic Multilingual
// Plane) by the table of its classes, which the scanner fetches once, everything else
// by the property tables. The runs of letters, most of the characters of text in other
// scripts, take the two- and three-byte sequences without a call.
class Classifier {
 public:
  Classifier() : bmp_(bmp_classes()) {}
  explicit Classifier(const std::uint8_t* bmp) : bmp_(bmp) {}

  // The class and length of the character at pos (pos < text.size()). Kept small, so
  // that it is inlined wherever a character is classified: most text is ASCII.
  CharClass at(std::string_view text, std::size_t pos) const {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) return {1, kAsciiBits[b0]};
    return beyond_ascii(text, pos);
  }

  // The class of the character at pos, or no class (bits 0) at the end of the text; for
  // the runs of letters.
  CharClass in_run(std::string_view text, std::size_t pos) const {
    if (pos >= text.size()) return CharClass{0, 0};
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) return {1, kAsciiBits[b0]};
    return beyond_ascii_inline(text, pos);
  }

 private:
  [[gnu::noinline]] CharClass beyond_ascii(std::string_view text, std::size_t pos) const {
    return beyond_ascii_inline(text, pos);
  }

  [[gnu::always_inline]] CharClass beyond_ascii_inline(std::string_view text, std::size_t pos) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const unsigned b0 = p[0];
    const std::size_t left = text.size() - pos;
    if (b0 < 0xE0) {
      if (b0 >= 0xC2 && left >= 2 && (p[1] & 0xC0) == 0x80) {
        return {2, bmp_[((b0 & 0x1Fu) << 6) | (p[1] & 0x3Fu)]};
      }
    } else if (b0 < 0xF0 && left >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
      const unsigned cp = ((b0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      // Neither overlong nor a surrogate.
      if (cp >= 0x800 && cp - 0xD800u >= 0x800u) return {3, bmp_[cp]};
    }
    return classify_other(text, pos);
  }

  const std::uint8_t* bmp_;
};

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

// The o200k pattern's letter branches (scan_letters): with their contractions, classified
// character by character.
struct O200kLetterRules {
  static constexpr std::uint8_t kLead = kPrefix;
  static constexpr std::uint8_t kUpper = scanner_detail::kUpper;
  static constexpr std::uint8_t kLower = scanner_detail::kLower;
  static constexpr bool kContractions = true;
  static constexpr bool kWideRuns = false;
};

}  // namespace

O200kScanner::O200kScanner(std::string_view text) : text_(text), classes_(bmp_classes()) {}

void O200kScanner::prepare() { (void)bmp_classes(); }

std::size_t O200kScanner::lower_run_end(std::string_view text, std::size_t offset) {
  const Classifier cls;
  std::size_t i = offset;
  while (i < text.size()) {
    const CharClass c = cls.at(text, i);
    if (!(c.bits & kLower)) break;
    i += c.len;
  }
  return i;
}

std::size_t O200kScanner::contraction_len(std::string_view text) {
  if (text.empty() || text[0] != '\'') return 0;
  // With ASCII after the apostrophe (source code quotes a lot), the letters decide
  // alone: of the contraction letters only 's' has a case variant beyond ASCII, which
  // would be the first letter. Anything else goes to the pattern.
  const auto ascii_lower = [&](std::size_t i) -> int {
    if (i >= text.size()) return 0;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) return -1;
    return b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b;
  };
  const int first = ascii_lower(1);
  if (first >= 0) {
    switch (first) {
      case 's': case 't': case 'm': case 'd': return 2;
      case 'r': case 'v': case 'l': {
        const int second = ascii_lower(2);
        if (second >= 0) return second == (first == 'l' ? 'l' : 'e') ? 3 : 0;
        break;
      }
      default: return 0;
    }
  }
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
  const Classifier cls;
  return scanner_detail::scan_letters<O200kLetterRules>(cls, text, start, cls.in_run(text, start), allow_prefix);
}

// The loop of O200kScanner::fill, once per way of classifying the windows.
struct O200kFill {
  template <WindowIsa Isa>
  [[gnu::always_inline]] static std::size_t run(O200kScanner& scanner, Piece* out, std::size_t capacity) {
    const std::string_view text = scanner.text_;
    const std::size_t n = text.size();
    std::size_t p = scanner.pos_;
    std::size_t count = 0;
    while (count < capacity && p < n) {
      const bool ascii = static_cast<unsigned char>(text[p]) < 0x80;
      // ASCII text by windows; where a byte beyond ASCII is near, piece by piece.
      if (ascii && (p + 8 > n || !high_byte_in_8(text.data() + p)) &&
          take_ascii_window<kO200kAsciiRules, Isa>(text, p, out, count, capacity)) {
        continue;
      }
      std::size_t end = ascii ? ascii_piece_end(text, p) : 0;
      if (end == 0) {
        scanner.pos_ = p;
        end = scanner.next_general()->end;
      }
      out[count++] = Piece{p, end};
      p = end;
    }
    scanner.pos_ = p;
    return count;
  }

  static std::size_t sse2(O200kScanner& scanner, Piece* out, std::size_t capacity) {
    return run<WindowIsa::kSse2>(scanner, out, capacity);
  }

#if defined(DRUVO_WIDE_WINDOW_TARGET)
  // Flattened, so that the window's classification is inlined into the loop built for it.
  [[gnu::target(DRUVO_WIDE_WINDOW_TARGET), gnu::flatten]] static std::size_t avx512(O200kScanner& scanner,
                                                                                   Piece* out,
                                                                                   std::size_t capacity) {
    return run<WindowIsa::kAvx512>(scanner, out, capacity);
  }
#endif
};

std::size_t O200kScanner::fill(Piece* out, std::size_t capacity) {
#if defined(DRUVO_WIDE_WINDOW_TARGET)
  if (window_isa() == WindowIsa::kAvx512) return O200kFill::avx512(*this, out, capacity);
#endif
  return O200kFill::sse2(*this, out, capacity);
}

// Kept out of the loops of fill (their ASCII windows are the common case).
[[gnu::noinline]] std::optional<Piece> O200kScanner::next_general() {
  const std::string_view text = text_;
  const std::size_t n = text.size();
  const std::size_t p = pos_;

  const auto finish = [&](std::size_t end) {
    pos_ = end;
    return Piece{p, end};
  };

  // Letter branches.
  const Classifier cls(classes_);
  const CharClass first = cls.at(text, p);
  const LetterScan with_prefix = scanner_detail::scan_letters<O200kLetterRules>(cls, text, p, first, true);
  if (first.bits & kMark) {
    // A mark can be the optional prefix or the first letter-class character: try the
    // four combinations in the pattern's order.
    const LetterScan without_prefix = scanner_detail::scan_letters<O200kLetterRules>(cls, text, p, first, false);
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
      const CharClass c = cls.at(text, end);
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
      const CharClass c = cls.at(text, end);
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
    const CharClass c = cls.at(text, w);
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
