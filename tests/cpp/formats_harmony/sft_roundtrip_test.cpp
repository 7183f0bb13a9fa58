// SFT examples of the Harmony renderer and render-then-parse round trips.
#include <gtest/gtest.h>

#include "chat/chat_parser.h"
#include "formats/harmony/parser.h"
#include "formats/harmony/renderer.h"
#include "harmony_fixtures.h"

namespace druvo::formats::harmony {
namespace {

using namespace testing;
using chat::ParseUpdate;

// Fixture with one fake tokenizer and a Low-effort renderer built on it, so expected ids come from
// the same vocabulary the renderer encodes with.
class HarmonySftTest : public ::testing::Test {
 protected:
  std::shared_ptr<const druvo::testing::FakeTokenizer> tok = harmony_fake_tokenizer();
  GptOssRenderer renderer{tok, HarmonyReasoningEffort::Low, "2025-06-28"};

  // Expected tokens are written as text with special-token markers and encoded here; the spelling
  // is assumed to encode.
  std::vector<std::uint32_t> ids(std::string_view spelled) { return tok->encode_with_special_tokens(spelled).value(); }
  // The context part of an SFT example is checked against this: the given messages rendered as a
  // completion prompt, flattened to ids.
  std::vector<std::uint32_t> completion_ids(const std::vector<Message>& context) {
    return ids_of(renderer.render_for_completion(context).value());
  }
};

// The example's weights split into the context's and the action's.
void expect_weights(const chat::TrainingExample& example, std::size_t context_tokens, const std::vector<float>& action) {
  // The weights must cover exactly context plus action, the context tokens at zero; e.g. 10
  // context tokens and a 4-token action give 14 weights, indices 0 to 9 zero.
  ASSERT_EQ(example.per_token_loss_weight_unshifted.size(), context_tokens + action.size());
  for (std::size_t i = 0; i < context_tokens; ++i) ASSERT_EQ(example.per_token_loss_weight_unshifted[i], 0.0f) << i;
  for (std::size_t i = 0; i < action.size(); ++i) {
    EXPECT_EQ(example.per_token_loss_weight_unshifted[context_tokens + i], action[i]) << i;
  }
}

// The two model messages merge into one action "ab". Every action token takes the larger weight,
// 2.0 rather than 0.5, and only the closing token drops to 1.0.
TEST_F(HarmonySftTest, RunWeightIsTheLargestOfTheModelTurnAndTheStopTokenIsCapped) {
  const std::vector<Message> messages = {user("q"), with_weight(model("a"), 0.5), with_weight(model("b"), 2.0),
                                         end_sampling()};
  auto examples = renderer.render_for_sft(messages);
  ASSERT_TRUE(examples.has_value()) << examples.error().to_text();
  ASSERT_EQ(examples->size(), 1u);
  const auto context = completion_ids({user("q")});
  const auto action = ids("<|channel|>final<|message|>ab<|return|>");
  // The example's input is the context followed directly by the action, with nothing between them.
  std::vector<std::uint32_t> expected = context;
  expected.insert(expected.end(), action.begin(), action.end());
  EXPECT_EQ(ids_of((*examples)[0].input_token_spans), expected);
  std::vector<float> weights(action.size(), 2.0f);
  weights.back() = 1.0f;  // the closing [return] weighs no more than its end-sampling message
  expect_weights((*examples)[0], context.size(), weights);
}

TEST_F(HarmonySftTest, EndSamplingMessageDoesNotRaiseTheTurnWeight) {
  struct Row {
    Message end;
    float last;
  };
  // Each row gives the expected weight of the return token. With the turn at 0.5, a default
  // end-sampling message still gives 0.5, while explicit 0.0 and 0.25 go through. This matches
  // taking the smaller of the two weights.
  const Row rows[] = {{end_sampling(), 0.5f}, {with_weight(end_sampling(), 0.0), 0.0f}, {with_weight(end_sampling(), 0.25), 0.25f}};
  for (const Row& row : rows) {
    auto examples = renderer.render_for_sft(std::vector<Message>{user("q"), with_weight(model("a"), 0.5), row.end});
    ASSERT_TRUE(examples.has_value());
    ASSERT_EQ(examples->size(), 1u);
    const auto action = ids("<|channel|>final<|message|>a<|return|>");
    std::vector<float> weights(action.size(), 0.5f);
    weights.back() = row.last;
    expect_weights((*examples)[0], completion_ids({user("q")}).size(), weights);
  }
}

// A call, its tool result and the final answer form a single example. Only the call tokens and the
// final answer tokens train.
TEST_F(HarmonySftTest, ToolCallRunsMergeIntoOneExample) {
  const std::vector<Message> messages = {user("q"), call("f", {{"x", "1"}}), tool("r", "f"), model("done"),
                                         end_sampling()};
  auto examples = renderer.render_for_sft(messages);
  ASSERT_TRUE(examples.has_value()) << examples.error().to_text();
  ASSERT_EQ(examples->size(), 1u);
  // Before the final answer, the context is the whole conversation up to the tool result, rendered
  // as a completion prompt.
  const auto full = completion_ids({user("q"), call("f", {{"x", "1"}}), tool("r", "f")});
  const auto final_action = ids("<|channel|>final<|message|>done<|return|>");
  std::vector<std::uint32_t> expected = full;
  expected.insert(expected.end(), final_action.begin(), final_action.end());
  EXPECT_EQ(ids_of((*examples)[0].input_token_spans), expected);

  const auto before_call = completion_ids({user("q")});
  // The call action begins right after the user-only prompt in the merged sequence, so its window
  // starts at `before_call.size()`.
  const auto call_action = ids(" to=functions.f<|channel|>commentary json<|message|>{\"x\": 1}<|call|>");
  const auto& w = (*examples)[0].per_token_loss_weight_unshifted;
  ASSERT_EQ(w.size(), expected.size());
  std::size_t trained = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const bool in_call = i >= before_call.size() && i < before_call.size() + call_action.size();
    const bool in_final = i >= full.size();
    EXPECT_EQ(w[i], (in_call || in_final) ? 1.0f : 0.0f) << i;
    trained += w[i] > 0.0f;
  }
  // Counting the nonzero weights shows that no token outside the two windows carries weight.
  EXPECT_EQ(trained, call_action.size() + final_action.size());
}

TEST_F(HarmonySftTest, RunsAndErrors) {
  // With no model turn, or with only a zero-weight one, nothing is trained and the result is an
  // empty list, not an error.
  EXPECT_TRUE(renderer.render_for_sft(std::vector<Message>{user("q")})->empty());
  EXPECT_TRUE(renderer.render_for_sft(std::vector<Message>{user("q"), with_weight(model("x"), 0.0), end_sampling()})->empty());
  auto two = renderer.render_for_sft(std::vector<Message>{user("q"), model("x"), with_weight(model("y"), 0.0), model("z")});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
  // The pre-pass error of a run is the result.
  chat::ImagePointer image;
  auto failed = renderer.render_for_sft(std::vector<Message>{user("q"), model("x"), msg(AuthorKind::Model, image)});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), chat::RenderError::Kind::UnsupportedContentType);
  // The tool-call check runs first.
  chat::InvokeTool both;
  both.name = "f";
  both.text = "raw";
  both.args = {{"a", "1"}};
  auto invalid = renderer.render_for_sft(std::vector<Message>{user("q"), msg(AuthorKind::Model, both)});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind(), chat::RenderError::Kind::EncodingError);
}

TEST_F(HarmonySftTest, HooksOfTheRenderer) {
  const HarmonySftHooks hooks(renderer);
  // The stop ids must come in this order: return, call, endoftext.
  EXPECT_EQ(hooks.stop_token_ids(), (std::vector<std::uint32_t>{tok->special_id("return"), tok->special_id("call"),
                                                                 tok->special_id("endoftext")}));
  // With no model message the action weight is 0. Otherwise the 3.0 model message wins over the
  // unweighted one, even with a user message between them.
  EXPECT_EQ(hooks.action_weight(std::vector<Message>{user("u")}).value(), 0.0f);
  EXPECT_EQ(hooks.action_weight(std::vector<Message>{with_weight(model("a"), 3.0), user("u"), model("b")}).value(), 3.0f);
  auto action = hooks.render_action({}, std::vector<Message>{model("x")});
  ASSERT_TRUE(action.has_value());
  // In an action rendered by the hooks, every token weighs 1.0.
  EXPECT_EQ(hooks.action_token_weights(*action), std::vector<float>(ids_of(*action).size(), 1.0f));
}

// --- Render, then parse ---------------------------------------------------------------

std::vector<chat::Content> parse_contents(chat::ChatParser& parser, std::span<const std::uint32_t> tokens) {
  // Keeps only the content of Message updates and drops every other update kind. A parse failure
  // is recorded as a test failure and yields an empty list.
  auto updates = parser.parse_tokens(tokens);
  EXPECT_TRUE(updates.has_value()) << (updates ? "" : updates.error().message());
  std::vector<chat::Content> out;
  if (!updates) return out;
  for (const ParseUpdate& u : *updates) {
    if (const auto* m = std::get_if<Message>(&u.update)) out.push_back(*m->content);
  }
  return out;
}

TEST_F(HarmonySftTest, ActionsParseBackToTheirMessages) {
  chat::InvokeTool weather;
  weather.name = "get_weather";
  // Arg values are JSON texts, here a string literal and a nested object with an array, so the
  // round trip must keep them verbatim.
  weather.args = {{"location", "\"Paris\""}, {"unit", "{\"scale\":\"c\",\"n\":[1,2]}"}};
  struct Row {
    std::vector<Message> run;
    std::vector<chat::Content> parsed;
  };
  const Row rows[] = {
      {{thinking("let me think"), model("hello there"), end_sampling()},
       {chat::Thinking{"let me think"}, chat::Text{"hello there"}, chat::ModelEndSampling{}}},
      {{model("before"), msg(AuthorKind::Model, weather)},
       {chat::Text{"before"}, weather, chat::ModelEndSampling{}}},
      {{thinking("plan"), msg(AuthorKind::Model, weather)}, {chat::Thinking{"plan"}, weather, chat::ModelEndSampling{}}},
  };
  const HarmonySftHooks hooks(renderer);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // Each run is rendered as an action with an empty context, then parsed by a fresh parser.
    auto action = hooks.render_action({}, rows[i].run);
    ASSERT_TRUE(action.has_value()) << i;
    auto parser = renderer.new_parser_for_messages({});
    ASSERT_TRUE(parser.has_value());
    std::vector<chat::Content> parsed = parse_contents(*parser, ids_of(*action));
    ASSERT_EQ(parsed.size(), rows[i].parsed.size()) << i;
    for (std::size_t k = 0; k < parsed.size(); ++k) {
      if (auto* call = std::get_if<chat::InvokeTool>(&parsed[k])) {
        // The parser assigns the id "functions.get_weather:0". It is cleared so the call can equal
        // the expected one, which has no id.
        EXPECT_EQ(call->tool_call_id, "functions.get_weather:0") << "the parser object assigns ids";
        call->tool_call_id.reset();
      }
      EXPECT_EQ(parsed[k], rows[i].parsed[k]) << i << " " << k;
    }
  }
}

TEST_F(HarmonySftTest, WholePromptParsesToItsChannelMessages) {
  const std::vector<Message> messages = {
      declare({spec("get_weather", "Weather", R"({"properties": {"city": {"type": "string"}}})")}),
      system_msg("Be brief."),
      user("q"),
      thinking("plan"),
      call("get_weather", {{"city", "\"Oslo\""}}),
      tool("cold", "get_weather"),
      model("It is cold."),
  };
  for (HarmonyReasoningEffort effort :
       {HarmonyReasoningEffort::Low, HarmonyReasoningEffort::Medium, HarmonyReasoningEffort::High}) {
    const GptOssRenderer r(tok, effort, "2025-06-28");
    auto spans = r.render(messages);
    ASSERT_TRUE(spans.has_value());
    const auto tokens = ids_of(*spans);
    const std::string text = tok->decode(tokens).value();
    // Each effort level must appear in the rendered system text as its own "Reasoning:" paragraph.
    EXPECT_NE(text.find(std::string("\n\nReasoning: ") + std::string(as_str(effort)) + "\n\n"), std::string::npos);
    HarmonyStreamingParser parser(tok);
    std::vector<chat::Content> parsed;
    // Tokens are fed one at a time to exercise the streaming path rather than a whole-buffer
    // parse.
    for (auto id : tokens) {
      auto updates = parser.feed(id);
      ASSERT_TRUE(updates.has_value()) << updates.error().message();
      for (const ParseUpdate& u : *updates) {
        if (const auto* m = std::get_if<Message>(&u.update)) parsed.push_back(*m->content);
      }
    }
    // The system, developer and user messages carry no channel and give nothing; the
    // call turn before the final answer lost its thinking; the tool result is
    // commentary text holding its JSON string literal.
    chat::InvokeTool weather;
    weather.name = "get_weather";
    weather.args = {{"city", "\"Oslo\""}};
    const std::vector<chat::Content> expected = {weather, chat::Text{"\"cold\""},
                                                 chat::Text{"It is cold."}};
    EXPECT_EQ(parsed, expected);
    // After the last token the parser must be idle, with no half-open message left.
    EXPECT_TRUE(parser.is_idle());
  }
}

}  // namespace
}  // namespace druvo::formats::harmony
