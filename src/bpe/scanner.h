// The o200k pre-tokenising scanner: cuts text into exactly the pieces that a find-all
// iteration of the o200k split pattern yields, with hand-written character tests over
// the Unicode 16.0 general categories instead of a regular-expression engine.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace druvo::bpe {

// The o200k split pattern. An engine built with exactly this pattern cuts its pieces
// with O200kScanner.
inline constexpr std::string_view kO200kPattern =
    "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+"
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    "|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*"
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    "|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
static_assert(kO200kPattern.size() == 274);

// A piece of the text: the byte range [start, end).
struct Piece {
  std::size_t start;
  std::size_t end;
  friend constexpr bool operator==(const Piece&, const Piece&) = default;
};

// Which of the two letter branches matched.
enum class LetterScanOutcome {
  kLowerRun,  // upper-class characters, then at least one lower-class character
  kUpperRun,  // at least one upper-class character, then lower-class characters
  kNoMatch,
};

struct LetterScan {
  std::size_t end;
  LetterScanOutcome outcome;
};

class O200kScanner {
 public:
  // The text is borrowed and must outlive the scanner. It is expected to be valid
  // UTF-8; an invalid byte sequence is taken as one character that is neither a
  // letter, a number nor whitespace, so the scanner still covers every byte.
  explicit O200kScanner(std::string_view text);

  // Builds the per-process class tables ahead of the first scan (they are built on
  // first use otherwise).
  static void prepare();

  // The next piece, or nothing once the whole text has been cut. Pieces that ASCII
  // bytes alone decide are cut here, inline; the others by next_general.
  std::optional<Piece> next();

  std::size_t position() const { return pos_; }
  std::string_view text() const { return text_; }

  // The letter branches from `start`, optionally taking one prefix character first.
  static LetterScan scan_letters(std::string_view text, std::size_t start, bool allow_prefix);
  // The offset after the longest run of lower-class characters from `offset`.
  static std::size_t lower_run_end(std::string_view text, std::size_t offset);
  // Length of the contraction ("'s", "'T", "'ll", ...) at the start of `text`, or 0.
  static std::size_t contraction_len(std::string_view text);

 private:
  // The general branches, with character classes beyond ASCII.
  std::optional<Piece> next_general();

  std::string_view text_;
  std::size_t pos_ = 0;
  // The class bits of the Basic Multilingual Plane, built once per process.
  const std::uint8_t* classes_;
};

namespace scanner_detail {
// The fixed message of the scanner's invariant failure at byte offset `at`.
std::string no_branch_message(std::string_view text, std::size_t at);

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

// The class bits of every ASCII character.
inline constexpr std::array<std::uint8_t, 128> kAsciiBits = [] {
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

// The class bits of the byte at pos when it is ASCII, else 0.
inline std::uint8_t ascii_bits_at(std::string_view text, std::size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  return b < 0x80 ? kAsciiBits[b] : 0;
}

// The end of the run of ASCII small letters from i. Eight bytes at a time: the length of
// a word cannot be predicted, and a loop that stops at the first byte beyond it costs a
// mispredicted branch per word; here most words take one step.
inline std::size_t small_letters_end(std::string_view text, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = kOnes * 0x80;
  const std::size_t n = text.size();
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, sizeof w);
    // In each byte: bit 7 of (low seven bits + 0x80 - 'a') is set from 'a' on, bit 7 of
    // (low seven bits + 0x80 - 'z' - 1) past 'z'; no sum carries into the next byte.
    // Bytes of 0x80 and above are no letter.
    const std::uint64_t low = w & ~kHigh;
    const std::uint64_t small = (low + kOnes * (0x80 - 'a')) & ~(low + kOnes * (0x80 - 'z' - 1)) & ~w & kHigh;
    const std::uint64_t other = ~small & kHigh;
    if (other != 0) return i + static_cast<std::size_t>(std::countr_zero(other)) / 8;
    i += 8;
  }
  while (i < n && ascii_bits_at(text, i) == (kLetter | kLower)) ++i;
  return i;
}

inline bool is_cr_or_lf(char c) { return c == '\r' || c == '\n'; }

// The end of the piece at p, whose byte is ASCII, when the bytes that decide it are all
// ASCII; 0 when a byte beyond ASCII could change it (the general branches then decide).
// With ASCII alone the classes are disjoint (no character is both upper- and lower-class,
// none is a mark), and the branches reduce to:
// - an optional prefix character, a run of capitals, a run of small letters (the first
//   letter branch when the small letters are there, the second otherwise), an optional
//   contraction;
// - one to three digits;
// - an optional space, a run of characters that are neither whitespace, letters nor
//   digits, then any CR, LF and '/';
// - a run of whitespace: up to its last CR or LF if it holds one, else all of it at the
//   end of the text or when it is one character, else all but its last character.
// Every test of a byte beyond ASCII that could extend or end one of these runs bails out.
inline std::size_t ascii_piece_end(std::string_view text, std::size_t p) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::uint8_t bits = kAsciiBits[s[p]];
  std::size_t i = p;
  if ((bits & kPrefix) && p + 1 < n) {
    if (s[p + 1] >= 0x80) return 0;
    if (kAsciiBits[s[p + 1]] & kLetter) i = p + 1;
  }
  if (kAsciiBits[s[i]] & kLetter) {
    std::size_t u = i;
    while (u < n && s[u] - unsigned{'A'} < 26u) ++u;
    const std::size_t end = small_letters_end(text, u);
    if (end == n) return end;
    if (s[end] >= 0x80) return 0;
    if (s[end] == '\'') return end + O200kScanner::contraction_len(text.substr(end));
    return end;
  }
  if (bits & kNumber) {
    std::size_t end = p + 1;
    for (int k = 0; k < 2 && end < n; ++k, ++end) {
      if (s[end] >= 0x80) return 0;
      if (!(kAsciiBits[s[end]] & kNumber)) break;
    }
    return end;
  }
  {
    const std::size_t q = s[p] == ' ' ? p + 1 : p;
    std::size_t end = q;
    while (end < n) {
      if (s[end] >= 0x80) return 0;
      if (kAsciiBits[s[end]] & (kWhite | kLetter | kNumber)) break;
      ++end;
    }
    if (end > q) {
      while (end < n && (is_cr_or_lf(static_cast<char>(s[end])) || s[end] == '/')) ++end;
      return end;
    }
  }
  // Whitespace; the byte at p is whitespace here.
  std::size_t w = p;
  std::size_t after_last_newline = 0;
  while (w < n) {
    if (s[w] >= 0x80) return 0;
    if (!(kAsciiBits[s[w]] & kWhite)) break;
    if (is_cr_or_lf(static_cast<char>(s[w]))) after_last_newline = w + 1;
    ++w;
  }
  if (after_last_newline != 0) return after_last_newline;
  if (w == n || w - p == 1) return w;
  return w - 1;
}

}  // namespace scanner_detail

inline std::optional<Piece> O200kScanner::next() {
  const std::size_t p = pos_;
  if (p >= text_.size()) return std::nullopt;
  if (static_cast<unsigned char>(text_[p]) < 0x80) {
    if (const std::size_t end = scanner_detail::ascii_piece_end(text_, p)) {
      pos_ = end;
      return Piece{p, end};
    }
  }
  return next_general();
}

}  // namespace druvo::bpe
