// The SFT builder driven through a renderer's hooks, end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "chat/sft.h"
#include "render/test_renderer.h"

namespace druvo::render {
namespace {

using chat::AuthorKind;
using test::end_sampling;
using test::flat_ids;
using test::image_msg;
using test::model;
using test::msg;
using test::SftFactor;
using test::TestRenderer;
using test::TestSftHooks;
using test::user;

constexpr float kInf = std::numeric_limits<float>::infinity();

struct Built {
  std::vector<std::uint32_t> ids;
  std::vector<float> weights;
  std::size_t spans = 0;
};

std::vector<Built> build(const TestSftHooks& hooks, const std::vector<Message>& messages) {
  auto r = chat::build_sft_examples(hooks, messages);
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().to_text());
  std::vector<Built> out;
  if (!r) return out;
  for (const auto& e : *r) out.push_back({flat_ids(e.input_token_spans), e.per_token_loss_weight_unshifted,
                                          e.input_token_spans.size()});
  return out;
}

class SftBuilder : public ::testing::Test {
 protected:
  TestRenderer m_rule{{.rule_m = true}};
  TestRenderer d_rule{};
  std::uint32_t U = m_rule.id("message_user");
  std::uint32_t M = m_rule.id("message_model");
  std::uint32_t E = m_rule.id("end_message");
};

TEST_F(SftBuilder, RunWeightedByItsFirstMessage) {
  const TestSftHooks hooks(m_rule, {.factor = SftFactor::FirstMessage});
  const std::vector<Message> conv = {user("u"), model("ab", 0.5), end_sampling()};
  auto got = build(hooks, conv);
  ASSERT_EQ(got.size(), 1u);
  // The context is the completion prompt of [User], ending with the generation prefix.
  EXPECT_EQ(got[0].ids, (std::vector<std::uint32_t>{U, 'u', E, M, 'a', 'b', E}));
  EXPECT_EQ(got[0].weights, (std::vector<float>{0, 0, 0, 0, 0.5f, 0.5f, 0.5f}));  // stop: min(0.5, 1.0)
  EXPECT_EQ(got[0].spans, 1u);  // the merge coalesces context and action

  // An end-sampling weight of 0.0 leaves the closing stop token untrained.
  const std::vector<Message> zero = {user("u"), model("ab", 0.5), end_sampling(0.0)};
  EXPECT_EQ(build(hooks, zero)[0].weights, (std::vector<float>{0, 0, 0, 0, 0.5f, 0.5f, 0.0f}));

  // Without an end-sampling message the stop token keeps the run weight.
  const std::vector<Message> open = {user("u"), model("ab", 0.5)};
  EXPECT_EQ(build(hooks, open)[0].weights, (std::vector<float>{0, 0, 0, 0, 0.5f, 0.5f, 0.5f}));
}

TEST_F(SftBuilder, UntrainedMessageSplitsRunsThatFold) {
  const TestSftHooks hooks(m_rule, {.factor = SftFactor::FirstMessage});
  const std::vector<Message> conv = {user("u"), model("a", 1.0), model("b", 0.0), model("c", 1.0)};
  auto got = build(hooks, conv);
  // Two runs; the first example is a prefix of the second and folds into it, message 2
  // lying untrained in the second run's context.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ids, (std::vector<std::uint32_t>{U, 'u', E, M, 'a', E, M, 'b', E, M, 'c', E}));
  EXPECT_EQ(got[0].weights, (std::vector<float>{0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1}));
}

TEST_F(SftBuilder, RunsWhoseRenderingDiffersStayApart) {
  // The prefix text differs from the header that the history rendering gives a model
  // message, so the first example is no prefix of the second.
  const TestRenderer r({.rule_m = true, .prefix = {chat::TextSegment{"x"}}});
  const TestSftHooks hooks(r);
  const std::vector<Message> conv = {user("u"), model("a"), user("v"), model("b")};
  auto got = build(hooks, conv);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ids, (std::vector<std::uint32_t>{U, 'u', E, 'x', 'a', E}));
  EXPECT_EQ(got[1].ids.size(), 3u + 3u + 3u + 1u + 2u);
  EXPECT_EQ(got[1].weights.back(), 1.0f);
  EXPECT_EQ(got[1].weights[4], 0.0f);  // the first run's tokens are context here
}

TEST_F(SftBuilder, FactorsOfTheFormats) {
  const std::vector<Message> conv = {user("u"), model("a", 0.5), model("b", 2.0), end_sampling()};
  const std::vector<std::uint32_t> action = {'a', E, M, 'b', E};
  struct Case {
    const char* name;
    bool rule_m;
    SftFactor factor;
    bool all_ones;
    std::vector<float> action_weights;
  } cases[] = {
      // The first message's weight; the stop is capped at min(0.5, 1.0).
      {"first message", true, SftFactor::FirstMessage, false, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f}},
      // The largest weight of the model turn on every token; the stop capped at 1.0.
      {"largest of the turn", true, SftFactor::LargestOfFirstTurn, true, {2, 2, 2, 2, 1}},
      // No factor: text tokens weigh 1.0.
      {"no factor", false, SftFactor::None, false, {1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    const TestSftHooks hooks(c.rule_m ? m_rule : d_rule, {.factor = c.factor, .all_ones = c.all_ones});
    auto got = build(hooks, conv);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(std::vector<std::uint32_t>(got[0].ids.end() - 5, got[0].ids.end()), action) << c.name;
    EXPECT_EQ(std::vector<float>(got[0].weights.end() - 5, got[0].weights.end()), c.action_weights) << c.name;
  }
}

TEST_F(SftBuilder, TrainedRules) {
  struct Case {
    const char* name;
    std::vector<Message> conv;
    std::size_t rule_m_examples;
    std::size_t rule_d_examples;
  } cases[] = {
      {"no model message", {user("u"), msg(AuthorKind::System, chat::Text{"s"})}, 0, 0},
      {"every model message weighs 0.0 or less", {user("u"), model("a", 0.0), model("b", -1.0)}, 0, 0},
      // Under rule D a model-authored end-sampling message opens a run of its own.
      {"end sampling after a user message", {user("u"), end_sampling()}, 0, 1},
      // A weight that rounds to 0.0 in 32 bits.
      {"tiny weight", {user("u"), model("a", 1e-50)}, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build(TestSftHooks(m_rule), c.conv).size(), c.rule_m_examples) << c.name;
    EXPECT_EQ(build(TestSftHooks(d_rule), c.conv).size(), c.rule_d_examples) << c.name;
  }
  // Nothing is rendered when there is nothing to train.
  m_rule.render_calls = 0;
  const TestSftHooks hooks(m_rule);
  build(hooks, {user("u"), model("a", 0.0)});
  EXPECT_EQ(m_rule.render_calls, 0);
  EXPECT_EQ(hooks.action_calls, 0);

  // The end-sampling run of rule D: an empty action, the context weighing nothing.
  auto own = build(TestSftHooks(d_rule), {user("u"), end_sampling()});
  EXPECT_EQ(own[0].ids, (std::vector<std::uint32_t>{U, 'u', E, M}));
  EXPECT_EQ(own[0].weights, std::vector<float>(4, 0.0f));
}

TEST_F(SftBuilder, ImageTokensStayUntrainedUnderAnyFactor) {
  // A weight beyond the 32-bit range becomes an infinite factor; image tokens keep 0.0
  // instead of turning NaN and stopping the merge.
  const TestSftHooks hooks(m_rule, {.factor = SftFactor::FirstMessage});
  Message picture = image_msg(AuthorKind::Model, 20, 20);
  picture.message_metadata.emplace();
  picture.message_metadata->training_metadata = chat::TrainingMetadata{1e39, false};
  auto got = build(hooks, {user("u"), picture});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].weights, (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, kInf}));
}

TEST_F(SftBuilder, Failures) {
  // An end-sampling message of another author closes a run that the action refuses.
  const TestSftHooks hooks(m_rule);
  auto foreign = chat::build_sft_examples(hooks, std::vector<Message>{user("u"), model("a"), end_sampling({}, AuthorKind::User)});
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error(), RenderError::other("test action contains non-model turn User"));

  // The tool-call check comes before any rendering.
  chat::InvokeTool bad;
  bad.text = "raw";
  bad.args.push_back(chat::ToolArg{"k", "1"});
  const std::vector<Message> invalid = {user("u"), model("a"), msg(AuthorKind::Model, bad)};
  m_rule.render_calls = 0;
  auto checked = chat::build_sft_examples(hooks, invalid);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), chat::validate_invoke_tools(invalid).error());
  EXPECT_EQ(m_rule.render_calls, 0);

  // The first failing run ends the call; no partial list.
  const TestSftHooks failing(m_rule, {.fail_action_at = 3});
  auto second = chat::build_sft_examples(failing, std::vector<Message>{user("u"), model("a"), user("v"), model("b")});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), RenderError::other("test action failed"));

  // A context that cannot be rendered.
  auto context = chat::build_sft_examples(hooks, std::vector<Message>{msg(AuthorKind::Tool, chat::ToolError{"e"}), model("a")});
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error().kind(), RenderError::Kind::UnsupportedContentType);
}

TEST_F(SftBuilder, StopIdsComeFromTheRenderersStop) {
  // A text stop condition gives no ids: the closing token is not capped.
  const TestRenderer text_stop({.rule_m = true, .stop = StopCondition{StopCondition::Text{"<end>"}}});
  const std::vector<Message> conv = {user("u"), model("a"), end_sampling(0.0)};
  EXPECT_EQ(build(TestSftHooks(text_stop), conv)[0].weights.back(), 1.0f);
  EXPECT_EQ(build(TestSftHooks(m_rule), conv)[0].weights.back(), 0.0f);
  // A format naming its own stop ids.
  const TestSftHooks other_ids(m_rule, {.stop_ids = std::optional<std::vector<std::uint32_t>>{{'a'}}});
  EXPECT_EQ(build(other_ids, conv)[0].weights.back(), 1.0f);
}

TEST_F(SftBuilder, TokenLimits) {
  const std::vector<Message> conv = {user("uvw"), model("abcd")};
  // Context [U u v w E M] (6 tokens), action [a b c d E] (5 tokens).
  struct Case {
    const char* name;
    std::optional<std::uint32_t> context_limit;
    std::optional<std::uint32_t> action_limit;
    std::vector<std::uint32_t> ids;
    std::vector<float> weights;
  } cases[] = {
      {"no limits", {}, {}, {U, 'u', 'v', 'w', E, M, 'a', 'b', 'c', 'd', E}, {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1}},
      {"action cut mid-span loses the stop", {}, 3, {U, 'u', 'v', 'w', E, M, 'a', 'b', 'c'}, {0, 0, 0, 0, 0, 0, 1, 1, 1}},
      {"context keeps its beginning", 2, {}, {U, 'u', 'a', 'b', 'c', 'd', E}, {0, 0, 1, 1, 1, 1, 1}},
      {"limits above the counts", 100, 100, {U, 'u', 'v', 'w', E, M, 'a', 'b', 'c', 'd', E},
       {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    const TestRenderer r({.rule_m = true, .conversation_limit = c.context_limit, .example_limit = c.action_limit});
    auto got = build(TestSftHooks(r), conv);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].ids, c.ids) << c.name;
    EXPECT_EQ(got[0].weights, c.weights) << c.name;
  }
}

}  // namespace
}  // namespace druvo::render
