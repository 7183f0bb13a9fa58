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

#include "bpe/ascii_window.h"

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
  // Writes the next pieces, at most `capacity`, to `out`; returns how many (0 once the
  // whole text has been cut). The same pieces as `next`, with the ASCII pieces found in
  // windows of 64 bytes classified at once.
  std::size_t fill(Piece* out, std::size_t capacity);

  std::size_t position() const { return pos_; }
  std::string_view text() const { return text_; }

  // The letter branches from `start`, optionally taking one prefix character first.
  static LetterScan scan_letters(std::string_view text, std::size_t start, bool allow_prefix);
  // The offset after the longest run of lower-class characters from `offset`.
  static std::size_t lower_run_end(std::string_view text, std::size_t offset);
  // Length of the contraction ("'s", "'T", "'ll", ...) at the start of `text`, or 0.
  static std::size_t contraction_len(std::string_view text);

 private:
  friend struct O200kFill;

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

// What the windowed cut of ASCII pieces needs to know of a split pattern. Within ASCII the
// patterns differ only in these points.
struct AsciiRules {
  // Letters are capitals, then small letters (the o200k family: a small letter followed by
  // a capital ends the piece); else a run of letters of either case.
  bool cased;
  // A contraction ("'s", "'LL", ...) is a piece of its own, tried before anything else.
  bool contraction_first;
  // A contraction may follow the letters of a piece.
  bool contraction_after;
  // The most digits in one piece (1 or 3).
  int max_digits;
  // After punctuation and its CR and LF, a piece also takes "/" ("[\r\n/]*").
  bool slash_after;
};

inline constexpr AsciiRules kO200kAsciiRules{true, false, true, 3, true};

// The pieces of a window of ASCII bytes (cut_ascii_window).
struct WindowCut {
  // Bit i set: a piece starts at base + i (bit 0 always: the window starts at a piece).
  std::uint64_t starts;
  // The pieces that start below base + end are decided, and a piece starts at base + end
  // (or the text ends there); 0 when the window decides none.
  unsigned end;
};

// The pieces of the text from w.base, which is where a piece starts, as far as the ASCII
// bytes of the window decide them. The pattern finds its pieces one after the other, each
// from where the one before ended, but no branch looks back; within ASCII, where a piece
// starts follows from the bytes next to it, from where the run of white space, digits or
// punctuation holding it starts, and from where that run ends:
// - letters: a run of letters starts a piece, unless the byte before it leads it (white
//   space other than CR and LF, which then ends its run; punctuation that starts a piece
//   itself); with capitals and small letters apart, so does a capital after a small
//   letter;
// - contractions: where the pattern takes a contraction after the letters (o200k, Kimi),
//   the piece ends after it; where it takes one as a piece (word patterns), a piece starts
//   at the apostrophe (if a piece starts there) and another after the contraction;
// - digits: a run of digits starts a piece, and so does every max_digits-th digit after;
// - punctuation: a run starts a piece unless a space before it does (" ?[^\s\p{L}\p{N}]+"),
//   and its piece takes the CR and LF after it (and where the pattern says so, the "/"
//   among and after them, which then start no run of punctuation);
// - white space (what punctuation left of it): its run starts a piece; a newline piece
//   ends at the last CR or LF of the run; of the blanks after it, all but the last make a
//   piece and the last one starts the next piece (leading its letters or punctuation), or,
//   at the end of the text, they make one piece.
// Bytes past the first byte beyond ASCII, or past the window when the text goes on, are
// unknown: the pieces are then decided up to the start of the run that holds the last
// known byte.
template <AsciiRules R>
[[gnu::always_inline]] inline WindowCut cut_ascii_window(const AsciiWindow& w, std::string_view text) {
  constexpr std::uint64_t kAll = ~std::uint64_t{0};
  const auto bit = [](unsigned i) { return std::uint64_t{1} << i; };
  // Below `known` (the first byte beyond ASCII, else the window's bytes) every byte is
  // ASCII; whether the text ends there (`exact`) or goes on.
  unsigned known = w.lim;
  bool exact = w.at_end;
  if (w.high != 0) {
    known = static_cast<unsigned>(std::countr_zero(w.high));
    exact = false;
  }
  if (known == 0) return {1, 0};
  const std::uint64_t in = known == 64 ? kAll : bit(known) - 1;
  const std::uint64_t lower = w.lower & in;
  const std::uint64_t upper = w.upper & in;
  const std::uint64_t letter = lower | upper;
  const std::uint64_t digit = w.digit & in;
  const std::uint64_t white = w.white & in;
  const std::uint64_t newline = w.newline & in;
  const std::uint64_t blank = white & ~newline;
  std::uint64_t punct = in & ~(letter | digit | white);

  // The CR and LF right after punctuation (and where the pattern says so, the "/" among
  // and after them) belong to its piece: of each run of such bytes, all from its first CR
  // or LF after punctuation (in a run of "/" and newlines, "/" before the first of them is
  // punctuation of its own, which the newline may follow). The carry of an addition runs
  // from that first newline through the rest of the run.
  std::uint64_t after_punct = newline & (punct << 1);
  const std::uint64_t trail = R.slash_after ? newline | (w.slash & in) : newline;
  if constexpr (R.slash_after) {
    const std::uint64_t trail_starts = trail & ~(trail << 1);
    after_punct = ((trail & ~after_punct) + trail_starts) & after_punct;
  }
  const std::uint64_t taken = trail & ~(trail + after_punct);
  punct &= ~taken;

  // Punctuation that starts a piece: not after punctuation, nor after a space.
  const std::uint64_t punct_start = punct & ~(punct << 1) & ~(w.space << 1);

  // Contractions.
  std::uint64_t kill = 0;
  std::uint64_t force = 1;
  if constexpr (R.contraction_first || R.contraction_after) {
    std::uint64_t apostrophes = w.quote & in & (R.contraction_first ? punct_start : letter << 1);
    unsigned last_end = 0;
    while (apostrophes != 0) {
      const auto j = static_cast<unsigned>(std::countr_zero(apostrophes));
      apostrophes &= apostrophes - 1;
      // After a contraction the next apostrophe does not follow a piece of letters.
      if (R.contraction_after && j == last_end) continue;
      const auto c = static_cast<unsigned>(O200kScanner::contraction_len(text.substr(w.base + j)));
      if (c == 0) continue;
      const std::uint64_t span = (bit(c) - 1) << j;
      if constexpr (R.contraction_first) {
        kill |= span & ~bit(j);
      } else {
        kill |= span;
      }
      if (j + c < 64) force |= bit(j + c);
      last_end = j + c;
    }
  }

  // Digits.
  std::uint64_t digit_starts;
  if constexpr (R.max_digits == 1) {
    digit_starts = digit;
  } else {
    static_assert(R.max_digits == 3);
    digit_starts = digit & ~(digit << 1);
    const std::uint64_t third = digit & (digit << 1) & (digit << 2);
    for (std::uint64_t more = (digit_starts << 3) & third; (more & ~digit_starts) != 0;
         more = (digit_starts << 3) & third) {
      digit_starts |= more;
    }
  }

  // White space.
  const std::uint64_t open_white = white & ~taken;
  const std::uint64_t white_starts = open_white & ~(open_white << 1);
  // The first blank after a newline starts a piece when no newline follows in its run.
  std::uint64_t after_newline = blank & (newline << 1);
  for (std::uint64_t inner = ((blank + after_newline) & ~blank) & newline; inner != 0; inner &= inner - 1) {
    const std::uint64_t below = after_newline & ((inner & -inner) - 1);
    after_newline &= ~bit(63 - static_cast<unsigned>(std::countl_zero(below)));
  }
  // The last blank of a run starts a piece, unless the text ends after it.
  std::uint64_t last_blank = blank & ~(white >> 1);
  if (exact) last_blank &= ~bit(known - 1);

  // Letters, led by the blank or the punctuation before them when that starts a piece.
  const std::uint64_t letter_runs = letter & ~(letter << 1);
  std::uint64_t letter_starts = letter_runs & ~((blank | punct_start) << 1);
  if constexpr (R.cased) letter_starts |= upper & (lower << 1);

  std::uint64_t starts =
      ((letter_starts | punct_start | digit_starts | white_starts | after_newline | last_blank) & ~kill) | force;

  unsigned end;
  if (exact) {
    end = known;
  } else {
    // The run of one class that holds the last known byte may go on past it.
    const unsigned last = known - 1;
    const std::uint64_t last_class = (letter >> last & 1)  ? letter
                                     : (digit >> last & 1) ? digit
                                     : (white >> last & 1) ? white
                                                           : punct;
    const std::uint64_t before = ~last_class & (bit(last) - 1);
    const unsigned run_start = before == 0 ? 0 : 64 - static_cast<unsigned>(std::countl_zero(before));
    const std::uint64_t decided = starts & ((bit(run_start) << 1) - 1);
    end = 63 - static_cast<unsigned>(std::countl_zero(decided));
    starts &= (bit(end) << 1) - 1;
  }
  return {starts, end};
}

// Whether one of the eight bytes at p (p + 8 <= text size) is beyond ASCII.
inline bool high_byte_in_8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return (v & 0x8080808080808080ull) != 0;
}

// Writes the pieces of `cut` (a window at `base`) to out[count, capacity); returns where
// the written pieces end (a piece starts there).
[[gnu::always_inline]] inline std::size_t emit_window_pieces(const WindowCut& cut, std::size_t base, Piece* out,
                                                             std::size_t& count, std::size_t capacity) {
  std::uint64_t inner = cut.starts & ~std::uint64_t{1};
  if (cut.end < 64) inner &= (std::uint64_t{1} << cut.end) - 1;
  std::size_t from = base;
  std::size_t k = count;
  if (static_cast<std::size_t>(std::popcount(inner)) < capacity - k) {
    // All the pieces of the window fit (the common case): one test per piece.
    Piece* o = out + k;
    while (inner != 0) {
      const std::size_t at = base + static_cast<unsigned>(std::countr_zero(inner));
      inner &= inner - 1;
      *o++ = Piece{from, at};
      from = at;
    }
    *o++ = Piece{from, base + cut.end};
    count = static_cast<std::size_t>(o - out);
    return base + cut.end;
  }
  while (inner != 0 && k < capacity) {
    const std::size_t at = base + static_cast<unsigned>(std::countr_zero(inner));
    inner &= inner - 1;
    out[k++] = Piece{from, at};
    from = at;
  }
  if (inner == 0 && k < capacity) {
    out[k++] = Piece{from, base + cut.end};
    from = base + cut.end;
  }
  count = k;
  return from;
}

#if defined(DRUVO_WIDE_WINDOW_TARGET)
// Pieces g to g + 7 (those below n) of a window to out[g, g + 8): `offsets` holds the
// offsets of the piece ends from `base` (in `vbase`), one byte each; lane 7 of `before`
// holds the end of the piece before piece g, and then that of piece g + 7.
[[gnu::target(DRUVO_WIDE_WINDOW_TARGET), gnu::always_inline]] inline void emit_group_avx512(
    std::size_t g, std::size_t n, __m512i offsets, __m512i vbase, __m512i& before, Piece* out) {
  // (The zero-masking forms throughout: g++ 12 takes the plain ones' undefined vectors for
  // uninitialised values.)
  const __m512i end_bytes =
      _mm512_maskz_permutexvar_epi64(0xFF, _mm512_set1_epi64(static_cast<long long>(g / 8)), offsets);
  const __m512i ends8 = _mm512_add_epi64(
      _mm512_maskz_cvtepu8_epi64(0xFF, _mm512_maskz_extracti32x4_epi32(0xF, end_bytes, 0)), vbase);
  const __m512i starts8 = _mm512_maskz_alignr_epi64(0xFF, ends8, before, 7);
  // Two 64-bit words per piece; none past the window's pieces.
  const std::size_t left = n > g ? n - g : 0;
  const unsigned words = _bzhi_u32(0xFFFF, static_cast<unsigned>(left < 8 ? left : 8) * 2);
  auto* dst = reinterpret_cast<long long*>(out + g);
  _mm512_mask_storeu_epi64(dst, static_cast<__mmask8>(words),
                           _mm512_permutex2var_epi64(starts8, _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0), ends8));
  _mm512_mask_storeu_epi64(dst + 8, static_cast<__mmask8>(words >> 8),
                           _mm512_permutex2var_epi64(starts8, _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4), ends8));
  before = ends8;
}

// emit_window_pieces for the wide path, without a branch per piece: the offsets of the
// piece ends come packed out of the window's mask in one compress, and each group of
// eight pieces is stored with two masked stores (start and end interleaved), so that a
// window of up to 16 pieces takes no branch that depends on its count. Where the room
// left runs out, the pieces that fit are written.
[[gnu::target(DRUVO_WIDE_WINDOW_TARGET)]] inline std::size_t emit_window_pieces_avx512(
    const WindowCut& cut, std::size_t base, Piece* out, std::size_t& count, std::size_t capacity) {
  std::uint64_t inner = cut.starts & ~std::uint64_t{1};
  if (cut.end < 64) inner &= (std::uint64_t{1} << cut.end) - 1;
  // Bit j: a piece ends at base + j + 1 (the last one at base + cut.end, 1 <= cut.end <= 64).
  const std::uint64_t ends = (inner >> 1) | (std::uint64_t{1} << (cut.end - 1));
  std::size_t n = static_cast<std::size_t>(std::popcount(ends));
  // Where the last piece written ends: the window's decided end, or where the room runs out.
  std::size_t last_end = base + cut.end;
  if (n > capacity - count) {
    n = capacity - count;
    if (n == 0) return base;
    last_end = base + static_cast<unsigned>(std::countr_zero(_pdep_u64(std::uint64_t{1} << (n - 1), ends))) + 1;
  }
  const __m512i one_to_64 = _mm512_set_epi8(64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                                            46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29,
                                            28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11,
                                            10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  // The offsets of the ends, in order, one byte each.
  const __m512i offsets = _mm512_maskz_compress_epi8(_cvtu64_mask64(ends), one_to_64);
  const __m512i vbase = _mm512_set1_epi64(static_cast<long long>(base));
  Piece* o = out + count;
  // Lane 7: the end of the piece before the group (the window's start for the first).
  __m512i before = vbase;
  emit_group_avx512(0, n, offsets, vbase, before, o);
  emit_group_avx512(8, n, offsets, vbase, before, o);
  for (std::size_t g = 16; g < n; g += 8) emit_group_avx512(g, n, offsets, vbase, before, o);
  count += n;
  return last_end;
}
#endif

// Cuts the window of ASCII text at p (a piece starts there, and text[p] is ASCII) with the
// rules R and writes the pieces it decides to out[count, capacity): p then moves past them.
// Returns false, writing nothing, where the window decides no piece. The window is
// classified and its pieces written with the path Isa: a caller built for the wide path
// (gnu::target(DRUVO_WIDE_WINDOW_TARGET), which inlines the window's load) passes
// kAvx512, any other kSse2. One step of the fill of the o200k and the split scanners.
template <AsciiRules R, WindowIsa Isa>
[[gnu::always_inline]] inline bool take_ascii_window(std::string_view text, std::size_t& p, Piece* out,
                                                     std::size_t& count, std::size_t capacity) {
#if defined(DRUVO_WIDE_WINDOW_TARGET)
  if constexpr (Isa == WindowIsa::kAvx512) {
    const WindowCut cut = cut_ascii_window<R>(load_ascii_window_avx512(text, p), text);
    if (cut.end == 0) return false;
    p = emit_window_pieces_avx512(cut, p, out, count, capacity);
    return true;
  }
#endif
  const WindowCut cut = cut_ascii_window<R>(load_ascii_window_sse2(text, p), text);
  if (cut.end == 0) return false;
  p = emit_window_pieces(cut, p, out, count, capacity);
  return true;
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
