/*
 * Checks, repairs and produces UTF-8 text. check_sequence judges one non-ASCII sequence by the
 * maximal-subpart rule, and both validate_utf8 and decode_slow build on it. append_utf8_lossy
 * calls validate_utf8 again on the rest of the input after each fault it replaces. utf8_from_units
 * converts fixed-width unit strings: blocks of sixteen ASCII units are copied with SSE2, and every
 * other unit is encoded by put_code_point. For a code point that has no UTF-8 form, append_utf8
 * writes U+FFFD, while utf8_from_units returns nothing.
 */
#include "base/utf8.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace druvo::base {
namespace {

// Outcome of checking the sequence at one offset: its length when valid, else the
// length of the bad sequence (0 meaning "input ended inside it").
struct SequenceCheck {
  bool valid;
  std::size_t len;
};

// The allowed range of the second byte after each lead byte.
struct SecondByteRange {
  unsigned char lo;
  unsigned char hi;
};

// The narrowed ranges reject overlong forms after E0 and F0, surrogates after ED, and values past
// U+10FFFF after F4; for example, E0 80 would encode a value below U+0800.
inline SecondByteRange second_byte_range(unsigned char lead) {
  switch (lead) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
  }
}

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Checks the non-ASCII sequence starting at p[0], with `left` bytes available.
SequenceCheck check_sequence(const unsigned char* p, std::size_t left) {
  // A width of 0 means the lead is 80..C1 or F5..FF, which is a bad sequence of one byte. Any
  // other non-ASCII lead has a width of 2 to 4.
  const unsigned width = utf8_sequence_length(p[0]);
  if (width == 0) return {false, 1};
  // Only the lead byte is left, so the sequence could still be completed: it is reported as
  // unfinished (len 0).
  if (left < 2) return {false, 0};
  const SecondByteRange range = second_byte_range(p[0]);
  // A bad second byte is not consumed: the fault is the lead alone, and the next check starts at
  // that second byte.
  if (p[1] < range.lo || p[1] > range.hi) return {false, 1};
  // Bytes 2 and 3 only need to be continuation bytes. For E2 82 41 the result is {false, 2}, and
  // 41 then starts a new character.
  for (unsigned k = 2; k < width; ++k) {
    if (left <= k) return {false, 0};
    if (!is_continuation(p[k])) return {false, k};
  }
  return {true, width};
}

inline bool all_ascii8(const unsigned char* p) {
  std::uint64_t word;
  // memcpy reads eight bytes at any alignment without breaking aliasing rules. The caller makes
  // sure eight bytes remain.
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

std::string Utf8Error::to_string() const {
  if (error_len_) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len_, valid_up_to_);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to_);
}

std::expected<void, Utf8Error> validate_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // After an ASCII byte, whole eight-byte words are skipped while all their bytes are ASCII. The
    // first word that holds a high byte sends the loop back to one byte at a time.
    if (p[i] < 0x80) {
      ++i;
      while (i + 8 <= n && all_ascii8(p + i)) i += 8;
      continue;
    }
    const SequenceCheck check = check_sequence(p + i, n - i);
    if (!check.valid) {
      // Every byte before i has passed, so i is the valid prefix. A check length of 0 becomes an
      // empty error_len, which marks the input as unfinished.
      return std::unexpected(Utf8Error(
          i, check.len == 0 ? std::nullopt : std::optional<std::size_t>(check.len)));
    }
    i += check.len;
  }
  return {};
}

bool is_valid_utf8(std::string_view bytes) { return validate_utf8(bytes).has_value(); }

// Each round copies the valid prefix, writes one U+FFFD and drops the bad sequence. For "a\xFFb"
// the result is "a", U+FFFD, then "b" on the next round.
void append_utf8_lossy(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size());
  while (!bytes.empty()) {
    const auto result = validate_utf8(bytes);
    if (result) {
      out.append(bytes);
      return;
    }
    const Utf8Error& error = result.error();
    out.append(bytes.substr(0, error.valid_up_to()));
    out.append(kReplacementCharacterUtf8);
    // An unfinished sequence can only stand at the end: the rest is that sequence.
    bytes.remove_prefix(error.error_len() ? error.valid_up_to() + *error.error_len() : bytes.size());
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  append_utf8_lossy(out, bytes);
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Surrogates D800..DFFF have no UTF-8 form and are written as U+FFFD. For U+20AC the three
    // bytes are E2 82 AC.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      out.append(kReplacementCharacterUtf8);
      return;
    }
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.append(kReplacementCharacterUtf8);
  }
}

namespace {

// One code point of a unit string: writes its UTF-8 form at `o` and returns the end,
// or null for a surrogate or a value past U+10FFFF.
inline char* put_code_point(char* o, std::uint32_t c) {
  if (c < 0x80) {
    *o++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *o++ = static_cast<char>(0xC0 | (c >> 6));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Below 0x10000, the mask test matches exactly D800..DFFF.
    if ((c & 0xF800) == 0xD800) return nullptr;
    *o++ = static_cast<char>(0xE0 | (c >> 12));
    *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x110000) {
    *o++ = static_cast<char>(0xF0 | (c >> 18));
    *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    return nullptr;
  }
  return o;
}

// Sixteen units from `s` as sixteen ASCII bytes at `o`, when all of them are below
// U+0080; false (nothing written) otherwise.
inline bool put_ascii16(const std::uint8_t* s, char* o) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  // The movemask collects the top bit of each byte, so any nonzero bit means a unit of 0x80 or
  // above.
  if (_mm_movemask_epi8(v) != 0) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
  return true;
}

inline bool put_ascii16(const std::uint16_t* s, char* o) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8));
  // ORing both halves and masking with FF80 leaves a nonzero lane for any unit of 0x80 or above.
  // When all lanes are zero, the saturating pack keeps every value exactly.
  const __m128i high = _mm_and_si128(_mm_or_si128(a, b), _mm_set1_epi16(static_cast<short>(0xFF80)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(a, b));
  return true;
}

inline bool put_ascii16(const std::uint32_t* s, char* o) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8));
  const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 12));
  const __m128i all = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
  const __m128i high = _mm_and_si128(all, _mm_set1_epi32(static_cast<int>(0xFFFFFF80u)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(high, _mm_setzero_si128())) != 0xFFFF) return false;
  // The signed pack to 16 bits and then the unsigned pack to 8 bits are exact, because every unit
  // is below 0x80 at this point.
  const __m128i ab = _mm_packs_epi32(a, b);
  const __m128i cd = _mm_packs_epi32(c, d);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(ab, cd));
  return true;
}

template <class Unit>
std::optional<std::size_t> utf8_from_units_impl(std::span<const Unit> units, char* out) {
  const std::size_t n = units.size();
  const Unit* s = units.data();
  char* o = out;
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII go sixteen at a time; a block holding anything else goes one unit
    // at a time.
    if (i + 16 <= n && put_ascii16(s + i, o)) {
      i += 16;
      o += 16;
      continue;
    }
    const std::size_t block_end = std::min(n, i + 16);
    for (; i < block_end; ++i) {
      o = put_code_point(o, s[i]);
      if (o == nullptr) return std::nullopt;
    }
  }
  // The number of bytes written to out.
  return static_cast<std::size_t>(o - out);
}

}  // namespace

std::optional<std::size_t> utf8_from_units(std::span<const std::uint8_t> units, char* out) {
  return utf8_from_units_impl(units, out);
}
std::optional<std::size_t> utf8_from_units(std::span<const std::uint16_t> units, char* out) {
  return utf8_from_units_impl(units, out);
}
std::optional<std::size_t> utf8_from_units(std::span<const std::uint32_t> units, char* out) {
  return utf8_from_units_impl(units, out);
}

std::string utf8_encode(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

namespace utf8_detail {

// Handles what the fast path of decode_utf8_at declines (pos < text.size()). check_sequence has
// already rejected overlong forms and surrogates, so assembling the bits needs no further checks.
// For F0 9F 98 80 the result is 0x1F600, with a length of 4.
Utf8Char decode_slow(std::string_view text, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t left = text.size() - pos;
  if (p[0] < 0x80) return {p[0], 1};
  const SequenceCheck check = check_sequence(p, left);
  if (!check.valid) {
    // len 0: the text ends inside the sequence, which then runs to the end.
    return {kReplacementCharacter, static_cast<std::uint32_t>(check.len == 0 ? left : check.len)};
  }
  char32_t cp = 0;
  switch (check.len) {
    case 2: cp = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu); break;
    case 3: cp = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu); break;
    default:
      cp = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
      break;
  }
  return {cp, static_cast<std::uint32_t>(check.len)};
}

}  // namespace utf8_detail
}  // namespace druvo::base
