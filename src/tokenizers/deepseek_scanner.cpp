#include "tokenizers/deepseek_scanner.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/unicode.h"
#include "base/utf8.h"

namespace druvo::tokenizers {

// The split of the DeepSeek vocabulary is pinned by three patterns in its published data,
// applied one after the other, each to every piece (match or gap) of the stage before,
// with each piece's ends as the ends of the text. The pattern engine gives exactly these
// pieces, but only at the cost of three full pattern searches (and a search per piece and
// stage, with its per-search set-up): most of the time of encoding ordinary text. The
// scanner below makes the same cuts with one pass per stage over character classes.
//
// Stage by stage:
//   1. "\p{N}{1,3}": every run of numbers is cut into chunks of three from its start;
//      the rest between the chunks are gaps.
//   2. "[一-龥぀-ゟ゠-ヿ]+": a piece of stage 1 is cut into the maximal runs of characters
//      inside and outside the three code-point ranges.
//   3. The word pattern, six alternatives tried in order at each position; where none
//      matches, the character joins a gap (word_match_end below).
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

// The class bits of every code point of the Basic Multilingual Plane, for a character
// that each stage looks at again.
const std::uint8_t* bmp_classes() { return base::bmp_byte_table<code_point_bits>(); }

inline bool is_cr_or_lf(char c) { return c == '\r' || c == '\n'; }

// The three stages over one text, appending the pieces to `pieces`.
class Cutter {
 public:
  explicit Cutter(std::vector<std::string_view>& pieces) : bmp_(bmp_classes()), pieces_(pieces) {}

  // Stage 1. A chunk of numbers goes out whole: no number lies in the Han and kana
  // ranges, and no alternative of the word pattern matches in a piece of numbers only
  // (a number can only lead letters or marks).
  void cut_numbers(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t gap = 0;
    std::size_t pos = 0;
    while (true) {
      pos = next_number(text, pos);
      if (pos == n) break;
      if (gap < pos) cut_han_kana(text.substr(gap, pos - gap));
      std::size_t end = pos + char_at(text, pos).len;
      for (int k = 0; k < 2 && end < n; ++k) {
        const Char next = char_at(text, end);
        if (!(next.bits & kNumber)) break;
        end += next.len;
      }
      pieces_.push_back(text.substr(pos, end - pos));
      pos = gap = end;
    }
    if (gap < n) cut_han_kana(text.substr(gap));
  }

 private:
  // Stage 2 on one piece of stage 1: the alternating runs of characters inside and
  // outside the Han and kana ranges, each cut by stage 3. ASCII is never inside them.
  void cut_han_kana(std::string_view piece) {
    const std::size_t n = piece.size();
    std::size_t start = 0;
    while (start < n) {
      const bool inside = char_at(piece, start).bits & kHanKana;
      std::size_t end = start;
      while (end < n) {
        if (static_cast<unsigned char>(piece[end]) < 0x80) {
          if (inside) break;
          end = ascii_end(piece, end + 1);
          continue;
        }
        const Char c = beyond_ascii(piece, end);
        if (static_cast<bool>(c.bits & kHanKana) != inside) break;
        end += c.len;
      }
      cut_words(piece.substr(start, end - start));
      start = end;
    }
  }

  // Stage 3 on one piece: every match and every gap between them.
  void cut_words(std::string_view piece) {
    const std::size_t n = piece.size();
    std::size_t gap = 0;
    std::size_t pos = 0;
    while (pos < n) {
      const Char c = char_at(piece, pos);
      const std::size_t end = word_match_end(piece, pos, c);
      if (end == 0) {
        pos += c.len;
        continue;
      }
      if (gap < pos) pieces_.push_back(piece.substr(gap, pos - gap));
      pieces_.push_back(piece.substr(pos, end - pos));
      pos = gap = end;
    }
    if (gap < n) pieces_.push_back(piece.substr(gap));
  }

  // The end of the match of the word pattern at pos of a piece, `c` being the character
  // there, or 0 when no alternative matches at pos. The piece is the whole subject: its
  // end is the end of the text for the look-ahead.
  std::size_t word_match_end(std::string_view piece, std::size_t pos, Char c) const {
    const std::size_t n = piece.size();
    // An ASCII punctuation character and the ASCII letters after it.
    if (c.bits & kAsciiPunct) {
      std::size_t end = pos + 1;
      while (end < n && (bits_at(piece, end) & kAsciiLetter)) ++end;
      if (end > pos + 1) return end;
    }
    // Letters and marks, after one optional character that is neither CR, LF, a letter,
    // punctuation nor a symbol. A mark is in both classes: taken as the optional
    // character or as the first of the run, the match ends where the run of letters and
    // marks ends.
    if (c.bits & kLetterMark) return run_end(piece, pos, kLetterMark);
    if ((c.bits & kWordPrefix) && (bits_at(piece, pos + c.len) & kLetterMark)) {
      return run_end(piece, pos + c.len, kLetterMark);
    }
    // An optional space, punctuation and symbols, then any CR and LF.
    {
      const std::size_t from = piece[pos] == ' ' ? pos + 1 : pos;
      std::size_t end = run_end(piece, from, kPunctSymbol);
      if (end > from) {
        while (end < n && is_cr_or_lf(piece[end])) ++end;
        return end;
      }
    }
    if (!(c.bits & kWhite)) return 0;
    // White space: up to its last CR or LF if it holds one; else all of it at the end of
    // the piece; else all but its last character, which is not followed by white space;
    // else (one character) the character.
    std::size_t end = pos;
    std::size_t after_last_newline = 0;
    std::size_t last_start = pos;
    while (end < n) {
      const Char w = char_at(piece, end);
      if (!(w.bits & kWhite)) break;
      if (is_cr_or_lf(piece[end])) after_last_newline = end + 1;
      last_start = end;
      end += w.len;
    }
    if (after_last_newline != 0) return after_last_newline;
    if (end == n || last_start == pos) return end;
    return last_start;
  }

  // The first character at or after pos that is a number (a digit, or a number beyond
  // ASCII), or the end of the text.
  std::size_t next_number(std::string_view text, std::size_t pos) const {
    const std::size_t n = text.size();
    while (pos < n) {
      const auto b = static_cast<unsigned char>(text[pos]);
      if (b < 0x80) {
        if (kAsciiBits[b] & kNumber) break;
        pos = plain_ascii_end(text, pos + 1);
        continue;
      }
      const Char c = beyond_ascii(text, pos);
      if (c.bits & kNumber) break;
      pos += c.len;
    }
    return pos;
  }

  // The end of the run of ASCII bytes other than digits from pos: where a digit or a byte
  // beyond ASCII is, or the end of the text. Sixteen bytes at a time where there are
  // sixteen.
  static std::size_t plain_ascii_end(std::string_view text, std::size_t pos) {
    const std::size_t n = text.size();
#if defined(__SSE2__)
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const __m128i below_zero = _mm_set1_epi8('0' - 1);
    const __m128i above_nine = _mm_set1_epi8('9' + 1);
    while (pos + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
      // Bytes beyond ASCII compare as negative: never a digit, and their top bit is set.
      const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, below_zero), _mm_cmplt_epi8(v, above_nine));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, v)));
      if (mask != 0) return pos + static_cast<std::size_t>(std::countr_zero(mask));
      pos += 16;
    }
#endif
    while (pos < n) {
      const auto b = static_cast<unsigned char>(text[pos]);
      if (b >= 0x80 || (kAsciiBits[b] & kNumber)) break;
      ++pos;
    }
    return pos;
  }

  // The end of the run of ASCII bytes from pos: where a byte beyond ASCII is, or the end
  // of the text.
  static std::size_t ascii_end(std::string_view text, std::size_t pos) {
    const std::size_t n = text.size();
#if defined(__SSE2__)
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    while (pos + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (mask != 0) return pos + static_cast<std::size_t>(std::countr_zero(mask));
      pos += 16;
    }
#endif
    while (pos < n && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
    return pos;
  }

  // The class and length of the character at pos (pos < text.size()).
  Char char_at(std::string_view text, std::size_t pos) const {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) return {1, kAsciiBits[b]};
    return beyond_ascii(text, pos);
  }

  // The class of the character at pos, or none (0) at the end of the text.
  std::uint8_t bits_at(std::string_view text, std::size_t pos) const {
    return pos < text.size() ? char_at(text, pos).bits : 0;
  }

  // The end of the run of characters from pos that all have one of `bits` (with `kWith`
  // false: that have none of them). An ASCII character steps by one byte as a branch of
  // its own, so that the next step does not wait for the class table.
  template <bool kWith = true>
  std::size_t run_end(std::string_view text, std::size_t pos, std::uint8_t bits) const {
    const std::size_t n = text.size();
    while (pos < n) {
      const auto b = static_cast<unsigned char>(text[pos]);
      if (b < 0x80) {
        if (static_cast<bool>(kAsciiBits[b] & bits) != kWith) break;
        ++pos;
      } else {
        const Char c = beyond_ascii(text, pos);
        if (static_cast<bool>(c.bits & bits) != kWith) break;
        pos += c.len;
      }
    }
    return pos;
  }

  // The class of a character beyond ASCII. The text is valid UTF-8, so a lead byte
  // below 0xE0 starts two bytes and one below 0xF0 three; the lengths are checked all the
  // same, so that no read leaves the text.
  Char beyond_ascii(std::string_view text, std::size_t pos) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const std::size_t left = text.size() - pos;
    const unsigned b0 = p[0];
    if (b0 < 0xE0) {
      if (left >= 2) return {2, bmp_[((b0 & 0x1Fu) << 6) | (p[1] & 0x3Fu)]};
    } else if (b0 < 0xF0) {
      if (left >= 3) return {3, bmp_[((b0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu)]};
    }
    return beyond_bmp(text, pos);
  }

  [[gnu::noinline]] static Char beyond_bmp(std::string_view text, std::size_t pos) {
    const base::Utf8Char ch = base::decode_utf8_at(text, pos);
    return {ch.len, code_point_bits(ch.cp)};
  }

  const std::uint8_t* bmp_;
  std::vector<std::string_view>& pieces_;
};

}  // namespace

bool deepseek_scanner_implements(std::span<const base::Regex> stages) {
  return stages.size() == 3 && stages[0].pattern() == kDeepSeekNumberPattern &&
         stages[1].pattern() == kDeepSeekHanKanaPattern && stages[2].pattern() == kDeepSeekWordPattern;
}

void deepseek_scan(std::string_view text, std::vector<std::string_view>& pieces) {
  Cutter(pieces).cut_numbers(text);
}

}  // namespace druvo::tokenizers
