// The thinking-effort message and its prompt text.
#include "formats/v0/effort.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace druvo::formats::v0 {
namespace {

TEST(PlainFloatText, ShortestDecimalWithoutExponent) {
  // Each value is paired with its expected text. Whole numbers drop the fraction, -0.0 keeps its
  // sign, and 1e21 and 1e-7 are written out in full digits. NaN and the infinities get fixed
  // words.
  const std::vector<std::pair<double, const char*>> cases = {
      {0.5, "0.5"},     {1.0, "1"},        {2.0, "2"},      {0.12, "0.12"},
      {-0.1, "-0.1"},   {1.5, "1.5"},      {0.0, "0"},      {-0.0, "-0"},
      {1e21, "1000000000000000000000"},    {1e-7, "0.0000001"}, {123.456, "123.456"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(plain_float_text(value), text) << text;
}

TEST(CheckThinkingEffort, BuildsTheSystemEffortMessage) {
  // 0.5 becomes 500 millieffort in a system message on the main channel, carrying
  // TrainingMetadata{0.0, false}.
  auto m = check_thinking_effort(0.5);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->author, (chat::Author{chat::AuthorKind::System, std::nullopt}));
  EXPECT_EQ(m->channel, "");
  EXPECT_EQ(m->channel_enum, chat::MessageChannel::Main);
  ASSERT_TRUE(m->message_metadata.has_value());
  EXPECT_EQ(*m->message_metadata, (chat::MessageMetadata{std::nullopt, chat::TrainingMetadata{0.0, false}, std::nullopt,
                                                         std::nullopt}));
  EXPECT_EQ(*m->content, chat::Content(chat::ThinkingEffort{500}));
}

TEST(CheckThinkingEffort, RoundsHalfToEvenAndRefusesOutOfRange) {
  // Efforts are scaled by 1000 and rounded half to even. 0.0005 gives 0.5, which rounds to 0;
  // 0.0025 gives 2.5, which rounds to 2; 0.3337 gives 333.7, which rounds to 334.
  const std::vector<std::pair<double, std::uint32_t>> accepted = {
      {0.0, 0}, {-0.0, 0}, {1.0, 1000}, {0.125, 125}, {0.0005, 0}, {0.0025, 2}, {0.3337, 334}};
  for (const auto& [effort, milli] : accepted) {
    auto m = check_thinking_effort(effort);
    ASSERT_TRUE(m.has_value()) << effort;
    EXPECT_EQ(std::get<chat::ThinkingEffort>(*m->content).millieffort, milli) << effort;
  }
  // 1.0000000000000002 is the smallest double above 1, which shows the upper bound is exact. Every
  // refusal uses the same message, ending in the value's text.
  const std::vector<std::pair<double, const char*>> refused = {
      {1.5, "1.5"},
      {-0.1, "-0.1"},
      {1.0000000000000002, "1.0000000000000002"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [effort, shown] : refused) {
    auto m = check_thinking_effort(effort);
    ASSERT_FALSE(m.has_value()) << shown;
    // The error is the plain message string, and the refused value is written in the same form
    // plain_float_text uses.
    EXPECT_EQ(m.error(), std::string("thinking effort must be a finite number in [0, 1], got ") + shown);
  }
}

TEST(FormatThinkingEffort, TrimmedPrefixAndTwoDecimals) {
  struct Case {
    std::uint32_t millieffort;
    const char* prefix;
    const char* text;
  };
  // The millieffort is shown with at most two decimals and no trailing zeros, and 1234 shows that
  // values above 1000 still format. Trailing white space in the prefix, including U+3000, gives
  // way to a single space, and a prefix that is empty or all white space leaves only the number.
  // Leading white space is kept.
  const std::vector<Case> cases = {
      {500, "Thinking effort level:", "Thinking effort level: 0.5"},
      {1000, "Thinking effort level:", "Thinking effort level: 1"},
      {0, "Thinking effort level:", "Thinking effort level: 0"},
      {125, "Thinking effort level:", "Thinking effort level: 0.12"},  // 12.5 rounds to 12
      {135, "Effort", "Effort 0.14"},                                  // 13.5 rounds to 14
      {1234, "x", "x 1.23"},
      {500, "Effort: \t\n", "Effort: 0.5"},
      {500, "Effort:\xe3\x80\x80", "Effort: 0.5"},  // U+3000 is white space
      {500, "", "0.5"},
      {500, " \t ", "0.5"},
      {500, "  lead", "  lead 0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_thinking_effort(c.millieffort, c.prefix), c.text) << c.text;
}

}  // namespace
}  // namespace druvo::formats::v0
