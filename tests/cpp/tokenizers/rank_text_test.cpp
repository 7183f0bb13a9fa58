/*
 * Tests the rank-text reader at three levels: decode_base64 on one token field, parse_u32_decimal
 * on one rank field, and parse_rank_text on whole texts of "token rank" lines. Tables pair each
 * input with the exact value or the exact error text expected, so the wording of every message is
 * checked as well. A failing line yields an InvalidArgument status whose message is the field
 * parser's own. A context entry holds the zero-based line number and a location in
 * src/tokenizers/rank_text.cpp, except where the rank is missing: then the line is in the message
 * and no context is added.
 */
#include "tokenizers/rank_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace druvo::tokenizers {
namespace {

using base::CanonicalCode;

// ----------------------------------------------------------------------------- base64

struct Base64Case {
  std::string field;
  // Set: decoding must succeed with these bytes; nullopt: it must fail with `error` exactly.
  std::optional<std::string> bytes;  // expected decoding
  std::string error;                 // expected error text when bytes is empty
};

class Base64Test : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Test, DecodesOrFailsWithText) {
  const Base64Case& c = GetParam();
  auto decoded = decode_base64(c.field);
  if (c.bytes) {
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_text();
    EXPECT_EQ(*decoded, *c.bytes);
  } else {
    ASSERT_FALSE(decoded.has_value()) << "decoded to " << *decoded;
    EXPECT_EQ(decoded.error().to_text(), c.error);
  }
}

// Only the standard alphabet with '+', '/' and trailing '=' is accepted. Errors name the byte
// value and zero-based offset: in "I!==" '!' is 33 at offset 1, and "é" shows as its lead byte
// 195. A '=' that is not trailing padding of the last quartet is an invalid symbol at its offset,
// so "IQ==IQ==" fails at 2. Lengths 1 and 5 can encode no bytes at all; other unpadded lengths
// give "Invalid padding". Unused low bits must be zero: 'Q' is 16 (010000) but 'R' is 17, so
// "IR==" fails; in "SGl=", 'l' is 37 with low bits 01.
INSTANTIATE_TEST_SUITE_P(
    Fields, Base64Test,
    ::testing::Values(
        Base64Case{"", std::string(), ""},
        Base64Case{"IQ==", "!", ""},
        Base64Case{"SGk=", "Hi", ""},
        Base64Case{"SGVsbG8=", "Hello", ""},
        Base64Case{"AAAA", std::string(3, '\0'), ""},
        Base64Case{"/w==", "\xff", ""},
        Base64Case{"+/+/", "\xfb\xff\xbf", ""},
        Base64Case{"SGVsbG8gd29ybGQh", "Hello world!", ""},
        // a character outside the alphabet
        Base64Case{"I!==", std::nullopt, "Invalid symbol 33, offset 1."},
        Base64Case{"IQ\xc3\xa9", std::nullopt, "Invalid symbol 195, offset 2."},
        Base64Case{"SGVsbG8-", std::nullopt, "Invalid symbol 45, offset 7."},
        Base64Case{"IQ==\t", std::nullopt, "Invalid symbol 9, offset 4."},
        // padding in the wrong place is a misplaced symbol
        Base64Case{"=IQ=", std::nullopt, "Invalid symbol 61, offset 0."},
        Base64Case{"I===", std::nullopt, "Invalid symbol 61, offset 1."},
        Base64Case{"IQ=A", std::nullopt, "Invalid symbol 61, offset 2."},
        Base64Case{"IQ==IQ==", std::nullopt, "Invalid symbol 61, offset 2."},
        Base64Case{"SGk==", std::nullopt, "Invalid symbol 61, offset 3."},
        Base64Case{"SGVs====", std::nullopt, "Invalid symbol 61, offset 4."},
        // a length no encoding has
        Base64Case{"I", std::nullopt, "Invalid input length: 1"},
        Base64Case{"SGVsb", std::nullopt, "Invalid input length: 5"},
        // data-less bits of the last symbol set
        Base64Case{"IR==", std::nullopt, "Invalid last symbol 82, offset 1."},
        Base64Case{"SGl=", std::nullopt, "Invalid last symbol 108, offset 2."},
        // missing or surplus padding
        Base64Case{"IQ", std::nullopt, "Invalid padding"},
        Base64Case{"IQ=", std::nullopt, "Invalid padding"},
        Base64Case{"SGk", std::nullopt, "Invalid padding"},
        Base64Case{"SGVsbG8", std::nullopt, "Invalid padding"}));

// ----------------------------------------------------------------------------- integers

struct IntCase {
  std::string field;
  // Set: parsing must give this value; nullopt: it must fail with `error` exactly.
  std::optional<std::uint32_t> value;
  std::string error;
};

class IntTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntTest, ParsesOrFailsWithText) {
  const IntCase& c = GetParam();
  // Accepts one optional '+' and then decimal digits only, so leading zeros pass, while any '-'
  // (even "-0"), a space or a trailing CR fails.
  auto parsed = parse_u32_decimal(c.field);
  if (c.value) {
    ASSERT_TRUE(parsed.has_value()) << int_parse_error_text(parsed.error());
    EXPECT_EQ(*parsed, *c.value);
  } else {
    ASSERT_FALSE(parsed.has_value()) << "parsed to " << *parsed;
    EXPECT_EQ(int_parse_error_text(parsed.error()), c.error);
  }
}

// The largest value is 2^32 − 1 = 4294967295. Digits are checked left to right with an overflow
// test at each one, so "42949672960x" is too large at its eleventh digit before the 'x' is
// reached, while "1x99999999999" fails at the 'x'.
INSTANTIATE_TEST_SUITE_P(
    Fields, IntTest,
    ::testing::Values(
        IntCase{"0", 0u, ""}, IntCase{"007", 7u, ""}, IntCase{"+7", 7u, ""},
        IntCase{"4294967295", 4294967295u, ""}, IntCase{"+0004294967295", 4294967295u, ""},
        IntCase{"", std::nullopt, "cannot parse integer from empty string"},
        IntCase{"+", std::nullopt, "invalid digit found in string"},
        IntCase{"-", std::nullopt, "invalid digit found in string"},
        IntCase{"-7", std::nullopt, "invalid digit found in string"},
        IntCase{"-0", std::nullopt, "invalid digit found in string"},
        IntCase{"++7", std::nullopt, "invalid digit found in string"},
        IntCase{"12a", std::nullopt, "invalid digit found in string"},
        IntCase{"1 2", std::nullopt, "invalid digit found in string"},
        IntCase{"7\r", std::nullopt, "invalid digit found in string"},
        IntCase{"4294967296", std::nullopt, "number too large to fit in target type"},
        IntCase{"99999999999999999999999", std::nullopt,
                "number too large to fit in target type"},
        // overflow is found at the digit where it happens, before a later bad character
        IntCase{"42949672960x", std::nullopt, "number too large to fit in target type"},
        IntCase{"1x99999999999", std::nullopt, "invalid digit found in string"}));

// ----------------------------------------------------------------------------- rank texts

TEST(ParseRankText, ReadsTokensAndRanks) {
  // "IQ==" is "!", "Ig==" is "\"" and "SGVsbG8=" is "Hello"; ranks need not be contiguous.
  auto encoder = parse_rank_text("IQ== 0\nIg== 1\nSGVsbG8= 70000\n");
  ASSERT_TRUE(encoder.has_value()) << encoder.error().to_text();
  EXPECT_EQ(*encoder, (RankEncoder{{"!", 0}, {"\"", 1}, {"Hello", 70000}}));
}

struct RankTextCase {
  std::string name;
  std::string text;
  RankEncoder expected;
};

class RankTextAccepts : public ::testing::TestWithParam<RankTextCase> {};

TEST_P(RankTextAccepts, GivesTheMap) {
  const RankTextCase& c = GetParam();
  auto encoder = parse_rank_text(c.text);
  ASSERT_TRUE(encoder.has_value()) << encoder.error().to_text();
  EXPECT_EQ(*encoder, c.expected);
}

// Lines end only at LF and a CR just before it is dropped; empty lines are skipped. A single space
// splits the token from the rank, and all text after a further space is ignored. An empty token
// field gives the empty token, and a repeated token keeps its later rank. Duplicate or unordered
// ranks are accepted here, because they are rejected only when the engine is built.
INSTANTIATE_TEST_SUITE_P(
    Texts, RankTextAccepts,
    ::testing::Values(
        RankTextCase{"Empty", "", {}},
        RankTextCase{"OnlyLineFeeds", "\n\n\n", {}},
        RankTextCase{"CrlfEndings", "IQ== 0\r\nIg== 1\r\n", {{"!", 0}, {"\"", 1}}},
        RankTextCase{"CrlfEmptyLineSkipped", "\r\nIQ== 0\r\n", {{"!", 0}}},
        RankTextCase{"LastLineWithoutLineFeed", "IQ== 0\nIg== 1", {{"!", 0}, {"\"", 1}}},
        RankTextCase{"EmptyLinesSkipped", "\nIQ== 0\n\n\nIg== 1\n\n", {{"!", 0}, {"\"", 1}}},
        RankTextCase{"PlusSign", "IQ== +7\n", {{"!", 7}}},
        RankTextCase{"LargestRank", "IQ== 4294967295\n", {{"!", 4294967295u}}},
        RankTextCase{"ThirdFieldIgnored", "IQ== 0 anything at all\n", {{"!", 0}}},
        RankTextCase{"ThirdFieldAfterEmptyOne", "IQ== 0  x\n", {{"!", 0}}},
        RankTextCase{"EmptyToken", " 5\n", {{"", 5}}},
        RankTextCase{"LaterDuplicateWins", "IQ== 0\nIg== 1\nIQ== 9\n", {{"!", 9}, {"\"", 1}}},
        RankTextCase{"RanksNeedNotBeUniqueOrOrdered", "IQ== 5\nIg== 5\nIw== 2\n",
                     {{"!", 5}, {"\"", 5}, {"#", 2}}}),
    [](const auto& info) { return info.param.name; });

TEST(ParseRankText, CrlfTextEqualsLfText) {
  const std::string lf = "IQ== 0\nIg== 1\n\nSGVsbG8= 2\nIw== 3";
  std::string crlf;
  // Inserts a CR before every LF, leaving the last line without either.
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto a = parse_rank_text(lf);
  auto b = parse_rank_text(crlf);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value()) << b.error().to_text();
  EXPECT_EQ(*a, *b);
  // Five lines, one of them empty, give four entries.
  EXPECT_EQ(a->size(), 4u);
}

struct RankTextFailure {
  std::string name;
  std::string text;
  std::string message;
  // Expected context message; the location is checked separately by prefix only.
  std::string context;  // empty: no context entry
};

class RankTextRejects : public ::testing::TestWithParam<RankTextFailure> {};

// The field parser's message is kept as the status message, so the table checks it and the context
// apart.
TEST_P(RankTextRejects, WithMessageAndContext) {
  const RankTextFailure& c = GetParam();
  auto encoder = parse_rank_text(c.text);
  ASSERT_FALSE(encoder.has_value()) << "parsed " << encoder->size() << " entries";
  const base::Status& status = encoder.error();
  EXPECT_EQ(status.canonical(), CanonicalCode::InvalidArgument);
  EXPECT_EQ(status.message(), c.message);
  if (c.context.empty()) {
    EXPECT_TRUE(status.contexts().empty());
  } else {
    ASSERT_EQ(status.contexts().size(), 1u);
    EXPECT_EQ(status.contexts()[0].message, c.context);
    EXPECT_TRUE(status.contexts()[0].location.starts_with("src/tokenizers/rank_text.cpp:"))
        << status.contexts()[0].location;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RankTextRejects,
    ::testing::Values(
        RankTextFailure{"EmptyLineKeepsItsNumber", "\nIQ==", "BPE vocab line 1 missing rank", ""},
        RankTextFailure{"MissingRank", "IQ== 0\nIg==\n", "BPE vocab line 1 missing rank", ""},
        RankTextFailure{"EmptyRank", "IQ== \n", "cannot parse integer from empty string",
                        "invalid rank in BPE vocab line 0"},
        RankTextFailure{"TwoSpaces", "IQ==  0\n", "cannot parse integer from empty string",
                        "invalid rank in BPE vocab line 0"},
        RankTextFailure{"MinusSign", "IQ== 0\nIg== -1\n", "invalid digit found in string",
                        "invalid rank in BPE vocab line 1"},
        RankTextFailure{"TooLarge", "IQ== 4294967296\n", "number too large to fit in target type",
                        "invalid rank in BPE vocab line 0"},
        RankTextFailure{"TabSeparator", "IQ==\t0\n", "Invalid symbol 61, offset 2.",
                        "invalid base64 token on BPE vocab line 0"},
        RankTextFailure{"MissingPadding", "IQ== 0\n\nIQ 1\n", "Invalid padding",
                        "invalid base64 token on BPE vocab line 2"},
        RankTextFailure{"BadTokenBeforeMissingRank", "I!==", "Invalid symbol 33, offset 1.",
                        "invalid base64 token on BPE vocab line 0"},
        // only a line feed ends a line; a lone CR on the last line stays in the rank
        RankTextFailure{"CarriageReturnWithoutLineFeed", "IQ== 0\r", "invalid digit found in string",
                        "invalid rank in BPE vocab line 0"},
        RankTextFailure{"FirstFailureWins", "IQ== x\nI 0\n", "invalid digit found in string",
                        "invalid rank in BPE vocab line 0"}),
    [](const auto& info) { return info.param.name; });

TEST(ParseRankText, FailureTextNamesLineAndCode) {
  auto encoder = parse_rank_text("IQ== 0\nIg== 1\nIw== 2\nJA== x\n");
  ASSERT_FALSE(encoder.has_value());
  const std::string text = encoder.error().to_text();
  EXPECT_TRUE(text.starts_with("INVALID_ARGUMENT: invalid digit found in string\n  at "
                               "src/tokenizers/rank_text.cpp:"))
      << text;
  EXPECT_TRUE(text.ends_with(": invalid rank in BPE vocab line 3")) << text;
}

}  // namespace
}  // namespace druvo::tokenizers
