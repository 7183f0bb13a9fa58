/*
 * Checks the markup DeepSeekRenderer writes for each variant. Messages are rendered to token spans
 * with a fake tokenizer, then spelled back into readable text. Fixture pairs the tokenizer with a
 * renderer and offers plain and completion rendering. Tables compare whole markup strings, and
 * other tests cover piecewise text encoding, refused contents, generation prefixes, rendering only
 * new messages, the stop condition, parser construction and missing special tokens. The SFT tests
 * check that a conversation yields one training example with weight 0 on context and 1 on trained
 * runs, including how a tool round trip folds into one example.
 */
#include "formats/deepseek/renderer.h"

#include <gtest/gtest.h>

#include "base/panic.h"
#include "chat/content_encoding.h"
#include "deepseek_fixtures.h"

namespace druvo::formats::deepseek {
namespace {

using namespace testing;
using V = DeepSeekVariant;

// Every variant, so the refusal checks cover each framing.
constexpr V kAllVariants[] = {V::V2, V::V3, V::R1, V::V31NonThinking, V::V31Thinking};

struct Fixture {
  explicit Fixture(V variant) : tok(fake_for(variant)), renderer(tok, variant) {}
  std::shared_ptr<const FakeTokenizer> tok;
  DeepSeekRenderer renderer;

  // On failure it records the error text and returns an empty string, so the caller's comparison
  // fails as well.
  std::string render(const std::vector<Message>& messages) const {
    auto spans = renderer.render(messages);
    EXPECT_TRUE(spans.has_value()) << (spans ? "" : spans.error().to_text());
    return spans ? spell(*tok, *spans) : "";
  }
  std::string completion(const std::vector<Message>& messages) const {
    auto spans = renderer.render_for_completion(messages);
    EXPECT_TRUE(spans.has_value()) << (spans ? "" : spans.error().to_text());
    return spans ? spell(*tok, *spans) : "";
  }
};

// Argument values are stored as raw JSON text, so the string keeps its quotes.
const std::vector<chat::ToolArg> kCityArgs = {{"city", R"("Paris")"}};

// One full tool turn: a question, a call, its result, and the final reply.
std::vector<Message> tool_round_trip() {
  return {user("q"), call("get", kCityArgs), tool("sunny"), model("It is sunny")};
}

struct RenderCase {
  const char* name;
  V variant;
  bool completion;  // render_for_completion instead of render
  std::vector<Message> messages;
  const char* expected;
  friend void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }
};

class DeepSeekRenderCases : public ::testing::TestWithParam<RenderCase> {};

TEST_P(DeepSeekRenderCases, WritesTheMarkup) {
  const RenderCase& c = GetParam();
  Fixture f(c.variant);
  // The flag selects which of the two renders is spelled and compared.
  EXPECT_EQ(c.completion ? f.completion(c.messages) : f.render(c.messages), c.expected);
}

// render writes only the conversation, while render_for_completion adds begin_of_sentence and,
// where the model speaks next, the variant's prefix. System messages are joined with a blank line
// ahead of the first user turn wherever they stand. V3 writes calls with "function" and a ```json
// fence, separates calls and outputs with newlines, and wraps outputs in a group. R1 also wraps
// them but uses no newline, V3.1 writes a bare name with bare JSON and no output group, and V2
// frames turns with plain "User: " and "Assistant: " text.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeepSeekRenderCases,
    ::testing::Values(
        RenderCase{"v3_empty_completion", V::V3, true, {}, "<|begin_of_sentence|><|Assistant|>"},
        RenderCase{"r1_empty_completion", V::R1, true, {}, "<|begin_of_sentence|><|Assistant|><|<think>|>\n"},
        RenderCase{"v31_empty_completion", V::V31NonThinking, true, {}, "<|begin_of_sentence|>"},
        RenderCase{"v31_thinking_empty_completion", V::V31Thinking, true, {}, "<|begin_of_sentence|>"},
        RenderCase{"v2_empty_completion", V::V2, true, {}, "<|begin_of_sentence|>Assistant:"},
        RenderCase{"v3_system_user_model", V::V3, false, {system("S"), user("Hi"), model("Hello")},
                   "S<|User|>Hi<|Assistant|>Hello<|end_of_sentence|>"},
        RenderCase{"v3_system_user_completion", V::V3, true, {system("S"), user("Hi")},
                   "<|begin_of_sentence|>S<|User|>Hi<|Assistant|>"},
        RenderCase{"v31_systems_joined_thinking", V::V31Thinking, true, {system("A"), system("B"), user("Q")},
                   "<|begin_of_sentence|>A\n\nB<|User|>Q<|Assistant|><|<think>|>"},
        RenderCase{"v31_systems_joined_chat", V::V31NonThinking, true, {user("Q"), system("A"), system("B")},
                   "<|begin_of_sentence|>A\n\nB<|User|>Q<|Assistant|><|</think>|>"},
        RenderCase{"v3_tool_round_trip", V::V3, false, tool_round_trip(),
                   "<|User|>q<|Assistant|><|tool_calls_begin|><|tool_call_begin|>function<|tool_sep|>get\n```json\n"
                   "{\"city\": \"Paris\"}\n```<|tool_call_end|><|tool_calls_end|><|end_of_sentence|>"
                   "<|tool_outputs_begin|><|tool_output_begin|>sunny<|tool_output_end|><|tool_outputs_end|>"
                   "It is sunny<|end_of_sentence|>"},
        RenderCase{"v31_tool_round_trip", V::V31NonThinking, false, tool_round_trip(),
                   "<|User|>q<|Assistant|><|</think>|><|tool_calls_begin|><|tool_call_begin|>get<|tool_sep|>"
                   "{\"city\": \"Paris\"}<|tool_call_end|><|tool_calls_end|><|end_of_sentence|>"
                   "<|tool_output_begin|>sunny<|tool_output_end|>It is sunny<|end_of_sentence|>"},
        // The completion prompt after a tool result: V3.1 leaves the turn to the model,
        // V3 appends the assistant marker right after the tool outputs.
        RenderCase{"v31_no_prefix_after_tool", V::V31Thinking, true, {user("q"), call("get", {}), tool("sunny")},
                   "<|begin_of_sentence|><|User|>q<|Assistant|><|</think>|><|tool_calls_begin|><|tool_call_begin|>"
                   "get<|tool_sep|>{}<|tool_call_end|><|tool_calls_end|><|end_of_sentence|><|tool_output_begin|>"
                   "sunny<|tool_output_end|>"},
        RenderCase{"v3_prefix_after_tool", V::V3, true, {user("q"), call("get", {}), tool("sunny")},
                   "<|begin_of_sentence|><|User|>q<|Assistant|><|tool_calls_begin|><|tool_call_begin|>function"
                   "<|tool_sep|>get\n```json\n{}\n```<|tool_call_end|><|tool_calls_end|><|end_of_sentence|>"
                   "<|tool_outputs_begin|><|tool_output_begin|>sunny<|tool_output_end|><|tool_outputs_end|>"
                   "<|Assistant|>"},
        RenderCase{"v3_two_results", V::V3, false, {tool("a"), tool("b")},
                   "<|tool_outputs_begin|><|tool_output_begin|>a<|tool_output_end|>\n<|tool_output_begin|>b"
                   "<|tool_output_end|><|tool_outputs_end|>"},
        RenderCase{"r1_two_results", V::R1, false, {tool("a"), tool("b")},
                   "<|tool_outputs_begin|><|tool_output_begin|>a<|tool_output_end|><|tool_output_begin|>b"
                   "<|tool_output_end|><|tool_outputs_end|>"},
        RenderCase{"v31_two_results", V::V31Thinking, false, {tool("a"), tool("b")},
                   "<|tool_output_begin|>a<|tool_output_end|><|tool_output_begin|>b<|tool_output_end|>"},
        RenderCase{"v3_two_calls", V::V3, false, {user("q"), call("f", {}), call("g", {{"x", "1"}})},
                   "<|User|>q<|Assistant|><|tool_calls_begin|><|tool_call_begin|>function<|tool_sep|>f\n```json\n"
                   "{}\n```<|tool_call_end|>\n<|tool_call_begin|>function<|tool_sep|>g\n```json\n{\"x\": 1}\n```"
                   "<|tool_call_end|><|tool_calls_end|><|end_of_sentence|>"},
        RenderCase{"v31_two_calls", V::V31NonThinking, false, {user("q"), call("f", {}), call("g", {{"x", "1"}})},
                   "<|User|>q<|Assistant|><|</think>|><|tool_calls_begin|><|tool_call_begin|>f<|tool_sep|>{}"
                   "<|tool_call_end|><|tool_call_begin|>g<|tool_sep|>{\"x\": 1}<|tool_call_end|><|tool_calls_end|>"
                   "<|end_of_sentence|>"},
        // A text reply and the tool calls of the same turn.
        RenderCase{"v3_text_then_call", V::V3, false, {user("q"), model("Let me look."), call("f", {})},
                   "<|User|>q<|Assistant|>Let me look.<|end_of_sentence|><|tool_calls_begin|><|tool_call_begin|>"
                   "function<|tool_sep|>f\n```json\n{}\n```<|tool_call_end|><|tool_calls_end|><|end_of_sentence|>"},
        // Earlier reasoning survives only in a turn that calls tools.
        RenderCase{"r1_reasoning_dropped_before_text", V::R1, false, {user("q"), thinking("r"), model("a")},
                   "<|User|>q<|Assistant|>a<|end_of_sentence|>"},
        RenderCase{"r1_reasoning_kept_before_call", V::R1, false, {user("q"), thinking("r"), call("f", {})},
                   "<|User|>q<|Assistant|><|<think>|>r<|</think>|><|tool_calls_begin|><|tool_call_begin|>function"
                   "<|tool_sep|>f\n```json\n{}\n```<|tool_call_end|><|tool_calls_end|><|end_of_sentence|>"},
        RenderCase{"v3_reasoning_kept_as_text", V::V3, false, {user("q"), thinking("r"), call("f", {})},
                   "<|User|>q<|Assistant|><think>r</think><|tool_calls_begin|><|tool_call_begin|>function"
                   "<|tool_sep|>f\n```json\n{}\n```<|tool_call_end|><|tool_calls_end|><|end_of_sentence|>"},
        RenderCase{"v31_reasoning_never_written", V::V31Thinking, false,
                   {user("q"), thinking("r"), call("f", {}), tool("t"), thinking("s"), model("a")},
                   "<|User|>q<|Assistant|><|</think>|><|tool_calls_begin|><|tool_call_begin|>f<|tool_sep|>{}"
                   "<|tool_call_end|><|tool_calls_end|><|end_of_sentence|><|tool_output_begin|>t<|tool_output_end|>"
                   "a<|end_of_sentence|>"},
        RenderCase{"v2_plain_framing", V::V2, true, {system("S"), user("Hi"), model("Hello"), user("More")},
                   "<|begin_of_sentence|>S\n\nUser: Hi\n\nAssistant: Hello<|end_of_sentence|>User: More\n\n"
                   "Assistant:"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeepSeekRenderer, TextPiecesAreEncodedOneByOne) {
  // " the" is one token of the fake vocabulary; written as two pieces, "x " and "the"
  // keep their own tokens even after the spans are joined.
  Fixture f(V::V3);
  // For V3, two system messages are written back to back with no separator, and the whole prompt
  // comes out as a single span.
  auto spans = f.renderer.render_for_completion(Msgs{system("x "), system("the")});
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 1u);
  // Builds the expected ids by encoding each piece alone, between the begin_of_sentence and
  // assistant tokens.
  std::vector<std::uint32_t> expected = {f.tok->special_id("begin_of_sentence")};
  for (std::string_view piece : {"x ", "the"}) {
    const auto ids = f.tok->encode_ordinary(piece).value();
    expected.insert(expected.end(), ids.begin(), ids.end());
  }
  expected.push_back(f.tok->special_id("Assistant"));
  EXPECT_EQ(ids_of(*spans), expected);
  // Shows that the joined text tokenises differently, so the equality above holds only because
  // each piece is encoded separately.
  EXPECT_NE(f.tok->encode_ordinary("x the").value().size(), 3u);
}

TEST(DeepSeekRenderer, UnsupportedContentsAreRefused) {
  // Each of these four contents must be refused for every author and every variant. The error text
  // embeds chat::debug_text of the content.
  const chat::Content contents[] = {chat::ThinkingEffort{500}, chat::ImagePointer{"img.png", chat::ImageFormat::Png, 1, 1, std::nullopt, std::nullopt},
                                    chat::ToolDeclareJson{}, chat::ToolError{"boom"}};
  const AuthorKind authors[] = {AuthorKind::User, AuthorKind::System, AuthorKind::Model, AuthorKind::Tool};
  for (V variant : kAllVariants) {
    Fixture f(variant);
    for (const auto& content : contents) {
      for (AuthorKind author : authors) {
        auto spans = f.renderer.render(Msgs{user("q"), msg(author, content)});
        ASSERT_FALSE(spans.has_value()) << chat::debug_text(content);
        EXPECT_EQ(spans.error(),
                  RenderError::unsupported_content_type("unsupported content type: " + chat::debug_text(content)));
      }
    }
  }
  // The plain framing cannot carry tool calls at all, nor tool results.
  Fixture v2(V::V2);
  // V2 refuses a call as an unsupported content type. A tool result instead gets an OtherError
  // with its own message.
  EXPECT_EQ(v2.renderer.render(Msgs{call("f", {})}).error().kind(), RenderError::Kind::UnsupportedContentType);
  EXPECT_EQ(v2.renderer.render(Msgs{tool("t")}).error(), RenderError::other("DeepSeek V2 does not support tool results"));
}

TEST(DeepSeekRenderer, GenerationPrefixIgnoresTheConversation) {
  struct Row {
    V variant;
    const char* prefix;
  };
  // The prefix depends only on the variant. R1 adds a newline after its think token, and V3.1
  // non-thinking opens with the think-close token instead.
  const Row rows[] = {{V::V2, "Assistant:"},
                      {V::V3, "<|Assistant|>"},
                      {V::R1, "<|Assistant|><|<think>|>\n"},
                      {V::V31NonThinking, "<|Assistant|><|</think>|>"},
                      {V::V31Thinking, "<|Assistant|><|<think>|>"}};
  for (const Row& row : rows) {
    Fixture f(row.variant);
    auto prefix = f.renderer.generation_prefix();
    ASSERT_TRUE(prefix.has_value());
    EXPECT_EQ(spell(*f.tok, *prefix), row.prefix);
  }
}

TEST(DeepSeekRenderer, NextMessageRendersOnlyTheNewMessages) {
  Fixture v31(V::V31Thinking);
  const std::vector<Message> history = {user("q"), call("f", {})};
  // Only the new messages are rendered, with the history as context. For V3.1, a result after a
  // call is just its output block, in one span, with no assistant prefix.
  auto after_tool = v31.renderer.render_next_message(history, std::vector<Message>{tool("t")});
  ASSERT_TRUE(after_tool.has_value());
  EXPECT_EQ(spell(*v31.tok, *after_tool), "<|tool_output_begin|>t<|tool_output_end|>");
  EXPECT_EQ(after_tool->size(), 1u);
  // The last relevant message may come from the history.
  auto nothing_new = v31.renderer.render_next_message(std::vector<Message>{user("q")}, std::vector<Message>{});
  EXPECT_EQ(spell(*v31.tok, nothing_new.value()), "<|Assistant|><|<think>|>");

  Fixture v3(V::V3);
  // V3 groups the two outputs with a newline between them, then appends the assistant marker for
  // the reply.
  auto next = v3.renderer.render_next_message(history, std::vector<Message>{tool("t"), tool("u")});
  EXPECT_EQ(spell(*v3.tok, next.value()),
            "<|tool_outputs_begin|><|tool_output_begin|>t<|tool_output_end|>\n<|tool_output_begin|>u"
            "<|tool_output_end|><|tool_outputs_end|><|Assistant|>");

  chat::InvokeTool bad;  // no name and no raw text
  auto refused = v3.renderer.render_next_message(std::vector<Message>{msg(AuthorKind::Model, bad)},
                                                 std::vector<Message>{});
  // The shared InvokeTool check's error, returned as is.
  const Msgs invalid = {msg(AuthorKind::Model, bad)};
  // The expected error comes straight from validate_invoke_tools. render_next_message,
  // render_for_completion and render_for_sft each return it unchanged.
  const RenderError check = chat::validate_invoke_tools(invalid).error();
  EXPECT_EQ(check.kind(), RenderError::Kind::EncodingError);
  EXPECT_EQ(refused.error(), check);
  EXPECT_EQ(v3.renderer.render_for_completion(invalid).error(), check);
  EXPECT_EQ(v3.renderer.render_for_sft(invalid).error(), check);
}

TEST(DeepSeekRenderer, StopParserAndEffort) {
  Fixture f(V::R1);
  // Sampling stops only at the end_of_sentence id.
  EXPECT_EQ(f.renderer.stop(), render::StopCondition::token_ids({f.tok->special_id("end_of_sentence")}));
  // Any effort request is refused, with the renderer's type name in the message.
  EXPECT_EQ(f.renderer.render_for_completion_with_effort(Msgs{}, 0.5).error(),
            RenderError::other("thinking effort is not supported by druvo_deepseek::renderer::DeepSeekRenderer"));
  EXPECT_TRUE(f.renderer.new_parser().has_value());

  // A vocabulary without "end_of_sentence": the parser cannot be built, stop() stops.
  DeepSeekRenderer broken(FakeTokenizer::make_shared({"User", "Assistant"}), V::V3);
  // new_parser turns the parser's construction error into an encoding error prefixed with
  // "ParseError: ". stop() has no such path and panics with PanicError.
  EXPECT_EQ(broken.new_parser().error(),
            RenderError::encoding("ParseError: Special token not found: end_of_sentence"));
  EXPECT_THROW((void)broken.stop(), druvo::PanicError);
}

TEST(DeepSeekRenderer, MissingSpecialTokenIsAnEncodingError) {
  // R1 markup on the V3 vocabulary, which has no "<think>".
  DeepSeekRenderer renderer(deepseek_fake_tokenizer(false), V::R1);
  // An empty completion already needs the R1 prefix's think token, so the missing token fails the
  // render at once.
  EXPECT_EQ(renderer.render_for_completion(Msgs{}).error(), RenderError::encoding("Special token not found: <think>"));
}

// --- SFT --------------------------------------------------------------------------

struct SftRow {
  const char* name;
  V variant;
  std::vector<Message> messages;
  const char* context;  // the spelled example up to the trained run
  const char* action;   // the spelled tokens of the run, all weighing 1.0
  friend void PrintTo(const SftRow& c, std::ostream* os) { *os << c.name; }
};

class DeepSeekSftCases : public ::testing::TestWithParam<SftRow> {};

// Each row's expected ids are its context and action, each unspelled separately. The spelled check
// compares the text, while the id check also requires that the example tokenises as those two
// halves would.
TEST_P(DeepSeekSftCases, OneExampleWithTheRunTrained) {
  const SftRow& row = GetParam();
  Fixture f(row.variant);
  auto examples = f.renderer.render_for_sft(row.messages);
  ASSERT_TRUE(examples.has_value()) << examples.error().to_text();
  ASSERT_EQ(examples->size(), 1u);
  const auto& example = (*examples)[0];
  const auto ids = ids_of(example.input_token_spans);
  const auto context = unspell(*f.tok, row.context);
  const auto action = unspell(*f.tok, row.action);
  std::vector<std::uint32_t> expected = context;
  expected.insert(expected.end(), action.begin(), action.end());
  EXPECT_EQ(spell(*f.tok, ids), std::string(row.context) + row.action);
  EXPECT_EQ(ids, expected);
  std::vector<float> weights(context.size(), 0.0f);
  // resize fills only the entries after the context, so context weights stay 0 and every action
  // token weighs 1.
  weights.resize(expected.size(), 1.0f);
  EXPECT_EQ(example.per_token_loss_weight_unshifted, weights);
}

// R1's context ends with the prefix's think token and newline, so the reasoning opens the trained
// run. V3 writes its reasoning as <think> text within the run. After a V3.1 tool result, the
// context has no assistant marker, so the think token is trained too. V2's first reply continues
// "Assistant:", so its leading space is trained.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeepSeekSftCases,
    ::testing::Values(
        SftRow{"r1_reasoning_continues_the_prefix", V::R1, {user("q"), thinking("r"), model("a")},
               "<|begin_of_sentence|><|User|>q<|Assistant|><|<think>|>\n", "r<|</think>|>a<|end_of_sentence|>"},
        SftRow{"v3_reasoning_and_reply_one_text", V::V3, {user("q"), thinking("r"), model("a")},
               "<|begin_of_sentence|><|User|>q<|Assistant|>", "<think>r</think>a<|end_of_sentence|>"},
        SftRow{"v31_thinking_after_user", V::V31Thinking, {user("q"), thinking("r"), model("a")},
               "<|begin_of_sentence|><|User|>q<|Assistant|><|<think>|>", "r<|</think>|>a<|end_of_sentence|>"},
        SftRow{"v31_thinking_after_tool_result", V::V31Thinking, {user("q"), tool("t"), thinking("r"), model("a")},
               "<|begin_of_sentence|><|User|>q<|tool_output_begin|>t<|tool_output_end|>",
               "<|<think>|>r<|</think>|>a<|end_of_sentence|>"},
        SftRow{"v31_chat_tool_calls", V::V31NonThinking, {user("q"), call("f", {}), call("g", {})},
               "<|begin_of_sentence|><|User|>q<|Assistant|><|</think>|>",
               "<|tool_calls_begin|><|tool_call_begin|>f<|tool_sep|>{}<|tool_call_end|><|tool_call_begin|>g"
               "<|tool_sep|>{}<|tool_call_end|><|tool_calls_end|><|end_of_sentence|>"},
        // The prefix opened the turn; once a reply has ended it, a call of the same run
        // opens a new one with "Assistant".
        SftRow{"v3_reply_then_call", V::V3, {user("q"), model("a"), call("f", {})},
               "<|begin_of_sentence|><|User|>q<|Assistant|>",
               "a<|end_of_sentence|><|Assistant|><|tool_calls_begin|><|tool_call_begin|>function<|tool_sep|>f\n"
               "```json\n{}\n```<|tool_call_end|><|tool_calls_end|><|end_of_sentence|>"},
        SftRow{"v2_first_reply_continues_the_prefix", V::V2, {user("q"), model("a"), model("b")},
               "<|begin_of_sentence|>User: q\n\nAssistant:", " a<|end_of_sentence|>Assistant: b<|end_of_sentence|>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeepSeekSft, ToolRoundTripFoldsIntoOneExample) {
  // The first run's example (the call) is a prefix of the second's (the reply after the
  // tool result), so the merge folds them into one example trained on both runs.
  Fixture f(V::V3);
  // The full round trip from tool_round_trip, on V3.
  auto examples = f.renderer.render_for_sft(tool_round_trip());
  ASSERT_TRUE(examples.has_value());
  ASSERT_EQ(examples->size(), 1u);
  const auto& example = (*examples)[0];
  const std::string calls =
      "<|tool_calls_begin|><|tool_call_begin|>function<|tool_sep|>get\n```json\n{\"city\": \"Paris\"}\n```"
      "<|tool_call_end|><|tool_calls_end|><|end_of_sentence|>";
  const std::string outputs =
      "<|tool_outputs_begin|><|tool_output_begin|>sunny<|tool_output_end|><|tool_outputs_end|><|Assistant|>";
  const std::string reply = "It is sunny<|end_of_sentence|>";
  const std::string opening = "<|begin_of_sentence|><|User|>q<|Assistant|>";
  EXPECT_EQ(spell(*f.tok, example.input_token_spans), opening + calls + outputs + reply);
  std::vector<float> weights;
  // Weights follow the four texts in order: the opening at 0, the calls at 1, the outputs with the
  // next assistant marker at 0, and the reply at 1. Each text's length is its own unspelled token
  // count.
  for (const auto& [text, weight] : {std::pair{opening, 0.0f}, {calls, 1.0f}, {outputs, 0.0f}, {reply, 1.0f}}) {
    weights.resize(weights.size() + unspell(*f.tok, text).size(), weight);
  }
  EXPECT_EQ(example.per_token_loss_weight_unshifted, weights);
}

TEST(DeepSeekSft, ReasoningRefusedWithoutAGrammar) {
  const std::vector<Message> messages = {user("q"), thinking("r"), model("a")};
  // Reasoning content in SFT fails with an OtherError for V2 and for V3.1 non-thinking, each with
  // its own message.
  EXPECT_EQ(DeepSeekRenderer(fake_for(V::V2), V::V2).render_for_sft(messages).error(),
            RenderError::other("DeepSeek V2 has no typed reasoning grammar; Thinking content is unsupported"));
  EXPECT_EQ(DeepSeekRenderer(fake_for(V::V31NonThinking), V::V31NonThinking).render_for_sft(messages).error(),
            RenderError::other("DeepSeek V3.1 non-thinking mode has no reasoning grammar"));
}

TEST(DeepSeekSft, ClosingEndSamplingCapsTheStopToken) {
  Fixture f(V::R1);
  Message end = end_sampling();
  // The closing end-sampling message carries TrainingMetadata built from 0.0 and false.
  end.message_metadata = chat::MessageMetadata{};
  end.message_metadata->training_metadata = chat::TrainingMetadata{0.0, false};
  auto examples = f.renderer.render_for_sft(Msgs{user("q"), model("a"), end});
  ASSERT_TRUE(examples.has_value());
  ASSERT_EQ(examples->size(), 1u);
  const auto& weights = (*examples)[0].per_token_loss_weight_unshifted;
  ASSERT_GE(weights.size(), 2u);
  // Only the final end_of_sentence drops to weight 0, while the reply token before it keeps 1.
  EXPECT_EQ(weights.back(), 0.0f);                // "end_of_sentence"
  EXPECT_EQ(weights[weights.size() - 2], 1.0f);  // "a"
}

}  // namespace
}  // namespace druvo::formats::deepseek
