/*
 * Tests UTF-8 validation errors, reported as the start and length of the first maximal subpart, or
 * as an incomplete sequence at the end. It also tests lossy conversion that replaces each maximal
 * subpart with one U+FFFD, and step-by-step decoding that must split input the same way. Further
 * tests cover encoding, character-boundary helpers, and conversion from 8-, 16- and 32-bit unit
 * arrays into a buffer of promised size. Expected results come from hand-written cases, a table
 * from an independent codec, and seeded random strings, so failures reproduce.
 */
#include "base/utf8.h"

#include "base/debug_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace druvo::base {
namespace {

using namespace std::string_view_literals;

// An empty error means the bytes must validate.
struct ValidationCase {
  std::string_view bytes;
  std::optional<Utf8Error> error;
};

// invalid(at, len) marks a bad sequence of len bytes starting at at. incomplete(at) marks input
// that ends inside a sequence which could still be completed, and carries no length.
std::optional<Utf8Error> invalid(std::size_t at, std::size_t len) { return Utf8Error(at, len); }
std::optional<Utf8Error> incomplete(std::size_t at) { return Utf8Error(at, std::nullopt); }

// The reported length is the longest prefix that could still begin a valid character. For example,
// F0 9F 98 41 gives invalid(0, 3): F0 9F 98 is a valid 4-byte prefix, 41 cannot continue it, and
// the 41 is not counted.
TEST(Utf8Test, ValidationReportsTheMaximalSubpart) {
  const ValidationCase cases[] = {
      {""sv, std::nullopt},
      {"plain ascii"sv, std::nullopt},
      {"\x00\x7F"sv, std::nullopt},
      {"\xC2\x80\xDF\xBF"sv, std::nullopt},
      {"\xE0\xA0\x80\xEF\xBF\xBF"sv, std::nullopt},
      {"\xED\x9F\xBF\xEE\x80\x80"sv, std::nullopt},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"sv, std::nullopt},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"sv, std::nullopt},
      // A second byte outside the lead byte's range ends the sequence after one byte.
      {"\xE0\x80"sv, invalid(0, 1)},
      {"\xE0\x80\x80"sv, invalid(0, 1)},
      {"\xE0\x9F\xBF"sv, invalid(0, 1)},
      {"\xED\xA0\x80"sv, invalid(0, 1)},
      {"\xED\xA0"sv, invalid(0, 1)},
      {"\xF0\x8F\xBF\xBF"sv, invalid(0, 1)},
      {"\xF4\x90\x80\x80"sv, invalid(0, 1)},
      {"\xF4\x90"sv, invalid(0, 1)},
      // Bytes that never start a sequence.
      {"\xC0\x80"sv, invalid(0, 1)},
      {"\xC1\xBF"sv, invalid(0, 1)},
      {"\xC0"sv, invalid(0, 1)},
      {"\xF5\x80\x80\x80"sv, invalid(0, 1)},
      {"\xF5"sv, invalid(0, 1)},
      {"\xFF"sv, invalid(0, 1)},
      {"\x80"sv, invalid(0, 1)},
      {"ab\xBF"sv, invalid(2, 1)},
      // A later byte that does not continue the sequence.
      {"\xE2\x82\x41"sv, invalid(0, 2)},
      {"x\xE2\x82\x41"sv, invalid(1, 2)},
      {"\xC3\x41"sv, invalid(0, 1)},
      {"\xF0\x9F\x41"sv, invalid(0, 2)},
      {"\xF0\x9F\x98\x41"sv, invalid(0, 3)},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80"sv, invalid(0, 3)},
      // The input ends inside a sequence that could still be completed.
      {"\xC3"sv, incomplete(0)},
      {"\xE0"sv, incomplete(0)},
      {"\xE0\xA0"sv, incomplete(0)},
      {"ab\xE2\x82"sv, incomplete(2)},
      {"\xF0"sv, incomplete(0)},
      {"\xF0\x9F\x98"sv, incomplete(0)},
      {"\xE2\x82\xAC\xF4\x8F\xBF"sv, incomplete(3)},
      // Faults past the word-at-a-time ASCII scan.
      {"0123456789abcdefghij\xFF"sv, invalid(20, 1)},
      {"0123456789abcdefghij\xE2\x82"sv, incomplete(20)},
      {"0123456789abcdef\xC3\xA9" "0123456789abcdef\xED\xBF\xBF"sv, invalid(34, 1)},
  };
  // Every case is also run through is_valid_utf8, so the boolean and detailed paths cannot
  // disagree.
  for (const auto& c : cases) {
    const auto result = validate_utf8(c.bytes);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << debug_quoted(c.bytes);
      EXPECT_EQ(result.error(), *c.error) << debug_quoted(c.bytes) << ": " << result.error().to_string();
    } else {
      // The streamed result.error() is evaluated only when the expectation fails, that is, only
      // when there is an error to read.
      EXPECT_TRUE(result.has_value()) << debug_quoted(c.bytes) << ": " << result.error().to_string();
    }
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.error.has_value());
  }
}

TEST(Utf8Test, ErrorTexts) {
  // The count is not made singular, so a one-byte sequence reads "1 bytes".
  EXPECT_EQ(Utf8Error(7, 2).to_string(), "invalid utf-8 sequence of 2 bytes from index 7");
  EXPECT_EQ(Utf8Error(0, 1).to_string(), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(Utf8Error(12, std::nullopt).to_string(), "incomplete utf-8 byte sequence from index 12");
  EXPECT_EQ(validate_utf8("ab\xE2\x82\x41"sv).error().to_string(),
            "invalid utf-8 sequence of 2 bytes from index 2");
  EXPECT_EQ(validate_utf8("abc\xF0\x9F"sv).error().to_string(),
            "incomplete utf-8 byte sequence from index 3");
}

// Joins pieces; "~" stands for one U+FFFD.
std::string with_replacements(std::string_view pattern) {
  std::string out;
  for (char c : pattern) {
    // Each '~' becomes the three-byte encoding of U+FFFD, so a pattern cannot contain a literal
    // '~'.
    if (c == '~') {
      out.append(kReplacementCharacterUtf8);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// In "\xE0\x80", E0 cannot be followed by 80, so each byte is its own subpart and gives its own
// U+FFFD. A truncated but valid prefix such as "\xF0\x9F\x98" is one subpart and gives one U+FFFD.
// In "\xE2\x82\x41", the two bytes become one U+FFFD and the 'A' is kept.
TEST(Utf8Test, LossyConversionReplacesEachMaximalSubpart) {
  struct Case {
    std::string_view bytes;
    std::string_view expected;  // "~" = U+FFFD
  };
  const Case cases[] = {
      {""sv, ""sv},
      {"ok \xC3\xA9\xF0\x9F\x98\x80"sv, "ok \xC3\xA9\xF0\x9F\x98\x80"sv},
      {"\xE0\x80"sv, "~~"sv},
      {"\xE2\x82\x41"sv, "~A"sv},
      {"\xED\xA0\x80"sv, "~~~"sv},
      {"\xF4\x90\x80\x80"sv, "~~~~"sv},
      {"\xC0\xAF"sv, "~~"sv},
      {"\xF0\x9F\x98"sv, "~"sv},
      {"a\xF0\x9F\x98"sv, "a~"sv},
      {"a\xF0\x9F\x98" "b"sv, "a~b"sv},
      {"\xE2\x82"sv, "~"sv},
      // The example of the Unicode standard's "best practice" section.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"sv, "a~~~b~c~~d"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), with_replacements(c.expected)) << debug_quoted(c.bytes);
  }
  std::string out = "kept:";
  // append_utf8_lossy appends after the existing content rather than replacing it.
  append_utf8_lossy(out, "\xFFx"sv);
  EXPECT_EQ(out, with_replacements("kept:~x"));
}

// Byte strings mixing valid characters and bad pieces. The expected first fault
// (start, length; length 0 for an unfinished end; -1 for valid) and the lossy text
// come from CPython's UTF-8 codec ("replace" error handler).
struct OracleCase {
  std::string_view bytes;
  // start is signed so that -1 can mark a valid string. A len of 0 with start >= 0 marks an
  // unfinished end.
  long start;
  std::size_t len;
  std::string_view lossy;
};

constexpr OracleCase kOracle[] = {
    {"\xE2\x82\xAC\xC2\xF0\x8F"sv, 3, 1, "\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
    {"\xC3\xA9\xC1\xF0\x5A\xED"sv, 2, 1, "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\x5A\xEF\xBF\xBD"sv},
    {"\xE0\x00\xF4\x8F\xBF\xBF\x00"sv, 0, 1, "\xEF\xBF\xBD\x00\xF4\x8F\xBF\xBF\x00"sv},
    {"\xF0\x8F\xF0\x5A\xF0\xF0\xC2"sv, 0, 1, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\x5A\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
    {"\xF4\x8F\xBF\xBF"sv, -1, 0, "\xF4\x8F\xBF\xBF"sv},
    {"\xBF\xED\xA0\xF4\x90\xF0\x9F\x98\x80\xC3\xA9"sv, 0, 1, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80\xC3\xA9"sv},
    {"\xF0\xF0\x8F\xED\x9F\xBF\xC1\xC3\xA9"sv, 0, 1, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xED\x9F\xBF\xEF\xBF\xBD\xC3\xA9"sv},
    {"\xF5\x00\xF0\x5A\xF0\x90"sv, 0, 1, "\xEF\xBF\xBD\x00\xEF\xBF\xBD\x5A\xEF\xBF\xBD"sv},
    {"\xE0\xE2\x82\xC0\xE0\xA0\xF0"sv, 0, 1, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
    {"\xC1\xBF\xF4\x8F\xBF\xBF\xF0\x9F\x98"sv, 0, 1, "\xEF\xBF\xBD\xEF\xBF\xBD\xF4\x8F\xBF\xBF\xEF\xBF\xBD"sv},
    {"\x00\xF0"sv, 1, 0, "\x00\xEF\xBF\xBD"sv},
    {"\xE0\xA0\xBF\xF0\x90\x00\xC3\xA9\xED"sv, 3, 2, "\xE0\xA0\xBF\xEF\xBF\xBD\x00\xC3\xA9\xEF\xBF\xBD"sv},
    {"\xF0\x9F\x98\x80\xE2\x82\xC0\xE2\x82\xAC"sv, 4, 2, "\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x82\xAC"sv},
    {"\xF0\x90\xE0\x9F\xF0"sv, 0, 2, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
    {"\x00\x00\x80\xE0\x9F"sv, 2, 1, "\x00\x00\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
    {"\xF4\x90\x00\x5A\xFF\xF5\xBF"sv, 0, 1, "\xEF\xBF\xBD\xEF\xBF\xBD\x00\x5A\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
    {"\xC1\x61\xE0\xA0\xC1\xF0\x9F\x98\x80\xF0\x90"sv, 0, 1, "\xEF\xBF\xBD\x61\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD"sv},
    {"\xED\x9F\xBF"sv, -1, 0, "\xED\x9F\xBF"sv},
    {"\xC2\xED\xA0\x80\xE2\x82\xAC"sv, 0, 1, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x82\xAC"sv},
    {"\xED\xA0\x80\xF5\xE0"sv, 0, 1, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
    {"\xF4\x8F\xBF\xBF\xF4\x90"sv, 4, 1, "\xF4\x8F\xBF\xBF\xEF\xBF\xBD\xEF\xBF\xBD"sv},
    {"\xF0\x9F\x98\x80\x80\xBF\x61\xE2\x82\xAC"sv, 4, 1, "\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD\x61\xE2\x82\xAC"sv},
};

TEST(Utf8Test, AgreesWithAnIndependentCodec) {
  for (const auto& c : kOracle) {
    const auto result = validate_utf8(c.bytes);
    if (c.start < 0) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      // valid_up_to is the index of the first fault. An incomplete end has no error_len, so
      // value_or(0) makes it comparable with the table's 0.
      EXPECT_EQ(result.error().valid_up_to(), static_cast<std::size_t>(c.start));
      EXPECT_EQ(result.error().error_len().value_or(0), c.len);
    }
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
}

// Concatenating pieces can create sequences the list does not spell out. For instance, "\xE2\x82"
// followed by "\x80" forms the valid character E2 82 80.
TEST(Utf8Test, DecodingStepsByCharacterOrMaximalSubpart) {
  // Walking any byte string with decode_utf8_at yields the lossy text character by
  // character: valid characters keep their value, each bad piece becomes one U+FFFD.
  std::mt19937 rng(5);
  const std::vector<std::string_view> pieces = {
      "a"sv,          "\x00"sv,     "\xC3\xA9"sv, "\xE2\x82\xAC"sv, "\xF0\x9F\x98\x80"sv,
      "\xED\x9F\xBF"sv, "\x80"sv,  "\xC0"sv,     "\xE0\xA0"sv,     "\xE0\x9F"sv,
      "\xED\xA0"sv,   "\xF4\x90"sv, "\xF5"sv,     "\xE2\x82"sv,     "\xF0\x9F\x98"sv};
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    const int n = static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) bytes += pieces[rng() % pieces.size()];
    std::string rebuilt;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      // Each step must consume at least one byte, or the loop would not advance, and must stay
      // within the string.
      const Utf8Char ch = decode_utf8_at(bytes, pos);
      ASSERT_GE(ch.len, 1u);
      ASSERT_LE(pos + ch.len, bytes.size());
      // Replacement results skip the check because a bad piece's bytes differ from the encoding of
      // U+FFFD.
      if (ch.cp != kReplacementCharacter) {
        ASSERT_EQ(bytes.substr(pos, ch.len), utf8_encode(ch.cp));
      }
      append_utf8(rebuilt, ch.cp);
      pos += ch.len;
    }
    // Equality with utf8_lossy shows that step-by-step decoding and bulk lossy conversion cut bad
    // input at the same places.
    ASSERT_EQ(rebuilt, utf8_lossy(bytes)) << debug_quoted(bytes);
    ASSERT_TRUE(is_valid_utf8(rebuilt));
  }
}

TEST(Utf8Test, EncodingAndBoundaries) {
  EXPECT_EQ(utf8_encode(0x41), "A");
  EXPECT_EQ(utf8_encode(0xE9), "\xC3\xA9");
  EXPECT_EQ(utf8_encode(0x20AC), "\xE2\x82\xAC");
  EXPECT_EQ(utf8_encode(0x1F600), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_encode(0x10FFFF), "\xF4\x8F\xBF\xBF");
  // Surrogates and values above 0x10FFFF encode as U+FFFD instead of failing.
  EXPECT_EQ(utf8_encode(0xD800), kReplacementCharacterUtf8);
  EXPECT_EQ(utf8_encode(0x110000), kReplacementCharacterUtf8);

  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC"sv;
  // There are seven entries for positions 0 through 6 of 'a', é (bytes 1–2) and € (bytes 3–5).
  // Positions inside é (2) and inside € (4 and 5) are not boundaries.
  const bool boundaries[] = {true, true, false, true, false, false, true};
  for (std::size_t i = 0; i <= text.size(); ++i) {
    EXPECT_EQ(is_utf8_char_boundary(text, i), boundaries[i]) << i;
  }
  // The floor is the start of the character that contains the index: 5 falls inside €, giving 3,
  // and 2 falls inside é, giving 1. An index past the end clamps to the size.
  EXPECT_EQ(utf8_floor_boundary(text, 5), 3u);
  EXPECT_EQ(utf8_floor_boundary(text, 2), 1u);
  EXPECT_EQ(utf8_floor_boundary(text, 99), text.size());
  // Bytes that can never lead a sequence give length 0.
  EXPECT_EQ(utf8_sequence_length(0xC1), 0u);
  EXPECT_EQ(utf8_sequence_length(0xF4), 4u);
  EXPECT_EQ(utf8_sequence_length(0xF5), 0u);
}

// utf8_from_units against append_utf8, one code point at a time, for each unit width.
// The buffer is exactly the promised size, followed by guard bytes that must stay as
// they were.
template <class Unit>
std::optional<std::string> units_to_utf8(const std::vector<Unit>& units) {
  constexpr std::size_t kGuard = 8;
  // The capacity is the worst case the converter promises. The '\xAA' bytes after it are guards,
  // checked even when conversion fails, to catch writes past the bound.
  const std::size_t capacity = units.size() * utf8_max_bytes_per_unit<Unit>;
  std::string out(capacity + kGuard, '\xAA');
  // Returns the number of bytes written, or nothing when a unit has no UTF-8 form.
  const std::optional<std::size_t> size = utf8_from_units(std::span<const Unit>(units), out.data());
  EXPECT_EQ(out.substr(capacity), std::string(kGuard, '\xAA')) << "written past the promised size";
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

// The reference widens each unit to a code point, so an 8-bit unit such as 0xE9 means U+00E9
// rather than a UTF-8 byte.
template <class Unit>
std::string expected_utf8(const std::vector<Unit>& units) {
  std::string out;
  for (Unit u : units) append_utf8(out, static_cast<char32_t>(u));
  return out;
}

// For one unit width this checks every valid value, then a single non-ASCII unit at each position
// of ASCII runs, then 2000 random mixes, all with a fixed seed.
template <class Unit>
void check_units(std::uint32_t max_value) {
  SCOPED_TRACE(sizeof(Unit));
  std::mt19937 rng(17);
  const auto wide = [&] {
    for (;;) {
      const std::uint32_t v = std::uniform_int_distribution<std::uint32_t>(0x80, max_value)(rng);
      // Draws in the surrogate range are repeated until a value outside it comes up; 8-bit widths
      // never reach that range.
      if (v < 0xD800 || v > 0xDFFF) return static_cast<Unit>(v);
    }
  };
  // Every valid value of the width once, in blocks of sixteen (and a tail).
  std::vector<Unit> all;
  // For 32-bit units, values step by one up to 0x20001 and then by 97, to keep the list short.
  for (std::uint32_t v = 0; v <= max_value; v += (sizeof(Unit) == 4 && v > 0x20000 ? 97 : 1)) {
    if (v < 0xD800 || v > 0xDFFF) all.push_back(static_cast<Unit>(v));
  }
  ASSERT_EQ(units_to_utf8(all), expected_utf8(all));
  // One wide unit at each position of ASCII runs across block edges, and random mixes.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 48u}) {
    for (std::size_t at = 0; at <= n; ++at) {
      std::vector<Unit> units(n, static_cast<Unit>('a'));
      if (at < n) units[at] = wide();
      ASSERT_EQ(units_to_utf8(units), expected_utf8(units)) << n << " " << at;
    }
  }
  for (int round = 0; round < 2000; ++round) {
    std::vector<Unit> units;
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 200)(rng);
    while (units.size() < n) {
      // About two runs in three are ASCII.
      const bool ascii = rng() % 3 != 0;
      const std::size_t run = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
      for (std::size_t i = 0; i < run; ++i) {
        units.push_back(ascii ? static_cast<Unit>(rng() % 0x80) : wide());
      }
    }
    ASSERT_EQ(units_to_utf8(units), expected_utf8(units)) << round;
  }
}

TEST(Utf8Test, UnitStringsOfEachWidth) {
  check_units<std::uint8_t>(0xFF);
  check_units<std::uint16_t>(0xFFFF);
  check_units<std::uint32_t>(0x10FFFF);
}

// Any bad unit anywhere must make the whole conversion give no result, while the guard bytes must
// still be untouched.
TEST(Utf8Test, UnitStringsWithoutUtf8Form) {
  // A surrogate, or a 4-byte unit past U+10FFFF, at each position of ASCII runs across
  // block edges: no result.
  const std::vector<std::uint32_t> bad = {0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0x110000, 0xFFFFFFFF};
  for (std::uint32_t value : bad) {
    for (std::size_t n : {1u, 16u, 17u, 40u}) {
      for (std::size_t at = 0; at < n; ++at) {
        std::vector<std::uint32_t> wide(n, 'a');
        wide[at] = value;
        EXPECT_EQ(units_to_utf8(wide), std::nullopt) << value << " " << n << " " << at;
        // Only values that fit in 16 bits are tried in the narrow width.
        if (value <= 0xFFFF) {
          std::vector<std::uint16_t> narrow(n, 'a');
          narrow[at] = static_cast<std::uint16_t>(value);
          EXPECT_EQ(units_to_utf8(narrow), std::nullopt) << value << " " << n << " " << at;
        }
      }
    }
  }
  // The values around the surrogates convert.
  for (std::uint32_t value : {0xD7FFu, 0xE000u}) {
    const std::vector<std::uint16_t> units(20, static_cast<std::uint16_t>(value));
    EXPECT_EQ(units_to_utf8(units), expected_utf8(units));
  }
}

}  // namespace
}  // namespace druvo::base
