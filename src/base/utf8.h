// UTF-8 validation, lossy conversion and character decoding.
//
// Validation reports where the first bad sequence starts and how long it is, following
// the maximal-subpart rule: a sequence is cut at the first byte that cannot continue it,
// and a lead byte that can never start a sequence (80..C1, F5..FF) is a bad sequence of
// one byte. Lossy conversion replaces each such sequence, and an unfinished sequence at
// the end, by one U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace druvo::base {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr std::string_view kReplacementCharacterUtf8 = "\xEF\xBF\xBD";

// The first UTF-8 fault of a byte string.
class Utf8Error {
 public:
  constexpr Utf8Error(std::size_t valid_up_to, std::optional<std::size_t> error_len)
      : valid_up_to_(valid_up_to), error_len_(error_len) {}

  // Bytes before the fault; they form valid UTF-8.
  constexpr std::size_t valid_up_to() const { return valid_up_to_; }
  // Length (1 to 3) of the bad sequence at valid_up_to(), or nothing when the input
  // ends inside a sequence that could still have been completed.
  constexpr std::optional<std::size_t> error_len() const { return error_len_; }
  constexpr bool incomplete() const { return !error_len_.has_value(); }

  // "invalid utf-8 sequence of {} bytes from index {}" or
  // "incomplete utf-8 byte sequence from index {}".
  std::string to_string() const;

  friend constexpr bool operator==(const Utf8Error&, const Utf8Error&) = default;

 private:
  std::size_t valid_up_to_;
  std::optional<std::size_t> error_len_;
};

// Checks that `bytes` is valid UTF-8 (no surrogates, no overlong forms, nothing past
// U+10FFFF, no unfinished sequence at the end).
std::expected<void, Utf8Error> validate_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Lossy conversion: valid text is copied, every maximal invalid subpart becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
void append_utf8_lossy(std::string& out, std::string_view bytes);

// Appends the UTF-8 form of cp; a surrogate or a value past U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t cp);
std::string utf8_encode(char32_t cp);

// Number of bytes of the character that `lead` starts (1 to 4), or 0 when `lead`
// cannot start a character.
constexpr unsigned utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 0;
}

// True when a character starts at byte offset i of `text` (or i is its end).
constexpr bool is_utf8_char_boundary(std::string_view text, std::size_t i) {
  if (i >= text.size()) return i == text.size();
  return (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

// The largest character boundary of `text` that is at most i.
constexpr std::size_t utf8_floor_boundary(std::string_view text, std::size_t i) {
  if (i >= text.size()) return text.size();
  while (i > 0 && !is_utf8_char_boundary(text, i)) --i;
  return i;
}

// The UTF-8 form of text stored as fixed-width code points, one unit per character:
// 1-byte units (U+0000..U+00FF), 2-byte units (U+0000..U+FFFF) or 4-byte units. The
// bytes go to `out`, which holds at least units.size() * utf8_max_bytes_per_unit<Unit>
// bytes; the result is how many were written. A surrogate (U+D800..U+DFFF) or a value
// past U+10FFFF has no UTF-8 form: the result is then nothing, and `out` holds an
// unspecified prefix.
template <class Unit>
inline constexpr std::size_t utf8_max_bytes_per_unit = sizeof(Unit) == 1 ? 2 : sizeof(Unit) == 2 ? 3 : 4;

std::optional<std::size_t> utf8_from_units(std::span<const std::uint8_t> units, char* out);
std::optional<std::size_t> utf8_from_units(std::span<const std::uint16_t> units, char* out);
std::optional<std::size_t> utf8_from_units(std::span<const std::uint32_t> units, char* out);

struct Utf8Char {
  char32_t cp;
  std::uint32_t len;
};

namespace utf8_detail {
Utf8Char decode_slow(std::string_view text, std::size_t pos);
}

// Decodes the character starting at byte offset pos (pos < text.size()). An invalid or
// unfinished sequence decodes as U+FFFD with the length of its maximal subpart, so
// stepping by len always advances and never leaves the text.
inline Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t left = text.size() - pos;
  const unsigned b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xC2 && b0 < 0xE0 && left >= 2 && (p[1] & 0xC0) == 0x80) {
    return {((b0 & 0x1Fu) << 6) | (p[1] & 0x3Fu), 2};
  }
  if (b0 >= 0xE0 && b0 < 0xF0 && left >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
    const char32_t cp = ((b0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
  }
  return utf8_detail::decode_slow(text, pos);
}

}  // namespace druvo::base
