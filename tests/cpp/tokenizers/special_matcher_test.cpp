/*
 * Tests build_special_token_matcher and split_on_special_spellings, which cut a text into ordinary
 * stretches and special spellings. ByteIds sends each stretch to one callback and each found
 * spelling to another, and the tables compare the ids that result. Further cases cover how find
 * reports a match, the errors from empty or duplicate spellings, a build that goes over a given
 * size limit, a callback error that ends the split, and the exact debug text.
 */
#include "tokenizers/special_matcher.h"

#include <gtest/gtest.h>


namespace druvo::tokenizers {
namespace {

// Ordinary text encodes one id per byte (the byte's value); specials are 1000 + index.
struct ByteIds {
  // Borrowed, not owned: the matcher must outlive this struct, as it does inside each test.
  const SpecialTokenMatcher* matcher;
  std::vector<std::string> spellings;

  // The spelling callback searches spellings in order, so a spelling's index fixes its id: in
  // SplitTable "A" is 1003 and "AB" is 1004. A spelling that is not in the list gives
  // special_token_not_found.
  TokResult<std::vector<TokenId>> encode(std::string_view text) const {
    return split_on_special_spellings(
        text, *matcher,
        [](std::string_view stretch, std::vector<TokenId>& out) -> TokResult<void> {
          for (unsigned char c : stretch) out.push_back(c);
          return {};
        },
        [this](std::string_view spelling) -> TokResult<TokenId> {
          for (std::size_t i = 0; i < spellings.size(); ++i) {
            if (spellings[i] == spelling) return static_cast<TokenId>(1000 + i);
          }
          return std::unexpected(TokenizerError::special_token_not_found(std::string(spelling)));
        });
  }
};

// Builds the expected ids: the bytes of text followed by tail. For example, bytes_then("ab",
// {1000}) gives {'a', 'b', 1000}.
std::vector<TokenId> bytes_then(std::string_view text, std::vector<TokenId> tail = {}) {
  std::vector<TokenId> out(text.begin(), text.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(SpecialTokenMatcher, SplitTable) {
  const std::vector<std::string> spellings = {"<|im_start|>", "<|im_end|>", "<think>", "A", "AB", "XYZ", "ZW"};
  auto matcher = build_special_token_matcher(spellings);
  ASSERT_TRUE(matcher.has_value()) << matcher.error().to_text();
  // Gives the ids 1000 to 1006 to the seven spellings, in list order.
  ByteIds enc{&*matcher, spellings};

  struct Row {
    std::string text;
    std::vector<TokenId> ids;
  };
  const std::vector<Row> rows = {
      {"", {}},
      {"hello world", bytes_then("hello world")},
      {"<|im_start|>", {1000}},
      {"<|im_start|><|im_end|>", {1000, 1001}},
      {"<|im_start|>user", bytes_then("", {1000, 'u', 's', 'e', 'r'})},
      {"x<think>y", {'x', 1002, 'y'}},
      // The longer of two spellings with the same start wins.
      {"AB", {1004}},
      {"AAB", {1003, 1004}},
      // Leftmost wins and matches never overlap: XYZ, then the W of ZW as text.
      {"XYZW", {1005, 'W'}},
      {"XYZ W", {1005, ' ', 'W'}},
      // Inside a word, over bytes.
      {"abc<think>def", bytes_then("abc", {1002, 'd', 'e', 'f'})},
      // A partial spelling is text.
      {"<|im_sta", bytes_then("<|im_sta")},
      {"<|im_start<|im_end|>", bytes_then("<|im_start", {1001})},
      // Case-sensitive.
      {"<THINK>", bytes_then("<THINK>")},
  };
  for (const auto& row : rows) {
    auto ids = enc.encode(row.text);
    ASSERT_TRUE(ids.has_value()) << row.text;
    EXPECT_EQ(*ids, row.ids) << row.text;
  }
}

TEST(SpecialTokenMatcher, FindReportsPatternIndexAndPositions) {
  const std::vector<std::string> spellings = {"he", "she", "hers", "his"};
  auto matcher = build_special_token_matcher(spellings);
  ASSERT_TRUE(matcher.has_value());
  // "ushers": "she" starts at 1, before "hers" at 2.
  EXPECT_EQ(matcher->find("ushers"), (SpecialTokenMatcher::Match{1, 4, 1}));
  // The second argument is where the search starts. From byte 4, only "rs" is left, and it holds
  // no spelling.
  EXPECT_EQ(matcher->find("ushers", 4), std::nullopt);
  EXPECT_EQ(matcher->find("hers"), (SpecialTokenMatcher::Match{0, 4, 2}));
  // In "xhishe", "his" at bytes 1 to 4 is the leftmost match, ahead of "she" at bytes 3 to 6. From
  // byte 4 on, only "he" at bytes 4 to 6 is left.
  EXPECT_EQ(matcher->find("xhishe", 0), (SpecialTokenMatcher::Match{1, 4, 3}));
  EXPECT_EQ(matcher->find("xhishe", 4), (SpecialTokenMatcher::Match{4, 6, 0}));
  EXPECT_EQ(matcher->find("nothing"), std::nullopt);
}

TEST(SpecialTokenMatcher, BuildErrors) {
  struct Row {
    std::vector<std::string> spellings;
    const char* text;
  };
  const Row rows[] = {
      {{}, "INVALID_ARGUMENT: special-token matcher requires non-empty spellings"},
      {{"<a>", ""}, "INVALID_ARGUMENT: special-token matcher requires non-empty spellings"},
      {{"<a>", "<b>", "<a>"}, "INVALID_ARGUMENT: special-token matcher contains duplicate spellings"},
  };
  for (const auto& row : rows) {
    auto m = build_special_token_matcher(row.spellings);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().to_text(), row.text);
    // These spelling errors carry no context, unlike the size failure in the next test, which
    // carries one.
    EXPECT_TRUE(m.error().contexts().empty());
  }
}

TEST(SpecialTokenMatcher, OversizedAutomatonFailsWithContext) {
  const std::vector<std::string> spellings = {"abcdefgh", "ijklmnop"};
  // A limit of 10 is too small for these two eight-byte spellings. The last line shows that the
  // same spellings build without the limit.
  auto m = build_special_token_matcher(spellings, 10);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().canonical(), base::CanonicalCode::InvalidArgument);
  ASSERT_EQ(m.error().contexts().size(), 1u);
  EXPECT_EQ(m.error().contexts()[0].message, "building special-token matcher");
  EXPECT_TRUE(build_special_token_matcher(spellings).has_value());
}

TEST(SpecialTokenMatcher, ErrorsOfTheCallbacksEndTheSplit) {
  const std::vector<std::string> spellings = {"<s>"};
  auto matcher = build_special_token_matcher(spellings);
  ASSERT_TRUE(matcher.has_value());
  int ordinary_calls = 0;
  auto result = split_on_special_spellings(
      "ab<s>cd", *matcher,
      [&](std::string_view stretch, std::vector<TokenId>&) -> TokResult<void> {
        ++ordinary_calls;
        if (stretch == "cd") return std::unexpected(TokenizerError::encoding("boom"));
        return {};
      },
      [](std::string_view) -> TokResult<TokenId> { return 7; });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), TokenizerError::encoding("boom"));
  // Two calls mean that "ab" and "cd" each reached the ordinary callback. The error from "cd"
  // comes back from the split unchanged.
  EXPECT_EQ(ordinary_calls, 2);
}

TEST(SpecialTokenMatcher, DebugForm) {
  const std::vector<std::string> spellings = {"ab", "ac"};
  auto matcher = build_special_token_matcher(spellings);
  ASSERT_TRUE(matcher.has_value());
  // The whole debug string is compared exactly, so any change in the counts the matcher reports
  // will show up here.
  EXPECT_EQ(matcher->debug(), "SpecialTokenMatcher { patterns: 2, states: 4, byte_classes: 4 }");
}

}  // namespace
}  // namespace druvo::tokenizers
