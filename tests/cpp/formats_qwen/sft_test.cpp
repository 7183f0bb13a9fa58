/*
 * Checks how the Qwen renderer turns a conversation into supervised training examples across four
 * protocols and three thinking modes. Each test renders through sft, which records any render
 * error and returns an empty list so later expectations still run. weight_runs then flattens an
 * example into decoded text grouped by loss weight, so each expectation reads as weight-0 prompt
 * text followed by the trained pieces. Some tests also call render or render_for_completion on the
 * same configuration to compare the training text with plain or prompt rendering. Loops over case
 * tables use SCOPED_TRACE so a failure names its case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "formats/qwen/image.h"
#include "formats/qwen/renderer.h"
#include "qwen_test_util.h"

namespace druvo::formats::qwen {
namespace {

using chat::RenderError;
using namespace test;  // NOLINT
using Msgs = std::vector<Message>;

constexpr QwenProtocol P1 = QwenProtocol::Qwen3;
constexpr QwenProtocol P2 = QwenProtocol::Qwen35;
constexpr QwenProtocol P3 = QwenProtocol::Qwen38;
constexpr QwenProtocol P4 = QwenProtocol::Nemotron3;
constexpr ThinkingMode M1 = ThinkingMode::ModelDecides;
constexpr ThinkingMode M2 = ThinkingMode::Opened;
constexpr ThinkingMode M3 = ThinkingMode::Disabled;

using Runs = std::vector<std::pair<std::string, float>>;

// The example as runs of consecutive tokens with one weight: the decoded text of each
// run and its weight.
Runs weight_runs(const chat::TrainingExample& example) {
  Runs runs;
  // k indexes per_token_loss_weight_unshifted. It advances by one for each text token and by the
  // span's token count for an image span, so the weights stay aligned with the tokens.
  std::size_t k = 0;
  auto add = [&](std::string text, float w) {
    // Extends the last run when the weight matches. NaN never compares equal to itself, so the
    // isnan check is what lets two NaN weights share a run; without it each NaN-weighted token
    // would start a run of its own.
    if (!runs.empty() && (runs.back().second == w || (std::isnan(w) && std::isnan(runs.back().second)))) {
      runs.back().first += text;
    } else {
      runs.emplace_back(std::move(text), w);
    }
  };
  for (const auto& s : example.input_token_spans) {
    if (const auto* t = std::get_if<chat::EncodedTextTokenSpan>(&s.span)) {
      // Each text token is decoded alone with the qwen3 tokenizer, so special tokens show as their
      // text, e.g. <|im_start|>. A run's text is the concatenation of those pieces.
      for (TokenId id : *t->tokens) add(qwen3()->decode(std::vector<TokenId>{id}).value(), example.per_token_loss_weight_unshifted.at(k++));
    } else {
      // A non-text span, such as an image, is shown as one placeholder, e.g. <image:300> for 300
      // tokens. All of its tokens must carry the first one's weight, and each mismatch is flagged.
      const auto n = chat::span_token_count(s.span);
      const float w = example.per_token_loss_weight_unshifted.at(k);
      for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ(example.per_token_loss_weight_unshifted.at(k + i), w);
      k += n;
      add("<image:" + std::to_string(n) + ">", w);
    }
  }
  // Every weight must belong to a token: a weight vector longer or shorter than the tokens fails
  // here.
  EXPECT_EQ(k, example.per_token_loss_weight_unshifted.size());
  return runs;
}

// Renders for SFT. On failure it records the error text and returns no examples, so the caller's
// size assertion reports the miss.
std::vector<chat::TrainingExample> sft(const QwenRendererConfig& c, const Msgs& messages) {
  auto examples = renderer(c)->render_for_sft(messages);
  EXPECT_TRUE(examples.has_value()) << (examples ? "" : examples.error().to_text());
  return examples ? std::move(*examples) : std::vector<chat::TrainingExample>{};
}

TEST(QwenSft, OneExampleForTheWholeConversation) {
  // In the expected text only the final turn B gets the empty reasoning block. A keeps its 0.5
  // weight, and the newline after A's <|im_end|> is context with weight 0.
  const auto examples = sft(config(P1, M1), {user("U"), weighted(model("A"), 0.5), user("V"), model("B")});
  ASSERT_EQ(examples.size(), 1u);
  EXPECT_EQ(weight_runs(examples[0]),
            (Runs{{"<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n", 0.0f},
                  {"A<|im_end|>", 0.5f},
                  {"\n<|im_start|>user\nV<|im_end|>\n<|im_start|>assistant\n", 0.0f},
                  {"<think>\n\n</think>\n\nB<|im_end|>", 1.0f}}));
  // The spans are those of the passes, not merged with each other: every special token
  // and every text run of a pass is a span of its own.
  EXPECT_EQ(examples[0].input_token_spans.size(), 23u);
  // Coalescing joins neighbouring text spans, so a single result shows that every one of the 23
  // spans is a text span.
  EXPECT_EQ(chat::coalesce_token_spans(examples[0].input_token_spans).size(), 1u);
}

TEST(QwenSft, OpenedReasoningStartsWithAnUnweightedBlock) {
  // The third config argument is true here. The opening <think>\n falls in the weight-0 prompt,
  // and the reasoning, trimmed from " R " to R, carries its own 0.25 weight.
  const auto examples =
      sft(config(P2, M2, true), {user("U"), weighted(thinking(" R "), 0.25), model("A"), end_sampling()});
  ASSERT_EQ(examples.size(), 1u);
  EXPECT_EQ(weight_runs(examples[0]), (Runs{{"<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n<think>\n", 0.0f},
                                            {"R\n</think>\n\n", 0.25f},
                                            {"A<|im_end|>", 1.0f}}));
}

TEST(QwenSft, ImEndWeight) {
  struct Case {
    const char* name;
    Msgs messages;
    float im_end;
  };
  // Each case gives the expected weight of the last token, <|im_end|>. That weight is the
  // end_sampling weight when it is a number, otherwise the largest message weight. It is never
  // below zero, and NaN message weights are passed over. In the last case the NaN end_sampling
  // gives 1.0, the weight an unweighted model turn gets elsewhere in these tests.
  const Case cases[] = {
      {"end of sampling weighted 0.5", {user("U"), model("A"), weighted(end_sampling(), 0.5)}, 0.5f},
      {"largest message weight", {user("U"), weighted(model("A"), 0.25), weighted(model("B"), 0.75)}, 0.75f},
      {"at least zero", {user("U"), weighted(model("A"), -1.0)}, 0.0f},
      {"NaN passed over", {user("U"), weighted(model("A"), std::nan("")), weighted(model("B"), 0.5)}, 0.5f},
      {"NaN end of sampling", {user("U"), model("A"), weighted(end_sampling(), std::nan(""))}, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto examples = sft(config(P1, M1), c.messages);
    ASSERT_EQ(examples.size(), 1u);
    const auto& w = examples[0].per_token_loss_weight_unshifted;
    // Guards w.back(): an empty weight list has no last element.
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), c.im_end);
  }
}

TEST(QwenSft, PerTurnExamples) {
  // A2 has weight 0, so only A1 and A3 are trained turns, and the test expects one example for
  // each of them.
  const Msgs conversation = {user("U1"), model("A1"), user("U2"), weighted(model("A2"), 0.0), user("U3"), model("A3")};
  const auto examples = sft(config(P3, M2), conversation);
  ASSERT_EQ(examples.size(), 2u);
  EXPECT_EQ(weight_runs(examples[0]), (Runs{{"<|im_start|>user\nU1<|im_end|>\n<|im_start|>assistant\n<think>\n", 0.0f},
                                            {"\n</think>\n\nA1<|im_end|>", 1.0f}}));
  // Earlier assistant turns are context: not trained and not produced (protocol 3).
  EXPECT_EQ(weight_runs(examples[1]),
            (Runs{{"<|im_start|>user\nU1<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\nA1<|im_end|>\n"
                   "<|im_start|>user\nU2<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\nA2<|im_end|>\n"
                   "<|im_start|>user\nU3<|im_end|>\n<|im_start|>assistant\n<think>\n",
                   0.0f},
                  {"\n</think>\n\nA3<|im_end|>", 1.0f}}));
}

TEST(QwenSft, NoTrainedTurn) {
  const Msgs conversation = {user("U"), weighted(model("A"), 0.0)};
  // With the third config argument true under P1, and under P4 with M2, a conversation whose only
  // assistant turn has weight 0 yields no example at all.
  EXPECT_TRUE(sft(config(P1, M1, true), conversation).empty());
  EXPECT_TRUE(sft(config(P4, M2), conversation).empty());
  // Under P1 and P2 with M1, the same conversation still yields one non-empty example, with every
  // token weight at 0.
  for (auto p : {P1, P2}) {
    const auto examples = sft(config(p, M1), conversation);
    ASSERT_EQ(examples.size(), 1u);
    for (float w : examples[0].per_token_loss_weight_unshifted) EXPECT_EQ(w, 0.0f);
    EXPECT_FALSE(examples[0].per_token_loss_weight_unshifted.empty());
  }
}

TEST(QwenSft, NemotronOpenedReasoningOnlyWhenProduced) {
  const Msgs conversation = {user("U"), model("A")};
  auto rendered = renderer(config(P4, M2))->render(conversation);
  ASSERT_TRUE(rendered.has_value());
  // Plain rendering writes the block as <think></think> with no newlines. The SFT expectation
  // below instead opens <think>\n in the prompt and trains </think>\nA.
  EXPECT_TRUE(text_of(*rendered).ends_with("<|im_start|>assistant\n<think></think>A<|im_end|>"));
  const auto examples = sft(config(P4, M2), conversation);
  ASSERT_EQ(examples.size(), 1u);
  // Under this protocol the example starts with an empty system block, although the conversation
  // has no system message.
  EXPECT_EQ(weight_runs(examples[0]),
            (Runs{{"<|im_start|>system\n<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n<think>\n",
                   0.0f},
                  {"</think>\nA<|im_end|>", 1.0f}}));
}

TEST(QwenSft, ThinkingDisabled) {
  const Msgs with_reasoning = {user("U"), thinking("R"), model("A")};
  // Produced: fails.
  auto failed = renderer(config(P2, M3))->render_for_sft(with_reasoning);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            RenderError::other("thinking is disabled for this renderer, but the turn being produced carries reasoning"));
  // Not produced (render): written in full.
  auto rendered = renderer(config(P2, M3))->render(with_reasoning);
  ASSERT_TRUE(rendered.has_value());
  EXPECT_TRUE(text_of(*rendered).ends_with("<|im_start|>assistant\n<think>\nR\n</think>\n\nA<|im_end|>"));
  // Under protocol 1 even rendering fails.
  auto p1 = renderer(config(P1, M3))->render(with_reasoning);
  ASSERT_FALSE(p1.has_value());
  EXPECT_EQ(p1.error(),
            RenderError::other("thinking is disabled for this renderer, but the turn being produced carries reasoning"));
  // Without reasoning: the empty block, unweighted.
  const auto examples = sft(config(P2, M3), {user("U"), model("A")});
  ASSERT_EQ(examples.size(), 1u);
  EXPECT_EQ(weight_runs(examples[0]),
            (Runs{{"<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n", 0.0f},
                  {"A<|im_end|>", 1.0f}}));
}

TEST(QwenSft, ProtocolOneKeepsReasoningWithoutUserTurnOnlyWhenOpened) {
  const Msgs conversation = {system("S"), model("A")};
  // A system message and a reply, with no user turn between them.
  const auto examples = sft(config(P1, M2), conversation);
  ASSERT_EQ(examples.size(), 1u);
  EXPECT_EQ(weight_runs(examples[0]),
            (Runs{{"<|im_start|>system\nS<|im_end|>\n<|im_start|>assistant\n<think>\n", 0.0f},
                  {"\n</think>\n\nA<|im_end|>", 1.0f}}));
  auto rendered = renderer(config(P1, M2))->render(conversation);
  ASSERT_TRUE(rendered.has_value());
  // render leaves out the reasoning block that the SFT example keeps, so under P1 with M2 the
  // training text and the plain rendering differ.
  EXPECT_EQ(text_of(*rendered), "<|im_start|>system\nS<|im_end|>\n<|im_start|>assistant\nA<|im_end|>");
}

TEST(QwenSft, ToolCallsAndImagesInATrainedTurn) {
  chat::ImagePointer image;
  image.location = "a.png";
  image.width = 640;
  image.height = 480;
  auto r = renderer(config(P2, M1));
  // Image content needs an image tokenizer. render_for_sft is called directly so its error text
  // can be printed.
  r->with_image_tokenizer(std::make_shared<QwenVlImageTokenizer>());
  // A 640x480 image in a model message weighted 0.5, followed by a tool call weighted 0.75.
  auto examples = r->render_for_sft(Msgs{user("U"), weighted(message(AuthorKind::Model, image), 0.5),
                                         weighted(model_call("f", {{"x", "1"}}), 0.75)});
  ASSERT_TRUE(examples.has_value()) << examples.error().to_text();
  ASSERT_EQ(examples->size(), 1u);
  // The image's own tokens have weight 0, while the vision markers around them take the message's
  // 0.5. The tool-call text and the closing <|im_end|> take 0.75.
  EXPECT_EQ(weight_runs(examples->at(0)),
            (Runs{{"<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n", 0.0f},
                  // The empty reasoning takes the largest weight of the contents.
                  {"<think>\n\n</think>\n\n", 0.75f},
                  {"<|vision_start|>", 0.5f},
                  {"<image:300>", 0.0f},
                  {"<|vision_end|>", 0.5f},
                  {"\n<tool_call>\n<function=f>\n<parameter=x>\n1\n</parameter>\n</function>\n</tool_call><|im_end|>",
                   0.75f}}));
}

TEST(QwenSft, PromptIsTheContextOfTheTrainedTurn) {
  // The tokens before a produced turn's weighted blocks equal the completion prompt of
  // the conversation before it.
  struct Case {
    QwenRendererConfig c;
    Msgs before;
  };
  const Case cases[] = {
      {config(P1, M1), {user("U")}},          {config(P1, M2), {system("S"), user("U")}},
      {config(P2, M2, true), {user("U")}},    {config(P2, M3), {user("U")}},
      {config(P3, M2, false, "E"), {user("U")}}, {config(P4, M2), {user("U")}},
      {config(P4, M3), {user("U")}},
  };
  for (const auto& c : cases) {
    // Labels the case as protocol_value times 10 plus the thinking mode's integer, e.g. 3 and 1
    // give 31.
    SCOPED_TRACE(int(protocol_value(c.c.protocol)) * 10 + int(c.c.thinking_mode));
    Msgs all = c.before;
    all.push_back(model("A"));
    auto r = renderer(c.c);
    // The prompt is rendered from the conversation without the reply; the example is rendered from
    // the same conversation with model("A") appended.
    auto prompt = r->render_for_completion(c.before);
    ASSERT_TRUE(prompt.has_value());
    auto examples = r->render_for_sft(all);
    ASSERT_TRUE(examples.has_value());
    ASSERT_EQ(examples->size(), 1u);
    const auto prompt_ids = ids_of(*prompt);
    const auto example_ids = ids_of(examples->at(0).input_token_spans);
    // The example must be strictly longer than the prompt, because it also holds the trained
    // reply.
    ASSERT_GT(example_ids.size(), prompt_ids.size());
    EXPECT_TRUE(std::equal(prompt_ids.begin(), prompt_ids.end(), example_ids.begin()));
    const auto& w = examples->at(0).per_token_loss_weight_unshifted;
    // Every prompt position must have weight 0, so no token supplied by the completion prompt is
    // trained.
    for (std::size_t i = 0; i < prompt_ids.size(); ++i) EXPECT_EQ(w[i], 0.0f) << i;
  }
}

}  // namespace
}  // namespace druvo::formats::qwen
