// The classes of the ASCII bytes of a stretch of 64 bytes of a text, as bit masks (bit i
// stands for the byte at base + i): the pre-tokenising scanners find the end of a run of
// letters, digits, white space or punctuation with one count of trailing zeros instead of
// a test per byte.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace druvo::bpe {

struct AsciiWindow {
  std::size_t base = 0;
  std::uint64_t lower = 0;    // a to z
  std::uint64_t upper = 0;    // A to Z
  std::uint64_t digit = 0;    // 0 to 9
  std::uint64_t white = 0;    // TAB, LF, VT, FF, CR, space
  std::uint64_t newline = 0;  // CR, LF
  std::uint64_t space = 0;    // space
  std::uint64_t quote = 0;    // apostrophe
  std::uint64_t slash = 0;    // "/"
  std::uint64_t high = 0;     // bytes of 0x80 and above
  std::uint64_t valid = 0;    // bytes of the text (all 64 but at the end of the text)
  unsigned lim = 0;           // the number of bytes of the text in the window
  bool at_end = false;        // whether the text ends within the window or right after it
};

namespace ascii_window_detail {

struct Masks {
  std::uint64_t lower, upper, digit, white, newline, space, quote, slash, high;
};

#if defined(__SSE2__)
// The classes of 16 bytes, one bit per byte, each in the low 16 bits.
[[gnu::always_inline]] inline void classify16(const unsigned char* p, unsigned shift, Masks& m) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Whether each byte lies in [lo, lo + len): shifted so that the range starts at -128,
  // a signed comparison with -128 + len decides (the shift is a bijection of the bytes,
  // so no byte outside the range lands in it).
  const auto in_range = [&v](int lo, int len) {
    const __m128i x = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
    return _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(-128 + len)));
  };
  const auto bits = [shift](__m128i x) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(x))) << shift;
  };
  m.lower |= bits(in_range('a', 26));
  m.upper |= bits(in_range('A', 26));
  m.digit |= bits(in_range('0', 10));
  const __m128i space = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
  m.white |= bits(_mm_or_si128(in_range('\t', 5), space));
  m.newline |= bits(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
  m.space |= bits(space);
  m.quote |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\'')));
  m.slash |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')));
  m.high |= bits(v);
}
#endif

// The classes of the 64 bytes at p.
[[gnu::always_inline]] inline Masks classify64(const unsigned char* p) {
  Masks m{0, 0, 0, 0, 0, 0, 0, 0, 0};
#if defined(__SSE2__)
  classify16(p, 0, m);
  classify16(p + 16, 16, m);
  classify16(p + 32, 32, m);
  classify16(p + 48, 48, m);
#else
  for (unsigned i = 0; i < 64; ++i) {
    const unsigned b = p[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (b - 'a' < 26u) m.lower |= bit;
    if (b - 'A' < 26u) m.upper |= bit;
    if (b - '0' < 10u) m.digit |= bit;
    if (b - '\t' < 5u || b == ' ') m.white |= bit;
    if (b == '\n' || b == '\r') m.newline |= bit;
    if (b == ' ') m.space |= bit;
    if (b == '\'') m.quote |= bit;
    if (b == '/') m.slash |= bit;
    if (b >= 0x80) m.high |= bit;
  }
#endif
  return m;
}

}  // namespace ascii_window_detail

// The window of `text` from `base` (base < text.size()). Past the end of the text the
// window holds no byte of any class.
inline AsciiWindow load_ascii_window(std::string_view text, std::size_t base) {
  const std::size_t left = text.size() - base;
  const auto* src = reinterpret_cast<const unsigned char*>(text.data()) + base;
  AsciiWindow w;
  w.base = base;
  ascii_window_detail::Masks m;
  if (left >= 64) {
    m = ascii_window_detail::classify64(src);
    w.lim = 64;
    w.valid = ~std::uint64_t{0};
    w.at_end = left == 64;
  } else {
    // Zero bytes, which are in no class, stand in for the bytes past the end.
    alignas(16) unsigned char buf[64] = {};
    std::memcpy(buf, src, left);
    m = ascii_window_detail::classify64(buf);
    w.lim = static_cast<unsigned>(left);
    w.valid = (std::uint64_t{1} << left) - 1;
    w.at_end = true;
  }
  w.lower = m.lower;
  w.upper = m.upper;
  w.digit = m.digit;
  w.white = m.white;
  w.newline = m.newline;
  w.space = m.space;
  w.quote = m.quote;
  w.slash = m.slash;
  w.high = m.high;
  return w;
}

}  // namespace druvo::bpe
