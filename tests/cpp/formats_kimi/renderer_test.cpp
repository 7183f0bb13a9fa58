// The Kimi K2 and K2.5 renderers: turns, headers, reasoning history, tool calls and
// results, images, prefixes, stop tokens, action rendering and errors. Expected texts
// show every special token as "[name]" (see kimi_fixtures.h).
#include "formats/kimi/renderer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/panic.h"
#include "kimi_fixtures.h"
#include "media/image_tokenizers.h"

namespace druvo::formats::kimi {
namespace {

using namespace testing;
using Msgs = std::vector<Message>;

// The default K2 system turn as structure() writes it.
const std::string kSystem =
    "[im_system]system[im_middle]You are Kimi, an AI assistant created by Moonshot AI.[im_end]";

// k2 drops earlier reasoning and k2_keep keeps it. Among the K2.5 renderers, k25 has thinking on
// and drops reasoning, k25_keep keeps it, and k25_off has thinking turned off.
class KimiRendererTest : public ::testing::Test {
 protected:
  KimiK2Renderer k2{k2_tokenizer(), true};
  KimiK2Renderer k2_keep{k2_tokenizer(), false};
  KimiK25Renderer k25{k25_tokenizer(), true, true};
  KimiK25Renderer k25_keep{k25_tokenizer(), true, false};
  KimiK25Renderer k25_off{k25_tokenizer(), false, true};

  // Returns "(error)" on failure, so a row fails by a text mismatch instead of reading an empty
  // result.
  static std::string written(const KimiRenderer& r, const Msgs& messages) {
    auto spans = r.render(messages);
    EXPECT_TRUE(spans.has_value()) << (spans ? "" : spans.error().to_text());
    if (!spans) return "(error)";
    return structure(*r.tokenizer(), *spans);
  }
  // Turns render segments into spans, so render_action output can be shown in the same written
  // form.
  static std::string written_segments(const KimiRenderer& r, const std::vector<chat::RenderSegment>& segments) {
    auto spans = r.encode_segments(segments);
    EXPECT_TRUE(spans.has_value());
    return spans ? structure(*r.tokenizer(), *spans) : "(error)";
  }
  static std::string action(const KimiRenderer& r, const Msgs& run) {
    auto segments = r.render_action(run);
    EXPECT_TRUE(segments.has_value()) << (segments ? "" : segments.error().to_text());
    return segments ? written_segments(r, *segments) : "(error)";
  }
  // The error's text form, or "(no error)", so rows can compare strings either way.
  static std::string error_of(const KimiRenderer& r, const Msgs& messages) {
    auto spans = r.render(messages);
    return spans ? "(no error)" : spans.error().to_text();
  }
};

// K2 writes its default system turn even for no messages, while K2.5 gives no spans at all.
TEST_F(KimiRendererTest, EmptyConversationAndDefaultSystemTurn) {
  EXPECT_EQ(written(k2, {}), kSystem);
  auto empty = k25.render(Msgs{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  struct Row {
    Msgs messages;
    std::string k2;
  };
  // A system message of its own replaces the default turn. A tool result without an author name is
  // headed "tool". A declaration is moved ahead of the system turn.
  const Row rows[] = {
      {{system_msg("Be brief."), user("Hi")}, "[im_system]system[im_middle]Be brief.[im_end][im_user]user[im_middle]Hi[im_end]"},
      {{user("Hi")}, kSystem + "[im_user]user[im_middle]Hi[im_end]"},
      {{with_call_id(tool("22C"), "c1")}, kSystem + "[im_system]tool[im_middle]## Return of c1\n22C[im_end]"},
      // Declarations come first, then the default system turn, wherever they stand.
      {{user("Hi"), declare({spec("f", "", "{}")})},
       "[im_system]tool_declare[im_middle]" R"([{"function":{"description":"","name":"f","parameters":{}},"type":"function"}])"
       "[im_end]" +
           kSystem + "[im_user]user[im_middle]Hi[im_end]"},
  };
  for (const Row& row : rows) EXPECT_EQ(written(k2, row.messages), row.k2);
  // K2.5 writes no default system turn.
  EXPECT_EQ(written(k25, {user("Hi")}), "[im_user]user[im_middle]Hi[im_end]");
}

// Consecutive messages from one author share a turn when neither has a message id or both have the
// same id. Different ids, or an id on only one of them, start a new turn. Tool messages without
// ids stand alone. Tool messages sharing an id write only the first header and "## Return of"
// line, followed by the bodies joined ("r1r2").
TEST_F(KimiRendererTest, TurnGrouping) {
  const std::string body = "[im_user]user[im_middle]ab[im_end]";
  const std::string two = "[im_user]user[im_middle]a[im_end][im_user]user[im_middle]b[im_end]";
  struct Row {
    Msgs messages;
    std::string written;
  };
  const Row rows[] = {
      {{user("a"), user("b")}, body},
      {{with_message_id(user("a"), 1), with_message_id(user("b"), 2)}, two},
      {{with_message_id(user("a"), 7), with_message_id(user("b"), 7)}, body},
      {{with_message_id(user("a"), 1), user("b")}, two},
      // Tool messages without a message id: one turn each.
      {{with_call_id(tool("r1", "f"), "c1"), with_call_id(tool("r2", "g"), "c2")},
       "[im_system]f[im_middle]## Return of c1\nr1[im_end][im_system]g[im_middle]## Return of c2\nr2[im_end]"},
      // With the same message id: one turn, only the first id written.
      {{with_message_id(with_call_id(tool("r1", "f"), "c1"), 3), with_message_id(with_call_id(tool("r2"), "c2"), 3)},
       "[im_system]f[im_middle]## Return of c1\nr1r2[im_end]"},
      // An empty author name gives an empty header text.
      {{with_call_id(tool("r", ""), "c")}, "[im_system][im_middle]## Return of c\nr[im_end]"},
      // The end-of-turn message joins the model turn and writes nothing, even under
      // another message id.
      {{model("a"), with_message_id(end_sampling(), 9)}, "[im_assistant]assistant[im_middle][<think>][</think>]a[im_end]"},
      // Reasoning and tool calls in a user turn are not written.
      {{user("a"), msg(AuthorKind::User, chat::Thinking{"t"}), msg(AuthorKind::User, invoke("f", {}, "c"))},
       "[im_user]user[im_middle]a[im_end]"},
  };
  // Every row uses k25, so no default system turn appears in the expected texts.
  for (const Row& row : rows) EXPECT_EQ(written(k25, row.messages), row.written);
}

TEST_F(KimiRendererTest, ReasoningHistory) {
  const auto weather = call("get_weather", {{"city", "\"Paris\""}}, "c0");
  const std::string call_section =
      "[tool_calls_section_begin][tool_call_begin]c0[tool_call_argument_begin]{\"city\": \"Paris\"}"
      "[tool_call_end][tool_calls_section_end]";
  const Msgs mixed = {user("q1"), thinking("r1"), model("a1"), user("q2"), thinking("r2"), weather,
                      with_call_id(tool("22C", "get_weather"), "c0")};
  const std::string u1 = "[im_user]user[im_middle]q1[im_end]";
  const std::string u2 = "[im_user]user[im_middle]q2[im_end]";
  const std::string result = "[im_system]get_weather[im_middle]## Return of c0\n22C[im_end]";
  // Every model turn has the think pair, even when the reasoning between the tags is empty.
  auto turn = [](const std::string& reasoning, const std::string& rest) {
    return "[im_assistant]assistant[im_middle][<think>]" + reasoning + "[</think>]" + rest + "[im_end]";
  };

  // The last plain model turn and every turn before it lose their reasoning; the tool
  // turn after it keeps it.
  EXPECT_EQ(written(k2, mixed), kSystem + u1 + turn("", "a1") + u2 + turn("r2", call_section) + result);
  // k2_keep also keeps r1 in the earlier plain turn.
  EXPECT_EQ(written(k2_keep, mixed), kSystem + u1 + turn("r1", "a1") + u2 + turn("r2", call_section) + result);
  // K2.5 drops reasoning by the same rule and only omits the system turn.
  EXPECT_EQ(written(k25, mixed), u1 + turn("", "a1") + u2 + turn("r2", call_section) + result);
  // Without thinking support no turn keeps reasoning, and every model turn has the pair.
  EXPECT_EQ(written(k25_off, mixed), u1 + turn("", "a1") + u2 + turn("", call_section) + result);

  // A conversation ending in a plain answer writes no reasoning at all.
  const Msgs plain_last = {user("q"), thinking("r1"), weather, with_call_id(tool("22C", "get_weather"), "c0"),
                           thinking("r2"), model("a")};
  // The plain answer "a" is the last plain model turn, so it and every turn before it lose their
  // reasoning. k25_keep keeps both r1 and r2.
  EXPECT_EQ(written(k25, plain_last), "[im_user]user[im_middle]q[im_end]" + turn("", call_section) + result +
                                          turn("", "a"));
  EXPECT_EQ(written(k25_keep, plain_last), "[im_user]user[im_middle]q[im_end]" + turn("r1", call_section) + result +
                                               turn("r2", "a"));
  // Only tool turns: all keep their reasoning. Several reasoning messages run together.
  const Msgs only_tools = {user("q"), thinking("r1"), thinking("r2"), weather};
  // There is no plain model turn, so nothing is dropped, and the two reasoning messages join as
  // "r1r2".
  EXPECT_EQ(written(k2, only_tools), kSystem + "[im_user]user[im_middle]q[im_end]" + turn("r1r2", call_section));
}

// With no id of its own, a call takes its id from metadata, and the first "tool_call_id" entry
// wins: "meta-id", not "second".
TEST_F(KimiRendererTest, ToolCalls) {
  chat::InvokeTool from_metadata = invoke("f", {}, std::nullopt);
  from_metadata.metadata = {{"other", "x"}, {"tool_call_id", "meta-id"}, {"tool_call_id", "second"}};
  struct Row {
    chat::InvokeTool call;
    std::string written;
  };
  const Row rows[] = {
      {from_metadata, "[tool_call_begin]meta-id[tool_call_argument_begin]{}[tool_call_end]"},
      // An empty own id is used as it is.
      {invoke("f", {}, ""), "[tool_call_begin][tool_call_argument_begin]{}[tool_call_end]"},
      // Values are re-spaced; member order, numbers and strings stay as written; names
      // are JSON strings.
      {invoke("f", {{"a", " {\"z\" :1.50,\n\"b\":[1,\"\\u00e9\\/\"]} "}, {"q\"\n", "true"}}, "id"),
       "[tool_call_begin]id[tool_call_argument_begin]{\"a\": {\"z\": 1.50, \"b\": [1, \"\xc3\xa9/\"]}, "
       "\"q\\\"\\n\": true}[tool_call_end]"},
  };
  // Each call is wrapped in a model turn with an empty think pair and a tool section.
  for (const Row& row : rows) {
    EXPECT_EQ(written(k25, {msg(AuthorKind::Model, row.call)}),
              "[im_assistant]assistant[im_middle][<think>][</think>][tool_calls_section_begin]" + row.written +
                  "[tool_calls_section_end][im_end]");
  }
}

// Rows match by prefix, because several messages end with detail from the JSON reader.
TEST_F(KimiRendererTest, Errors) {
  // A call with only text and no name. The missing-id message therefore shows an empty name
  // between two spaces.
  chat::InvokeTool text_form;
  text_form.text = "raw";
  chat::InvokeTool text_form_with_id = text_form;
  text_form_with_id.tool_call_id = "c";
  chat::AudioPointer audio;
  audio.location = "a.wav";
  struct Row {
    const KimiRenderer* renderer;
    Msgs messages;
    chat::RenderError::Kind kind;
    std::string text;
  };
  // "1 2" fails because content follows the first value. Empty parameters fail serialization with
  // the JsonError kind, not Other.
  const Row rows[] = {
      {&k2, {msg(AuthorKind::User, audio)}, chat::RenderError::Kind::UnsupportedContentType,
       "Unsupported content type: Kimi K2 cannot render AudioPointer(AudioPointer { location: \"a.wav\", format: Wav, "
       "num_frames: 0, sample_rate: 0 }) as visible content"},
      {&k25, {msg(AuthorKind::Model, chat::ThinkingEffort{500})}, chat::RenderError::Kind::UnsupportedContentType,
       "Unsupported content type: Kimi K2.5 cannot render ThinkingEffort(ThinkingEffort { millieffort: 500 }) as "
       "visible content"},
      {&k2, {image(28, 28)}, chat::RenderError::Kind::Other, "Kimi K2 does not support images"},
      {&k2, {tool("r")}, chat::RenderError::Kind::Other, "Kimi K2 tool result is missing tool_call_id"},
      {&k25, {call("lookup", {}, std::nullopt)}, chat::RenderError::Kind::Other,
       "Kimi K2.5 tool call lookup is missing tool_call_id"},
      {&k25, {msg(AuthorKind::Model, text_form_with_id)}, chat::RenderError::Kind::Other,
       "Kimi K2.5 cannot render text-form tool call "},
      // The id is checked first.
      {&k25, {msg(AuthorKind::Model, text_form)}, chat::RenderError::Kind::Other,
       "Kimi K2.5 tool call  is missing tool_call_id"},
      {&k2, {call("f", {{"x", "not json"}}, "c")}, chat::RenderError::Kind::Other,
       "invalid JSON for Kimi tool arg x: "},
      {&k2, {call("f", {{"x", "1 2"}}, "c")}, chat::RenderError::Kind::Other, "invalid JSON for Kimi tool arg x: "},
      {&k2, {declare({spec("f", "", "")})}, chat::RenderError::Kind::JsonError, "JSON serialization failed: "},
  };
  for (const Row& row : rows) {
    auto spans = row.renderer->render(row.messages);
    ASSERT_FALSE(spans.has_value()) << row.text;
    EXPECT_EQ(spans.error().kind(), row.kind) << row.text;
    EXPECT_TRUE(spans.error().to_text().starts_with(row.text)) << spans.error().to_text();
  }
  // Both renderers reject any effort, and the message names the renderer type.
  auto effort = k2.render_for_completion_with_effort(Msgs{user("q")}, 0.5);
  ASSERT_FALSE(effort.has_value());
  EXPECT_EQ(effort.error().to_text(), "thinking effort is not supported by druvo_kimi::k2::KimiK2Renderer");
  effort = k25.render_for_completion_with_effort(Msgs{user("q")}, 0.5);
  ASSERT_FALSE(effort.has_value());
  EXPECT_EQ(effort.error().to_text(), "thinking effort is not supported by druvo_kimi::k2::KimiK25Renderer");
}

// K2's prefix stops after im_middle. K2.5 with thinking opens "<think>", and with thinking off it
// writes the pair already closed.
TEST_F(KimiRendererTest, GenerationPrefixAndCompletion) {
  EXPECT_EQ(structure(*k2.tokenizer(), k2.generation_prefix().value()), "[im_assistant]assistant[im_middle]");
  EXPECT_EQ(structure(*k25.tokenizer(), k25.generation_prefix().value()),
            "[im_assistant]assistant[im_middle][<think>]");
  EXPECT_EQ(structure(*k25_off.tokenizer(), k25_off.generation_prefix().value()),
            "[im_assistant]assistant[im_middle][<think>][</think>]");
  // The rendered conversation and the generation prefix come back merged into one span.
  auto prompt = k2.render_for_completion(Msgs{user("Hi")});
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(prompt->size(), 1u);  // one coalesced span
  EXPECT_EQ(structure(*k2.tokenizer(), *prompt), kSystem + "[im_user]user[im_middle]Hi[im_end][im_assistant]assistant[im_middle]");
}

// The new messages are rendered after the history, followed by the generation prefix. The full
// rendering must begin with the rendering of an empty conversation, which for K2 is the default
// system turn. A different system text, or declarations moved to the front, change that beginning
// and fail.
TEST_F(KimiRendererTest, NextMessageAgainstTheK2Envelope) {
  auto user_turn = k2.render_next_message(Msgs{user("a")}, Msgs{user("b")});
  ASSERT_TRUE(user_turn.has_value());
  EXPECT_EQ(structure(*k2.tokenizer(), *user_turn), "[im_user]user[im_middle]b[im_end][im_assistant]assistant[im_middle]");

  const std::string envelope_error = "next-message rendering does not begin with the empty-conversation envelope";
  for (const Msgs& new_messages : {Msgs{system_msg("Be brief.")}, Msgs{declare({spec("f", "", "{}")}), user("b")}}) {
    auto spans = k2.render_next_message(Msgs{}, new_messages);
    ASSERT_FALSE(spans.has_value());
    EXPECT_EQ(spans.error().to_text(), envelope_error);
  }
  // A system message with exactly the default text renders the envelope itself.
  auto same = k2.render_next_message(Msgs{}, Msgs{system_msg(std::string(KimiRenderer::kDefaultSystemText))});
  ASSERT_TRUE(same.has_value());
  // Nothing new is written beyond the prefix.
  EXPECT_EQ(structure(*k2.tokenizer(), *same), "[im_assistant]assistant[im_middle]");
}

// Both renderers stop at im_end. K2 stops at "</think>" only for the kind spelled exactly
// "thinking"; other case, trailing space or no kind fall back to im_end. K2.5 ignores the kind.
TEST_F(KimiRendererTest, StopTokens) {
  const auto& tok = *k2.tokenizer();
  const TokenId im_end = tok.encode_special("im_end").value();
  const TokenId end_think = tok.encode_special("</think>").value();
  EXPECT_EQ(k2.stop(), render::StopCondition::token_ids({im_end}));
  EXPECT_EQ(k25.stop(), render::StopCondition::token_ids({k25.tokenizer()->encode_special("im_end").value()}));
  EXPECT_EQ(k2.stop_for_content_kind("thinking").value(), render::StopCondition::token_ids({end_think}));
  for (auto kind : {std::optional<std::string_view>("Thinking"), std::optional<std::string_view>("thinking "),
                    std::optional<std::string_view>()}) {
    EXPECT_EQ(k2.stop_for_content_kind(kind).value(), render::StopCondition::token_ids({im_end}));
  }
  EXPECT_EQ(k25.stop_for_content_kind("thinking").value(), k25.stop());

  // A vocabulary without "</think>" makes the thinking stop an error value. A vocabulary without
  // im_end makes stop() raise PanicError instead.
  KimiK2Renderer no_think(fake_kimi({"</think>"}), true);
  auto missing = no_think.stop_for_content_kind("thinking");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_text(), "Tokenizer encoding failed: Special token not found: </think>");

  KimiK25Renderer no_end(fake_kimi({"im_end"}), true, true);
  try {
    (void)no_end.stop();
    ADD_FAILURE() << "stop() without im_end must stop the operation";
  } catch (const druvo::PanicError& e) {
    EXPECT_EQ(e.message(), "Kimi tokenizer has im_end: SpecialTokenNotFound(\"im_end\")");
  }
}

// An action is the model's continuation after the generation prefix. K2's prefix has no "<think>",
// so the action writes it. K2.5's prefix already opens it, so the action starts with the
// reasoning. With thinking off the pair is already closed, so only the answer is written.
TEST_F(KimiRendererTest, RenderAction) {
  const Msgs reasoning_then_text = {thinking("r"), model("a")};
  EXPECT_EQ(action(k2, reasoning_then_text), "[<think>]r[</think>]a[im_end]");
  // The keep flag does not matter here: reasoning inside an action is always written.
  EXPECT_EQ(action(k2, reasoning_then_text), action(k2_keep, reasoning_then_text));
  EXPECT_EQ(action(k25, reasoning_then_text), "r[</think>]a[im_end]");
  EXPECT_EQ(action(k25_off, reasoning_then_text), "a[im_end]");
  EXPECT_EQ(action(k25, {}), "");

  // Later turns have their header and open their own reasoning.
  const Msgs two_turns = {with_message_id(thinking("r1"), 1), with_message_id(model("a1"), 1),
                          with_message_id(thinking("r2"), 2), with_message_id(model("a2"), 2)};
  // A later turn writes its own header and prefix, which opens its own reasoning.
  EXPECT_EQ(action(k25, two_turns), "r1[</think>]a1[im_end][im_assistant]assistant[im_middle][<think>]r2[</think>]a2[im_end]");
  EXPECT_EQ(action(k25_off, two_turns), "a1[im_end][im_assistant]assistant[im_middle][<think>][</think>]a2[im_end]");

  // Any non-model message fails, even one after a model message. The message names the author
  // kind.
  for (const Msgs& run : {Msgs{model("a"), user("b")}, Msgs{user("b")}}) {
    auto failed = k2.render_action(run);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_text(), "Kimi action contains non-model turn User");
  }
  auto tool_turn = k25.render_action(Msgs{with_call_id(tool("r"), "c")});
  ASSERT_FALSE(tool_turn.has_value());
  EXPECT_EQ(tool_turn.error().to_text(), "Kimi action contains non-model turn Tool");
}

// Without an image tokenizer K2.5 rejects images as UnsupportedMediaType. A separate renderer gets
// the image tokenizer, so the k25 fixture stays without one.
TEST_F(KimiRendererTest, K25Images) {
  const Msgs messages = {image(640, 480), user("What is this?")};
  auto without = k25.render(messages);
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().kind(), chat::RenderError::Kind::UnsupportedMediaType);

  KimiK25Renderer with_images{k25_tokenizer(), true, true};
  with_images.with_image_tokenizer(std::make_shared<const media::NavitImageTokenizer>());
  auto spans = with_images.render(messages);
  ASSERT_TRUE(spans.has_value()) << spans.error().to_text();
  // 640 x 480 gives 23 x 18 merged patches.
  EXPECT_EQ(structure(*with_images.tokenizer(), *spans),
            "[im_user]user[im_middle][media_begin]image[media_content]<image:414>[media_end]What is this?[im_end]");
  // The image sits in a span of its own, between the text before it and the text after it.
  ASSERT_EQ(spans->size(), 3u);
  const auto& img = std::get<chat::ImageAssetPointerTokenSpan>((*spans)[1].span);
  EXPECT_EQ(img.location, "img.png");
  EXPECT_EQ(img.virtual_width, std::nullopt);

  // Images in model turns are visible content too.
  auto in_model = with_images.render(Msgs{msg(AuthorKind::Model, std::get<chat::ImagePointer>(*image(28, 28).content))});
  // A 28 x 28 image takes a single image token.
  ASSERT_TRUE(in_model.has_value());
  EXPECT_EQ(structure(*with_images.tokenizer(), *in_model),
            "[im_assistant]assistant[im_middle][<think>][</think>][media_begin]image[media_content]<image:1>"
            "[media_end][im_end]");
}

// A message trains only if it is a model message other than the end of turn and its weight is
// absent or above 0. NaN, negative and zero weights do not train.
TEST_F(KimiRendererTest, MessageLossWeight) {
  struct Row {
    Message message;
    bool trained;
  };
  const Row rows[] = {
      {model("a"), true},
      {with_weight(model("a"), 0.5), true},
      {with_weight(model("a"), 0.0), false},
      {with_weight(model("a"), -1.0), false},
      {with_weight(model("a"), std::nan("")), false},
      {with_weight(model("a"), 1e-50), false},  // rounds to 0.0 as a 32-bit float
      {end_sampling(), false},
      {user("a"), false},
      {with_call_id(tool("a"), "c"), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(k2.message_loss_weight(row.message), row.trained) << chat::debug_text(row.message);
    EXPECT_EQ(k25.message_loss_weight(row.message), row.trained) << chat::debug_text(row.message);
  }
}

// With thinking on, a parser starts in reasoning, so a bare "x" becomes Thinking. k25_off starts
// in the answer, so it becomes Text.
TEST_F(KimiRendererTest, NewParserFollowsTheThinkingFlag) {
  auto parse = [](const KimiRenderer& r, std::string_view spelled) {
    auto parser = r.new_parser();
    EXPECT_TRUE(parser.has_value());
    auto updates = parser->parse_tokens(r.tokenizer()->encode_with_special_tokens(spelled).value());
    EXPECT_TRUE(updates.has_value());
    std::vector<std::string> out;
    for (const auto& c : completed_contents(*updates)) out.push_back(chat::debug_text(c));
    return out;
  };
  const std::string end = chat::debug_text(chat::Content{chat::ModelEndSampling{}});
  EXPECT_EQ(parse(k2, "x<|im_end|>"), (std::vector<std::string>{"Thinking(Thinking { text: \"x\" })", end}));
  EXPECT_EQ(parse(k25, "x<|im_end|>"), (std::vector<std::string>{"Thinking(Thinking { text: \"x\" })", end}));
  EXPECT_EQ(parse(k25_off, "x<|im_end|>"), (std::vector<std::string>{"Text(Text { text: \"x\" })", end}));
}

}  // namespace
}  // namespace druvo::formats::kimi
