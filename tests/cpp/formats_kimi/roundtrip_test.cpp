// Render, then parse: the tokens a trained model run adds after the completion prompt,
// fed to the parser that the same renderer makes for that prompt, give back the run's
// messages: reasoning, text, tool calls with their ids, the end of turn.
#include <gtest/gtest.h>

#include "formats/kimi/renderer.h"
#include "kimi_fixtures.h"

namespace druvo::formats::kimi {
namespace {

using namespace testing;
using Msgs = std::vector<Message>;

const std::string kWeatherSchema = R"({"type": "object", "properties": {"city": {"type": "string"}}})";

// The reply tokens: the last training example after the completion prompt of `before`,
// which must be its prefix.
std::vector<TokenId> reply_tokens(const KimiRenderer& r, const Msgs& before, const Msgs& reply) {
  Msgs all = before;
  all.insert(all.end(), reply.begin(), reply.end());
  auto examples = r.render_for_sft(all);
  EXPECT_TRUE(examples.has_value()) << (examples ? "" : examples.error().to_text());
  if (!examples || examples->empty()) return {};
  const auto prompt = ids_of(r.render_for_completion(before).value());
  const auto example = ids_of(examples->back().input_token_spans);
  EXPECT_GT(example.size(), prompt.size());
  if (example.size() <= prompt.size()) return {};
  EXPECT_TRUE(std::equal(prompt.begin(), prompt.end(), example.begin())) << "the prompt is not a prefix";
  return std::vector<TokenId>(example.begin() + static_cast<std::ptrdiff_t>(prompt.size()), example.end());
}

std::vector<std::string> parsed(const KimiRenderer& r, const Msgs& before, const std::vector<TokenId>& ids) {
  auto parser = r.new_parser_for_messages(before);
  EXPECT_TRUE(parser.has_value());
  auto updates = parser->parse_tokens(ids);
  EXPECT_TRUE(updates.has_value()) << (updates ? "" : updates.error().message()) << "\n"
                                   << structure(*r.tokenizer(), ids);
  std::vector<std::string> out;
  if (!updates) return out;
  for (const auto& c : completed_contents(*updates)) out.push_back(chat::debug_text(c));
  return out;
}

std::vector<std::string> debug_texts(const Msgs& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(chat::debug_text(*m.content));
  return out;
}

struct Case {
  const char* name;
  const KimiRenderer* renderer;
  bool keeps_reasoning;
};

TEST(KimiRoundTrip, TextReasoningToolCallsAndResults) {
  const KimiK2Renderer k2{k2_tokenizer(), true};
  const KimiK2Renderer k2_keep{k2_tokenizer(), false};
  const KimiK25Renderer k25{k25_tokenizer(), true, true};
  const KimiK25Renderer k25_off{k25_tokenizer(), false, true};
  const Case cases[] = {{"K2", &k2, true}, {"K2 keep", &k2_keep, true}, {"K2.5", &k25, true}, {"K2.5 off", &k25_off, false}};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KimiRenderer& r = *c.renderer;
    // A call with arguments of several JSON kinds, already written compactly.
    const auto weather = call("get_weather", {{"city", "\"Paris\""}, {"days", "[1,2]"}, {"opts", R"({"u":"C","x":null})"}},
                              "functions.get_weather:0");
    const Msgs before = {declare({spec("get_weather", "Weather", kWeatherSchema)}), user("Weather in Paris?")};
    const Msgs first_reply = {thinking("I need the tool."), model("Checking."), weather,
                              call("get_time", {}, "functions.get_time:1"), end_sampling()};

    Msgs expected = c.keeps_reasoning ? first_reply : Msgs(first_reply.begin() + 1, first_reply.end());
    EXPECT_EQ(parsed(r, before, reply_tokens(r, before, first_reply)), debug_texts(expected));

    // The tool results come back; the model answers.
    Msgs history = before;
    history.insert(history.end(), first_reply.begin(), first_reply.end());
    history.push_back(with_call_id(tool("{\"temp\": 22}", "get_weather"), "functions.get_weather:0"));
    history.push_back(with_call_id(tool("noon", "get_time"), "functions.get_time:1"));
    const Msgs final_reply = {thinking("It is mild."), model("22 degrees, émigré weather."), end_sampling()};
    expected = c.keeps_reasoning ? final_reply : Msgs(final_reply.begin() + 1, final_reply.end());
    EXPECT_EQ(parsed(r, history, reply_tokens(r, history, final_reply)), debug_texts(expected));
  }
}

TEST(KimiRoundTrip, ParsedRepliesRenderBackToTheSameTokens) {
  // What the parser gives back renders to the reply it was parsed from.
  const KimiK2Renderer k2{k2_tokenizer(), false};
  const Msgs before = {user("q")};
  const std::string spelled =
      "<think>plan</think>Sure.<|tool_calls_section_begin|><|tool_call_begin|>functions.f:0"
      "<|tool_call_argument_begin|>{\"a\": {\"b\": [1, 2.5, \"x\"]}}<|tool_call_end|><|tool_calls_section_end|><|im_end|>";
  const auto ids = k2.tokenizer()->encode_with_special_tokens(spelled).value();
  auto parser = k2.new_parser_for_messages(before);
  ASSERT_TRUE(parser.has_value());
  auto updates = parser->parse_tokens(ids);
  ASSERT_TRUE(updates.has_value()) << updates.error().message();
  Msgs reply;
  for (const auto& u : *updates) {
    if (const auto* m = std::get_if<Message>(&u.update)) reply.push_back(*m);
  }
  ASSERT_EQ(reply.size(), 4u);
  auto action = k2.encode_segments(k2.render_action(reply).value());
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ(k2.tokenizer()->decode(ids_of(*action)).value(), spelled);
}

}  // namespace
}  // namespace druvo::formats::kimi
