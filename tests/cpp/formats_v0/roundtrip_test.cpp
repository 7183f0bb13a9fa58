// Conversations rendered in DRUVOv0 and parsed back, on the fake tokenizer and on the
// public o200k tokenizer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "formats/v0/parser.h"
#include "formats/v0/renderer.h"
#include "formats_v0/v0_fixtures.h"
#include "tokenizers/public_encoder.h"

namespace druvo::formats::v0 {
namespace {

using chat::ParseUpdate;
using namespace test;

// The tokenizer is built once per process from the rank file in the source tree; if building fails
// the exception escapes the static initialiser, so the next call tries again.
tokenizers::SharedTokenizer o200k() {
  static const tokenizers::SharedTokenizer tok = [] {
    std::ifstream in(std::string(DRUVO_SOURCE_DIR) + "/python/druvo_renderers/data/o200k_base.tiktoken",
                     std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto built = tokenizers::PublicCoreBPEEncoder::from_o200k_ranks(text.str());
    if (!built) throw std::runtime_error(built.error().to_text());
    return std::make_shared<const tokenizers::PublicCoreBPEEncoder>(std::move(*built));
  }();
  return tok;
}

Message with_channel(Message m) {
  // The renderer writes neither channel nor metadata, so this message must come back as plain
  // `as_parsed` with channel Main and no metadata.
  m.channel = "analysis";
  m.channel_enum = chat::MessageChannel::Commentary;
  m.message_metadata.emplace();
  m.message_metadata->tool_call_id = "ignored";
  return m;
}

// What the parser gives back for a message: no metadata, channel "" / Main.
Message as_parsed(AuthorKind kind, std::optional<std::string> name, chat::Content content) {
  Message m = msg(kind, std::move(content), std::move(name));
  m.channel_enum = chat::MessageChannel::Main;
  return m;
}

class V0RoundTrip : public ::testing::TestWithParam<const char*> {
 protected:
  // Members initialise in declaration order, so `tok` is chosen before `r` is built from it;
  // "o200k" selects the real tokenizer and any other parameter the fake one.
  tokenizers::SharedTokenizer tok = std::string(GetParam()) == "o200k" ? o200k() : v0_fake();
  std::unique_ptr<V0Renderer> r = full_renderer(tok);

  // The rendered ids; image positions become tokens of the text "x".
  std::vector<std::uint32_t> token_ids(const std::vector<Message>& messages) const {
    // `flat_ids` marks image and audio positions as 0xFFFFFFFF; putting the first token of "x"
    // there gives the parser ordinary ids to read.
    const std::uint32_t filler = tok->encode_ordinary("x")->at(0);
    auto spans = r->render(messages);
    EXPECT_TRUE(spans.has_value()) << (spans ? "" : spans.error().to_text());
    auto ids = flat_ids(*spans);
    for (auto& id : ids) {
      if (id == 0xFFFFFFFFu) id = filler;
    }
    return ids;
  }
};

TEST_P(V0RoundTrip, ConversationsReadBackAsTheyWereWritten) {
  // The arguments go in as units then city, with spaces around "metric"; `call_back` shows the
  // form that comes back, with city first and the spaces gone.
  chat::InvokeTool call = structured_call("get_weather", {{"units", R"( "metric" )"}, {"city", R"("Paris")"}});
  call.tool_call_id = "call_7";  // not part of the frame
  // The literal text "<|end_message|>" inside the call must stay text and not close the message on
  // the way back.
  chat::InvokeTool raw = raw_call("lookup(\"x\") <|end_message|>");
  const std::vector<Message> conversation = {
      system("You are terse."),
      with_channel(msg(AuthorKind::User, chat::Text{"Weather in Paris? \xc3\xa9\xf0\x9f\xa6\x9c\n\n"}, "alice")),
      thinking("Let me check the weather."),
      msg(AuthorKind::Model, call),
      msg(AuthorKind::Tool, chat::Text{"18C"}, "get_weather"),
      msg(AuthorKind::Model, chat::Text{"It is 18 degrees in Paris."}),
      end_sampling(),
      msg(AuthorKind::Model, raw),
      msg(AuthorKind::Tool, chat::ToolError{"timeout"}),
      msg(AuthorKind::System, chat::ThinkingEffort{250}),
  };
  chat::InvokeTool call_back = structured_call("get_weather", {{"city", R"("Paris")"}, {"units", R"("metric")"}});
  // Parsed calls get ids from their tool name and their position among the calls, 0 here and 1 for
  // the raw call, whose name the parser does not know.
  call_back.tool_call_id = "functions.get_weather:0";
  chat::InvokeTool raw_back = raw_call("lookup(\"x\") <|end_message|>", false);
  raw_back.tool_call_id = "functions.unknown:1";
  const std::vector<Message> want = {
      as_parsed(AuthorKind::System, std::nullopt, chat::Text{"You are terse."}),
      as_parsed(AuthorKind::User, "alice", chat::Text{"Weather in Paris? \xc3\xa9\xf0\x9f\xa6\x9c\n\n"}),
      as_parsed(AuthorKind::Model, std::nullopt, chat::Thinking{"Let me check the weather."}),
      as_parsed(AuthorKind::Model, std::nullopt, call_back),
      as_parsed(AuthorKind::Tool, "get_weather", chat::Text{"18C"}),
      as_parsed(AuthorKind::Model, std::nullopt, chat::Text{"It is 18 degrees in Paris."}),
      as_parsed(AuthorKind::Model, std::nullopt, chat::ModelEndSampling{}),
      // Headerless on the way out, an unnamed model's call on the way back.
      as_parsed(AuthorKind::Model, std::nullopt, raw_back),
      as_parsed(AuthorKind::Tool, std::nullopt, chat::ToolError{"timeout"}),
      as_parsed(AuthorKind::System, std::nullopt, chat::Text{"Thinking effort level: 0.25"}),
  };

  auto parser = r->new_parser();
  ASSERT_TRUE(parser.has_value());
  auto updates = parser->parse_tokens(token_ids(conversation));
  ASSERT_TRUE(updates.has_value()) << updates.error().display();

  // The completed messages, and the streamed pieces of each add up to its text.
  std::vector<Message> got;
  // Collects the streamed pieces since the last completed message and is cleared after every
  // message, including calls, whose streamed text is not compared.
  std::string streamed;
  for (const auto& u : *updates) {
    if (const auto* c = std::get_if<chat::StreamingContent>(&u.update)) streamed += chat::streaming_body_text(c->content);
    if (const auto* m = std::get_if<Message>(&u.update)) {
      if (const auto* t = std::get_if<chat::Text>(m->content.get())) {
        EXPECT_EQ(streamed, t->text);
      }
      if (const auto* t = std::get_if<chat::Thinking>(m->content.get())) {
        EXPECT_EQ(streamed, t->text);
      }
      streamed.clear();
      got.push_back(*m);
    }
  }
  // Each rendered message must come back as exactly one completed message, in order.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << i << ": " << chat::debug_text(got[i]) << "\nwant " << chat::debug_text(want[i]);
  }

  // Rendering what was parsed gives the same tokens again, but for the raw call, which
  // comes back with a header.
  std::vector<Message> again = got;
  // Index 7 is the raw call; its parsed form has a header, so the original headerless call is put
  // back for the token comparison.
  again[7] = msg(AuthorKind::Model, raw);
  EXPECT_EQ(token_ids(again), token_ids(conversation));
}

TEST_P(V0RoundTrip, FramesTheParserRefusesAreRecognised) {
  struct Case {
    const char* label;
    Message message;
    const char* tag;
  };
  // A 64 × 32 image keeps its size, since only widths above 64 are halved, and takes 8 × 4 = 32
  // positions; the tool declarations render under the xml kind token.
  const std::vector<Case> cases = {
      {"image", msg(AuthorKind::User, image(64, 32)), "image"},
      {"tool declarations", msg(AuthorKind::System, chat::ToolDeclareJson{{{"function", "t", "d", "{}"}}}), "xml"},
  };
  for (const auto& c : cases) {
    // Rendered alone, the message's spans are author, kind, body, so `(*spans)[2]` is the body.
    auto spans = r->render(std::vector<Message>{c.message});
    ASSERT_TRUE(spans.has_value()) << c.label;
    // A user message comes first so the refusal happens after one message has parsed cleanly.
    auto ids = token_ids({user("look"), c.message});
    auto parsed = parse_messages(*r, ids);
    ASSERT_FALSE(parsed.has_value()) << c.label;
    EXPECT_EQ(parsed.error().kind,
              chat::ParseErrorKind{chat::ContentParseError{chat::UnknownContentType{c.tag}}}) << c.label;
    // The refused body's tokens: everything between the kind token and end_message.
    const auto body = flat_ids({(*spans)[2]});
    // The error carries the refused body's tokens, e.g. the image's 32 filler ids.
    EXPECT_EQ(parsed.error().sampled_tokens.size(), body.size()) << c.label;
  }
}

INSTANTIATE_TEST_SUITE_P(Tokenizers, V0RoundTrip, ::testing::Values("fake", "o200k"));

// --- Golden ids with the public o200k tokenizer ----------------------------------------

class V0Golden : public ::testing::Test {
 protected:
  tokenizers::SharedTokenizer tok = o200k();
  std::unique_ptr<V0Renderer> r = full_renderer(tok);

  std::vector<std::uint32_t> ids(const std::vector<Message>& messages) const {
    auto spans = r->render(messages);
    EXPECT_TRUE(spans.has_value()) << (spans ? "" : spans.error().to_text());
    return spans ? flat_ids(*spans) : std::vector<std::uint32_t>{};
  }
};

using Ids = std::vector<std::uint32_t>;

TEST_F(V0Golden, FramesInTheChatBlock) {
  // message_user 200000, message_model 200001, message_system 200002, message_tool
  // 200003, content_text 200004, content_model_end_sampling 200006, content_thinking
  // 200008, end_message 200010, content_xml 200024, content_invoke_tool_json 200049,
  // content_invoke_tool_text 200057; the text ids are o200k's.
  EXPECT_EQ(ids({user("hi")}), (Ids{200000, 200004, 3686, 200010}));
  // The tool name sits between the author token and the content kind token, here as one o200k id.
  EXPECT_EQ(ids({msg(AuthorKind::Tool, chat::Text{"hi"}, "alice")}), (Ids{200003, 148206, 200004, 3686, 200010}));
  // End of sampling renders as its kind token alone, with no author or end_message, and it is also
  // the renderer's only stop token.
  EXPECT_EQ(ids({end_sampling()}), (Ids{200006}));
  EXPECT_EQ(r->stop(), render::StopCondition::token_ids({200006}));
  EXPECT_EQ(ids({thinking("Let me check the weather.")}),
            (Ids{200001, 200008, 12845, 668, 2371, 290, 11122, 13, 200010}));
  EXPECT_EQ(ids({msg(AuthorKind::System, chat::ThinkingEffort{500})}),
            (Ids{200002, 200004, 133850, 6942, 3211, 25, 220, 15, 13, 20, 200010}));
  EXPECT_EQ(ids({msg(AuthorKind::Model, structured_call("get_weather", {{"units", "\"metric\""}, {"city", "\"Paris\""}}))}),
            (Ids{200001, 200049, 10848, 897, 7534, 522, 170154, 4294, 4285, 70649, 17500, 7534, 72782, 4294, 54065,
                 7534, 28275, 57612, 200010}));
  // A headerless raw call has no author token: only the kind token, the text and end_message.
  EXPECT_EQ(ids({msg(AuthorKind::Model, raw_call("Paris"))}), (Ids{200057, 72782, 200010}));
  EXPECT_EQ(ids({msg(AuthorKind::System,
                     chat::ToolDeclareJson{{{"function", "get_weather", "Look up the weather",
                                             R"({"type":"object","properties":{"city":{"type":"string"}}})"}}})}),
            (Ids{200002, 200024, 58,    10848, 9186, 7534,  12211, 869,  290,   11122, 4294, 897,
                 7534,   522,    170154, 4294, 24021, 70649, 35913, 70649, 17500, 70649, 2493, 7534,
                 1655,   57612,  3532,  2493, 7534,  3369,  18583, 3532,  2493,  7534,  2706, 18583,
                 60,     200010}));
}

TEST_F(V0Golden, EffortPromptEndsWithTheLastMessage) {
  // The effort is rendered as a system message ahead of the conversation, and nothing follows the
  // user's end_message.
  auto spans = r->render_for_completion_with_effort(std::vector<Message>{user("hi")}, 0.125);
  ASSERT_TRUE(spans.has_value());
  EXPECT_EQ(flat_ids(*spans), (Ids{200002, 200004, 133850, 6942, 3211, 25, 220, 15, 13, 899, 200010, 200000, 200004,
                                   3686, 200010}));
}

TEST_F(V0Golden, AudioInputClosesWithAudioEnd) {
  ASSERT_EQ(druvo::testing::ensure_libtorch(), "");
  auto spans = r->render(std::vector<Message>{msg(AuthorKind::User, audio(2))});
  ASSERT_TRUE(spans.has_value()) << spans.error().to_text();
  // message_user, content_audio_input 200020, two frames, audio_end 200043, end_message.
  EXPECT_EQ(flat_ids(*spans), (Ids{200000, 200020, 0xFFFFFFFF, 0xFFFFFFFF, 200043, 200010}));
  // 200023 is the "audio" special token that the fixture's audio tokenizer looks up for its
  // target.
  EXPECT_EQ(std::get<chat::DmelTokenSpan>((*spans)[2].span).target_audio_token, 200023u);
}

TEST_F(V0Golden, SampledTokensStreamBackWithSplitCharacters) {
  V0StreamingParser parser(tok);
  // "ok 🦜!" is ok, " \xf0\x9f", "\xa6", "\x9c", "!" in o200k.
  const Ids sampled = {200001, 200004, 525, 9552, 99, 250, 0, 200010, 200006};
  std::vector<std::vector<ParseUpdate>> per_token;
  for (auto id : sampled) {
    auto got = parser.feed(id);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    per_token.push_back(*got);
  }
  const auto model_author = chat::Author{AuthorKind::Model, std::nullopt};
  // The author token alone yields nothing; the new-message update comes with the content kind
  // token.
  EXPECT_TRUE(per_token[0].empty());
  EXPECT_EQ(per_token[1], std::vector<ParseUpdate>{chat::new_message_update(model_author, std::nullopt)});
  EXPECT_EQ(per_token[2], std::vector<ParseUpdate>{chat::append_text_update(0, "ok")});
  // The two middle pieces of the parrot's bytes are held back until the character is complete,
  // then emitted together with the space.
  EXPECT_TRUE(per_token[3].empty());
  EXPECT_TRUE(per_token[4].empty());
  EXPECT_EQ(per_token[5], std::vector<ParseUpdate>{chat::append_text_update(0, " \xf0\x9f\xa6\x9c")});
  EXPECT_EQ(per_token[6], std::vector<ParseUpdate>{chat::append_text_update(0, "!")});
  ASSERT_EQ(per_token[7].size(), 1u);
  EXPECT_EQ(*std::get<Message>(per_token[7][0].update).content, chat::Content(chat::Text{"ok \xf0\x9f\xa6\x9c!"}));
  ASSERT_EQ(per_token[8].size(), 1u);
  EXPECT_EQ(*std::get<Message>(per_token[8][0].update).content, chat::Content(chat::ModelEndSampling{}));
  EXPECT_TRUE(parser.is_idle());

  // end_message in the middle of the parrot: two tokens are pending.
  parser.reset();
  // After `reset` the feed starts at a content token with no author token.
  for (auto id : {200004u, 9552u, 99u}) ASSERT_TRUE(parser.feed(id).has_value());
  auto cut = parser.feed(200010);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, chat::ParseErrorKind{chat::StructureParseError{chat::InternalState{
                                  "Incomplete UTF-8 sequence at end of message: 2 tokens remaining"}}});
  // The error reports the two held-back ids, the ones that never formed a whole character.
  EXPECT_EQ(cut.error().sampled_tokens, (Ids{9552, 99}));
}

}  // namespace
}  // namespace druvo::formats::v0
