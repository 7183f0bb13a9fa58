#include "tokenizers/deepseek_scanner.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/unicode.h"
#include "base/utf8.h"
#include "bpe/ascii_window.h"
#include "bpe/scanner.h"

namespace druvo::tokenizers {

// The split of the DeepSeek vocabulary is pinned by three patterns in its published data,
// applied one after the other, each to every piece (match or gap) of the stage before,
// with each piece's ends as the ends of the text. The pattern engine gives exactly these
// pieces, but only at the cost of three full pattern searches (and a search per piece and
// stage, with its per-search set-up): most of the time of encoding ordinary text. The
// scanner below makes the same cuts in one pass over the text.
//
// Stage by stage:
//   1. "\p{N}{1,3}": every run of numbers is cut into chunks of three from its start;
//      the rest between the chunks are gaps.
//   2. "[一-龥぀-ゟ゠-ヿ]+": a piece of stage 1 is cut into the maximal runs of characters
//      inside and outside the three code-point ranges.
//   3. The word pattern, six alternatives tried in order at each position; where none
//      matches, the character joins a gap.
//
// One pass does all three: a piece of stage 2 (a "subject" of stage 3) is a maximal run
// of characters that are no numbers and all inside or all outside the Han and kana
// ranges. A chunk of numbers goes out whole (no number lies in the ranges, and no
// alternative of the word pattern matches in a piece of numbers only: a number can only
// lead letters or marks). The word pattern is matched at each position of the text with
// every run ending where its subject ends; the end of the subject is the end of the text
// for the look-ahead of "\s+(?!\S)". The pieces join back to the text, so the scanner only
// places cuts: at both ends of every match and number chunk, and at every subject
// boundary; what lies between two cuts is a piece (the gaps are the pieces between
// matches).
//
// ASCII, nearly all of English prose and code, is classified 64 bytes at a time into bit
// masks (letters, punctuation, white space, line breaks, digits), so that the end of a
// run of ASCII is one count of trailing zeros; a character beyond ASCII is decoded,
// checked as UTF-8 on the way (the scanner gives up on the first invalid sequence) and
// classified by one table read for the Basic Multilingual Plane. In a stretch of ASCII
// the cuts of a whole window of 64 bytes are found at once from such masks, by rules on
// each character and the two before it (ascii_window): the branches on the kind of each
// piece, which running text cannot predict, were most of the scanner's time.
//
// Categories are those of the system's Unicode 16.0 tables, as everywhere else in it;
// the pattern engine's own property tables may follow an older Unicode version, so the
// two can differ on characters assigned or re-classified since.

namespace {

// Character class bits.
enum : std::uint8_t {
  kNumber = 1 << 0,        // N*
  kLetterMark = 1 << 1,    // L* or M*
  kPunctSymbol = 1 << 2,   // P* or S*
  kWordPrefix = 1 << 3,    // neither CR, LF, a letter, punctuation nor a symbol
  kWhite = 1 << 4,         // White_Space
  kHanKana = 1 << 5,       // U+4E00..U+9FA5, U+3040..U+309F, U+30A0..U+30FF
  kAsciiPunct = 1 << 6,    // one of the 32 ASCII punctuation characters
  kAsciiLetter = 1 << 7,   // A-Z, a-z
};

using base::GeneralCategory;

constexpr std::uint8_t category_bits(GeneralCategory gc) {
  switch (gc) {
    case GeneralCategory::Lu:
    case GeneralCategory::Ll:
    case GeneralCategory::Lt:
    case GeneralCategory::Lm:
    case GeneralCategory::Lo: return kLetterMark;
    case GeneralCategory::Mn:
    case GeneralCategory::Mc:
    case GeneralCategory::Me: return kLetterMark | kWordPrefix;
    case GeneralCategory::Nd:
    case GeneralCategory::Nl:
    case GeneralCategory::No: return kNumber | kWordPrefix;
    case GeneralCategory::Pc:
    case GeneralCategory::Pd:
    case GeneralCategory::Ps:
    case GeneralCategory::Pe:
    case GeneralCategory::Pi:
    case GeneralCategory::Pf:
    case GeneralCategory::Po:
    case GeneralCategory::Sm:
    case GeneralCategory::Sc:
    case GeneralCategory::Sk:
    case GeneralCategory::So: return kPunctSymbol;
    default: return kWordPrefix;  // separators and others
  }
}

// ASCII by direct comparisons: letters, digits, the 32 punctuation characters (all of
// them punctuation or symbols), white space (tab to carriage return, and the space) and
// the other controls.
constexpr std::array<std::uint8_t, 128> kAsciiBits = [] {
  std::array<std::uint8_t, 128> bits{};
  for (int c = 0; c < 128; ++c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      bits[c] = kLetterMark | kAsciiLetter;
    } else if (c >= '0' && c <= '9') {
      bits[c] = kNumber | kWordPrefix;
    } else if (c > ' ' && c < 0x7F) {
      bits[c] = kPunctSymbol | kAsciiPunct;
    } else if (c == '\r' || c == '\n') {
      bits[c] = kWhite;
    } else if ((c >= '\t' && c <= '\r') || c == ' ') {
      bits[c] = kWhite | kWordPrefix;
    } else {
      bits[c] = kWordPrefix;
    }
  }
  return bits;
}();

constexpr bool in_han_kana(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FA5) || (cp >= 0x3040 && cp <= 0x30FF);
}

// A character: its length in bytes and class bits. Length 0 (and no bits) marks a
// sequence that is not UTF-8.
struct Char {
  std::uint32_t len;
  std::uint8_t bits;
};

std::uint8_t code_point_bits(char32_t cp) {
  std::uint8_t bits = category_bits(base::general_category(cp));
  if (base::is_white_space(cp)) bits |= kWhite;
  if (in_han_kana(cp)) bits |= kHanKana;
  return bits;
}

// The class bits of every code point of the Basic Multilingual Plane.
const std::uint8_t* bmp_classes() { return base::bmp_byte_table<code_point_bits>(); }

inline bool is_cr_or_lf(unsigned char c) { return c == '\r' || c == '\n'; }

// The ASCII masks of a block of 64 bytes: bit i for the byte at the block's start + i.
// Bytes past the end of the text read as NUL, which is in none of the classes.
enum MaskKind : int { kLetters = 0, kPuncts = 1, kWhites = 2, kBreaks = 3, kDigits = 4, kMaskKinds = 5 };

using bpe::Piece;
using bpe::WindowIsa;

// The one pass over a text.
class Scanner {
 public:
  // `windows`: cut stretches of ASCII a window at a time (ascii_window), classified and
  // written with the path of bpe::window_isa(); else only character by character.
  Scanner(std::string_view text, DeepSeekPieceSink& sink, bool windows = true)
      : text_(text),
        p_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        bmp_(bmp_classes()),
        sink_(sink),
        windows_(!windows                                     ? Windows::kNone
                 : bpe::window_isa() == WindowIsa::kAvx512 ? Windows::kWide
                                                             : Windows::kNarrow) {}

  bool run() {
    std::size_t pos = 0;
    bool subject_han_kana = false;
    while (pos < n_) {
      const unsigned b = p_[pos];
      if (b < 0x80) {
        // A number ends a subject of Han and kana as any other ASCII character does.
        if (subject_han_kana) {
          cut(pos);
          subject_han_kana = false;
        }
        pos = ascii_stretch(pos);
        continue;
      }
      const Char c = wide_at(pos);
      if (c.len == 0) return false;
      if (c.bits & kNumber) {
        pos = numbers(pos);
        continue;
      }
      const bool han_kana = c.bits & kHanKana;
      if (han_kana != subject_han_kana) {
        cut(pos);
        subject_han_kana = han_kana;
      }
      const std::size_t end = han_kana ? han_kana_match_end(pos, c) : wide_match_end(pos, c);
      if (end == 0) {
        pos += c.len;  // the character joins a gap
        continue;
      }
      cut(pos);
      cut(end);
      pos = end;
    }
    cut(n_);
    if (count_ != 0) hand_over();
    return true;
  }

 private:
  // Ends the piece that runs from the last cut at `pos`, unless it would be empty.
  [[gnu::always_inline]] void cut(std::size_t pos) {
    if (pos <= last_) return;
    batch_[count_++] = Piece{last_, pos};
    last_ = pos;
    if (count_ == batch_.size()) hand_over();
  }

  [[gnu::noinline]] void hand_over() {
    sink_.take(std::span<const Piece>(batch_.data(), count_));
    count_ = 0;
  }

  std::size_t match(std::size_t start, std::size_t end) {
    cut(start);
    cut(end);
    return end;
  }

  // A chunk of one to three numbers at pos, which is a number; a piece of its own.
  std::size_t numbers(std::size_t pos) {
    std::size_t end = pos;
    for (int k = 0; k < 3 && end < n_; ++k) {
      const unsigned b = p_[end];
      if (b < 0x80) {
        if (!(kAsciiBits[b] & kNumber)) break;
        ++end;
      } else {
        const Char c = wide_at(end);
        if (!(c.bits & kNumber)) break;
        end += c.len;
      }
    }
    return match(pos, end);
  }

  // The pieces from pos, an ASCII character in a subject outside the Han and kana ranges,
  // up to the first character beyond ASCII or the end of the text: returns where it
  // stopped. The cuts of each window of 64 bytes are found at once (ascii_window) where
  // at least sixteen bytes of ASCII lie ahead; a piece they leave open, and the short
  // stretches between characters of other scripts (a space, a line break, a full stop),
  // go character by character.
  std::size_t ascii_stretch(std::size_t pos) {
    while (pos < n_ && p_[pos] < 0x80) {
      if (windows_ != Windows::kNone && n_ - pos >= 16 && ascii_ahead(pos)) {
        const std::size_t next =
            windows_ == Windows::kWide ? ascii_window_wide(pos) : ascii_window<WindowIsa::kSse2>(pos);
        if (next != pos) {
          pos = next;
          continue;
        }
      }
      const unsigned b = p_[pos];
      const std::uint8_t bits = kAsciiBits[b];
      pos = (bits & kNumber) ? numbers(pos) : ascii_match(pos, b, bits);
    }
    return pos;
  }

  // True when the sixteen bytes from pos (inside the text) are ASCII.
  bool ascii_ahead(std::size_t pos) const {
    std::uint64_t w[2];
    std::memcpy(w, p_ + pos, sizeof w);
    return ((w[0] | w[1]) & 0x8080808080808080u) == 0;
  }

  // The pieces of the window of 64 bytes at pos, which starts a piece, as far as the
  // window settles them: returns the end of the last piece cut, pos when none is.
  //
  // In a stretch of ASCII letters (L), numbers (D), punctuation (P), spaces (S), other
  // white space but line breaks (T) and line breaks (B), where no other control can join
  // a gap, whether a piece starts at a character depends only on it and the two before
  // it, except in runs of white space:
  //   L: after B or D, or after P that follows P or S (a space leads the punctuation
  //      after it, a run of punctuation ends where letters begin; a single punctuation
  //      character at the start of a piece leads ASCII letters);
  //   P: after L, D, B or T (a space leads punctuation);
  //   D: at the start of a run of numbers and every third number in it;
  //   S, T, B: after L or D; S and T after P (line breaks right after punctuation join
  //      it);
  // and in white space: after the line breaks that follow punctuation, after the last
  // line break of a run, and before the last character of a run that ends at a letter or
  // punctuation after two or more characters of S or T (which then leads the letter or
  // punctuation, or stands alone). A run of white space at the end of the window is
  // left open, as is the piece that reaches the end of the window or a character the
  // window does not classify.
  //
  // The pieces are written to the batch with the o200k scanner's writer of a window's
  // pieces (on the wide path without a branch per piece).
  template <WindowIsa Isa>
  [[gnu::always_inline]] std::size_t ascii_window(std::size_t pos) {
    std::uint64_t cuts;
#if defined(DRUVO_WIDE_WINDOW_TARGET)
    if constexpr (Isa == WindowIsa::kAvx512) {
      cuts = window_cuts(bpe::load_ascii_window_avx512(text_, pos));
    } else {
      cuts = window_cuts(bpe::load_ascii_window_sse2(text_, pos));
    }
#else
    cuts = window_cuts(bpe::load_ascii_window_sse2(text_, pos));
#endif
    if (cuts == 0) return pos;
    cut(pos);
    // Room for every piece of the window (at most 63).
    if (batch_.size() - count_ < 64) hand_over();
    // A piece starts at pos and at each cut; the pieces up to the last cut are settled.
    const bpe::scanner_detail::WindowCut window{cuts | 1, 63 - static_cast<unsigned>(std::countl_zero(cuts))};
#if defined(DRUVO_WIDE_WINDOW_TARGET)
    if constexpr (Isa == WindowIsa::kAvx512) {
      last_ = bpe::scanner_detail::emit_window_pieces_avx512(window, pos, batch_.data(), count_, batch_.size());
    } else {
      last_ = bpe::scanner_detail::emit_window_pieces(window, pos, batch_.data(), count_, batch_.size());
    }
#else
    last_ = bpe::scanner_detail::emit_window_pieces(window, pos, batch_.data(), count_, batch_.size());
#endif
    return last_;
  }

#if defined(DRUVO_WIDE_WINDOW_TARGET)
  [[gnu::target(DRUVO_WIDE_WINDOW_TARGET)]] std::size_t ascii_window_wide(std::size_t pos) {
    return ascii_window<WindowIsa::kAvx512>(pos);
  }
#else
  std::size_t ascii_window_wide(std::size_t pos) { return ascii_window<WindowIsa::kSse2>(pos); }
#endif

  // The starts of the pieces that the window `a` settles, by the rules above, as bits
  // (bit i: a piece starts at a.base + i; bit 0 is never set); 0 when it settles none.
  [[gnu::always_inline]] static std::uint64_t window_cuts(const bpe::AsciiWindow& a) {
    const std::uint64_t L = a.lower | a.upper, D = a.digit, S = a.space, B = a.newline;
    const std::uint64_t P = a.graphic & ~(L | D);
    const std::uint64_t T = a.white & ~(S | B);
    const std::uint64_t X = S | T;        // white space but line breaks
    const std::uint64_t W = X | B;        // white space
    const std::uint64_t known = L | D | P | W;
    // The window is read up to its first character of another kind: u characters.
    const unsigned u = static_cast<unsigned>(std::countr_zero(~known));
    if (u < 2) return 0;
    const std::uint64_t valid = u == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << u) - 1;
    const auto prev = [](std::uint64_t m) { return m << 1; };
    const auto prev2 = [](std::uint64_t m) { return m << 2; };
    std::uint64_t cuts = (L & (prev(B | D) | (prev(P) & prev2(P | S)))) | (P & prev(L | D | B | T)) |
                         (W & prev(L | D)) | (X & prev(P));
    // Numbers: a run's start and every third number after it.
    std::uint64_t chunks = D & ~prev(D);
    const std::uint64_t d3 = D & prev(D) & prev2(D);
    while (chunks != 0) {
      cuts |= chunks;
      chunks = (chunks << 3) & d3;
    }
    // After the line breaks that follow punctuation, before more white space.
    cuts |= (((prev(P) & B) + B) & ~B) & X;
    // After the last line break of a run: white space after a line break whose run of S
    // and T ends at no line break (inside the window).
    for (std::uint64_t q = prev(B) & X & valid; q != 0; q &= q - 1) {
      const unsigned i = static_cast<unsigned>(std::countr_zero(q));
      const unsigned end = i + static_cast<unsigned>(std::countr_zero(~(X >> i)));
      if (end < u && !((B >> end) & 1)) cuts |= std::uint64_t{1} << i;
    }
    // Before the last of two or more S or T that a letter or punctuation follows.
    cuts |= X & prev(X) & ((L | P) >> 1);
    cuts &= valid & ~std::uint64_t{1};
    // Cuts are settled up to the run of white space that reaches the end of what was read.
    unsigned limit = u;
    if ((W >> (u - 1)) & 1) limit = u - static_cast<unsigned>(std::countl_one(W << (64 - u)));
    if (limit < 64) cuts &= (std::uint64_t{2} << limit) - 1;
    return cuts;
  }

  // The word pattern at an ASCII character other than a digit (its byte and bits), in a
  // subject outside the Han and kana ranges: cuts the match if there is one and returns
  // where the next search starts.
  std::size_t ascii_match(std::size_t pos, unsigned b, std::uint8_t bits) {
    if (bits & kAsciiLetter) return match(pos, letters_end(pos + 1));
    if (bits & kAsciiPunct) {
      // An ASCII punctuation character and the ASCII letters after it; else punctuation
      // and symbols and the line breaks after them.
      if (pos + 1 < n_ && p_[pos + 1] < 0x80 && (kAsciiBits[p_[pos + 1]] & kAsciiLetter)) {
        return match(pos, ascii_run<kLetters>(pos + 2));
      }
      return match(pos, breaks_end(puncts_end(pos + 1)));
    }
    // White space or another control: either may lead letters and marks (CR and LF may
    // not), a space may lead punctuation and symbols.
    const Char next = outer_at(pos + 1);
    if ((bits & kWordPrefix) && (next.bits & kLetterMark)) return match(pos, letters_end(pos + 1 + next.len));
    if (b == ' ' && (next.bits & kPunctSymbol)) return match(pos, breaks_end(puncts_end(pos + 1 + next.len)));
    if (bits & kWhite) return match(pos, white_end(pos));
    return pos + 1;  // a control joins a gap
  }

  // The end of the match of the word pattern at pos, a character `c` beyond ASCII outside
  // the Han and kana ranges, or 0 when no alternative matches there.
  std::size_t wide_match_end(std::size_t pos, Char c) {
    if (c.bits & kLetterMark) return letters_end(pos + c.len);
    if (c.bits & kWordPrefix) {
      const Char next = outer_at(pos + c.len);
      if (next.bits & kLetterMark) return letters_end(pos + c.len + next.len);
    }
    if (c.bits & kPunctSymbol) return breaks_end(puncts_end(pos + c.len));
    if (c.bits & kWhite) return white_end(pos);
    return 0;
  }

  // The same in a subject inside the Han and kana ranges, which holds no white space and
  // no line break.
  std::size_t han_kana_match_end(std::size_t pos, Char c) {
    if (c.bits & kLetterMark) return han_kana_end(pos + c.len, kLetterMark);
    if (c.bits & kWordPrefix) {
      const std::size_t next = pos + c.len;
      if (next < n_ && p_[next] >= 0x80) {
        const Char d = wide_at(next);
        if ((d.bits & (kLetterMark | kHanKana)) == (kLetterMark | kHanKana)) return han_kana_end(next + d.len, kLetterMark);
      }
    }
    if (c.bits & kPunctSymbol) return han_kana_end(pos + c.len, kPunctSymbol);
    return 0;
  }

  // The character at pos as a subject outside the Han and kana ranges sees it: no bits at
  // the end of the text, for a character inside the ranges and for invalid UTF-8.
  Char outer_at(std::size_t pos) const {
    if (pos >= n_) return {0, 0};
    const unsigned b = p_[pos];
    if (b < 0x80) return {1, kAsciiBits[b]};
    const Char c = wide_at(pos);
    if (c.bits & kHanKana) return {0, 0};
    return c;
  }

  // The end of the run of letters and marks from pos outside the Han and kana ranges.
  std::size_t letters_end(std::size_t pos) { return mixed_run<kLetters, kLetterMark>(pos); }

  // The end of the run of punctuation and symbols from pos outside the Han and kana
  // ranges.
  std::size_t puncts_end(std::size_t pos) { return mixed_run<kPuncts, kPunctSymbol>(pos); }

  // The end of the run of CR and LF from pos.
  std::size_t breaks_end(std::size_t pos) const {
    while (pos < n_ && is_cr_or_lf(p_[pos])) ++pos;
    return pos;
  }

  // The end of the run from pos of ASCII characters of mask `kKind` and characters beyond
  // ASCII, outside the Han and kana ranges, with one of `kBits`.
  // Characters beyond ASCII come in runs of their own (a word of another script): the run
  // of them is read before the masks are asked again.
  template <int kKind, std::uint8_t kBits>
  std::size_t mixed_run(std::size_t pos) {
    for (;;) {
      pos = ascii_run<kKind>(pos);
      if (pos >= n_ || p_[pos] < 0x80) return pos;
      do {
        const Char c = wide_at(pos);
        if ((c.bits & (kBits | kHanKana)) != kBits) return pos;
        pos += c.len;
      } while (pos < n_ && p_[pos] >= 0x80);
    }
  }

  // The end of the run from pos of characters inside the Han and kana ranges with one of
  // `bits`. Every character of the ranges takes three bytes, so the run is read as
  // three-byte sequences, two at a time where eight bytes can be read. Anything else ends
  // the run: a byte that does not lead a three-byte sequence with two continuation bytes,
  // and an overlong form or a surrogate, whose values lie outside the ranges (the caller
  // then meets it as a character of its own and refuses it if it is no UTF-8).
  std::size_t han_kana_end(std::size_t pos, std::uint8_t bits) const {
    const auto in_run = [&](std::uint8_t c) { return (c & kHanKana) && (c & bits); };
    if constexpr (std::endian::native == std::endian::little) {
      while (n_ - pos >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_ + pos, sizeof w);
        if ((w & 0xC0C0F0C0C0F0u) != 0x8080E08080E0u) break;
        if (!in_run(bmp_[three_byte_value(w)])) return pos;
        if (!in_run(bmp_[three_byte_value(w >> 24)])) return pos + 3;
        pos += 6;
      }
    }
    while (n_ - pos >= 3) {
      const std::uint32_t b0 = p_[pos], b1 = p_[pos + 1], b2 = p_[pos + 2];
      if ((b0 & 0xF0) != 0xE0 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) break;
      if (!in_run(bmp_[three_byte_value(b0 | (b1 << 8) | (b2 << 16))])) break;
      pos += 3;
    }
    return pos;
  }

  // The value of the three-byte sequence in the low three bytes of w, first byte lowest.
  static std::uint32_t three_byte_value(std::uint64_t w) {
    return static_cast<std::uint32_t>(((w & 0x0F) << 12) | (((w >> 8) & 0x3F) << 6) | ((w >> 16) & 0x3F));
  }

  // White space at pos (outside the Han and kana ranges): up to its last CR or LF if it
  // holds one; else all of it at the end of the subject; else all but its last
  // character, which is not followed by white space; else (one character) the character.
  std::size_t white_end(std::size_t pos) {
    // ASCII white space first, by the masks.
    std::size_t end = pos;
    std::size_t after_last_break = 0;
    for (;;) {
      load(end);
      const std::size_t off = end - base_;
      const std::uint64_t stop = ~masks_[kWhites] >> off;
      const std::size_t len = stop != 0 ? static_cast<std::size_t>(std::countr_zero(stop)) : 64 - off;
      const std::uint64_t breaks = (masks_[kBreaks] >> off) & (len < 64 ? (std::uint64_t{1} << len) - 1 : ~std::uint64_t{0});
      if (breaks != 0) after_last_break = end + static_cast<std::size_t>(64 - std::countl_zero(breaks));
      end += len;
      if (stop != 0) break;
    }
    if (end < n_ && p_[end] >= 0x80) return wide_white_end(pos);
    if (after_last_break != 0) return after_last_break;
    if (end == n_ || (kAsciiBits[p_[end]] & kNumber) || end == pos + 1) return end;
    return end - 1;
  }

  // The same character by character, for white space that reaches beyond ASCII.
  std::size_t wide_white_end(std::size_t pos) const {
    std::size_t end = pos;
    std::size_t after_last_break = 0;
    std::size_t last_start = pos;
    while (end < n_) {
      const Char w = char_at(end);
      if (!(w.bits & kWhite)) break;
      if (is_cr_or_lf(p_[end])) after_last_break = end + 1;
      last_start = end;
      end += w.len;
    }
    if (after_last_break != 0) return after_last_break;
    if (end == n_ || last_start == pos || (char_at(end).bits & (kNumber | kHanKana))) return end;
    return last_start;
  }

  // The end of the run of ASCII characters of mask `kKind` from pos.
  template <int kKind>
  std::size_t ascii_run(std::size_t pos) {
    for (;;) {
      load(pos);
      const std::size_t off = pos - base_;
      const std::uint64_t stop = ~masks_[kKind] >> off;
      if (stop != 0) return pos + static_cast<std::size_t>(std::countr_zero(stop));
      pos = base_ + 64;
    }
  }

  // Makes the masks those of the block that holds pos.
  void load(std::size_t pos) {
    if (pos - base_ >= 64) compute(pos & ~std::size_t{63});
  }

  [[gnu::noinline]] void compute(std::size_t base);

  Char char_at(std::size_t pos) const {
    const unsigned b = p_[pos];
    if (b < 0x80) return {1, kAsciiBits[b]};
    return wide_at(pos);
  }

  // The character beyond ASCII at pos, checked as UTF-8.
  Char wide_at(std::size_t pos) const {
    const unsigned char* p = p_ + pos;
    const std::size_t left = n_ - pos;
    const unsigned b0 = p[0];
    if (b0 < 0xE0) {
      if (b0 >= 0xC2 && left >= 2 && (p[1] & 0xC0) == 0x80) return {2, bmp_[((b0 & 0x1Fu) << 6) | (p[1] & 0x3Fu)]};
      return {0, 0};
    }
    if (b0 < 0xF0) {
      if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return {0, 0};
      const char32_t cp = ((b0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
      return {3, bmp_[cp]};
    }
    return beyond_bmp(pos);
  }

  [[gnu::noinline]] Char beyond_bmp(std::size_t pos) const {
    const unsigned char* p = p_ + pos;
    const std::size_t left = n_ - pos;
    const unsigned b0 = p[0];
    if (b0 > 0xF4 || left < 4) return {0, 0};
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return {0, 0};
    const char32_t cp = ((b0 & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    return {4, code_point_bits(cp)};
  }

  enum class Windows : std::uint8_t { kNone, kNarrow, kWide };

  std::string_view text_;
  const unsigned char* p_;
  std::size_t n_;
  const std::uint8_t* bmp_;
  DeepSeekPieceSink& sink_;
  const Windows windows_;
  // The start of the block whose masks are held; far from any position at first.
  std::size_t base_ = std::size_t{1} << 63;
  std::uint64_t masks_[kMaskKinds] = {};
  // Where the piece being scanned starts.
  std::size_t last_ = 0;
  std::size_t count_ = 0;
  std::array<Piece, 256> batch_;
};

void Scanner::compute(std::size_t base) {
  base_ = base;
  const bpe::AsciiWindow w = bpe::load_ascii_window_sse2(text_, base);
  masks_[kLetters] = w.lower | w.upper;
  masks_[kDigits] = w.digit;
  masks_[kPuncts] = w.graphic & ~(w.lower | w.upper | w.digit);
  masks_[kWhites] = w.white;
  masks_[kBreaks] = w.newline;
}

class VectorSink final : public DeepSeekPieceSink {
 public:
  VectorSink(std::vector<std::string_view>& pieces, std::string_view text) : pieces_(pieces), text_(text) {}
  void take(std::span<const Piece> pieces) override {
    for (const Piece p : pieces) pieces_.push_back(text_.substr(p.start, p.end - p.start));
  }

 private:
  std::vector<std::string_view>& pieces_;
  std::string_view text_;
};

}  // namespace

bool deepseek_scanner_implements(std::span<const base::Regex> stages) {
  return stages.size() == 3 && stages[0].pattern() == kDeepSeekNumberPattern &&
         stages[1].pattern() == kDeepSeekHanKanaPattern && stages[2].pattern() == kDeepSeekWordPattern;
}

bool deepseek_scan(std::string_view text, DeepSeekPieceSink& sink) { return Scanner(text, sink).run(); }

bool deepseek_scan(std::string_view text, std::vector<std::string_view>& pieces) {
  VectorSink sink(pieces, text);
  return deepseek_scan(text, sink);
}

bool deepseek_scan_by_character(std::string_view text, std::vector<std::string_view>& pieces) {
  VectorSink sink(pieces, text);
  return Scanner(text, sink, false).run();
}

}  // namespace druvo::tokenizers
