// The end-of-turn message, the thinking-effort message and prompt text, the float text
// form and the canonical key order of JSON values.
#include "chat/message_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_write.h"

namespace druvo::chat {
namespace {

TEST(ModelEndSamplingMessage, PlainAndSynthetic) {
  const Message plain = model_end_sampling_message(false);
  EXPECT_EQ(plain.author, (Author{AuthorKind::Model, std::nullopt}));
  EXPECT_EQ(plain.channel, "main");
  EXPECT_EQ(plain.channel_enum, MessageChannel::Main);
  EXPECT_FALSE(plain.message_metadata.has_value());
  EXPECT_EQ(*plain.content, Content(ModelEndSampling{}));

  const Message synthetic = model_end_sampling_message(true);
  ASSERT_TRUE(synthetic.message_metadata.has_value());
  const MessageMetadata& metadata = *synthetic.message_metadata;
  EXPECT_EQ(metadata.training_metadata, (TrainingMetadata{0.0, true}));
  // The synthetic metadata fills only training_metadata; product data, tool call id and duration
  // all stay empty.
  EXPECT_FALSE(metadata.product_metadata || metadata.tool_call_id || metadata.tool_call_duration_seconds);
  Message expected = plain;
  expected.message_metadata = metadata;
  EXPECT_EQ(synthetic, expected);
  EXPECT_NE(synthetic, plain);
}

// One accepted effort and the millieffort expected after scaling it by 1000 and rounding to an
// integer.
struct EffortCase {
  double effort;
  std::uint32_t millieffort;
};

class ThinkingEffortAccepted : public testing::TestWithParam<EffortCase> {};

// An accepted effort becomes a System-authored message with ThinkingEffort content. Its channel
// string is empty yet channel_enum is Main, and its metadata has training weight 0.0 and is not
// synthetic.
TEST_P(ThinkingEffortAccepted, BuildsTheSystemMessage) {
  const auto message = check_thinking_effort(GetParam().effort);
  ASSERT_TRUE(message.has_value()) << message.error();
  EXPECT_EQ(*message->content, Content(ThinkingEffort{GetParam().millieffort}));
  EXPECT_EQ(message->author, (Author{AuthorKind::System, std::nullopt}));
  EXPECT_EQ(message->channel, "");
  EXPECT_EQ(message->channel_enum, MessageChannel::Main);
  ASSERT_TRUE(message->message_metadata.has_value());
  EXPECT_EQ(message->message_metadata->training_metadata, (TrainingMetadata{0.0, false}));
  EXPECT_FALSE(message->message_metadata->product_metadata.has_value());
  EXPECT_FALSE(message->message_metadata->tool_call_id.has_value());
  EXPECT_FALSE(message->message_metadata->tool_call_duration_seconds.has_value());
}

// In these cases halfway products land on the even neighbour: 0.0025 gives 2, 0.0125 gives 12 and
// 0.0005 gives 0. 0.0015 also gives 2, 0.9999 rounds up to 1000, and -0.0 gives 0.
INSTANTIATE_TEST_SUITE_P(Rounding, ThinkingEffortAccepted,
                         testing::Values(EffortCase{0.5, 500}, EffortCase{1.0, 1000}, EffortCase{0.0, 0},
                                         EffortCase{-0.0, 0}, EffortCase{0.0015, 2}, EffortCase{0.0025, 2},
                                         EffortCase{0.0125, 12}, EffortCase{0.9999, 1000},
                                         EffortCase{0.0005, 0}));

// An effort that must be refused, and the text expected after "got " in the error.
struct RefusedCase {
  double effort;
  const char* shown;
};

class ThinkingEffortRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(ThinkingEffortRefused, NamesTheEffort) {
  const auto message = check_thinking_effort(GetParam().effort);
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error(), std::string("thinking effort must be a finite number in [0, 1], got ") + GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ThinkingEffortRefused,
    testing::Values(RefusedCase{1.0000001, "1.0000001"}, RefusedCase{2.0, "2"}, RefusedCase{-0.5, "-0.5"},
                    RefusedCase{std::nan(""), "NaN"}, RefusedCase{std::numeric_limits<double>::infinity(), "inf"},
                    RefusedCase{-std::numeric_limits<double>::infinity(), "-inf"},
                    RefusedCase{1e21, "1000000000000000000000"}, RefusedCase{-1e-7, "-0.0000001"}));

// Whole numbers drop the fractional part. 0.1 + 0.2 keeps all 17 significant digits, and 1.5e-10
// is spelled out in plain decimal rather than exponent form.
TEST(PlainFloatText, Layouts) {
  EXPECT_EQ(plain_float_text(0.5), "0.5");
  EXPECT_EQ(plain_float_text(2.0), "2");
  EXPECT_EQ(plain_float_text(0.0), "0");
  EXPECT_EQ(plain_float_text(123.25), "123.25");
  EXPECT_EQ(plain_float_text(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(plain_float_text(4294967.3), "4294967.3");
  EXPECT_EQ(plain_float_text(1.5e-10), "0.00000000015");
}

// A millieffort and the full prompt line expected for it with a fixed prefix.
struct FormatCase {
  std::uint32_t millieffort;
  const char* text;
};

class FormatThinkingEffort : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatThinkingEffort, WorkedValues) {
  EXPECT_EQ(format_thinking_effort(GetParam().millieffort, "Thinking effort level:"), GetParam().text);
}

// The value is millieffort / 1000, rounded to hundredths with trailing zeros dropped, and the
// halves here go to the even hundredth: 5 gives 0, 25 gives 0.02, 125 gives 0.12, 135 gives 0.14,
// 505 gives 0.5 and 995 gives 1. Values above 1000 are not capped, so the largest uint32 gives
// 4294967.295, shown as 4294967.3.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatThinkingEffort,
    testing::Values(FormatCase{0, "Thinking effort level: 0"}, FormatCase{5, "Thinking effort level: 0"},
                    FormatCase{6, "Thinking effort level: 0.01"}, FormatCase{25, "Thinking effort level: 0.02"},
                    FormatCase{125, "Thinking effort level: 0.12"}, FormatCase{135, "Thinking effort level: 0.14"},
                    FormatCase{500, "Thinking effort level: 0.5"}, FormatCase{505, "Thinking effort level: 0.5"},
                    FormatCase{995, "Thinking effort level: 1"}, FormatCase{1000, "Thinking effort level: 1"},
                    FormatCase{1234, "Thinking effort level: 1.23"}, FormatCase{5000, "Thinking effort level: 5"},
                    FormatCase{4294967295, "Thinking effort level: 4294967.3"}));

// Trailing Unicode White_Space on the prefix is trimmed, including no-break space, ideographic
// space and paragraph separator, and one space is put before the number. Leading space stays, and
// an empty or all-space prefix leaves the number alone.
TEST(FormatThinkingEffort, PrefixWhiteSpace) {
  EXPECT_EQ(format_thinking_effort(500, "Thinking effort level:  "), "Thinking effort level: 0.5");
  EXPECT_EQ(format_thinking_effort(500, " \t\n"), "0.5");
  EXPECT_EQ(format_thinking_effort(500, ""), "0.5");
  EXPECT_EQ(format_thinking_effort(500, "level:\u00a0"), "level: 0.5");
  EXPECT_EQ(format_thinking_effort(500, "level:\u3000\u2029"), "level: 0.5");
  EXPECT_EQ(format_thinking_effort(500, " level:"), " level: 0.5");
  EXPECT_EQ(format_thinking_effort(500, "level:\u200b"), "level:\u200b 0.5");  // not White_Space
}

// Parses the text, canonicalizes the parsed value and writes it back in compact form, so the
// resulting key order is visible in the string.
std::string canonical(std::string_view text) {
  auto value = base::read_json(text);
  EXPECT_TRUE(value.has_value());
  return base::to_compact_json(canonicalize_json_value(std::move(*value)));
}

// Keys compare as raw UTF-8 bytes, so "B" (0x42) precedes "a", and DEL (0x7f) precedes é (0xc3
// 0xa9). Objects nested inside arrays and objects are sorted too, while array order, scalars and
// empty objects are unchanged.
TEST(CanonicalizeJsonValue, SortsKeysByBytesAtEveryDepth) {
  EXPECT_EQ(canonical(R"({"b":1,"a":2,"B":3,"ab":4})"), R"({"B":3,"a":2,"ab":4,"b":1})");
  EXPECT_EQ(canonical(R"([{"z":1,"y":{"d":[{"q":1,"p":2}],"c":0}},3,"s"])"),
            R"([{"y":{"c":0,"d":[{"p":2,"q":1}]},"z":1},3,"s"])");
  EXPECT_EQ(canonical(R"({"\u00e9":1,"z":2,"\u007f":3})"), "{\"z\":2,\"\x7f\":3,\"\xc3\xa9\":1}");
  EXPECT_EQ(canonical("[3,1,2]"), "[3,1,2]");
  EXPECT_EQ(canonical("null"), "null");
  EXPECT_EQ(canonical("{}"), "{}");
}

// author_kind_name appends to the sink instead of replacing it, so the four names pile up with
// their separators.
TEST(AuthorKindName, DisplayNames) {
  std::string sink;
  for (AuthorKind kind : {AuthorKind::User, AuthorKind::Model, AuthorKind::Tool, AuthorKind::System}) {
    author_kind_name(kind, sink);
    sink += ',';
  }
  EXPECT_EQ(sink, "User,Model,Tool,System,");
}

}  // namespace
}  // namespace druvo::chat
