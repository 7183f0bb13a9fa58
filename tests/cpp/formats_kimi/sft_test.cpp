// SFT examples of the Kimi renderers: trained runs by loss weight, the action weighed by
// the run's first message, the capped stop token, merging, and K2's last-message rule.
#include <gtest/gtest.h>

#include "formats/kimi/renderer.h"
#include "kimi_fixtures.h"

namespace druvo::formats::kimi {
namespace {

using namespace testing;
using Msgs = std::vector<Message>;

// Fixture holding one K2 and one K2.5 renderer built from the fixture tokenizers; the helpers
// unwrap every render result with value(), so they assume the render succeeds and turn it into
// plain token ids for comparison.
class KimiSftTest : public ::testing::Test {
 protected:
  KimiK2Renderer k2{k2_tokenizer(), true};
  KimiK25Renderer k25{k25_tokenizer(), true, true};

  // The prompt tokens for a context, which every expected example starts with and which carry
  // weight 0.0.
  static std::vector<TokenId> completion_ids(const KimiRenderer& r, const Msgs& context) {
    return ids_of(r.render_for_completion(context).value());
  }
  // Renders a run of messages as an action, then encodes its segments to ids; both steps are
  // unwrapped, so both must succeed.
  static std::vector<TokenId> action_ids(const KimiRenderer& r, const Msgs& run) {
    return ids_of(r.encode_segments(r.render_action(run).value()).value());
  }
};

// The example is the context followed by the action; context tokens weigh 0.0.
void expect_example(const chat::TrainingExample& example, const std::vector<TokenId>& context,
                    const std::vector<TokenId>& action, const std::vector<float>& action_weights) {
  std::vector<TokenId> expected = context;
  expected.insert(expected.end(), action.begin(), action.end());
  EXPECT_EQ(ids_of(example.input_token_spans), expected);
  // One weight per token: a zero for each context token, then action_weights, so action_weights
  // must be as long as action for the comparison to hold.
  std::vector<float> weights(context.size(), 0.0f);
  weights.insert(weights.end(), action_weights.begin(), action_weights.end());
  EXPECT_EQ(example.per_token_loss_weight_unshifted, weights);
}

TEST_F(KimiSftTest, RunWeightAndCappedStopToken) {
  struct Row {
    Message end;
    float stop_weight;
  };
  const Row rows[] = {{end_sampling(), 0.5f}, {with_weight(end_sampling(), 0.0), 0.0f},
                      {with_weight(end_sampling(), 0.25), 0.25f}};
  for (const Row& row : rows) {
    const Msgs messages = {user("q"), with_weight(model("a"), 0.5), row.end};
    auto examples = k25.render_for_sft(messages);
    ASSERT_TRUE(examples.has_value()) << examples.error().to_text();
    ASSERT_EQ(examples->size(), 1u);
    // The reply and its end message render as one action; messages[0] is only context.
    const auto action = action_ids(k25, {messages[1], messages[2]});
    std::vector<float> weights(action.size(), 0.5f);
    // Only the last action token, im_end, differs; every earlier action token keeps 0.5.
    weights.back() = row.stop_weight;
    expect_example((*examples)[0], completion_ids(k25, {user("q")}), action, weights);
    // The K2.5 action opens with a closing think token even though this run has no reasoning
    // message.
    EXPECT_EQ(structure(*k25.tokenizer(), action), "[</think>]a[im_end]");
  }
}

// Reasoning weighs 0.5 and the text 2.0, yet every action token is expected at 0.5: the later
// message's own weight is ignored.
TEST_F(KimiSftTest, TheFirstMessageWeighsTheWholeRun) {
  const Msgs messages = {user("q"), with_weight(thinking("r"), 0.5), with_weight(model("a"), 2.0)};
  auto examples = k2.render_for_sft(messages);
  ASSERT_TRUE(examples.has_value());
  ASSERT_EQ(examples->size(), 1u);
  const auto action = action_ids(k2, {messages[1], messages[2]});
  EXPECT_EQ(structure(*k2.tokenizer(), action), "[<think>]r[</think>]a[im_end]");
  // No end-sampling message: the closing stop token keeps the run weight.
  expect_example((*examples)[0], completion_ids(k2, {user("q")}), action, std::vector<float>(action.size(), 0.5f));
}

// a1 and a3 keep the default weight 1.0; a2 weighs 0.0, so it is not part of any run.
TEST_F(KimiSftTest, UntrainedModelMessagesSplitRuns) {
  const Msgs messages = {user("q"), with_message_id(model("a1"), 1), with_weight(with_message_id(model("a2"), 2), 0.0),
                         with_message_id(model("a3"), 3)};
  auto examples = k25.render_for_sft(messages);
  ASSERT_TRUE(examples.has_value());
  // The runs [a1] and [a3]; a2 is context of the second. The first example is a prefix
  // of the second and folds into it.
  ASSERT_EQ(examples->size(), 1u);
  // The second run's context reaches through a2, so a2 is rendered as prompt, not action.
  const auto context = completion_ids(k25, {messages[0], messages[1], messages[2]});
  const auto action = action_ids(k25, {messages[3]});
  std::vector<TokenId> expected = context;
  expected.insert(expected.end(), action.begin(), action.end());
  EXPECT_EQ(ids_of((*examples)[0].input_token_spans), expected);

  const auto first_prompt = completion_ids(k25, {messages[0]});
  const auto first_action = action_ids(k25, {messages[1]});
  const auto& weights = (*examples)[0].per_token_loss_weight_unshifted;
  ASSERT_EQ(weights.size(), expected.size());
  // Worked layout: prompt for q (0.0), then a1's action tokens (1.0, from the folded first
  // example), then the rest of the context through a2 (0.0), then a3's action (1.0).
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const bool first = i >= first_prompt.size() && i < first_prompt.size() + first_action.size();
    const bool last = i >= context.size();
    EXPECT_EQ(weights[i], first || last ? 1.0f : 0.0f) << i;
  }
}

// An empty list, a conversation ending with a user message, and a lone user message all give K2 an
// empty example list rather than an error.
TEST_F(KimiSftTest, K2NeedsAModelMessageLast) {
  for (const Msgs& messages : {Msgs{}, Msgs{user("q"), model("a"), user("again")}, Msgs{user("q")}}) {
    auto examples = k2.render_for_sft(messages);
    ASSERT_TRUE(examples.has_value());
    EXPECT_TRUE(examples->empty());
  }
  // K2.5 trains the earlier answer of the same conversation.
  auto k25_examples = k25.render_for_sft(Msgs{user("q"), model("a"), user("again")});
  ASSERT_TRUE(k25_examples.has_value());
  EXPECT_EQ(k25_examples->size(), 1u);

  // The tool-call check runs first.
  chat::InvokeTool invalid;
  invalid.text = "raw";
  invalid.name = "f";
  auto failed = k2.render_for_sft(Msgs{user("q"), msg(AuthorKind::Model, invalid), user("again")});
  ASSERT_FALSE(failed.has_value());
  // Only the kind and the end of the payload are checked, so any prefix the encoder puts before
  // the message still passes.
  EXPECT_EQ(failed.error().kind(), chat::RenderError::Kind::EncodingError);
  EXPECT_TRUE(failed.error().payload().ends_with("InvokeTool text cannot coexist with structured name or args"));
}

// A ModelEndSampling authored by User inside the model run fails the whole render_for_sft call
// instead of skipping the run, and the error names the author kind.
TEST_F(KimiSftTest, EndSamplingOfAnotherAuthorFailsTheAction) {
  const Msgs messages = {user("q"), model("a"), msg(AuthorKind::User, chat::ModelEndSampling{})};
  auto examples = k25.render_for_sft(messages);
  ASSERT_FALSE(examples.has_value());
  EXPECT_EQ(examples.error().to_text(), "Kimi action contains non-model turn User");
}

}  // namespace
}  // namespace druvo::formats::kimi
