// The V3-family format on the real DeepSeek vocabularies: the exact tokens of a tool
// conversation, and replies rendered as training actions parsing back into the same
// messages for every variant the Python classes build.
#include <gtest/gtest.h>

#include <string>

#include "base/panic.h"
#include "deepseek_fixtures.h"
#include "formats/deepseek/parser.h"
#include "formats/deepseek/renderer.h"
#include "tokenizers/cells.h"

namespace druvo::formats::deepseek {
namespace {

using namespace testing;
using V = DeepSeekVariant;
using tokenizers::DeepSeekTokenizerVariant;

tokenizers::SharedTokenizer real_tokenizer(V variant) {
  // Maps the renderer variant to a tokenizer family: V3 to V3, R1 to R1, and any other variant to
  // V3_1. A tokenizer that fails to build stops the run with its error text.
  const DeepSeekTokenizerVariant family = variant == V::V3   ? DeepSeekTokenizerVariant::V3
                                          : variant == V::R1 ? DeepSeekTokenizerVariant::R1
                                                             : DeepSeekTokenizerVariant::V3_1;
  auto tok = tokenizers::deepseek_tokenizer(family);
  if (!tok) druvo::panic("the DeepSeek tokenizer builds: " + tok.error().to_text());
  return *std::move(tok);
}

// Ids written piece by piece: a special token by bare name, or a text encoded alone.
struct Pieces {
  const tokenizers::ChatTokenizer& tok;
  std::vector<TokenId> ids;
  Pieces& s(std::string_view name) {
    // encode_special takes the bare name, such as "User", and not the spelled "<｜User｜>".
    ids.push_back(tok.encode_special(name).value());
    return *this;
  }
  Pieces& t(std::string_view text) {
    // Each text is encoded on its own, so the expected ids hold only if the renderer's text tokens
    // do not run across special-token boundaries.
    const auto encoded = tok.encode_ordinary(text).value();
    ids.insert(ids.end(), encoded.begin(), encoded.end());
    return *this;
  }
};

// Argument values are JSON text, so the city keeps its quotes.
const std::vector<chat::ToolArg> kCityArgs = {{"city", R"("Paris")"}};

TEST(DeepSeekV3Golden, ToolRoundTripOnTheRealVocabulary) {
  const auto tok = real_tokenizer(V::V3);
  DeepSeekRenderer renderer(tok, V::V3);
  const Msgs conversation = {user("q"), call("get", kCityArgs), tool("sunny"), model("It is sunny")};
  auto spans = renderer.render(conversation);
  ASSERT_TRUE(spans.has_value()) << spans.error().to_text();

  Pieces expected{*tok, {}};
  // The rendered conversation starts at the User token, with no begin-of-sentence token in front
  // of it.
  expected.s("User").t("q").s("Assistant");
  // reply_start and reply_end bracket the model's call turn, from tool_calls_begin through its
  // end_of_sentence, which is later fed to the parser on its own.
  const std::size_t reply_start = expected.ids.size();
  expected.s("tool_calls_begin").s("tool_call_begin").t("function").s("tool_sep");
  // The call body is "function", the separator, then the name and the arguments as a fenced json
  // block; note the space after the colon in `{"city": "Paris"}`.
  expected.t("get\n```json\n{\"city\": \"Paris\"}\n```").s("tool_call_end").s("tool_calls_end").s("end_of_sentence");
  const std::size_t reply_end = expected.ids.size();
  expected.s("tool_outputs_begin").s("tool_output_begin").t("sunny").s("tool_output_end").s("tool_outputs_end");
  expected.t("It is sunny").s("end_of_sentence");
  EXPECT_EQ(ids_of(*spans), expected.ids);
  // With the real vocabulary, specials are spelled with full-width bars and ▁ in place of spaces.
  EXPECT_EQ(tok->decode_strict(ids_of(*spans)).value(),
            "<｜User｜>q<｜Assistant｜><｜tool▁calls▁begin｜><｜tool▁call▁begin｜>function<｜tool▁sep｜>get\n"
            "```json\n{\"city\": \"Paris\"}\n```<｜tool▁call▁end｜><｜tool▁calls▁end｜><｜end▁of▁sentence｜>"
            "<｜tool▁outputs▁begin｜><｜tool▁output▁begin｜>sunny<｜tool▁output▁end｜><｜tool▁outputs▁end｜>"
            "It is sunny<｜end▁of▁sentence｜>");

  // The model's part of the turn parses back into the call.
  auto parser = renderer.new_parser_for_messages(Msgs{user("q")}).value();
  // The parser is primed with the prompt only and sees just the model's reply tokens.
  const std::vector<TokenId> reply(expected.ids.begin() + reply_start, expected.ids.begin() + reply_end);
  auto updates = parser.parse_tokens(reply);
  ASSERT_TRUE(updates.has_value()) << updates.error().display();
  ASSERT_EQ(updates->size(), 1u);
  const auto& invoke = std::get<chat::InvokeTool>(*std::get<Message>((*updates)[0].update).content);
  EXPECT_EQ(invoke.name, "get");
  EXPECT_EQ(invoke.args, kCityArgs);
}

TEST(DeepSeekV3Golden, SpecialTokenInReplyNamesItsId) {
  const auto tok = real_tokenizer(V::V3);
  auto parser = DeepSeekRenderer(tok, V::V3).new_parser().value();
  Pieces reply{*tok, {}};
  // A special token right after plain text ends the parse with an error that names its id and
  // returns every sampled token.
  reply.t("hi").s("User");
  auto updates = parser.parse_tokens(reply.ids);
  ASSERT_FALSE(updates.has_value());
  EXPECT_EQ(updates.error().kind,
            chat::ParseErrorKind(chat::OtherParseError{"Unexpected special token 128803 in DeepSeek content"}));
  EXPECT_EQ(updates.error().sampled_tokens, reply.ids);
}

TEST(DeepSeekGolden, StopIsEndOfSentence) {
  for (V variant : {V::V3, V::R1, V::V31NonThinking, V::V31Thinking}) {
    // All four variants use the same single stop token id.
    EXPECT_EQ(DeepSeekRenderer(real_tokenizer(variant), variant).stop(), render::StopCondition::token_ids({1}));
  }
}

struct RoundTrip {
  const char* name;
  V variant;
  Msgs prompt;
  Msgs reply;
  friend void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }
};

class DeepSeekRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(DeepSeekRoundTrip, ReplyParsesBack) {
  const RoundTrip& c = GetParam();
  DeepSeekRenderer renderer(real_tokenizer(c.variant), c.variant);
  // The reply is rendered as a training action using the flag sft_thinking_opened gives for the
  // prompt, then parsed by a parser primed with the same prompt.
  auto action = renderer.render_sft_conversation(c.reply, renderer.sft_thinking_opened(c.prompt));
  ASSERT_TRUE(action.has_value()) << action.error().to_text();
  auto parser = renderer.new_parser_for_messages(c.prompt).value();
  auto updates = parser.parse_tokens(ids_of(*action));
  ASSERT_TRUE(updates.has_value()) << updates.error().display();
  Msgs parsed;
  for (const auto& u : *updates) {
    Message m = std::get<Message>(u.update);
    // A parsed call carries a tool_call_id that the expected messages lack; the test checks that
    // it is set, then clears it so the rest of the message can be compared.
    if (auto* invoke = std::get_if<chat::InvokeTool>(&chat::make_content_mut(m))) {
      EXPECT_TRUE(invoke->tool_call_id.has_value());
      invoke->tool_call_id.reset();
    }
    parsed.push_back(std::move(m));
  }
  EXPECT_EQ(parsed, c.reply);
}

const Msgs kAsk = {system("Be brief."), user("Weather in Paris?")};
// The degree sign puts non-ASCII text into the tool output and the replies.
const Msgs kAfterTool = {user("Weather in Paris?"), call("get", kCityArgs), tool("sunny, 21\u00b0C")};

// The cases cover each variant with reasoning, tool calls and replies after tool output; the
// lambda turns each case's name into the test name, and the R1 reasoning with surrounding newlines
// checks that they survive the round trip.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeepSeekRoundTrip,
    ::testing::Values(
        RoundTrip{"v3_reasoning_and_reply", V::V3, kAsk, {thinking("Look it up."), model("It is sunny.")}},
        RoundTrip{"v3_tool_calls", V::V3, kAsk,
                  {call("get", kCityArgs), call("get", {{"city", R"("Lyon")"}, {"days", "[1,2]"}})}},
        RoundTrip{"v3_reply_after_tool", V::V3, kAfterTool, {model("Sunny, 21\u00b0C.")}},
        RoundTrip{"r1_reasoning_and_reply", V::R1, kAsk, {thinking("\nLook it up.\n"), model("It is sunny.")}},
        RoundTrip{"r1_reasoning_and_call", V::R1, kAsk, {thinking("Need data."), call("get", kCityArgs)}},
        RoundTrip{"v31_chat_reply", V::V31NonThinking, kAsk, {model("It is sunny.")}},
        RoundTrip{"v31_chat_calls", V::V31NonThinking, kAsk,
                  {call("get", kCityArgs), call("get", {{"nested", R"({"b":[true,null],"a":1.5})"}})}},
        RoundTrip{"v31_chat_after_tool", V::V31NonThinking, kAfterTool, {model("Sunny.")}},
        RoundTrip{"v31_thinking_reply", V::V31Thinking, kAsk, {thinking("Look it up."), model("It is sunny.")}},
        RoundTrip{"v31_thinking_call", V::V31Thinking, kAsk, {thinking("Need data."), call("get", kCityArgs)}},
        RoundTrip{"v31_thinking_after_tool", V::V31Thinking, kAfterTool, {thinking("Got it."), model("Sunny.")}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace druvo::formats::deepseek
