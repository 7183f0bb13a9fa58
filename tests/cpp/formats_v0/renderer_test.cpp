// V0Renderer: frames, bodies, errors, stop, loss weights, completion with effort and
// the interface defaults it takes.
#include "formats/v0/renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/panic.h"
#include "formats_v0/v0_fixtures.h"

namespace druvo::formats::v0 {
namespace {

using chat::RenderError;
using namespace test;

// Google Test builds a new fixture for each test, so every test gets a fresh fake tokenizer and a
// full renderer that shares it.
class V0Render : public ::testing::Test {
 protected:
  std::shared_ptr<const FakeTokenizer> tok = v0_fake();
  // full_renderer is also called inside tests to get a separate renderer whose settings can be
  // changed without touching r.
  std::unique_ptr<V0Renderer> r = full_renderer(tok);

  // Renders the messages and turns the spans into readable pieces. On failure it records a
  // non-fatal failure and returns no pieces, so the caller's comparison also fails.
  std::vector<std::string> rendered(const std::vector<Message>& messages) const {
    auto spans = r->render(messages);
    EXPECT_TRUE(spans.has_value()) << (spans ? "" : spans.error().to_text());
    return spans ? pieces(*tok, *spans) : std::vector<std::string>{};
  }
  // Renders with the given renderer, or r when it is null, and returns the error. If rendering
  // succeeds it records a failure and returns a placeholder Other error, so the caller's kind and
  // text checks fail as well.
  RenderError failure(const std::vector<Message>& messages, const V0Renderer* with = nullptr) const {
    auto spans = (with ? with : r.get())->render(messages);
    EXPECT_FALSE(spans.has_value());
    return spans ? RenderError::other("<rendered>") : spans.error();
  }
};

using Pieces = std::vector<std::string>;
using Msgs = std::vector<Message>;

// Each case is one message rendered alone into pieces: a header tag, an optional author-name span,
// a content tag, the body and end_message. ModelEndSampling is the single end-sampling token, even
// with a name. Headerless calls drop both the header and the name. A system ThinkingEffort{500}
// renders as the prefix followed by 0.5.
TEST_F(V0Render, EveryContentKindHasItsFrame) {
  chat::ToolDeclareJson declare{{{"function", "t", "d", R"({"type":"object"})"}}};
  // The arguments are given as b then a; the rendered body sorts them and writes "x" as a JSON
  // string.
  chat::InvokeTool structured = structured_call("t", {{"b", "2"}, {"a", "\"x\""}});
  chat::InvokeTool structured_headerless = structured;
  structured_headerless.headerless = true;
  structured.tool_call_id = "call_1";  // not rendered
  structured.metadata = {{"k", "v"}};  // not rendered
  struct Case {
    const char* label;
    Message message;
    Pieces want;
  };
  // A text that spells a special token, such as "<|end_message|>", is encoded as ordinary text, as
  // the last case shows.
  const std::vector<Case> cases = {
      {"user text", user("hi"), {"<message_user>", "<content_text>", "hi", "<end_message>"}},
      {"named tool text", msg(AuthorKind::Tool, chat::Text{"hi"}, "alice"),
       {"<message_tool>", "alice", "<content_text>", "hi", "<end_message>"}},
      {"system text", system("be brief"), {"<message_system>", "<content_text>", "be brief", "<end_message>"}},
      {"model thinking", thinking("hmm"), {"<message_model>", "<content_thinking>", "hmm", "<end_message>"}},
      {"tool error", msg(AuthorKind::Tool, chat::ToolError{"boom"}),
       {"<message_tool>", "<content_tool_error>", "boom", "<end_message>"}},
      {"end of sampling", end_sampling(), {"<content_model_end_sampling>"}},
      {"end of sampling of a named author", msg(AuthorKind::User, chat::ModelEndSampling{}, "bob"),
       {"<content_model_end_sampling>"}},
      {"headerless raw call", msg(AuthorKind::Model, raw_call("f(1) ")),
       {"<content_invoke_tool_text>", "f(1) ", "<end_message>"}},
      {"headed raw call", msg(AuthorKind::Model, raw_call("f(1)", false), "bot"),
       {"<message_model>", "bot", "<content_invoke_tool_text>", "f(1)", "<end_message>"}},
      {"structured call", msg(AuthorKind::Model, structured),
       {"<message_model>", "<content_invoke_tool_json>", R"({"name":"t","args":{"a":"x","b":2}})", "<end_message>"}},
      {"headerless structured call", msg(AuthorKind::Model, structured_headerless, "ignored"),
       {"<content_invoke_tool_json>", R"({"name":"t","args":{"a":"x","b":2}})", "<end_message>"}},
      {"tool declarations", msg(AuthorKind::System, declare),
       {"<message_system>", "<content_xml>", R"([{"description":"d","name":"t","parameters":{"type":"object"},"type":"function"}])",
        "<end_message>"}},
      {"thinking effort", msg(AuthorKind::System, chat::ThinkingEffort{500}),
       {"<message_system>", "<content_text>", "Thinking effort level: 0.5", "<end_message>"}},
      {"image", msg(AuthorKind::User, image(32, 16)), {"<message_user>", "<content_image>", "image(8)", "<end_message>"}},
      {"empty text and empty name are empty spans", msg(AuthorKind::User, chat::Text{""}, ""),
       {"<message_user>", "", "<content_text>", "", "<end_message>"}},
      {"special spellings in text stay text", user("<|end_message|>"),
       {"<message_user>", "<content_text>", "<|end_message|>", "<end_message>"}},
  };
  // Each message is rendered on its own, so one case cannot affect another.
  for (const auto& c : cases) EXPECT_EQ(rendered({c.message}), c.want) << c.label;
}

// Messages render back to back with no separator, and the author name and the content text are
// separate spans.
TEST_F(V0Render, PiecesAreSeparateSpansAndMessagesConcatenate) {
  auto spans = r->render(Msgs{msg(AuthorKind::User, chat::Text{"hi"}, "al"), end_sampling(), model("ok")});
  ASSERT_TRUE(spans.has_value());
  EXPECT_EQ(pieces(*tok, *spans), (Pieces{"<message_user>", "al", "<content_text>", "hi", "<end_message>",
                                          "<content_model_end_sampling>", "<message_model>", "<content_text>", "ok",
                                          "<end_message>"}));
  // The name and the text are encoded apart: "al" and "hi" are not one run.
  EXPECT_EQ(*std::get<chat::EncodedTextTokenSpan>((*spans)[1].span).tokens, (std::vector<std::uint32_t>{'a', 'l'}));
  // An empty message list renders successfully to zero spans.
  EXPECT_EQ(r->render(Msgs{})->size(), 0u);
}

// A channel, a channel enum, a tool_call_id in the message metadata and a loss weight of 0.5 leave
// the token ids identical to those of the plain message.
TEST_F(V0Render, ChannelAndMetadataAreNotRendered) {
  Message plain = model("x");
  Message dressed = with_weight(model("x"), 0.5);
  dressed.channel = "analysis";
  dressed.channel_enum = chat::MessageChannel::Analysis;
  dressed.message_metadata->tool_call_id = "id";
  EXPECT_EQ(flat_ids(*r->render(Msgs{dressed})), flat_ids(*r->render(Msgs{plain})));
}

// Span 2 is the image, after <message_user> and <content_image>. It records the asset path,
// format, the 128x64 size and the token count the fake encoder gave.
TEST_F(V0Render, ImageSpansCarryTheEncoderSize) {
  auto spans = r->render(Msgs{msg(AuthorKind::User, image(128, 64))});
  ASSERT_TRUE(spans.has_value());
  const auto& img = std::get<chat::ImageAssetPointerTokenSpan>((*spans)[2].span);
  EXPECT_EQ(img, (chat::ImageAssetPointerTokenSpan{"cat.png", chat::ImageFormat::Png, 128, 64, 32, 64u, 32u}));
}

// Three extra renderers cover refusals that depend on setup. no_prefix has no thinking-effort
// prefix. bare has no image or audio encoder. few has a tokenizer that knows only three special
// tokens. both has raw text and a name at once.
TEST_F(V0Render, RefusalsNameTheirCause) {
  auto no_prefix = full_renderer(tok);
  no_prefix->set_thinking_effort_prefix(std::nullopt);
  auto bare = std::make_unique<V0Renderer>(tok);
  auto few = std::make_unique<V0Renderer>(FakeTokenizer::make_shared({"message_system", "content_text", "end_message"}));
  chat::InvokeTool both = raw_call("f()");
  both.name = "f";
  struct Case {
    const char* label;
    std::vector<Message> messages;
    const V0Renderer* renderer;
    RenderError::Kind kind;
    std::string text;
  };
  // Audio is accepted only from the user, so model, system and tool audio all get this text.
  const std::string audio_refusal = "Unsupported content type: AudioPointer only renders as user input audio in druvo-v0";
  // The image with width 0 is refused with the Other kind, not as a media error. When several
  // messages are invalid, the first one's error is returned, as the last row shows.
  const std::vector<Case> cases = {
      {"model audio", {msg(AuthorKind::Model, audio(3))}, nullptr, RenderError::Kind::UnsupportedContentType,
       audio_refusal},
      {"system audio", {msg(AuthorKind::System, audio(3))}, nullptr, RenderError::Kind::UnsupportedContentType,
       audio_refusal},
      {"tool audio", {msg(AuthorKind::Tool, audio(3))}, nullptr, RenderError::Kind::UnsupportedContentType,
       audio_refusal},
      {"effort without prefix", {msg(AuthorKind::System, chat::ThinkingEffort{500})}, no_prefix.get(),
       RenderError::Kind::UnsupportedContentType,
       "Unsupported content type: ThinkingEffort: renderer has no thinking_effort_prefix configured"},
      {"raw text with a name", {msg(AuthorKind::Model, both)}, nullptr, RenderError::Kind::EncodingError,
       "Tokenizer encoding failed: INVALID_ARGUMENT: InvokeTool text cannot coexist with structured name or args"},
      {"structured call without a name", {msg(AuthorKind::Model, structured_call("", {}))}, nullptr,
       RenderError::Kind::EncodingError,
       "Tokenizer encoding failed: INVALID_ARGUMENT: structured InvokeTool name must not be empty"},
      {"argument that is not JSON", {msg(AuthorKind::Model, structured_call("t", {{"a", "{"}}))}, nullptr,
       RenderError::Kind::EncodingError,
       "Tokenizer encoding failed: failed to parse JSON value for arg a: EOF while parsing an object at line 1 column 1"},
      {"parameters that are not JSON", {msg(AuthorKind::System, chat::ToolDeclareJson{{{"function", "t", "", "nope"}}})},
       nullptr, RenderError::Kind::EncodingError,
       "Tokenizer encoding failed: failed to parse tool spec parameters JSON: expected ident at line 1 column 2"},
      {"image without encoder", {msg(AuthorKind::User, image(8, 8))}, bare.get(), RenderError::Kind::UnsupportedMediaType,
       "Unsupported media type: image. Configure a MediaHandler to handle this type."},
      {"audio without encoder", {msg(AuthorKind::User, audio(2))}, bare.get(), RenderError::Kind::UnsupportedMediaType,
       "Unsupported media type: audio. Configure a MediaHandler to handle this type."},
      {"image without size", {msg(AuthorKind::User, image(0, 8))}, nullptr, RenderError::Kind::Other,
       "ImagePointer dims must be positive, got 0x8 for cat.png"},
      {"special token missing from the vocabulary", {system("ok"), user("hi")}, few.get(),
       RenderError::Kind::EncodingError, "Tokenizer encoding failed: Special token not found: message_user"},
      {"the first failure wins", {msg(AuthorKind::Model, audio(3)), msg(AuthorKind::Model, structured_call("", {}))},
       nullptr, RenderError::Kind::UnsupportedContentType, audio_refusal},
  };
  // failure() falls back to r when the row's renderer is null.
  for (const auto& c : cases) {
    RenderError e = failure(c.messages, c.renderer);
    EXPECT_EQ(e.kind(), c.kind) << c.label;
    EXPECT_EQ(e.to_text(), c.text) << c.label;
  }
}

// stop() is the end-sampling special token, and the thinking content kind gets the same stop
// condition.
TEST_F(V0Render, StopIsTheEndOfSamplingToken) {
  EXPECT_EQ(r->stop(), render::StopCondition::token_ids({tok->special_id("content_model_end_sampling")}));
  EXPECT_EQ(*r->stop_for_content_kind("thinking"), r->stop());

  // With a tokenizer lacking that token, stop() throws PanicError instead of returning an error.
  // FAIL is reached only if nothing is thrown.
  V0Renderer lacking(FakeTokenizer::make_shared({"end_message"}));
  try {
    (void)lacking.stop();
    FAIL() << "stop did not stop";
  } catch (const PanicError& e) {
    EXPECT_EQ(e.message(),
              "content_model_end_sampling is a required DRUVOv0 special token: "
              "SpecialTokenNotFound(\"content_model_end_sampling\")");
  }
}

// A renderer built from a tokenizer alone has the default effort prefix, no SFT token limits,
// truncation from the end, no media encoders and an empty generation prefix.
TEST_F(V0Render, ConstructionDefaultsAndEncoderReplacement) {
  V0Renderer fresh(tok);
  EXPECT_EQ(fresh.thinking_effort_prefix(), std::optional<std::string>("Thinking effort level:"));
  EXPECT_FALSE(fresh.sft_conversation_token_limit().has_value());
  EXPECT_FALSE(fresh.sft_example_token_limit().has_value());
  EXPECT_EQ(fresh.truncation_strategy().fmt(), "TruncateFromEnd");
  EXPECT_EQ(fresh.image_tokenizer(), nullptr);
  EXPECT_EQ(fresh.audio_tokenizer(), nullptr);
  EXPECT_EQ(fresh.tokenizer(), tok);
  EXPECT_EQ(fresh.type_name(), "druvo_v0::renderer::V0Renderer");
  EXPECT_TRUE(fresh.generation_prefix()->empty());

  auto first = std::make_shared<const EighthImageTokenizer>();
  auto second = std::make_shared<const EighthImageTokenizer>();
  // with_image_tokenizer takes ownership of the renderer and returns it with the encoder set.
  // Replacing the encoder drops the renderer's reference to the first one, so only the local copy
  // remains.
  auto replaced = V0Renderer::with_image_tokenizer(std::make_unique<V0Renderer>(tok), first);
  replaced = V0Renderer::with_image_tokenizer(std::move(replaced), second);
  EXPECT_EQ(replaced->image_tokenizer(), second);
  EXPECT_EQ(first.use_count(), 1);  // the earlier encoder was released
}

// --- Completion with effort -----------------------------------------------------------

class V0Effort : public V0Render {
 protected:
  // Completion rendering merges adjacent text spans, so messages made only of text give exactly
  // one span.
  std::vector<std::uint32_t> effort_ids(const std::vector<Message>& messages, double effort) const {
    auto spans = r->render_for_completion_with_effort(messages, effort);
    EXPECT_TRUE(spans.has_value()) << (spans ? "" : spans.error().to_text());
    if (!spans) return {};
    EXPECT_EQ(spans->size(), 1u);  // coalesced: only text spans here
    return flat_ids(*spans);
  }
  // render does not merge spans, but flat_ids compares token ids only, so the merging makes no
  // difference to the comparison.
  std::vector<std::uint32_t> plain_ids(const std::vector<Message>& messages) const {
    return flat_ids(*r->render(messages));
  }
  // The inserted message is compared with a weight-0 system message carrying the same effort in
  // thousandths.
  static Message effort_message(std::uint32_t millieffort) {
    return with_weight(msg(AuthorKind::System, chat::ThinkingEffort{millieffort}), 0.0);
  }
};

// The effort message goes in before the first message that is not from the system, or at the end
// when there is none. In {S, S2, M, S} it lands at index 2, before M, and the later system message
// stays where it is. An effort of 0.5 must give the same ids as ThinkingEffort{500}.
TEST_F(V0Effort, TheEffortMessageGoesBeforeTheFirstNonSystemMessage) {
  const Message S = system("rules");
  const Message S2 = system("more rules");
  const Message U = user("hi");
  const Message M = model("yo");
  const Message E = effort_message(500);
  struct Case {
    const char* label;
    std::vector<Message> in;
    std::vector<Message> as_if;
  };
  const std::vector<Case> cases = {
      {"system then user", {S, U}, {S, E, U}},
      {"user only", {U}, {E, U}},
      {"system only", {S}, {S, E}},
      {"nothing", {}, {E}},
      {"two systems, model, system", {S, S2, M, S}, {S, S2, E, M, S}},
  };
  for (const auto& c : cases) EXPECT_EQ(effort_ids(c.in, 0.5), plain_ids(c.as_if)) << c.label;
}

TEST_F(V0Effort, EffortTextsRoundHalfToEven) {
  // Renders the effort alone and decodes only its text, skipping the two leading tags and the
  // trailing end_message: subspan(2, size-3).
  auto text_of = [&](double effort) {
    auto spans = r->render_for_completion_with_effort(Msgs{}, effort);
    EXPECT_TRUE(spans.has_value());
    auto ids = flat_ids(*spans);
    // <message_system> <content_text> text <end_message>
    return *tok->decode(std::span<const std::uint32_t>(ids).subspan(2, ids.size() - 3));
  };
  EXPECT_EQ(text_of(0.5), "Thinking effort level: 0.5");
  EXPECT_EQ(text_of(-0.0), "Thinking effort level: 0");
  // 0.125 is an exact tie in binary, so rounding to two places goes to the even digit: 0.12.
  // Trailing zeros are dropped, which is why -0.0 gives 0 and 1.0 gives 1.
  EXPECT_EQ(text_of(0.125), "Thinking effort level: 0.12");
  EXPECT_EQ(text_of(1.0), "Thinking effort level: 1");
}

// The checks run in a fixed order: tool calls in the messages first (even with a NaN effort), then
// the effort range, then an existing ThinkingEffort, then the missing prefix. Payloads have no
// kind prefix, so the tool-call row lacks "Tokenizer encoding failed: ".
TEST_F(V0Effort, RefusalsComeInStepOrder) {
  chat::InvokeTool bad = raw_call("x");
  bad.name = "f";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string already =
      "render_for_completion_with_effort received messages that already contain ThinkingEffort; pass plain messages "
      "list to render with effort.";
  struct Case {
    const char* label;
    std::vector<Message> messages;
    double effort;
    RenderError::Kind kind;
    std::string payload;
  };
  // A NaN is spelled NaN in the message, and 2.0 is written as 2.
  const std::vector<Case> cases = {
      {"above one", {user("hi")}, 1.5, RenderError::Kind::Other,
       "thinking effort must be a finite number in [0, 1], got 1.5"},
      {"NaN", {user("hi")}, nan, RenderError::Kind::Other, "thinking effort must be a finite number in [0, 1], got NaN"},
      {"negative", {user("hi")}, -0.1, RenderError::Kind::Other,
       "thinking effort must be a finite number in [0, 1], got -0.1"},
      {"already has effort", {user("hi"), effort_message(100)}, 0.5, RenderError::Kind::Other, already},
      {"a bad effort is reported before the existing effort", {effort_message(100)}, 2.0, RenderError::Kind::Other,
       "thinking effort must be a finite number in [0, 1], got 2"},
      {"the tool-call check comes first", {msg(AuthorKind::Model, bad), effort_message(1)}, nan,
       RenderError::Kind::EncodingError, "INVALID_ARGUMENT: InvokeTool text cannot coexist with structured name or args"},
  };
  for (const auto& c : cases) {
    auto spans = r->render_for_completion_with_effort(c.messages, c.effort);
    ASSERT_FALSE(spans.has_value()) << c.label;
    EXPECT_EQ(spans.error().kind(), c.kind) << c.label;
    EXPECT_EQ(spans.error().payload(), c.payload) << c.label;
  }

  // The prefix check comes only after the effort value and the messages pass, so a valid 0.5 and
  // plain messages are needed to reach it.
  auto no_prefix = full_renderer(tok);
  no_prefix->set_thinking_effort_prefix(std::nullopt);
  auto spans = no_prefix->render_for_completion_with_effort(Msgs{user("hi")}, 0.5);
  ASSERT_FALSE(spans.has_value());
  EXPECT_EQ(spans.error().payload(), "ThinkingEffort: renderer has no thinking_effort_prefix configured");
}

// --- Defaults the renderer takes ------------------------------------------------------

TEST_F(V0Render, CompletionAndNextMessageAreTheCoalescedRendering) {
  // Completion over text, an image and text gives three spans: a text run, the image and a text
  // run. Its ids equal the plain rendering, and it ends at end_message with nothing appended.
  const std::vector<Message> history = {system("s"), user("hi")};
  const std::vector<Message> fresh = {model("a"), msg(AuthorKind::User, image(16, 16)), user("b")};
  auto completion = r->render_for_completion(fresh);
  ASSERT_TRUE(completion.has_value());
  // text run, image, text run: the prompt ends with the last message's end_message.
  ASSERT_EQ(completion->size(), 3u);
  EXPECT_EQ(flat_ids(*completion), flat_ids(*r->render(fresh)));
  // Variant alternative 0 is the text span.
  EXPECT_EQ(completion->back().span.index(), 0u);
  EXPECT_EQ(flat_ids(*completion).back(), tok->special_id("end_message"));

  // render_next_message renders only the new messages, so its result equals the completion of
  // fresh alone. With no new messages it is empty.
  auto next = r->render_next_message(history, fresh);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(chat::token_spans_equal(*next, *completion));
  EXPECT_TRUE(r->render_next_message(history, {})->empty());

  // The history is still validated: an unnamed structured call in it makes the whole call fail,
  // even though the history is not rendered.
  chat::InvokeTool bad = structured_call("", {});
  auto refused = r->render_next_message(Msgs{msg(AuthorKind::Model, bad)}, fresh);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), RenderError::Kind::EncodingError);
}

// The parser takes its tool-call counter from the conversation. Only the two model calls count,
// and the text from the tool does not.
TEST_F(V0Render, ParsersForMessagesContinueTheToolCallCount) {
  chat::InvokeTool earlier = structured_call("t", {});
  earlier.tool_call_id = "functions.lookup:2";
  const std::vector<Message> conversation = {msg(AuthorKind::Model, structured_call("t", {})),
                                             msg(AuthorKind::Model, earlier), msg(AuthorKind::Tool, chat::Text{"ok"})};
  auto parser = r->new_parser_for_messages(conversation);
  ASSERT_TRUE(parser.has_value());
  // A new structured call is rendered and its tokens are fed to the parser. The last update is the
  // finished Message, whose call gets the next free id.
  auto call = r->render(Msgs{msg(AuthorKind::Model, structured_call("lookup", {}))});
  auto updates = parser->parse_tokens(flat_ids(*call));
  ASSERT_TRUE(updates.has_value()) << updates.error().display();
  const auto& done = std::get<Message>(updates->back().update);
  // Two calls so far: the counter starts at 2, whose id is taken, so 3.
  EXPECT_EQ(std::get<chat::InvokeTool>(*done.content).tool_call_id, std::optional<std::string>("functions.lookup:3"));
}

// SFT yields one example ending at the last message with positive weight, so the trailing user
// message is left out. Weights are 0 for non-model messages and 1 for trained model tokens, except
// the image positions, which are 0.
TEST_F(V0Render, SftGivesOneExampleUpToTheLastTrainedMessage) {
  const std::vector<Message> conversation = {user("hi"), model("yo"), msg(AuthorKind::Model, image(16, 16)),
                                             with_weight(model("w"), 0.5), user("left out")};
  auto examples = r->render_for_sft(conversation);
  ASSERT_TRUE(examples.has_value()) << examples.error().to_text();
  ASSERT_EQ(examples->size(), 1u);
  const auto& e = examples->front();
  const std::vector<Message> kept(conversation.begin(), conversation.end() - 1);
  EXPECT_EQ(flat_ids(e.input_token_spans), flat_ids(*r->render(kept)));
  const std::vector<float> want = {
      0, 0, 0, 0, 0,        // <message_user><content_text>h i<end_message>
      1, 1, 1, 1, 1,        // <message_model><content_text>y o<end_message>
      1, 1, 0, 0, 0, 0, 1,  // <message_model><content_image>, four image positions, <end_message>
      1, 1, 1, 1,           // weight 0.5 decides only that the message is trained
  };
  EXPECT_EQ(e.per_token_loss_weight_unshifted, want);

  // When the only model message has weight 0, or there are no messages, there is no example at
  // all.
  EXPECT_TRUE(r->render_for_sft(Msgs{user("a"), with_weight(model("b"), 0.0)})->empty());
  EXPECT_TRUE(r->render_for_sft(Msgs{})->empty());
}

// --- Loss weights with audio ------------------------------------------------------------

class V0Audio : public V0Render {
 protected:
  // The audio tests need libtorch. ensure_libtorch returns an empty string on success, and a
  // failed ASSERT in SetUp keeps the test body from running.
  void SetUp() override { ASSERT_EQ(druvo::testing::ensure_libtorch(), ""); }
};

// User audio renders as a content tag, the audio frames and <audio_end> before end_message.
// Weights are 1, 1 for the tags, 0 for the three frames, 0 for <audio_end> because it is the span
// after audio, and 1 for end_message.
TEST_F(V0Audio, UserAudioRendersWithItsClosingToken) {
  auto spans = r->render(Msgs{msg(AuthorKind::User, audio(3))});
  ASSERT_TRUE(spans.has_value()) << spans.error().to_text();
  EXPECT_EQ(pieces(*tok, *spans), (Pieces{"<message_user>", "<content_audio_input>", "audio(3)", "<audio_end>",
                                          "<end_message>"}));
  // The audio span records the "audio" special token as its target token.
  EXPECT_EQ(std::get<chat::DmelTokenSpan>((*spans)[2].span).target_audio_token, tok->special_id("audio"));
  EXPECT_EQ(r->token_loss_weights(*spans), (std::vector<float>{1, 1, 0, 0, 0, 0, 1}));

  // An encoder failure is a MediaError whose payload carries the encoder's message.
  auto broken = r->render(Msgs{msg(AuthorKind::User, audio(3, "broken.wav"))});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), RenderError::Kind::MediaError);
  EXPECT_EQ(broken.error().payload(), "Encoding failed: cannot read broken.wav");
}

// Image and audio positions get weight 0, text and padding get weight 1, and the whole span right
// after an audio span gets 0. Tracing: text{4} after dmel(3) is 0. pad(2) after text is 1, 1.
// pad(2) after dmel(1) is 0, 0. That totals 23 weights.
TEST_F(V0Audio, TokenLossWeightsZeroMediaAndTheSpanAfterAudio) {
  auto text = [](std::vector<std::uint32_t> ids) { return TokenSpan{chat::EncodedTextTokenSpan::from_ids(std::move(ids))}; };
  auto pad = [](std::uint32_t n) { return TokenSpan{chat::PaddingTokenSpan{n}}; };
  auto img = [](std::uint32_t n) {
    return TokenSpan{chat::ImageAssetPointerTokenSpan{"i", chat::ImageFormat::Png, 1, 1, n, std::nullopt, std::nullopt}};
  };
  FrameAudioTokenizer frames;
  // The frame tokenizer makes one position per frame, so dmel(n) spans n tokens.
  auto dmel = [&](std::uint32_t n) { return TokenSpan{*frames.tokenize(*tok, audio(n))}; };

  // No spans give no weights.
  EXPECT_TRUE(r->token_loss_weights({}).empty());
  const std::vector<TokenSpan> spans = {text({1, 2}), img(4), text({3}), dmel(3), text({4}), text({5, 6}),
                                        pad(2), dmel(1), pad(2), img(1), dmel(2), img(2)};
  EXPECT_EQ(r->token_loss_weights(spans),
            (std::vector<float>{1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace druvo::formats::v0
