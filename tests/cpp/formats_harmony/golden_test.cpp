// The Harmony renderer and parser over the real Harmony tokenizer (o200k ranks).
#include <gtest/gtest.h>

#include <stdexcept>

#include "formats/harmony/parser.h"
#include "formats/harmony/renderer.h"
#include "harmony_fixtures.h"
#include "tokenizers/fixed_encoder.h"
#include "tokenizers/vocab_fixtures.h"

namespace druvo::formats::harmony {
namespace {

using namespace testing;

// Builds the tokenizer once, on first call, from the o200k rank fixture, and every later call
// returns the same shared const instance. A failed build throws, so no test runs against a
// half-built tokenizer.
std::shared_ptr<const tokenizers::HarmonyTokenizer> harmony_tokenizer() {
  static const auto tok = [] {
    auto built = tokenizers::HarmonyTokenizer::from_o200k_ranks(tokenizers::testing::o200k_rank_text());
    if (!built) throw std::runtime_error(built.error().to_text());
    return std::make_shared<const tokenizers::HarmonyTokenizer>(std::move(*built));
  }();
  return tok;
}

// Special-token ids of the real tokenizer. The frame tests place them by hand between ordinary
// encodings of the header words to build the expected id sequences.
constexpr std::uint32_t kStart = 200006;
constexpr std::uint32_t kEnd = 200007;
constexpr std::uint32_t kMessage = 200008;
constexpr std::uint32_t kChannel = 200005;
constexpr std::uint32_t kCall = 200012;
constexpr std::uint32_t kReturn = 200002;
constexpr std::uint32_t kEndOfText = 199999;

// Each test gets the shared tokenizer and a renderer at Medium effort with a fixed current date,
// so the rendered system text is the same on every run.
class HarmonyGoldenTest : public ::testing::Test {
 protected:
  std::shared_ptr<const tokenizers::HarmonyTokenizer> tok = harmony_tokenizer();
  GptOssRenderer renderer{tok, HarmonyReasoningEffort::Medium, "2025-06-28"};

  // Encodes text as plain text, so special-token spellings in it are not turned into special ids.
  std::vector<std::uint32_t> ordinary(std::string_view text) { return tok->encode_ordinary(text).value(); }
};

TEST_F(HarmonyGoldenTest, SpecialTokensAndPrefix) {
  // The stop ids are return, call and end-of-text, in that order. The prefix is the start token
  // followed by the single ordinary id that "assistant" encodes to, as asserted just above.
  EXPECT_EQ(renderer.stop(), render::StopCondition::token_ids({kReturn, kCall, kEndOfText}));
  EXPECT_EQ(ordinary("assistant"), std::vector<std::uint32_t>{173781});
  EXPECT_EQ(ordinary("user"), std::vector<std::uint32_t>{1428});
  EXPECT_EQ(ordinary("system"), std::vector<std::uint32_t>{17360});
  EXPECT_EQ(ids_of(renderer.generation_prefix().value()), (std::vector<std::uint32_t>{kStart, 173781}));
}

TEST_F(HarmonyGoldenTest, ConversationTokenSequences) {
  // Every rendered conversation is exactly its spelled text encoded with special tokens.
  const std::vector<std::vector<Message>> conversations = {
      {},
      {system_msg("Answer in French."), user("What is 2+2?")},
      {declare({spec("get_weather", "Gets the weather",
                     R"({"type":"object","properties":{"location":{"type":"string","description":"The city"},)"
                     R"("unit":{"type":"string","enum":["c","f"],"default":"c"}},"required":["location"]})")}),
       user("Weather in Paris?"), thinking("Need the tool."), model("Checking."),
       call("get_weather", {{"location", "\"Paris\""}}), tool("{\"temp\": 20}", "get_weather"),
       thinking("It is mild."), model("20 degrees.")},
  };
  // For each conversation, the segment render and the token render must agree. Encoding the
  // spelled segments with specials must give the rendered ids, and decoding those ids must give
  // the spelled text back. The empty conversation covers the case where only the system message is
  // rendered.
  for (std::size_t i = 0; i < conversations.size(); ++i) {
    // false asks for the full conversation rather than the continuation tail.
    auto segments = renderer.render_harmony_conversation(conversations[i], false);
    ASSERT_TRUE(segments.has_value());
    auto spans = renderer.render(conversations[i]);
    ASSERT_TRUE(spans.has_value()) << spans.error().to_text();
    const auto tokens = ids_of(*spans);
    EXPECT_EQ(tokens, tok->encode_with_special_tokens(spell(*segments)).value()) << i;
    EXPECT_EQ(tok->decode(tokens).value(), spell(*segments)) << i;
  }
}

TEST_F(HarmonyGoldenTest, MessageFrames) {
  // A user turn: [start] "user" [message] text [end].
  auto user_spans = renderer.render_next_message({}, std::vector<Message>{user("Hi")});
  ASSERT_TRUE(user_spans.has_value());
  std::vector<std::uint32_t> expected = {kStart};
  for (auto id : ordinary("user")) expected.push_back(id);
  expected.push_back(kMessage);
  for (auto id : ordinary("Hi")) expected.push_back(id);
  expected.push_back(kEnd);
  // render_next_message ends with the generation prefix, so the expected ids close with start
  // followed by "assistant".
  expected.push_back(kStart);
  for (auto id : ordinary("assistant")) expected.push_back(id);
  EXPECT_EQ(ids_of(*user_spans), expected);

  // A tool result for f with the text ok.
  auto tool_spans = renderer.render_next_message({}, std::vector<Message>{tool("ok", "f")});
  ASSERT_TRUE(tool_spans.has_value());
  expected = {kStart};
  // A tool result is addressed from "functions.<name>" to the assistant on the commentary channel.
  // Its text is written as a JSON string literal, hence the quoted "ok" below.
  for (auto id : ordinary("functions.f to=assistant")) expected.push_back(id);
  expected.push_back(kChannel);
  for (auto id : ordinary("commentary")) expected.push_back(id);
  expected.push_back(kMessage);
  for (auto id : ordinary("\"ok\"")) expected.push_back(id);
  expected.push_back(kEnd);
  expected.push_back(kStart);
  for (auto id : ordinary("assistant")) expected.push_back(id);
  EXPECT_EQ(ids_of(*tool_spans), expected);

  // The SFT action of a single final text: [channel] "final" [message] "x" [return].
  const HarmonySftHooks hooks(renderer);
  auto action = hooks.render_action({}, std::vector<Message>{model("x")});
  ASSERT_TRUE(action.has_value());
  expected = {kChannel};
  for (auto id : ordinary("final")) expected.push_back(id);
  expected.push_back(kMessage);
  for (auto id : ordinary("x")) expected.push_back(id);
  expected.push_back(kReturn);
  EXPECT_EQ(ids_of(*action), expected);
}

// The reply holds an analysis message followed by a tool call carrying a constrain marker. Feeding
// it one token at a time must give the thinking and the call as complete contents, and only the
// thinking as streamed text.
TEST_F(HarmonyGoldenTest, ParseSampledReply) {
  const std::string reply =
      "<|channel|>analysis<|message|>User wants weather.<|end|>"
      "<|start|>assistant to=functions.get_weather<|channel|>commentary <|constrain|>json<|message|>"
      "{\"location\":\"Tokyo\",\"days\":3}<|call|>";
  const auto tokens = tok->encode_with_special_tokens(reply).value();
  HarmonyStreamingParser parser(tok);
  std::vector<chat::Content> complete;
  std::string streamed;
  for (auto id : tokens) {
    auto updates = parser.feed(id);
    ASSERT_TRUE(updates.has_value()) << updates.error().message();
    for (const auto& u : *updates) {
      // Complete messages carry whole contents, while streaming updates carry pieces of body text.
      // The pieces are concatenated here so they can be compared with the full thinking text.
      if (const auto* m = std::get_if<Message>(&u.update)) complete.push_back(*m->content);
      if (const auto* c = std::get_if<chat::StreamingContent>(&u.update)) streamed += chat::streaming_body_text(c->content);
    }
  }
  // After the call, finish emits exactly one update: the turn-end message checked below.
  auto finished = parser.finish();
  ASSERT_TRUE(finished.has_value());
  ASSERT_EQ(finished->size(), 1u);
  chat::InvokeTool call;
  call.name = "get_weather";
  // Argument values are kept as JSON text: the string keeps its quotes, and the number is the text
  // "3".
  call.args = {{"location", "\"Tokyo\""}, {"days", "3"}};
  EXPECT_EQ(complete, (std::vector<chat::Content>{chat::Thinking{"User wants weather."}, call}));
  // Tool-call arguments are not streamed, so only the analysis body shows up in the streamed text.
  EXPECT_EQ(streamed, "User wants weather.");
  const auto& end = std::get<Message>((*finished)[0].update);
  EXPECT_TRUE(std::holds_alternative<chat::ModelEndSampling>(*end.content));
  EXPECT_FALSE(end.message_metadata.has_value()) << "a turn ended by [call] is not synthetic";

  // Multi-byte text split over tokens streams whole characters.
  HarmonyStreamingParser text_parser(tok);
  std::string text;
  const std::vector<std::uint32_t> text_tokens =
      tok->encode_with_special_tokens("<|channel|>final<|message|>日本語 🎉 ok<|return|>").value();
  // Every streamed piece is appended as it arrives. The comparison would fail if any piece ended
  // inside a multi-byte character.
  for (auto id : text_tokens) {
    auto updates = text_parser.feed(id);
    ASSERT_TRUE(updates.has_value());
    for (const auto& u : *updates) {
      if (const auto* c = std::get_if<chat::StreamingContent>(&u.update)) text += chat::streaming_body_text(c->content);
    }
  }
  EXPECT_EQ(text, "日本語 🎉 ok");
}

}  // namespace
}  // namespace druvo::formats::harmony
