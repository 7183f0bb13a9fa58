/*
 * Tests what ChatRenderer gives by default on top of the operations a format writes itself.
 * MinimalRenderer shows the defaults that need none of the format's rendering. TestRenderer is
 * built with options per test and counts its render calls, so tests can see when validation stops
 * rendering and when history is left out. The tests cover loss weights, completion and
 * next-message rendering, how a parser seeded with a conversation treats tool call ids, and the
 * SFT hooks built over a renderer.
 */
#include "render/chat_renderer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "render/sft_hooks.h"
#include "render/test_renderer.h"

namespace druvo::render {
namespace {

using chat::AuthorKind;
using test::end_sampling;
using test::flat_ids;
using test::image_msg;
using test::model;
using test::msg;
using test::TestRenderer;
using test::user;

// A renderer with only the four operations every format must write.
class MinimalRenderer final : public ChatRenderer {
 public:
  // The name passed to ChatRenderer is what type_name reports and what the effort error below
  // quotes.
  MinimalRenderer() : ChatRenderer("druvo_test::minimal::MinimalRenderer"), tok_(testing::FakeTokenizer::make_shared()) {}
  RenderResult<std::vector<TokenSpan>> render(std::span<const Message> messages) const override {
    std::vector<TokenSpan> out;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      // Gives one span per message with id index + 1, whatever the content.
      out.push_back(TokenSpan{chat::EncodedTextTokenSpan::from_ids({static_cast<std::uint32_t>(i + 1)})});
    }
    return out;
  }
  RenderResult<ChatParser> new_parser() const override {
    return ChatParser(std::make_unique<test::ToolCallParser>(std::map<std::uint32_t, std::string>{}));
  }
  // Text stops, which the checks below expect back unchanged for every content kind tried.
  StopCondition stop() const override { return StopCondition{StopCondition::Texts{{"a", "b"}}}; }
  tokenizers::SharedTokenizer tokenizer() const override { return tok_; }

 private:
  tokenizers::SharedTokenizer tok_;
};

// A model tool call with raw text that chat::validate_invoke_tools rejects; tests use it to see
// that validation runs first.
Message invalid_call() {
  chat::InvokeTool call;
  call.name = "f";
  call.text = "raw";
  return msg(AuthorKind::Model, call);
}

TEST(RendererDefaults, SimpleOperations) {
  const MinimalRenderer r;
  EXPECT_TRUE(r.generation_prefix()->empty());
  // The default strategy is the shared TruncateFromEnd instance, compared by address.
  EXPECT_EQ(&r.truncation_strategy(), &chat::TruncateFromEnd::instance());
  EXPECT_EQ(r.sft_conversation_token_limit(), std::nullopt);
  EXPECT_EQ(r.sft_example_token_limit(), std::nullopt);
  for (std::optional<std::string_view> kind : {std::optional<std::string_view>{}, std::optional<std::string_view>{"thinking"},
                                               std::optional<std::string_view>{"text"}}) {
    EXPECT_EQ(r.stop_for_content_kind(kind).value(), r.stop());
  }

  // Neither the messages nor the effort are looked at.
  const std::vector<Message> bad = {invalid_call()};
  auto effort = r.render_for_completion_with_effort(bad, std::nan(""));
  ASSERT_FALSE(effort.has_value());
  EXPECT_EQ(effort.error(), RenderError::other("thinking effort is not supported by druvo_test::minimal::MinimalRenderer"));
  EXPECT_EQ(r.type_name(), "druvo_test::minimal::MinimalRenderer");
}

TEST(RendererDefaults, TokenLossWeights) {
  const MinimalRenderer r;
  EXPECT_TRUE(r.token_loss_weights({}).empty());
  // The image span's 64 tokens each weigh 0, and a 3-token padding span weighs 1 per token. Text
  // plus image gives 2 + 64 = 66 weights.
  const auto image = TokenSpan{chat::ImageAssetPointerTokenSpan{"i", chat::ImageFormat::Png, 8, 8, 64, {}, {}}};
  EXPECT_EQ(r.token_loss_weights({image}), std::vector<float>(64, 0.0f));
  EXPECT_EQ(r.token_loss_weights({TokenSpan{chat::PaddingTokenSpan{3}}}), std::vector<float>(3, 1.0f));
  EXPECT_EQ(r.token_loss_weights({TokenSpan{chat::EncodedTextTokenSpan::from_ids({1, 2})}, image}).size(), 66u);
}

TEST(RendererDefaults, MessageLossWeight) {
  const MinimalRenderer r;
  Message no_training = model("a");
  // Metadata is present but no training weight is set, which counts as trained under both rules.
  no_training.message_metadata.emplace();
  struct Case {
    const char* name;
    Message m;
    bool rule_d;  // the default
    bool rule_m;  // trained_by_loss_weight
  } cases[] = {
      {"model without metadata", model("a"), true, true},
      {"metadata without training weight", no_training, true, true},
      {"weight 0.5", model("a", 0.5), true, true},
      {"weight 0.0", model("a", 0.0), false, false},
      {"negative weight", model("a", -1.0), false, false},
      {"NaN weight", model("a", std::nan("")), false, false},
      {"weight rounding to 0.0 in 32 bits", model("a", 1e-50), true, false},
      {"model end sampling", end_sampling(), true, false},
      {"user", msg(AuthorKind::User, chat::Text{"a"}, 1.0), false, false},
      {"tool", msg(AuthorKind::Tool, chat::Text{"a"}), false, false},
      {"system", msg(AuthorKind::System, chat::Text{"a"}, 2.0), false, false},
  };
  // The two rules part on 1e-50, which is above 0 as a double but rounds to 0.0 as a float, and on
  // end-sampling messages, which only the default trains. Non-model authors are untrained under
  // both, whatever their weight.
  for (const auto& c : cases) {
    EXPECT_EQ(r.message_loss_weight(c.m), c.rule_d) << c.name;
    EXPECT_EQ(trained_by_loss_weight(c.m), c.rule_m) << c.name;
  }
}

TEST(RendererDefaults, RenderForCompletion) {
  const TestRenderer r;
  const std::vector<Message> conv = {user("u")};
  auto spans = r.render_for_completion(conv);
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 1u);  // the prefix joins the rendering
  // The user text appears as the code of 'u' between the message markers, and the model prefix
  // ends the rendering.
  EXPECT_EQ(flat_ids(*spans), (std::vector<std::uint32_t>{r.id("message_user"), 'u', r.id("end_message"),
                                                           r.id("message_model")}));

  // A text prefix joins the last text span too; an image prefix stays apart.
  const TestRenderer text_prefix({.prefix = {chat::TextSegment{"ok"}}});
  EXPECT_EQ(text_prefix.render_for_completion(conv)->size(), 1u);
  const TestRenderer image_prefix({.prefix = {chat::ImageSegment{chat::ImagePointer{"p", chat::ImageFormat::Png, 10, 10, {}, {}}}}});
  EXPECT_EQ(image_prefix.render_for_completion(conv)->size(), 2u);

  // Validation comes first: nothing is rendered.
  const std::vector<Message> bad = {user("u"), invalid_call()};
  auto invalid = r.render_for_completion(bad);
  EXPECT_EQ(invalid.error(), chat::validate_invoke_tools(bad).error());
  // render_calls is still 1 from the first call, so the invalid conversation reached no rendering.
  EXPECT_EQ(r.render_calls, 1);

  // Render and prefix failures pass unchanged.
  const std::vector<Message> unsupported = {msg(AuthorKind::Tool, chat::ToolError{"x"})};
  EXPECT_EQ(r.render_for_completion(unsupported).error().kind(), RenderError::Kind::UnsupportedContentType);
  const TestRenderer bad_prefix({.prefix = {chat::SpecialTokenSegment{"nope"}}});
  // The segment names a special token the tokenizer lacks.
  EXPECT_EQ(bad_prefix.render_for_completion(conv).error().to_text(),
            "Tokenizer encoding failed: Special token not found: nope");
}

TEST(RendererDefaults, RenderNextMessage) {
  const TestRenderer enveloped({.envelope = true});
  const std::uint32_t start = enveloped.id("start_message");
  const std::uint32_t prefix = enveloped.id("message_model");
  const std::vector<Message> history = {user("h")};
  const std::vector<Message> next = {user("n")};

  // No new messages: just the prefix.
  auto none = enveloped.render_next_message(history, {});
  EXPECT_EQ(flat_ids(*none), (std::vector<std::uint32_t>{prefix}));

  // The envelope is stripped, the prefix appended, the result coalesced; the history is
  // not rendered.
  enveloped.render_calls = 0;
  auto one = enveloped.render_next_message(history, next);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 1u);
  EXPECT_EQ(flat_ids(*one), (std::vector<std::uint32_t>{enveloped.id("message_user"), 'n', enveloped.id("end_message"),
                                                         prefix}));
  // Two renders with the history left out: the next messages, and the empty conversation whose
  // envelope is stripped.
  EXPECT_EQ(enveloped.render_calls, 2);
  // start_message would lead if the envelope had stayed.
  EXPECT_NE(flat_ids(*one).front(), start);

  // A format whose empty conversation renders to nothing keeps everything.
  const TestRenderer plain;
  // Stripping an empty envelope removes nothing, so the result matches completion rendering of the
  // new messages alone.
  EXPECT_EQ(flat_ids(*plain.render_next_message(history, next)), flat_ids(*plain.render_for_completion(next)));

  // The history is validated although it is not rendered.
  const std::vector<Message> bad_history = {invalid_call()};
  EXPECT_EQ(plain.render_next_message(bad_history, next).error().kind(), RenderError::Kind::EncodingError);

  // Here only the empty conversation gets the envelope, so the next messages' rendering cannot
  // start with it.
  const TestRenderer mismatch({.envelope = true, .envelope_on_empty_only = true});
  EXPECT_EQ(mismatch.render_next_message(history, next).error(),
            RenderError::other("next-message rendering does not begin with the empty-conversation envelope"));
  // A rendering with fewer atoms than the envelope fails too (an end-sampling message
  // renders to nothing).
  const std::vector<Message> nothing = {end_sampling()};
  auto shorter = mismatch.render_next_message(history, nothing);
  ASSERT_FALSE(shorter.has_value());
  EXPECT_EQ(shorter.error().kind(), RenderError::Kind::Other);
}

// The ids the parser gives tool calls that carry the given ids, one per token.
std::vector<std::string> parsed_ids(const ChatRenderer& r, const std::vector<Message>& conversation,
                                    std::size_t tokens, bool seeded = true) {
  // An unseeded parser ignores the conversation.
  auto parser = seeded ? r.new_parser_for_messages(conversation) : r.new_parser();
  EXPECT_TRUE(parser.has_value());
  std::vector<chat::TokenId> ids;
  // Token ids run from 1 to tokens, each mapped by the renderer's parser_ids to the call id it
  // carries.
  for (std::size_t i = 1; i <= tokens; ++i) ids.push_back(static_cast<chat::TokenId>(i));
  auto updates = parser->parse_tokens(ids);
  EXPECT_TRUE(updates.has_value());
  std::vector<std::string> out;
  for (const auto& u : *updates) {
    const auto& m = std::get<Message>(u.update);
    out.push_back(*std::get<chat::InvokeTool>(*m.content).tool_call_id);
  }
  return out;
}

TEST(RendererDefaults, ParserSeeding) {
  const TestRenderer r({.parser_ids = {{1, " a "}, {2, "m1"}, {3, "fresh"}, {4, "   "}, {5, "\xe3\x80\x80"}}});
  auto call = [](std::optional<std::string> id) {
    chat::InvokeTool c;
    c.name = "f";
    c.tool_call_id = std::move(id);
    return msg(AuthorKind::Model, c);
  };
  Message with_meta = user("x");
  with_meta.message_metadata.emplace();
  with_meta.message_metadata->tool_call_id = "m1";
  Message blank_meta = user("y");
  blank_meta.message_metadata.emplace();
  blank_meta.message_metadata->tool_call_id = "\xe3\x80\x80";  // ideographic space only
  // Three of these five messages are calls, and the ids in use are " a " from a call and "m1" from
  // metadata. Parsing tokens 1 to 5 numbers the calls 3 to 7. Tokens 1 and 2 repeat used ids and
  // take 3 and 4, and token 3 keeps "fresh" but still uses up 5. Tokens 4 and 5 carry only
  // whitespace, including the ideographic space, and take 6 and 7.
  const std::vector<Message> conversation = {call("  "), call(" a "), call(std::nullopt), with_meta, blank_meta};

  // Used ids are not kept again; generated ids count on from the three calls present; a
  // blank id in the conversation reserves nothing.
  EXPECT_EQ(parsed_ids(r, conversation, 5),
            (std::vector<std::string>{"functions.f:3", "functions.f:4", "fresh", "functions.f:6", "functions.f:7"}));
  // Unseeded, the same ids are kept.
  EXPECT_EQ(parsed_ids(r, conversation, 3, false), (std::vector<std::string>{" a ", "m1", "fresh"}));
  // Three calls without ids: the counter starts at 3, nothing is reserved.
  const std::vector<Message> three = {call(std::nullopt), call(std::nullopt), call(std::nullopt)};
  EXPECT_EQ(parsed_ids(r, three, 2), (std::vector<std::string>{" a ", "m1"}));
  const TestRenderer unnamed;
  // With no parser ids configured, token 1's call gets the first generated id, 3.
  EXPECT_EQ(parsed_ids(unnamed, three, 1), (std::vector<std::string>{"functions.f:3"}));
}

TEST(RendererSftHooksTest, DefaultsAreTheRenderersOperations) {
  // This renderer uses the trained_by_loss_weight rule and sets both token limits and a token
  // weight.
  const TestRenderer m_rule({.rule_m = true, .conversation_limit = 7, .example_limit = 9, .token_weight = 0.5f});
  const test::TestSftHooks hooks(m_rule);
  EXPECT_EQ(hooks.sft_token_limits(), (chat::SftTokenLimits{7, 9}));
  EXPECT_EQ(&hooks.truncation_strategy(), &chat::TruncateFromEnd::instance());
  // A token-id stop becomes the hooks' stop ids, here the single end_message id.
  EXPECT_EQ(hooks.stop_token_ids(), (std::vector<std::uint32_t>{m_rule.id("end_message")}));
  EXPECT_FALSE(hooks.is_trained(end_sampling()));
  EXPECT_TRUE(hooks.is_trained(model("a")));
  const std::vector<Message> conv = {user("u"), model("a")};
  // The context is the completion rendering of the same conversation.
  EXPECT_EQ(flat_ids(*hooks.render_context(conv)), flat_ids(*m_rule.render_for_completion(conv)));
  // The base weights are the chat-core default, not the renderer's token weights.
  const auto spans = *m_rule.render(conv);
  EXPECT_EQ(hooks.action_token_weights(spans), chat::span_loss_weights(spans));

  const TestRenderer d_rule;
  const test::TestSftHooks d_hooks(d_rule);
  EXPECT_TRUE(d_hooks.is_trained(end_sampling()));
  // With no limits set, the hooks report default SftTokenLimits.
  EXPECT_EQ(d_hooks.sft_token_limits(), chat::SftTokenLimits{});

  // Text stops and no stop give no stop ids at all.
  for (const StopCondition& stop : {StopCondition{StopCondition::Text{"x"}}, StopCondition{StopCondition::Texts{{"x"}}},
                                    StopCondition{StopCondition::None{}}}) {
    const TestRenderer r({.stop = stop});
    EXPECT_EQ(test::TestSftHooks(r).stop_token_ids(), std::nullopt);
  }
  const TestRenderer empty_ids({.stop = StopCondition::token_ids({})});
  // An empty token-id stop gives an empty list, not nullopt.
  EXPECT_EQ(test::TestSftHooks(empty_ids).stop_token_ids(), std::vector<std::uint32_t>{});
}

}  // namespace
}  // namespace druvo::render
