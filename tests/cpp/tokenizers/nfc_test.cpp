#include "tokenizers/nfc.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace druvo::tokenizers
