// The classes of the ASCII bytes of a stretch of 64 bytes of a text, as bit masks (bit i
// stands for the byte at base + i): the pre-tokenising scanners find the end of a run of
// letters, digits, white space or punctuation with one count of trailing zeros instead of
// a test per byte.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
// The instructions of the wide window path, enabled per function (the build's baseline
// stays plain x86-64): AVX-512BW classifies the 64 bytes with one load and gives each
// class as a 64-bit mask at once; AVX-512 VBMI2 packs the offsets of a window's piece ends
// out of a mask in one instruction; BMI and LZCNT count the zeros of the masks in one
// instruction each.
#define DRUVO_WIDE_WINDOW_TARGET "avx512f,avx512bw,avx512vbmi2,bmi,bmi2,lzcnt,popcnt"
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
  std::uint64_t graphic = 0;  // "!" to "~": letters, digits, punctuation and symbols
  std::uint64_t valid = 0;    // bytes of the text (all 64 but at the end of the text)
  unsigned lim = 0;           // the number of bytes of the text in the window
  bool at_end = false;        // whether the text ends within the window or right after it
};

namespace ascii_window_detail {

struct Masks {
  std::uint64_t lower, upper, digit, white, newline, space, quote, slash, high, graphic;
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
  m.graphic |= bits(in_range('!', 94));
}
#endif

// The classes of the 64 bytes at p.
[[gnu::always_inline]] inline Masks classify64(const unsigned char* p) {
  Masks m{0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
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
    if (b - '!' < 94u) m.graphic |= bit;
  }
#endif
  return m;
}

}  // namespace ascii_window_detail

// How the windows are classified: 16 bytes at a time with SSE2 (every x86-64), or all 64 at
// once with AVX-512 (BW and VBMI2, with BMI, BMI2 and LZCNT) where the processor and the
// system have it.
enum class WindowIsa : std::uint8_t { kSse2, kAvx512 };

namespace ascii_window_detail {

// Whether this machine runs `isa`.
bool isa_supported(WindowIsa isa);
// The widest supported path.
WindowIsa detect_isa();
// A path forced by a test (-1: none).
inline std::atomic<int> forced_isa{-1};

// The window at base of the text at src, with `left` bytes from base on.
[[gnu::always_inline]] inline AsciiWindow window_of(const Masks& m, std::size_t base, std::size_t left) {
  AsciiWindow w;
  w.base = base;
  if (left >= 64) {
    w.lim = 64;
    w.valid = ~std::uint64_t{0};
    w.at_end = left == 64;
  } else {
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
  w.graphic = m.graphic;
  return w;
}

#if defined(DRUVO_WIDE_WINDOW_TARGET)
// Whether each byte of v lies in [lo, lo + len).
[[gnu::target(DRUVO_WIDE_WINDOW_TARGET), gnu::always_inline]] inline std::uint64_t in_range64(__m512i v, int lo,
                                                                                           int len) {
  return _cvtmask64_u64(_mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8(static_cast<char>(lo))),
                                               _mm512_set1_epi8(static_cast<char>(len))));
}

[[gnu::target(DRUVO_WIDE_WINDOW_TARGET), gnu::always_inline]] inline std::uint64_t equal64(__m512i v, char c) {
  return _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(c)));
}

// The classes of the `left` bytes at p (all 64 when left >= 64); the bytes past the text
// are not read (the masked load reads none of them) and count as zero bytes, which are in
// no class.
[[gnu::target(DRUVO_WIDE_WINDOW_TARGET), gnu::always_inline]] inline Masks classify64_avx512(const unsigned char* p,
                                                                                          std::size_t left) {
  const __m512i v = left >= 64 ? _mm512_loadu_si512(p)
                               : _mm512_maskz_loadu_epi8(_cvtu64_mask64(_bzhi_u64(~std::uint64_t{0},
                                                                                  static_cast<unsigned>(left))),
                                                         p);
  Masks m;
  m.lower = in_range64(v, 'a', 26);
  m.upper = in_range64(v, 'A', 26);
  m.digit = in_range64(v, '0', 10);
  m.space = equal64(v, ' ');
  m.white = in_range64(v, '\t', 5) | m.space;
  m.newline = equal64(v, '\n') | equal64(v, '\r');
  m.quote = equal64(v, '\'');
  m.slash = equal64(v, '/');
  m.high = _cvtmask64_u64(_mm512_movepi8_mask(v));
  m.graphic = in_range64(v, '!', 94);
  return m;
}
#endif

}  // namespace ascii_window_detail

// The path the windows are classified with: the widest the machine runs, unless a test
// forced one (test_force_window_isa).
inline WindowIsa window_isa() {
  const int forced = ascii_window_detail::forced_isa.load(std::memory_order_relaxed);
  if (forced >= 0) return static_cast<WindowIsa>(forced);
  static const WindowIsa detected = ascii_window_detail::detect_isa();
  return detected;
}

// For tests: classifies every window with `isa` from now on (nothing: back to the widest
// path). Returns false, forcing nothing, when the machine does not run `isa`.
bool test_force_window_isa(std::optional<WindowIsa> isa);

// The window of `text` from `base` (base < text.size()), classified 16 bytes at a time.
// Past the end of the text the window holds no byte of any class.
[[gnu::always_inline]] inline AsciiWindow load_ascii_window_sse2(std::string_view text, std::size_t base) {
  const std::size_t left = text.size() - base;
  const auto* src = reinterpret_cast<const unsigned char*>(text.data()) + base;
  if (left >= 64) return ascii_window_detail::window_of(ascii_window_detail::classify64(src), base, left);
  // Zero bytes, which are in no class, stand in for the bytes past the end.
  alignas(16) unsigned char buf[64] = {};
  std::memcpy(buf, src, left);
  return ascii_window_detail::window_of(ascii_window_detail::classify64(buf), base, left);
}

#if defined(DRUVO_WIDE_WINDOW_TARGET)
// The same window, classified all at once; called only where window_isa() says kAvx512.
// Not forced inline: a loop that is not itself built for the wide path may be written once
// for both paths, and a caller built for it inlines it (gnu::flatten).
[[gnu::target(DRUVO_WIDE_WINDOW_TARGET)]] inline AsciiWindow load_ascii_window_avx512(
    std::string_view text, std::size_t base) {
  const std::size_t left = text.size() - base;
  const auto* src = reinterpret_cast<const unsigned char*>(text.data()) + base;
  return ascii_window_detail::window_of(ascii_window_detail::classify64_avx512(src, left), base, left);
}
#endif

// The window of `text` from `base` (base < text.size()), with the path of window_isa().
AsciiWindow load_ascii_window(std::string_view text, std::size_t base);

}  // namespace druvo::bpe
