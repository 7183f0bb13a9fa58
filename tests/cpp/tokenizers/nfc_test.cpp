#include "tokenizers/nfc.h"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tokenizers/mixed_text.h"

namespace druvo::tokenizers {
namespace {

TEST(Nfc, Table) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\u00e9", "caf\u00e9"},
      {"cafe\u0301", "caf\u00e9"},                     // e + combining acute composes
      {"\u1100\u1161", "\uac00"},                     // Hangul jamo compose
      {"a\u0328\u0301", "\u0105\u0301"},              // canonical reordering, then composition
      {"\u212b", "\u00c5"},                           // Angstrom sign is a singleton
      {"\u6f22\u5b57 \U0001F600", "\u6f22\u5b57 \U0001F600"},
      {"<|im_end|>\u0338", "<|im_end|\u226f"},        // ">" + U+0338 composes to U+226F
  };
  for (const auto& row : rows) {
    EXPECT_EQ(to_nfc(row.in), row.out) << row.in;
    EXPECT_EQ(is_nfc(row.in), row.in == row.out) << row.in;
  }
}

// Texts of every length up to a few hundred bytes, of characters below U+0300 (ASCII and
// two-byte letters, with bytes up to 0xCB) and with one byte from 0xCC up at every offset:
// a combining mark after an "e" (composes: not NFC), a precomposed letter (NFC), a CJK
// character (NFC).
TEST(Nfc, EveryLengthAndEveryOffsetOfTheFirstHighByte) {
  const std::string units[] = {"a", "b", "\u00e9", "c", "\u02ff", "d"};  // U+02FF is 0xCB 0xBF
  for (std::size_t len = 0; len < 300; ++len) {
    std::string text;
    for (std::size_t k = 0; text.size() < len; ++k) text += units[k % std::size(units)];
    ASSERT_TRUE(is_nfc(text)) << len;
    for (std::size_t at = 0; at <= text.size(); ++at) {
      if (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
      const std::string head = text.substr(0, at);
      const std::string tail = text.substr(at);
      EXPECT_FALSE(is_nfc(head + "e\u0301" + tail)) << len << " " << at;
      EXPECT_TRUE(is_nfc(head + "\u00e9\u0439" + tail)) << len << " " << at;
      EXPECT_TRUE(is_nfc(head + "\u4e16" + tail)) << len << " " << at;
    }
  }
}

TEST(Nfc, NormalisedTextIsNotCopied) {
  const std::string text = "d\u00e9j\u00e0 vu \u4e16\u754c";
  std::string storage;
  const std::string_view view = nfc_view(text, storage);
  EXPECT_EQ(view.data(), text.data());
  EXPECT_TRUE(storage.empty());

  const std::string decomposed = "de\u0301ja\u0300";
  const std::string_view normalised = nfc_view(decomposed, storage);
  EXPECT_EQ(normalised.data(), storage.data());
  EXPECT_EQ(normalised, "d\u00e9j\u00e0");
}

TEST(Nfc, IllFormedBytesPassThrough) {
  const std::string text = std::string("e\u0301") + "\xff" + "x";
  EXPECT_EQ(to_nfc(text), std::string("\u00e9") + "\xff" + "x");
}

// ICU's own answer on the whole text, the check is_nfc must agree with.
bool icu_says_nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  const UBool yes =
      nfc->isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), status);
  return U_SUCCESS(status) && yes;
}

std::string utf8(char32_t c) {
  std::string out;
  testing::append_utf8(out, c);
  return out;
}

// Counts agreements by answer so a test shows it met both answers, and reports the
// first disagreements only.
struct Differential {
  std::size_t yes = 0;
  std::size_t no = 0;
  std::size_t wrong = 0;

  void check(const std::string& text) {
    const bool expected = icu_says_nfc(text);
    (expected ? yes : no) += 1;
    if (is_nfc(text) != expected && ++wrong <= 10) {
      std::string hex;
      for (const unsigned char b : text.substr(0, 64)) hex += fmt_byte(b);
      ADD_FAILURE() << "is_nfc differs from ICU (" << expected << ") on " << hex;
    }
  }

  static std::string fmt_byte(unsigned char b) {
    static const char* digits = "0123456789ABCDEF";
    return {digits[b >> 4], digits[b & 15], ' '};
  }
};

// Neighbours that compose, reorder, combine backwards, decompose, are unassigned, or
// sit outside the BMP.
const std::vector<std::string>& neighbours() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    for (const char32_t c : {U'e', U'>', U'\u00e9', U'\u0301', U'\u0327', U'\u0338', U'\u0345', U'\u093c',
                             U'\u0cd5', U'\u0b3e', U'\u1100', U'\u1161', U'\u11a8', U'\uac00', U'\u3099',
                             U'\uf900', U'\u0378', U'\u212b', U'\U0001D15E', U'\U000110BA', U'\U0001F600',
                             U'\U0002F800'}) {
      out.push_back(utf8(c));
    }
    out.push_back("\xff");       // ill-formed
    out.push_back("\xe4\xb8");   // truncated three-byte character
    out.push_back("\xe0\x8c\x81");  // overlong U+0301
    out.push_back("\xed\xa0\x80");  // surrogate
    return out;
  }();
  return list;
}

TEST(Nfc, AgreesWithIcuOnEveryBmpCharacterBesideNeighbours) {
  const std::string ascii_run = "an ascii run of 20 b";
  Differential diff;
  for (char32_t c = 0x80; c < 0x10000; ++c) {
    std::string ch;
    if (c >= 0xD800 && c <= 0xDFFF) {
      ch = {static_cast<char>(0xED), static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      ch = utf8(c);
    }
    diff.check(ch);
    diff.check(ascii_run + ch + ch);
    for (const auto& n : neighbours()) {
      diff.check(n + ch);
      diff.check(ch + n);
      diff.check(ascii_run + n + ch + "z");
    }
  }
  EXPECT_EQ(diff.wrong, 0u);
  EXPECT_GT(diff.no, 100000u);
  EXPECT_GT(diff.yes, 100000u);
}

TEST(Nfc, AgreesWithIcuOnEverySupplementaryCharacter) {
  Differential diff;
  for (char32_t c = 0x10000; c < 0x110000; ++c) {
    const std::string ch = utf8(c);
    diff.check(ch);
    diff.check("\u0439" + ch + "\u0301");
    diff.check(ch + "\u4e16");
  }
  EXPECT_EQ(diff.wrong, 0u);
  EXPECT_GT(diff.no, 1000u);
  EXPECT_GT(diff.yes, 1000u);
}

TEST(Nfc, AgreesWithIcuOnMixedTextAndEdits) {
  Differential diff;
  std::mt19937 rng(7);
  for (std::uint32_t seed = 1; seed <= 2; ++seed) {
    const std::string text = testing::mixed_text(1 << 20, {}, seed);
    diff.check(text);
    // Short windows cut anywhere, and the text with one neighbour spliced in at a byte offset.
    for (int k = 0; k < 4000; ++k) {
      const std::size_t at = rng() % (text.size() - 700);
      const std::size_t len = 1 + rng() % 300;
      diff.check(text.substr(at, len));
      const auto& n = neighbours()[rng() % neighbours().size()];
      diff.check(text.substr(at, len) + n + text.substr(at + len, len));
    }
    for (int k = 0; k < 8; ++k) {
      std::string edited = text;
      edited.insert(rng() % edited.size(), neighbours()[rng() % neighbours().size()]);
      diff.check(edited);
    }
  }
  EXPECT_EQ(diff.wrong, 0u);
  EXPECT_GT(diff.no, 1000u);
  EXPECT_GT(diff.yes, 1000u);
}

TEST(Nfc, AgreesWithIcuOnRandomStrings) {
  // Characters from ASCII, Latin, Cyrillic, CJK, Hangul, combining marks and jamo, plus
  // random bytes.
  const std::vector<std::pair<char32_t, char32_t>> ranges = {
      {0x20, 0x7E},     {0xC0, 0x17F},    {0x300, 0x36F},   {0x400, 0x4FF},   {0x900, 0x97F},
      {0x1100, 0x11FF}, {0x1E00, 0x1EFF}, {0x3040, 0x30FF}, {0x4E00, 0x4EFF}, {0xAC00, 0xAC40},
      {0xF900, 0xFAFF}, {0xFB1D, 0xFB4F}, {0x1D15E, 0x1D16F}, {0x1F600, 0x1F64F}};
  std::mt19937 rng(11);
  Differential diff;
  for (int k = 0; k < 200000; ++k) {
    std::string text;
    const int count = 1 + static_cast<int>(rng() % 40);
    for (int j = 0; j < count; ++j) {
      if (rng() % 16 == 0) {
        text += static_cast<char>(0x80 + rng() % 0x80);
        continue;
      }
      const auto& [lo, hi] = ranges[rng() % ranges.size()];
      testing::append_utf8(text, lo + rng() % (hi - lo + 1));
    }
    diff.check(text);
  }
  EXPECT_EQ(diff.wrong, 0u);
  EXPECT_GT(diff.no, 1000u);
  EXPECT_GT(diff.yes, 1000u);
}

}  // namespace
}  // namespace druvo::tokenizers
