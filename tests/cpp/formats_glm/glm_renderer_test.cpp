/*
 * Tests the GLM renderer against a fake tokenizer by rendering message lists to token ids and
 * comparing them in a readable form where specials show as "[name]". The fixture builds a renderer
 * per case through make(). Its helpers rendered, completion and error_of run render or
 * render_for_completion and turn the result into one string, so each case is a single string
 * comparison. Table-driven cases cover the effort header, turn layouts, clear-thinking, tool
 * arguments and declarations, error texts, media reminders, SFT loss weights, stop tokens and the
 * tool-call id counter of the parser.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/panic.h"
#include "chat/parse.h"
#include "formats/glm/glm_renderer.h"
#include "glm_test_util.h"

namespace druvo::formats::glm {
namespace {

using namespace test;
using chat::AuthorKind;
using chat::ToolArg;
using chat::ToolSpecJson;
using Msgs = std::vector<chat::Message>;

// Sets only the location of the pointer, so error texts and reminders can be checked with no other
// media fields filled in.
chat::ImagePointer image_at(std::string location) {
  chat::ImagePointer p;
  p.location = std::move(location);
  return p;
}
// Same as image_at, for audio content.
chat::AudioPointer audio_at(std::string location) {
  chat::AudioPointer p;
  p.location = std::move(location);
  return p;
}

// Each test gets its own fake tokenizer with the GLM specials, and tok is passed to every renderer
// it makes, so show() and ids_from() read the same ids the renderer wrote.
class GlmRendererTest : public ::testing::Test {
 protected:
  std::shared_ptr<const testing::FakeTokenizer> tok = glm_fake_tokenizer();

  // The defaults give Glm53 at effort index 1, which renders "Reasoning Effort: High", with
  // reasoning kept; value() assumes create accepts the arguments.
  std::unique_ptr<GlmRenderer> make(GlmVariant variant = GlmVariant::Glm53, std::uint32_t effort = 1,
                                    bool clear_thinking = false) {
    return GlmRenderer::create(tok, variant, effort, clear_thinking).value();
  }
  // On failure the EXPECT records the error text and an empty string comes back, so the caller's
  // comparison also fails unless an empty rendering was expected.
  std::string rendered(const GlmRenderer& r, const std::vector<chat::Message>& messages) {
    auto spans = r.render(messages);
    EXPECT_TRUE(spans.has_value()) << (spans ? "" : spans.error().to_text());
    return spans ? show(*tok, ids_of(*spans)) : "";
  }
  // Same as rendered but for a completion, which adds the generation prefix; here that shows as
  // "[assistant][<think>]" after the last turn.
  std::string completion(const GlmRenderer& r, const std::vector<chat::Message>& messages) {
    auto spans = r.render_for_completion(messages);
    EXPECT_TRUE(spans.has_value()) << (spans ? "" : spans.error().to_text());
    return spans ? show(*tok, ids_of(*spans)) : "";
  }
  // Returns "<no error>" on success, so a case that should have failed shows a readable mismatch
  // and the loop goes on to the next case.
  std::string error_of(const GlmRenderer& r, const std::vector<chat::Message>& messages) {
    auto spans = r.render(messages);
    return spans ? "<no error>" : spans.error().to_text();
  }
};

// Maps each variant and effort index to its header text, where std::nullopt marks an index the
// variant rejects; for Glm52 the listed indexes 0 and 2 give High while 1 and 7 give Max.
TEST(GlmEffort, VariantTable) {
  struct Case {
    GlmVariant variant;
    std::uint32_t index;
    std::optional<std::string_view> text;
  };
  const Case cases[] = {
      {GlmVariant::Glm52, 0, "Reasoning Effort: High"},   {GlmVariant::Glm52, 1, "Reasoning Effort: Max"},
      {GlmVariant::Glm52, 2, "Reasoning Effort: High"},   {GlmVariant::Glm52, 7, "Reasoning Effort: Max"},
      {GlmVariant::Glm53, 0, "Reasoning Effort: Low"},    {GlmVariant::Glm53, 1, "Reasoning Effort: High"},
      {GlmVariant::Glm53, 2, "Reasoning Effort: Max"},    {GlmVariant::Glm53, 3, std::nullopt},
      {GlmVariant::Glm53Flash, 0, "Reasoning Effort: Low"}, {GlmVariant::Glm53Flash, 2, "Reasoning Effort: Max"},
      {GlmVariant::Glm53Flash, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    // The enum is cast to int so the failure message can print the variant.
    EXPECT_EQ(glm_effort_text(c.variant, c.index), c.text) << static_cast<int>(c.variant) << " " << c.index;
  }
  auto tok = glm_fake_tokenizer();
  // create refuses an effort index for which glm_effort_text has no text.
  EXPECT_FALSE(GlmRenderer::create(tok, GlmVariant::Glm53, 3, false).has_value());
  // At the same effort index only the Flash variant reports is_flash.
  EXPECT_TRUE(GlmRenderer::create(tok, GlmVariant::Glm53Flash, 0, false).value()->is_flash());
  EXPECT_FALSE(GlmRenderer::create(tok, GlmVariant::Glm53, 0, false).value()->is_flash());
}

TEST_F(GlmRendererTest, OneUserMessage) {
  auto r = make(GlmVariant::Glm53, 1);
  EXPECT_EQ(rendered(*r, {user("hi")}), "[[gMASK]][<sop>][system]Reasoning Effort: High[user]hi");
  EXPECT_EQ(completion(*r, {user("hi")}),
            "[[gMASK]][<sop>][system]Reasoning Effort: High[user]hi[assistant][<think>]");
  // The specials are single ids of the tokenizer.
  auto spans = r->render(Msgs{user("hi")}).value();
  // The whole prompt comes back as one span, so the id comparison below covers all of it.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(ids_of(spans), ids_from(*tok, "[[gMASK]][<sop>][system]Reasoning Effort: High[user]hi"));
  // The completion's extra tail is exactly generation_prefix: the assistant special followed by
  // the <think> special.
  EXPECT_EQ(ids_of(r->generation_prefix().value()),
            (std::vector<std::uint32_t>{tok->special_id("assistant"), tok->special_id("<think>")}));
}

// Each row names one layout rule: the [[gMASK]][<sop>] opening and effort header need a system or
// user message, a model turn with no reasoning still gets an empty [<think>][</think>] pair, and
// consecutive tool messages share one [observation] with one <tool_response> pair each.
TEST_F(GlmRendererTest, TurnLayouts) {
  struct Case {
    const char* name;
    std::vector<chat::Message> messages;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"no opening without system or user", {model("a"), tool("r")}, "[assistant][<think>][</think>]a[observation][<tool_response>]r[</tool_response>]"},
      {"users joined", {user("a"), user("b")}, "[[gMASK]][<sop>][system]Reasoning Effort: High[user]ab"},
      {"tools share one observation", {user("q"), model("x"), tool("r1"), tool("r2")},
       "[[gMASK]][<sop>][system]Reasoning Effort: High[user]q[assistant][<think>][</think>]x"
       "[observation][<tool_response>]r1[</tool_response>][<tool_response>]r2[</tool_response>]"},
      {"system turn", {system("be nice"), user("q")}, "[[gMASK]][<sop>][system]Reasoning Effort: High[system]be nice[user]q"},
      {"end sampling closes the turn", {user("q"), model("a"), end_sampling(), model("b")},
       "[[gMASK]][<sop>][system]Reasoning Effort: High[user]q[assistant][<think>][</think>]a[assistant][<think>][</think>]b"},
      {"content trimmed, reasoning kept", {user("q"), thinking("  r \n"), model(" \n ans\t\n")},
       "[[gMASK]][<sop>][system]Reasoning Effort: High[user]q[assistant][<think>]  r \n[</think>]ans"},
      {"unicode white space trimmed", {model("\u3000ans\u00a0")}, "[assistant][<think>][</think>]ans"},
      {"tool error as visible text", {user("q"), msg(AuthorKind::Tool, chat::ToolError{"boom"})},
       "[[gMASK]][<sop>][system]Reasoning Effort: High[user]q[observation][<tool_response>]boom[</tool_response>]"},
      {"empty conversation", {}, ""},
  };
  // The case name is streamed after the comparison so a failure points to its row.
  auto r = make();
  for (const auto& c : cases) EXPECT_EQ(rendered(*r, c.messages), c.expected) << c.name;
}

// With clear_thinking, reasoning before the last user turn is dropped but its empty
// [<think>][</think>] pair stays, so r1 disappears while r2, after q2, is kept.
TEST_F(GlmRendererTest, ClearThinking) {
  const std::vector<chat::Message> conversation = {user("q1"), thinking("r1"), model("a1"), user("q2"),
                                                   thinking("r2"), model("a2")};
  const std::string head = "[[gMASK]][<sop>][system]Reasoning Effort: High";
  EXPECT_EQ(rendered(*make(GlmVariant::Glm53, 1, true), conversation),
            head + "[user]q1[assistant][<think>][</think>]a1[user]q2[assistant][<think>]r2[</think>]a2");
  EXPECT_EQ(rendered(*make(GlmVariant::Glm53, 1, false), conversation),
            head + "[user]q1[assistant][<think>]r1[</think>]a1[user]q2[assistant][<think>]r2[</think>]a2");
  // Without a user turn every reasoning stays.
  EXPECT_EQ(rendered(*make(GlmVariant::Glm53, 1, true), {thinking("r1"), model("a1"), tool("t"), thinking("r2")}),
            "[assistant][<think>]r1[</think>]a1[observation][<tool_response>]t[</tool_response>]"
            "[assistant][<think>]r2[</think>]");
}

// Argument values are JSON text: a string prints unquoted with its escapes resolved, objects and
// arrays are rewritten with ", " and ": " separators, and scalars lose surrounding white space.
// For example {"a":1,"b":[1,2]} shows as {"a": 1, "b": [1, 2]}.
TEST_F(GlmRendererTest, ToolArguments) {
  struct Case {
    const char* value;
    const char* shown;
  };
  const Case cases[] = {
      {R"("Paris")", "Paris"},
      {R"("a\"b\n")", "a\"b\n"},
      {R"({"a":1,"b":[1,2]})", R"({"a": 1, "b": [1, 2]})"},
      {"  42  ", "42"},
      {"true", "true"},
      {"null", "null"},
  };
  auto r = make();
  for (const auto& c : cases) {
    EXPECT_EQ(rendered(*r, {call("f", {ToolArg{"k", c.value}})}),
              std::string("[assistant][<think>][</think>][<tool_call>]f[<arg_key>]k[</arg_key>][<arg_value>]") + c.shown +
                  "[</arg_value>][</tool_call>]")
        << c.value;
  }
  // Text and several calls stay in one assistant turn, and a call with no arguments has only its
  // name between the <tool_call> pair.
  EXPECT_EQ(rendered(*r, {model("see"), call("f", {}), call("g", {ToolArg{"a", "1"}, ToolArg{"b", "2"}})}),
            "[assistant][<think>][</think>]see[<tool_call>]f[</tool_call>][<tool_call>]g[<arg_key>]a[</arg_key>]"
            "[<arg_value>]1[</arg_value>][<arg_key>]b[</arg_key>][<arg_value>]2[</arg_value>][</tool_call>]");
  // Bare Paris is not valid JSON, so render refuses it with a JsonError instead of printing it
  // raw.
  auto bad = r->render(Msgs{call("f", {ToolArg{"k", "Paris"}})});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), chat::RenderError::Kind::JsonError);
}

// Declared tools render as an extra system turn after the effort header, made of a fixed preamble,
// one JSON line per tool with the keys name, description and parameters, and a template of the
// call format.
TEST_F(GlmRendererTest, ToolsSection) {
  auto r = make(GlmVariant::Glm53, 0);
  const std::vector<chat::Message> messages = {
      declare({ToolSpecJson{"function", "get_weather", "Weather \"now\"",
                            R"({"required":["city"],"type":"object","properties":{"city":{"type":"string"}}})"},
               ToolSpecJson{"function", "noop", "", ""}}),
      user("q")};
  // The parameters object is re-sorted into type, properties, required, and an empty parameters
  // string renders as {}.
  EXPECT_EQ(rendered(*r, messages),
            "[[gMASK]][<sop>][system]Reasoning Effort: Low[system]\n# Tools\n\nYou may call one or more functions to "
            "assist with the user query.\n\nYou are provided with function signatures within <tools></tools> XML "
            "tags:\n<tools>\n"
            R"({"name": "get_weather", "description": "Weather \"now\"", "parameters": {"type": "object", )"
            R"("properties": {"city": {"type": "string"}}, "required": ["city"]}})"
            "\n"
            R"({"name": "noop", "description": "", "parameters": {}})"
            "\n</tools>\n\nFor each function call, output the function name and arguments within the following XML "
            "format:\n[<tool_call>]{function-name}[<arg_key>]{arg-key-1}[</arg_key>][<arg_value>]{arg-value-1}"
            "[</arg_value>][<arg_key>]{arg-key-2}[</arg_key>][<arg_value>]{arg-value-2}[</arg_value>]...[</tool_call>]"
            "[user]q");
  // Tools alone open the conversation, but a completion needs a turn.
  const std::vector<chat::Message> only_tools = {declare({ToolSpecJson{"function", "noop", "", ""}})};
  EXPECT_NE(rendered(*r, only_tools), "");
  EXPECT_EQ(completion(*r, only_tools), "");
  // An empty conversation gives an empty completion, not a bare generation prefix.
  EXPECT_EQ(completion(*r, {}), "");
}

// Each row feeds one message that its turn cannot hold and checks the full error text, which
// embeds debug_text of the content. Flash variants reject media outright, while other variants
// reject it only in assistant turns.
TEST_F(GlmRendererTest, ErrorTexts) {
  chat::InvokeTool text_form;
  text_form.text = "raw";
  const chat::Content image = image_at("img.png");
  const chat::Content audio = audio_at("a.wav");
  struct Case {
    const char* name;
    GlmVariant variant;
    std::vector<chat::Message> messages;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"image in assistant turn", GlmVariant::Glm53, {msg(AuthorKind::Model, image)},
       "Unsupported content type: GLM cannot render " + chat::debug_text(image) + " in an assistant turn"},
      {"tool error in assistant turn", GlmVariant::Glm52, {msg(AuthorKind::Model, chat::ToolError{"e"})},
       "Unsupported content type: GLM cannot render ToolError(ToolError { text: \"e\" }) in an assistant turn"},
      {"effort in assistant turn", GlmVariant::Glm53, {msg(AuthorKind::Model, chat::ThinkingEffort{500})},
       "Unsupported content type: GLM cannot render ThinkingEffort(ThinkingEffort { millieffort: 500 }) in an "
       "assistant turn"},
      {"thinking in user turn", GlmVariant::Glm53, {msg(AuthorKind::User, chat::Thinking{"t"})},
       "Unsupported content type: GLM cannot render Thinking(Thinking { text: \"t\" }) as visible text"},
      {"end sampling in tool turn", GlmVariant::Glm53, {msg(AuthorKind::Tool, chat::ModelEndSampling{})},
       "Unsupported content type: GLM cannot render ModelEndSampling(ModelEndSampling) as visible text"},
      {"image in flash user turn", GlmVariant::Glm53Flash, {msg(AuthorKind::User, image)},
       "Unsupported content type: GLM-5.3-Flash cannot render image content"},
      {"audio in flash system turn", GlmVariant::Glm53Flash, {msg(AuthorKind::System, audio)},
       "Unsupported content type: GLM-5.3-Flash cannot render audio content"},
      {"text-form tool call", GlmVariant::Glm53, {msg(AuthorKind::Model, text_form)},
       "Unsupported content type: GLM cannot render text-form tool calls"},
  };
  for (const auto& c : cases) {
    // Effort index 0 is valid for every variant used, so create succeeds and only render can fail.
    auto r = make(c.variant, 0);
    EXPECT_EQ(error_of(*r, c.messages), c.expected) << c.name;
  }
  auto r = make();
  // Parameters that are not JSON fail inside render; only the prefix of the error is checked,
  // since the rest comes from the JSON reader.
  const auto bad_params = error_of(*r, {declare({ToolSpecJson{"function", "f", "", "{oops"}}), user("q")});
  EXPECT_TRUE(bad_params.starts_with("JSON serialization failed: ")) << bad_params;
  // An effort passed at completion time is refused; the header effort comes only from create.
  const auto effort = r->render_for_completion_with_effort(Msgs{user("q")}, 0.5);
  ASSERT_FALSE(effort.has_value());
  EXPECT_EQ(effort.error().payload(), "thinking effort is not supported by druvo_glm::renderer::GlmRenderer");
  // A default-constructed call fails in render_for_completion with a tokenizer encoding error.
  chat::InvokeTool empty_name;
  const auto checked = r->render_for_completion(Msgs{msg(AuthorKind::Model, empty_name)});
  ASSERT_FALSE(checked.has_value());
  EXPECT_TRUE(checked.error().to_text().starts_with("Tokenizer encoding failed: ")) << checked.error().to_text();
}

// Outside Flash, image and audio in user and tool turns are replaced by a plain-text reminder
// instead of failing the render.
TEST_F(GlmRendererTest, MediaReminders) {
  auto r = make(GlmVariant::Glm53);
  EXPECT_EQ(rendered(*r, {msg(AuthorKind::User, image_at("i.png")), user("?")}),
            "[[gMASK]][<sop>][system]Reasoning Effort: High[user]<reminder>You are unable to process this image "
            "because you don't have multi-modal input ability. Try different methods.</reminder>?");
  EXPECT_EQ(rendered(*r, {msg(AuthorKind::Tool, audio_at("a.wav"))}),
            "[observation][<tool_response>]<reminder>You are unable to process this audio because you don't have "
            "multi-modal input ability. Try different methods.</reminder>[</tool_response>]");
}

// Weights of the SFT example, one per token, shown as runs: "[name]=w" for specials,
// "text=w" for runs of text tokens of one weight.
std::string weights_view(const testing::FakeTokenizer& tok, const chat::TrainingExample& example) {
  const auto ids = ids_of(example.input_token_spans);
  // Each token must have exactly one weight, and the loop bound below also stops at the shorter of
  // the two lists.
  EXPECT_EQ(ids.size(), example.per_token_loss_weight_unshifted.size());
  std::string out;
  std::string text;
  float text_weight = 0;
  // flush writes the pending text run with its weight and empties it, so a run never spans a
  // special or a change of weight.
  auto flush = [&] {
    if (!text.empty()) out += fmt::format("{}={} ", text, text_weight);
    text.clear();
  };
  for (std::size_t i = 0; i < ids.size() && i < example.per_token_loss_weight_unshifted.size(); ++i) {
    const float w = example.per_token_loss_weight_unshifted[i];
    // A special prints alone and first ends any pending text run.
    if (auto name = tok.decode_special(ids[i])) {
      flush();
      out += fmt::format("[{}]={} ", *name, w);
    } else {
      // Adjacent text tokens merge while they share a weight; for example model("a") and
      // model("b") at weight 0.5 show as ab=0.5.
      if (!text.empty() && w != text_weight) flush();
      text += tok.decode_bytes(std::vector<std::uint32_t>{ids[i]}).value();
      text_weight = w;
    }
  }
  flush();
  return out;
}

// Prompt text, the turn-opening specials and <think> get weight 0. The </think>, the answer text
// and the token closing the turn (endoftext, or a following [user] or [observation]) take the
// assistant's weight. Reasoning uses the thinking message's own weight, and merged contents
// combine by max with NaN ignored.
TEST_F(GlmRendererTest, SftWeights) {
  struct Case {
    const char* name;
    std::vector<chat::Message> messages;
    const char* expected;
  };
  // The opening and the effort header are never trained.
  const std::string head = "[[gMASK]]=0 [<sop>]=0 [system]=0 Reasoning Effort: High=0 ";
  const std::vector<Case> cases = {
      {"trained answer", {user("q"), model("a")},
       "[user]=0 q=0 [assistant]=0 [<think>]=0 [</think>]=1 a=1 [endoftext]=1 "},
      {"zero weight answer", {user("q"), model("a", 0.0)},
       "[user]=0 q=0 [assistant]=0 [<think>]=0 [</think>]=0 a=0 [endoftext]=0 "},
      {"ends with user", {user("q"), model("a"), user("b")},
       "[user]=0 q=0 [assistant]=0 [<think>]=0 [</think>]=1 a=1 [user]=1 b=0 "},
      {"end sampling weight 0 closes", {user("q"), model("a"), end_sampling(0.0), user("b")},
       "[user]=0 q=0 [assistant]=0 [<think>]=0 [</think>]=1 a=1 [user]=0 b=0 "},
      {"nan end sampling leaves content weight", {user("q"), model("a", 0.5), end_sampling(std::nan(""))},
       "[user]=0 q=0 [assistant]=0 [<think>]=0 [</think>]=0.5 a=0.5 [endoftext]=0.5 "},
      {"reasoning weight", {user("q"), thinking("r", 0.25), model("a", 0.75)},
       "[user]=0 q=0 [assistant]=0 [<think>]=0 r=0.25 [</think>]=0.75 a=0.75 [endoftext]=0.75 "},
      {"system after assistant", {user("q"), model("a"), system("s")},
       "[user]=0 q=0 [assistant]=0 [<think>]=0 [</think>]=1 a=1 [system]=0 s=0 "},
      {"nan weight ignored by max", {user("q"), model("a", std::nan("")), model("b", 0.5)},
       "[user]=0 q=0 [assistant]=0 [<think>]=0 [</think>]=0.5 ab=0.5 [endoftext]=0.5 "},
  };
  auto r = make();
  for (const auto& c : cases) {
    // In every case here render_for_sft returns exactly one example per conversation.
    auto examples = r->render_for_sft(c.messages);
    ASSERT_TRUE(examples.has_value()) << c.name;
    ASSERT_EQ(examples->size(), 1u) << c.name;
    EXPECT_EQ(weights_view(*tok, examples->front()), head + c.expected) << c.name;
  }
  // Without an opening: the closing observation carries the assistant's weight.
  auto examples = r->render_for_sft(Msgs{model("a"), tool("t")}).value();
  EXPECT_EQ(weights_view(*tok, examples.front()),
            "[assistant]=0 [<think>]=0 [</think>]=1 a=1 [observation]=1 [<tool_response>]=0 t=0 [</tool_response>]=0 ");
  // An empty conversation still yields one example, with no tokens and no weights.
  auto empty = r->render_for_sft(Msgs{}).value();
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty.front().input_token_spans.empty());
  EXPECT_TRUE(empty.front().per_token_loss_weight_unshifted.empty());
}

TEST_F(GlmRendererTest, StopAndLossWeight) {
  auto r = make();
  // Sampling stops on endoftext, user or observation, the specials that close an assistant turn in
  // the layouts above.
  EXPECT_EQ(r->stop(), render::StopCondition::token_ids({tok->special_id("endoftext"), tok->special_id("user"),
                                                          tok->special_id("observation")}));
  // A model text message with no weight counts as trained; a user message or an end_sampling
  // message gives false even without a weight.
  EXPECT_TRUE(r->message_loss_weight(model("a")));
  EXPECT_FALSE(r->message_loss_weight(model("a", 0.0)));
  EXPECT_FALSE(r->message_loss_weight(model("a", std::nan(""))));
  EXPECT_FALSE(r->message_loss_weight(model("a", 1e-50)));  // rounds to 0 as a 32-bit float
  EXPECT_TRUE(r->message_loss_weight(model("a", 0.5)));
  EXPECT_FALSE(r->message_loss_weight(user("a")));
  EXPECT_FALSE(r->message_loss_weight(end_sampling()));

  auto names = glm_special_names();
  // Without observation in the tokenizer, stop() cannot look up one of its three ids.
  std::erase(names, std::string("observation"));
  auto missing = GlmRenderer::create(testing::FakeTokenizer::make_shared(names), GlmVariant::Glm53, 0, false).value();
  // stop() has no error return, so the missing special surfaces as a thrown exception whose text
  // names the token.
  try {
    (void)missing->stop();
    ADD_FAILURE() << "stop() did not stop";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "GLM token exists: SpecialTokenNotFound(\"observation\")");
  }
}

TEST_F(GlmRendererTest, ParserForMessages) {
  auto r = make();
  // [1] is valid JSON but not an object, so it is refused and the message quotes the offending
  // text.
  auto bad = r->new_parser_for_messages(std::vector<chat::Message>{declare({ToolSpecJson{"function", "f", "", "[1]"}})});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().payload(), "tool `f` parameters must be a JSON object, got [1]");

  chat::Message earlier = call("f", {});
  // The earlier call gets an id in the functions.name:n form that the parser itself produces.
  std::get<chat::InvokeTool>(chat::make_content_mut(earlier)).tool_call_id = "functions.f:1";
  const std::vector<chat::Message> history = {user("q"), earlier, tool("r")};
  auto parser = r->new_parser_for_messages(history).value();
  // The sampled reply closes the reasoning, makes one call to f, and is ended by [user].
  auto updates = parser.parse_tokens(ids_from(*tok, "[</think>][<tool_call>]f[</tool_call>][user]")).value();
  std::vector<std::string> ids;
  // Only tool-call messages are collected; a call without an id would show as "-".
  for (const auto& u : updates) {
    if (const auto* m = std::get_if<chat::Message>(&u.update)) {
      if (const auto* c = std::get_if<chat::InvokeTool>(m->content.get())) ids.push_back(c->tool_call_id.value_or("-"));
    }
  }
  // The counter starts at the one earlier call; "functions.f:1" is taken already.
  EXPECT_EQ(ids, std::vector<std::string>{"functions.f:2"});
}

}  // namespace
}  // namespace druvo::formats::glm
