/*
 * Checks GptOssRenderer and its helper functions against spelled Harmony text, using the fake
 * tokenizer so that expectations are written with <|name|> markers. Most tests render through
 * render_harmony_conversation and compare whole strings made by spell. The pre-pass
 * render_harmony_messages is also tested on its own: it groups messages into user texts, model
 * turns with parts and weights, and tool results with resolved names. Later tests cover the token
 * entry points, the stop conditions, loss weights, and error kinds with their payload texts.
 */
#include "formats/harmony/renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/panic.h"
#include "harmony_fixtures.h"

namespace druvo::formats::harmony {
namespace {

using namespace testing;
using chat::RenderError;
using chat::ToolArg;

// identity nullopt keeps the default identity line, while an empty string leaves that line empty
// (see SystemMessageTexts).
GptOssRenderer make_renderer(HarmonyReasoningEffort effort = HarmonyReasoningEffort::Medium,
                             std::optional<std::string> identity = std::nullopt) {
  return GptOssRenderer(harmony_fake_tokenizer(), effort, "2025-06-28", std::move(identity));
}

// continuation true renders only the tail that follows the generation prefix (see
// ContinuationMode).
std::string render_text(const std::vector<Message>& messages, bool continuation = false) {
  auto segments = make_renderer().render_harmony_conversation(messages, continuation);
  EXPECT_TRUE(segments.has_value()) << segments.error().to_text();
  return segments ? spell(*segments) : std::string();
}

RenderError render_error(const std::vector<Message>& messages, bool continuation = false) {
  auto segments = make_renderer().render_harmony_conversation(messages, continuation);
  EXPECT_FALSE(segments.has_value());
  // If the render unexpectedly succeeds, a placeholder error is returned so that the caller's
  // comparisons fail as well.
  return segments ? RenderError::other("no error") : segments.error();
}

RenderResult<HarmonyMessages> pre_pass(const std::vector<Message>& messages) { return render_harmony_messages(messages); }

// The full system message of the default renderer when no tools are declared.
const std::string kSystem = std::string(kSystemHead) + "<|end|>";
// Added to the system message, just before its end token, when tools are declared.
const std::string kToolsSentence = "\nCalls to these tools must go to the commentary channel: 'functions'.";

TEST(HarmonyEffort, ParseAndPrint) {
  struct Row {
    std::string_view text;
    std::optional<HarmonyReasoningEffort> effort;
  };
  // Parsing is exact: case and surrounding spaces are not forgiven, and as_str prints back the
  // same lowercase text.
  const Row rows[] = {{"low", HarmonyReasoningEffort::Low},
                      {"medium", HarmonyReasoningEffort::Medium},
                      {"high", HarmonyReasoningEffort::High},
                      {"LOW", std::nullopt},
                      {" low", std::nullopt},
                      {"", std::nullopt}};
  for (const Row& row : rows) {
    auto parsed = parse_harmony_reasoning_effort(row.text);
    if (row.effort) {
      ASSERT_TRUE(parsed.has_value()) << row.text;
      EXPECT_EQ(*parsed, *row.effort);
      EXPECT_EQ(as_str(*parsed), row.text);
    } else {
      ASSERT_FALSE(parsed.has_value()) << row.text;
      EXPECT_EQ(parsed.error().kind(), RenderError::Kind::Other);
    }
  }
  EXPECT_EQ(parse_harmony_reasoning_effort("LOW").error().payload(),
            "Harmony reasoning effort must be low, medium, or high; got \"LOW\"");
  // The bad input is quoted in the payload with its quote and newline escaped.
  EXPECT_EQ(parse_harmony_reasoning_effort("a\"b\n").error().payload(),
            "Harmony reasoning effort must be low, medium, or high; got \"a\\\"b\\n\"");
}

TEST(HarmonyEffort, CurrentDateMustNotBeEmpty) {
  EXPECT_TRUE(check_harmony_current_date("2025-06-28").has_value());
  EXPECT_TRUE(check_harmony_current_date(" ").has_value());  // any text but the empty one
  auto empty = check_harmony_current_date("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), RenderError::Kind::Other);
  EXPECT_EQ(empty.error().payload(), "Harmony current_date must not be empty");
}

TEST(HarmonyRender, EmptyConversationIsTheSystemMessageOnly) { EXPECT_EQ(render_text({}), kSystem); }

TEST(HarmonyRender, SystemMessageTexts) {
  struct Row {
    HarmonyReasoningEffort effort;
    std::optional<std::string> identity;
    std::string expected_head;
  };
  // The identity replaces the first line. An empty identity leaves that line blank but keeps its
  // newline. The effort is printed in lowercase.
  const Row rows[] = {
      {HarmonyReasoningEffort::Low, std::nullopt,
       "You are ChatGPT, a large language model trained by OpenAI.\nKnowledge cutoff: 2024-06\nCurrent date: "
       "2025-06-28\n\nReasoning: low\n\n"},
      {HarmonyReasoningEffort::High, std::string("I am a bot."),
       "I am a bot.\nKnowledge cutoff: 2024-06\nCurrent date: 2025-06-28\n\nReasoning: high\n\n"},
      {HarmonyReasoningEffort::Medium, std::string(),
       "\nKnowledge cutoff: 2024-06\nCurrent date: 2025-06-28\n\nReasoning: medium\n\n"},
  };
  for (const Row& row : rows) {
    auto segments = make_renderer(row.effort, row.identity).render_harmony_conversation({}, false);
    ASSERT_TRUE(segments.has_value());
    EXPECT_EQ(spell(*segments), "<|start|>system<|message|>" + row.expected_head +
                                    "# Valid channels: analysis, commentary, final. Channel must be included for "
                                    "every message.<|end|>");
  }
}

TEST(HarmonyRender, DeveloperMessage) {
  // The namespace block written for a tool f with an empty description and parameters "{}".
  const std::string ns = "## functions\n\nnamespace functions {\n\ntype f = () => any;\n\n} // namespace functions";
  struct Row {
    std::vector<Message> messages;
    std::string expected;
  };
  // Instructions go into a developer message under "# Instructions". An empty system text produces
  // no developer message. Declared tools add the sentence to the system message and a "# Tools"
  // section to the developer message.
  const Row rows[] = {
      {{system_msg("Be brief."), user("hi")},
       kSystem + "<|start|>developer<|message|># Instructions\n\nBe brief.\n\n<|end|><|start|>user<|message|>hi<|end|>"},
      {{system_msg(""), user("hi")}, kSystem + "<|start|>user<|message|>hi<|end|>"},
      {{declare({spec("f", "", "{}")}), user("hi")},
       std::string(kSystemHead) + kToolsSentence + "<|end|><|start|>developer<|message|># Tools\n\n" + ns +
           "<|end|><|start|>user<|message|>hi<|end|>"},
      // A declaration before the system message does not count as a group.
      {{declare({spec("f", "", "{}")}), system_msg("A"), system_msg("B")},
       std::string(kSystemHead) + kToolsSentence + "<|end|><|start|>developer<|message|># Instructions\n\nAB\n\n# Tools\n\n" +
           ns + "<|end|>"},
  };
  for (const Row& row : rows) EXPECT_EQ(render_text(row.messages), row.expected);
}

TEST(HarmonyRender, UserAndToolMessages) {
  // Consecutive user messages merge into one user message with their texts concatenated.
  EXPECT_EQ(render_text({user("a"), user("b")}), kSystem + "<|start|>user<|message|>ab<|end|>");
  EXPECT_EQ(render_text({user("a"), tool("ok", "f")}),
            kSystem + "<|start|>user<|message|>a<|end|><|start|>functions.f to=assistant<|channel|>commentary"
                      "<|message|>\"ok\"<|end|>");
  // Tool errors read like texts; the result is a JSON string literal; consecutive tool
  // messages stay apart.
  EXPECT_EQ(render_text({msg(AuthorKind::Tool, chat::ToolError{"bad \"x\"\n"}, "f"), tool("2", "g")}),
            kSystem + "<|start|>functions.f to=assistant<|channel|>commentary<|message|>\"bad \\\"x\\\"\\n\"<|end|>"
                      "<|start|>functions.g to=assistant<|channel|>commentary<|message|>\"2\"<|end|>");
}

TEST(HarmonyRender, ToolNameResolution) {
  const Message call_a = call("a", {}, "id-1");
  const Message call_b = call("b", {}, "id-2");
  struct Row {
    std::vector<Message> messages;
    std::optional<std::string> name;  // absent: the render fails
  };
  // An author name wins. Otherwise a tool_call_id picks the latest call with that id, and an
  // unmatched id fails without falling back to names. Without an id, the call names of the current
  // model turn must all be the same. A user message in between starts a new turn, and a result
  // with no call before it fails.
  const Row rows[] = {
      {{call_a, tool("r", "named")}, "named"},
      {{call_a, call_b, with_call_id(tool("r"), "id-1")}, "a"},
      {{call_a, call_b, with_call_id(tool("r"), "id-2")}, "b"},
      {{call_a, call("c", {}, "id-1"), with_call_id(tool("r"), "id-1")}, "c"},
      {{call_a, with_call_id(tool("r"), "id-9")}, std::nullopt},
      {{with_call_id(tool("r"), "id-1")}, std::nullopt},
      {{call_a, tool("r")}, "a"},
      {{call_a, call("a", {}), tool("r")}, "a"},
      {{call_a, with_weight(tool("r"), 1.0)}, "a"},
      {{call_a, call_b, tool("r")}, std::nullopt},
      {{call_a, model("text"), tool("r")}, "a"},
      {{call_a, user("u"), model("text"), tool("r")}, std::nullopt},
      {{tool("r")}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    auto pre = render_harmony_messages(rows[i].messages);
    if (!rows[i].name) {
      ASSERT_FALSE(pre.has_value()) << i;
      EXPECT_EQ(pre.error(), RenderError::other("Harmony tool result has no resolvable tool name")) << i;
      continue;
    }
    ASSERT_TRUE(pre.has_value()) << i;
    // The tool result is the last pre-pass item, and its text is kept as given; quoting happens
    // only at render time.
    const auto& result = std::get<ToolResult>(pre->items.back());
    EXPECT_EQ(result.name, *rows[i].name) << i;
    EXPECT_EQ(result.text, "r");
  }
}

TEST(HarmonyRender, PrePassGroupsAndWeights) {
  auto pre = pre_pass({system_msg("s"), user("u1"), user("u2"), with_weight(thinking("t"), 0.5),
                                      with_weight(thinking("u"), 2.0), model("a"), model("b"),
                                      call("f", {{"x", "1"}}), model("c"), tool("r"), user("u3"),
                                      with_weight(model("z"), std::nan(""))});
  // The expected five items are: the merged "u1u2", one model turn, the tool result, "u3", and the
  // model message with the NaN weight. Within the turn, adjacent parts of the same kind merge, so
  // thinking "t" and "u" become "tu".
  ASSERT_TRUE(pre.has_value()) << pre.error().to_text();
  EXPECT_EQ(pre->instructions, "s");
  ASSERT_EQ(pre->items.size(), 5u);
  EXPECT_EQ(std::get<UserText>(pre->items[0]).text, "u1u2");
  const auto& turn = std::get<ModelTurn>(pre->items[1]);
  EXPECT_EQ(turn.parts, (std::vector<HarmonyPart>{AnalysisText{"tu"}, FinalText{"ab"}, ToolCall{"f", "{\"x\": 1}"},
                                                  FinalText{"c"}}));
  // From weighted messages 0.5 and 2.0 the turn's weight comes out as 2.0.
  EXPECT_EQ(turn.weight, 2.0f);
  EXPECT_EQ(std::get<ModelTurn>(pre->items[4]).weight, 0.0f);  // NaN is ignored
  // A negative weight also comes out as 0.0.
  EXPECT_EQ(std::get<ModelTurn>(pre_pass({with_weight(model("x"), -1.0)})->items[0]).weight, 0.0f);
  // A closing end-sampling message adds no weight to its turn.
  auto closed = pre_pass({with_weight(model("x"), 0.5), with_weight(end_sampling(), 1.0)});
  ASSERT_TRUE(closed.has_value());
  ASSERT_EQ(closed->items.size(), 1u);
  EXPECT_EQ(std::get<ModelTurn>(closed->items[0]).parts, (std::vector<HarmonyPart>{FinalText{"x"}}));
  EXPECT_EQ(std::get<ModelTurn>(closed->items[0]).weight, 0.5f);
}

TEST(HarmonyRender, ToolCallArguments) {
  // Argument order is kept; a repeated name replaces the value in its first position;
  // the text is spaced by the stable writer outside strings only.
  auto pre = pre_pass(
      {call("f", {{"b", "1"}, {"a", "\"x, y: z\""}, {"c", "[1,{\"k\":null}]"}, {"b", "2.5"}})});
  ASSERT_TRUE(pre.has_value());
  const auto& part = std::get<ModelTurn>(pre->items[0]).parts[0];
  // b is first set to 1 and then replaced in place by 2.5. c's compact array is spaced to [1,
  // {"k": null}], while the comma and colon inside a's string stay as they are.
  EXPECT_EQ(std::get<ToolCall>(part).arguments, "{\"b\": 2.5, \"a\": \"x, y: z\", \"c\": [1, {\"k\": null}]}");
  // A call with no arguments writes "{}".
  EXPECT_EQ(std::get<ToolCall>(std::get<ModelTurn>(pre_pass({call("g", {})})->items[0]).parts[0]).arguments,
            "{}");
}

TEST(HarmonyRender, ModelTurnsAndHistory) {
  // A rendered call puts the recipient in the header and uses the commentary channel with a json
  // marker, and it closes with call instead of end.
  const std::string weather = "<|start|>assistant to=functions.get_weather<|channel|>commentary json<|message|>"
                              "{\"city\": \"Paris\"}<|call|>";
  struct Row {
    std::vector<Message> messages;
    std::string expected_after_system;
  };
  const Row rows[] = {
      // Thinking only, not kept: an empty final message.
      {{user("q"), thinking("t"), user("q2")},
       "<|start|>user<|message|>q<|end|><|start|>assistant<|channel|>final<|message|><|end|>"
       "<|start|>user<|message|>q2<|end|>"},
      // A final answer followed by a later final answer loses its thinking.
      {{user("q"), thinking("t1"), model("a1"), user("q2"), thinking("t2"), model("a2")},
       "<|start|>user<|message|>q<|end|><|start|>assistant<|channel|>final<|message|>a1<|end|>"
       "<|start|>user<|message|>q2<|end|><|start|>assistant<|channel|>final<|message|>a2<|end|>"},
      // Text before a tool call goes to commentary; the call turn after the last final
      // answer keeps its thinking.
      {{user("q"), model("a"), user("q2"), thinking("plan"), model("let me check"),
        call("get_weather", {{"city", "\"Paris\""}}), tool("sunny", "get_weather")},
       "<|start|>user<|message|>q<|end|><|start|>assistant<|channel|>final<|message|>a<|end|>"
       "<|start|>user<|message|>q2<|end|><|start|>assistant<|channel|>analysis<|message|>plan<|end|>"
       "<|start|>assistant<|channel|>commentary<|message|>let me check<|end|>" +
           weather +
           "<|start|>functions.get_weather to=assistant<|channel|>commentary<|message|>\"sunny\"<|end|>"},
      // A tool-calling turn before the last final answer loses its thinking.
      {{user("q"), thinking("plan"), call("get_weather", {{"city", "\"Paris\""}}), tool("sunny", "get_weather"),
        thinking("t"), model("done")},
       "<|start|>user<|message|>q<|end|>" + weather +
           "<|start|>functions.get_weather to=assistant<|channel|>commentary<|message|>\"sunny\"<|end|>"
           "<|start|>assistant<|channel|>final<|message|>done<|end|>"},
      // A call turn without any final answer keeps its thinking; end sampling is skipped.
      {{thinking("plan"), call("get_weather", {{"city", "\"Paris\""}}), end_sampling()},
       "<|start|>assistant<|channel|>analysis<|message|>plan<|end|>" + weather},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(render_text(rows[i].messages), kSystem + rows[i].expected_after_system) << i;
  }
}

TEST(HarmonyRender, ContinuationMode) {
  struct Row {
    std::vector<Message> messages;
    std::string expected;
  };
  // The output starts right after "<|start|>assistant", so a first call begins with " to=". A
  // final message closes with return, a later message in the same turn opens with its own start
  // header, and text before a call goes to commentary.
  const Row rows[] = {
      {{model("x")}, "<|channel|>final<|message|>x<|return|>"},
      {{thinking("t"), model("x"), end_sampling()},
       "<|channel|>analysis<|message|>t<|end|><|start|>assistant<|channel|>final<|message|>x<|return|>"},
      {{call("f", {{"a", "1"}})}, " to=functions.f<|channel|>commentary json<|message|>{\"a\": 1}<|call|>"},
      {{thinking("t"), call("f", {})},
       "<|channel|>analysis<|message|>t<|end|><|start|>assistant to=functions.f<|channel|>commentary json"
       "<|message|>{}<|call|>"},
      {{model("note"), call("f", {})},
       "<|channel|>commentary<|message|>note<|end|><|start|>assistant to=functions.f<|channel|>commentary json"
       "<|message|>{}<|call|>"},
      {{end_sampling()}, "<|channel|>final<|message|><|return|>"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(render_text(rows[i].messages, true), rows[i].expected) << i;
}

TEST(HarmonyRender, Errors) {
  chat::ImagePointer image;
  image.location = "img.png";
  chat::InvokeTool text_form;
  text_form.name = "f\"n";
  text_form.text = "raw";
  struct Row {
    std::vector<Message> messages;
    RenderError::Kind kind;
    std::string text;
  };
  // A system message after another message is refused. Text-form calls and misplaced content kinds
  // are refused as unsupported, with debug text naming where each was found. Bad call arguments
  // and bad tool parameters reuse the JSON reader's error text.
  const Row rows[] = {
      {{user("u"), system_msg("s")}, RenderError::Kind::Other, "Harmony takes a system message only as the first message"},
      {{msg(AuthorKind::Model, text_form)}, RenderError::Kind::UnsupportedContentType,
       "Harmony cannot render text-form tool call \"f\\\"n\""},
      {{msg(AuthorKind::Model, image)}, RenderError::Kind::UnsupportedContentType,
       "Harmony cannot render " + chat::debug_text(chat::Content{image}) + " in a model turn"},
      {{msg(AuthorKind::Model, chat::ToolError{"e"})}, RenderError::Kind::UnsupportedContentType,
       "Harmony cannot render ToolError(ToolError { text: \"e\" }) in a model turn"},
      {{msg(AuthorKind::Model, chat::ThinkingEffort{500})}, RenderError::Kind::UnsupportedContentType,
       "Harmony cannot render ThinkingEffort(ThinkingEffort { millieffort: 500 }) in a model turn"},
      {{msg(AuthorKind::User, image)}, RenderError::Kind::UnsupportedContentType,
       "Harmony cannot render " + chat::debug_text(chat::Content{image}) + " as user text"},
      {{user("a"), msg(AuthorKind::User, chat::Thinking{"t"})}, RenderError::Kind::UnsupportedContentType,
       "Harmony cannot render Thinking(Thinking { text: \"t\" }) as user text"},
      {{msg(AuthorKind::Tool, chat::Thinking{"t"}, "f")}, RenderError::Kind::UnsupportedContentType,
       "Harmony cannot render Thinking(Thinking { text: \"t\" }) as tool result"},
      {{msg(AuthorKind::System, chat::ThinkingEffort{1})}, RenderError::Kind::UnsupportedContentType,
       "Harmony cannot render ThinkingEffort(ThinkingEffort { millieffort: 1 }) as system instructions"},
      {{call("f", {{"a", "{bad"}})}, RenderError::Kind::JsonError,
       base::read_json("{bad").error().to_text()},
      {{declare({spec("f", "", "")}), user("u")}, RenderError::Kind::JsonError, base::read_json("").error().to_text()},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const RenderError error = render_error(rows[i].messages);
    EXPECT_EQ(error.kind(), rows[i].kind) << i;
    EXPECT_EQ(error.payload(), rows[i].text) << i;
  }
  // Only the prefix of the image's debug text is pinned; the rows above compare against debug_text
  // itself.
  EXPECT_EQ(chat::debug_text(chat::Content{image}).rfind("ImagePointer(ImagePointer { ", 0), 0u);
}

TEST(HarmonyRender, TokenSpansAndFrameworkOperations) {
  const auto tok = harmony_fake_tokenizer();
  const GptOssRenderer renderer(tok, HarmonyReasoningEffort::Medium, "2025-06-28");
  const std::vector<Message> messages = {user("hi"), model("hello")};

  auto spans = renderer.render(messages);
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 1u);  // adjacent text spans are joined
  const std::string spelled = spell(*renderer.render_harmony_conversation(messages, false));
  // The single joined span holds exactly the encoding of the spelled conversation.
  EXPECT_EQ(ids_of(*spans), tok->encode_with_special_tokens(spelled).value());

  auto prefix = renderer.generation_prefix();
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(ids_of(*prefix), tok->encode_with_special_tokens("<|start|>assistant").value());

  auto completion = renderer.render_for_completion(messages);
  ASSERT_TRUE(completion.has_value());
  // render_for_completion is the conversation followed by the generation prefix.
  EXPECT_EQ(ids_of(*completion), tok->encode_with_special_tokens(spelled + "<|start|>assistant").value());

  EXPECT_EQ(renderer.stop(), render::StopCondition::token_ids({tok->special_id("return"), tok->special_id("call"),
                                                               tok->special_id("endoftext")}));
  // The "text" content kind uses the default stop condition.
  EXPECT_EQ(renderer.stop_for_content_kind("text").value(), renderer.stop());
  EXPECT_EQ(renderer.tokenizer(), tok);
  // The effort variant is refused with an Other error that names the renderer.
  EXPECT_EQ(renderer.render_for_completion_with_effort(messages, 0.5).error(),
            RenderError::other("thinking effort is not supported by druvo_harmony::renderer::GptOssRenderer"));

  // The next message after a history: what follows the system message, then the prefix.
  auto next = renderer.render_next_message(messages, std::vector<Message>{user("more")});
  ASSERT_TRUE(next.has_value()) << next.error().to_text();
  EXPECT_EQ(ids_of(*next), tok->encode_with_special_tokens("<|start|>user<|message|>more<|end|><|start|>assistant").value());
}

TEST(HarmonyRender, MessageLossWeight) {
  const GptOssRenderer renderer = make_renderer();
  struct Row {
    Message message;
    bool trained;
  };
  // No metadata counts as trained. A weight of zero, a negative or NaN weight, one that is 0.0 as
  // a float, end-sampling, user and tool messages do not.
  const Row rows[] = {
      {model("x"), true},
      {with_weight(model("x"), 0.5), true},
      {with_weight(model("x"), 0.0), false},
      {with_weight(model("x"), -1.0), false},
      {with_weight(model("x"), std::nan("")), false},
      {with_weight(model("x"), 1e-50), false},  // rounds to 0.0 as a 32-bit float
      {end_sampling(), false},
      {user("x"), false},
      {tool("x", "f"), false},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(renderer.message_loss_weight(rows[i].message), rows[i].trained) << i;
}

TEST(HarmonyRender, MissingSpecialTokenStops) {
  // The tokenizer knows only start, message and end, so call, return, endoftext, channel and
  // constrain have no ids.
  const GptOssRenderer renderer(druvo::testing::FakeTokenizer::make_shared({"start", "message", "end"}),
                                HarmonyReasoningEffort::Low, "d");
  // stop() must throw rather than return. Only the "Harmony token exists" fragment of its message
  // is matched.
  try {
    (void)renderer.stop();
    ADD_FAILURE() << "stop() did not stop";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Harmony token exists"), std::string::npos) << e.what();
  }
  // Rendering reports the encoder's own error for a missing special.
  auto spans = renderer.render(std::vector<Message>{model("x")});
  ASSERT_FALSE(spans.has_value());
  // Rendering a model message needs one of the missing specials, and that failure surfaces as an
  // EncodingError.
  EXPECT_EQ(spans.error().kind(), RenderError::Kind::EncodingError);
}

}  // namespace
}  // namespace druvo::formats::harmony
