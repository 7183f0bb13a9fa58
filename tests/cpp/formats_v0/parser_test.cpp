// V0StreamingParser: token-by-token traces, out-of-place tokens, bodies the parser
// refuses, streamed UTF-8, finish, is_idle and reset, and the parser inside ChatParser.
#include "formats/v0/parser.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "formats_v0/v0_fixtures.h"

namespace druvo::formats::v0 {
namespace {

using chat::ContentParseError;
using chat::ParseError;
using chat::ParseErrorKind;
using chat::ParseUpdate;
using chat::StructureParseError;
using namespace test;

// A token that decodes to no bytes. The tests use it to show that names and characters wait across
// tokens without bytes.
constexpr std::uint32_t kEmptyToken = FakeTokenizer::kEmptyTokenId;

// Each test gets a fresh parser over the fake tokenizer. Tests that loop over cases call reset
// before each one.
class V0Parse : public ::testing::Test {
 protected:
  std::shared_ptr<const FakeTokenizer> tok = v0_fake();
  V0StreamingParser parser{tok};

  // "<name>" is that special token; anything else is encoded as ordinary text, one id
  // per byte (the fake tokenizer's merges aside).
  std::vector<std::uint32_t> ids(const std::vector<std::string>& script) const {
    std::vector<std::uint32_t> out;
    for (const auto& piece : script) {
      // Only pieces of three or more characters, wrapped in angle brackets and with no | after the
      // <, count as special tokens. Text such as <|message_user|> therefore stays ordinary bytes.
      if (piece.size() > 2 && piece.front() == '<' && piece.back() == '>' && piece[1] != '|') {
        out.push_back(tok->special_id(piece.substr(1, piece.size() - 2)));
      } else {
        // Ordinary text is appended as its encoded ids, so a multi-byte piece yields several ids.
        auto encoded = tok->encode_ordinary(piece);
        out.insert(out.end(), encoded->begin(), encoded->end());
      }
    }
    return out;
  }

  // A short form of one update; completed messages are also checked for the fields the
  // parser always sets the same way.
  static std::string describe(const ParseUpdate& u) {
    // A header: the parser sets no channel here. The author name, when present, follows the kind
    // after one space.
    if (const auto* h = std::get_if<chat::StreamingMessageHeader>(&u.update)) {
      EXPECT_FALSE(h->channel.has_value());
      return fmt::format("new {}{}", chat::variant_name(h->author.kind), h->author.name ? " " + *h->author.name : "");
    }
    if (const auto* c = std::get_if<chat::StreamingContent>(&u.update)) {
      // The tests expect every delta at content index 0, with the body kind telling thinking
      // deltas from text deltas.
      EXPECT_EQ(c->content_index, 0u);
      const bool thinking = std::holds_alternative<chat::StreamingThinking>(c->content);
      return fmt::format("{} {}", thinking ? "thinking" : "text", chat::streaming_body_text(c->content));
    }
    // Anything else must be a completed message. std::get throws on any other update kind, which
    // fails the test.
    const auto& m = std::get<Message>(u.update);
    EXPECT_EQ(m.channel, "");
    EXPECT_EQ(m.channel_enum, chat::MessageChannel::Main);
    EXPECT_FALSE(m.message_metadata.has_value());
    return fmt::format("done {}{} {}", chat::variant_name(m.author.kind), m.author.name ? " " + *m.author.name : "",
                       chat::debug_text(*m.content));
  }

  // Feeds every token; one entry per update, and "error: ..." ending the trace at the
  // first error.
  std::vector<std::string> trace(const std::vector<std::uint32_t>& tokens) {
    std::vector<std::string> out;
    for (auto t : tokens) {
      auto got = parser.feed(t);
      if (!got) {
        out.push_back("error: " + got.error().display());
        return out;
      }
      // Each token may produce at most one update.
      EXPECT_LE(got->size(), 1u);
      for (const auto& u : *got) out.push_back(describe(u));
    }
    return out;
  }

  ParseError feed_until_error(const std::vector<std::uint32_t>& tokens) {
    for (auto t : tokens) {
      auto got = parser.feed(t);
      if (!got) return got.error();
    }
    // Reached only when every token was accepted. It returns an OtherParseError so the caller's
    // comparisons fail as well.
    ADD_FAILURE() << "no error";
    return ParseError{chat::OtherParseError{"no error"}, {}};
  }
};

using Trace = std::vector<std::string>;

TEST_F(V0Parse, FramesReadBackTokenByToken) {
  struct Case {
    const char* label;
    std::vector<std::string> script;
    Trace want;
  };
  // Text and thinking deltas arrive one per decoded character, while tool errors and tool calls
  // stream no deltas. A message without a header belongs to the model, and any message_ name other
  // than the known roles is a user. Inside a text body or raw call, special tokens become text in
  // <|name|> form. Between messages, stray ordinary and special tokens are dropped.
  const std::vector<Case> cases = {
      {"named user text", {"<message_user>", "alice", "<content_text>", "hi", "<end_message>"},
       {"new User alice", "text h", "text i", R"(done User alice Text(Text { text: "hi" }))"}},
      {"model thinking without name", {"<message_model>", "<content_thinking>", "ok", "<end_message>"},
       {"new Model", "thinking o", "thinking k", R"(done Model Thinking(Thinking { text: "ok" }))"}},
      {"tool error streams nothing", {"<message_tool>", "<content_tool_error>", "bad", "<end_message>"},
       {"new Tool", R"(done Tool ToolError(ToolError { text: "bad" }))"}},
      {"system text", {"<message_system>", "<content_text>", "s", "<end_message>"},
       {"new System", "text s", R"(done System Text(Text { text: "s" }))"}},
      {"headerless text is the model's", {"<content_text>", "x", "<end_message>"},
       {"new Model", "text x", R"(done Model Text(Text { text: "x" }))"}},
      {"other message_ names are users", {"<message_admin>", "<content_text>", "x", "<end_message>"},
       {"new User", "text x", R"(done User Text(Text { text: "x" }))"}},
      {"the bare message_ is a user", {"<message_>", "<content_text>", "x", "<end_message>"},
       {"new User", "text x", R"(done User Text(Text { text: "x" }))"}},
      {"raw tool call, special tokens inside are text",
       {"<message_model>", "<content_invoke_tool_text>", "f(", "<message_user>", ")", "<end_message>"},
       {"new Model",
        R"x(done Model InvokeTool(InvokeTool { name: "", args: [], metadata: [], tool_call_id: None, text: Some("f(<|message_user|>)"), headerless: false }))x"}},
      {"headerless structured call", {"<content_invoke_tool_json>", R"({"args":{"a":1},"name":"t"})", "<end_message>"},
       {"new Model",
        R"(done Model InvokeTool(InvokeTool { name: "t", args: [ToolArg { name: "a", value: "1" }], metadata: [], tool_call_id: None, text: None, headerless: false }))"}},
      {"end of sampling between messages", {"<content_model_end_sampling>"},
       {"done Model ModelEndSampling(ModelEndSampling)"}},
      {"special tokens inside a text body are text",
       {"<message_user>", "<content_text>", "<content_model_end_sampling>", "<message_user>", "<end_message>"},
       {"new User", "text <|content_model_end_sampling|>", "text <|message_user|>",
        R"(done User Text(Text { text: "<|content_model_end_sampling|><|message_user|>" }))"}},
      {"ignored between messages",
       {"<end_message>", "<short>", "<unrelated_special>", "<begin_of_text>", "stray", "<content_model_end_sampling>"},
       {"done Model ModelEndSampling(ModelEndSampling)"}},
  };
  for (const auto& c : cases) {
    parser.reset();
    // reset runs before each case, and every complete frame must leave the parser idle again.
    EXPECT_EQ(trace(ids(c.script)), c.want) << c.label;
    EXPECT_TRUE(parser.is_idle()) << c.label;
  }
}

TEST_F(V0Parse, NamesAreDecodedFromAllTheirTokens) {
  const auto T = [&](std::string_view n) { return tok->special_id(n); };
  // A name token without bytes, then the two bytes of "ö".
  EXPECT_EQ(trace({T("message_tool"), kEmptyToken, 'b', 0xC3, 0xB6, T("content_text")}), (Trace{"new Tool b\xc3\xb6"}));

  // Name tokens that decode to nothing give a present, empty name; no name tokens give none.
  parser.reset();
  // A kEmptyToken name decodes to an empty but present name, so the description keeps the space
  // after User, and the done line has two spaces before Text.
  auto named = trace({T("message_user"), kEmptyToken, T("content_text"), 'x', T("end_message")});
  EXPECT_EQ(named.front(), "new User ");
  EXPECT_EQ(named.back(), R"(done User  Text(Text { text: "x" }))");
  parser.reset();
  auto unnamed = trace({T("message_user"), T("content_text"), 'x', T("end_message")});
  EXPECT_EQ(unnamed.back(), R"(done User Text(Text { text: "x" }))");
}

TEST_F(V0Parse, AnySpecialTokenEndsTheHeaderAndNamesTheKind) {
  // "end_message" as the kind: its body runs to the next end_message, which refuses it.
  auto e = feed_until_error(ids({"<message_model>", "<end_message>", "x", "<end_message>"}));
  EXPECT_EQ(e.kind, ParseErrorKind{ContentParseError{chat::UnknownContentType{"end_message"}}});
  // The body token x is handed back with the error.
  EXPECT_EQ(e.sampled_tokens, std::vector<std::uint32_t>{'x'});

  parser.reset();
  // model_end_sampling right after a header is read as a content kind and refused as unknown. Its
  // body is empty, so no tokens come back.
  e = feed_until_error(ids({"<message_user>", "<content_model_end_sampling>", "<end_message>"}));
  EXPECT_EQ(e.kind, ParseErrorKind{ContentParseError{chat::UnknownContentType{"model_end_sampling"}}});
  EXPECT_TRUE(e.sampled_tokens.empty());
}

TEST_F(V0Parse, BodiesTheParserDoesNotReadAreUnknownContent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<content_image>", "image"}, {"<content_audio_input>", "audio_input"}, {"<content_xml>", "xml"},
      {"<content_>", ""},           {"<content_foo>", "foo"},
  };
  for (const auto& [opener, tag] : cases) {
    parser.reset();
    // Each unread body is gathered up to end_message and then refused along with its own tokens,
    // here the three bytes of [1].
    auto e = feed_until_error(ids({"<message_user>", opener, "[1]", "<end_message>"}));
    EXPECT_EQ(e.kind, ParseErrorKind{ContentParseError{chat::UnknownContentType{tag}}}) << opener;
    EXPECT_EQ(e.sampled_tokens, (std::vector<std::uint32_t>{'[', '1', ']'})) << opener;
    // The parser has already moved on.
    EXPECT_TRUE(parser.is_idle()) << opener;
  }
}

TEST_F(V0Parse, RefusedToolCallsCarryTheBodyTokens) {
  struct Case {
    std::string payload;
    ParseErrorKind kind;
  };
  // Each malformed payload is refused at end_message. The error names the failing field or the
  // JSON position, e.g. column 8 for the cut-off {"name":.
  const std::vector<Case> cases = {
      {R"({"name":"t"})", ContentParseError{chat::ToolSchemaMissingField{"args"}}},
      {R"({"name":"t","args":{"a":1,"a":2}})", ContentParseError{chat::ToolSchemaInvalidValue{"args.a", "duplicate argument name"}}},
      {R"({"name":"","args":{}})",
       ContentParseError{chat::ToolSchemaInvalidValue{"name", "structured tool name must not be empty"}}},
      {R"({"name":"t","args":{},"id":1})", chat::OtherParseError{"unsupported tool-call field `id`"}},
      {R"([])", ContentParseError{chat::ToolSchemaWrongType{"payload", "dictionary"}}},
      {R"({"name":)", ContentParseError{chat::JsonIncomplete{"EOF while parsing a value at line 1 column 8"}}},
      {R"({} {})", ContentParseError{chat::JsonSyntax{"trailing characters at line 1 column 4"}}},
  };
  for (const auto& c : cases) {
    parser.reset();
    auto e = feed_until_error(ids({"<message_model>", "<content_invoke_tool_json>", c.payload, "<end_message>"}));
    EXPECT_EQ(e.kind, c.kind) << c.payload << " gave " << e.display();
    // The error carries exactly the payload's tokens, without the special tokens around them.
    EXPECT_EQ(e.sampled_tokens, ids({c.payload})) << c.payload;
  }
}

TEST_F(V0Parse, SplitCharactersCompleteInTheTokenThatFinishesThem) {
  // "é" as its two bytes, then "!".
  EXPECT_EQ(trace({tok->special_id("content_thinking"), 0xC3, 0xA9, '!', tok->special_id("end_message")}),
            (Trace{"new Model", "thinking \xc3\xa9", "thinking !", "done Model Thinking(Thinking { text: \"\xc3\xa9!\" })"}));

  // A four-byte character may wait behind tokens without bytes.
  parser.reset();
  // The character is emitted only when its fourth byte 0x9C arrives; the empty tokens between its
  // bytes add nothing. The trace ends without a completed message because no end_message is fed.
  EXPECT_EQ(trace({tok->special_id("content_text"), 0xF0, kEmptyToken, 0x9F, 0xA6, kEmptyToken, 0x9C}),
            (Trace{"new Model", "text \xf0\x9f\xa6\x9c"}));
}

TEST_F(V0Parse, DecodingFailures) {
  // end_message while a character is unfinished: the pending tokens are counted.
  auto e = feed_until_error({tok->special_id("content_text"), 'a', 0xE2, 0x82, tok->special_id("end_message")});
  // 0xE2 and 0x82 begin a three-byte character. a was already emitted, so only those two tokens
  // are pending and reported.
  EXPECT_EQ(e.kind, ParseErrorKind{StructureParseError{
                        chat::InternalState{"Incomplete UTF-8 sequence at end of message: 2 tokens remaining"}}});
  EXPECT_EQ(e.sampled_tokens, (std::vector<std::uint32_t>{0xE2, 0x82}));
  EXPECT_FALSE(parser.is_idle());  // still in the body

  // Bytes that can never be UTF-8: the decoder's own error, with its tokens.
  parser.reset();
  e = feed_until_error({tok->special_id("content_text"), 'a', 0xFF});
  const auto* utf8 = std::get_if<chat::Utf8Content>(&std::get<ContentParseError>(e.kind));
  ASSERT_NE(utf8, nullptr) << e.display();
  EXPECT_TRUE(utf8->detail.starts_with("invalid streamed UTF-8: ")) << utf8->detail;
  EXPECT_EQ(e.sampled_tokens, std::vector<std::uint32_t>{0xFF});
  // The decoder stays failed: end_message reports the stored failure as an incomplete end.
  e = feed_until_error({tok->special_id("end_message")});
  EXPECT_EQ(e.kind, ParseErrorKind{StructureParseError{
                        chat::InternalState{"Incomplete UTF-8 sequence at end of message: 1 tokens remaining"}}});

  // Eight tokens without a finished character.
  parser.reset();
  // 0xF0 opens a four-byte character, and the seven tokens without bytes after it bring the
  // pending count to eight. The error carries all eight tokens.
  e = feed_until_error({tok->special_id("content_text"), 0xF0, kEmptyToken, kEmptyToken, kEmptyToken, kEmptyToken,
                        kEmptyToken, kEmptyToken, kEmptyToken});
  EXPECT_EQ(e.sampled_tokens.size(), 8u) << e.display();

  // An author name that is not UTF-8: the header stays open.
  parser.reset();
  // 0xC3 needs a continuation byte, so the name o followed by 0xC3 fails when content_text closes
  // the header. Both name tokens are returned.
  e = feed_until_error({tok->special_id("message_user"), 'o', 0xC3, tok->special_id("content_text")});
  EXPECT_EQ(e.kind, ParseErrorKind{ContentParseError{chat::Utf8Content{"Could not decode content as UTF-8: Invalid UTF-8"}}});
  EXPECT_EQ(e.sampled_tokens, (std::vector<std::uint32_t>{'o', 0xC3}));
  EXPECT_FALSE(parser.is_idle());
}

TEST_F(V0Parse, FinishInsideABody) {
  struct Case {
    const char* label;
    std::vector<std::uint32_t> tokens;
    std::optional<std::string> unfinished;  // debug form of the carried message's content
  };
  const auto T = [&](std::string_view n) { return tok->special_id(n); };
  // finish carries a partial message only for a model message without a name and with some decoded
  // text. That message keeps the text up to the last complete character. User, named-model,
  // tool-error and raw-call bodies carry none, and so does an empty text body.
  const std::vector<Case> cases = {
      {"unnamed model text", {T("content_text"), 'h', 'e', 'l'}, R"(Text(Text { text: "hel" }))"},
      {"unnamed model thinking", {T("message_model"), T("content_thinking"), 'h'}, R"(Thinking(Thinking { text: "h" }))"},
      {"pending bytes are left out", {T("content_text"), 'h', 0xC3}, R"(Text(Text { text: "h" }))"},
      {"named model", {T("message_model"), 'b', T("content_text"), 'h'}, std::nullopt},
      {"user", {T("message_user"), T("content_text"), 'h'}, std::nullopt},
      {"tool error", {T("content_tool_error"), 'h'}, std::nullopt},
      {"empty text", {T("content_text")}, std::nullopt},
      {"raw call", {T("content_invoke_tool_text"), 'h'}, std::nullopt},
  };
  for (const auto& c : cases) {
    parser.reset();
    for (auto t : c.tokens) ASSERT_TRUE(parser.feed(t).has_value()) << c.label;
    auto got = parser.finish();
    ASSERT_FALSE(got.has_value()) << c.label;
    EXPECT_TRUE(got.error().sampled_tokens.empty()) << c.label;
    // In every case finish reports UnterminatedContent with no sampled tokens.
    const auto& kind = std::get<chat::UnterminatedContent>(std::get<ContentParseError>(got.error().kind));
    if (!c.unfinished) {
      EXPECT_FALSE(kind.message.has_value()) << c.label;
      continue;
    }
    ASSERT_TRUE(kind.message.has_value()) << c.label;
    EXPECT_EQ(chat::debug_text(*kind.message->content), *c.unfinished) << c.label;
    EXPECT_EQ(kind.message->author, (chat::Author{AuthorKind::Model, std::nullopt}));
    EXPECT_EQ(kind.message->channel, "");
    EXPECT_EQ(kind.message->channel_enum, chat::MessageChannel::Main);
    EXPECT_FALSE(kind.message->message_metadata.has_value());
    // finish leaves the state as it is.
    EXPECT_FALSE(parser.is_idle()) << c.label;
  }
}

TEST_F(V0Parse, FinishBetweenMessagesAndInAHeader) {
  EXPECT_TRUE(parser.is_idle());
  // Between messages, finish succeeds with no updates.
  EXPECT_EQ(parser.finish()->size(), 0u);
  ASSERT_TRUE(parser.feed(tok->special_id("message_user")).has_value());
  EXPECT_FALSE(parser.is_idle());
  ASSERT_TRUE(parser.feed('a').has_value());
  // Inside an open header, finish also succeeds with no updates and leaves the header open.
  EXPECT_EQ(parser.finish()->size(), 0u);
  EXPECT_FALSE(parser.is_idle());
  ASSERT_TRUE(parser.feed(tok->special_id("content_text")).has_value());
  EXPECT_FALSE(parser.is_idle());
  ASSERT_TRUE(parser.feed(tok->special_id("end_message")).has_value());
  EXPECT_TRUE(parser.is_idle());

  // reset drops a half-read message: a body token in Idle is dropped.
  ASSERT_TRUE(parser.feed(tok->special_id("content_text")).has_value());
  ASSERT_TRUE(parser.feed(0xC3).has_value());
  parser.reset();
  EXPECT_TRUE(parser.is_idle());
  // After reset, the body token x and end_message arrive in the idle state and produce no updates.
  EXPECT_EQ(trace({'x', tok->special_id("end_message")}), Trace{});
}

// --- Inside a ChatParser ----------------------------------------------------------------

TEST_F(V0Parse, ChatParserCompletesIdsAndReportsTheWholeStream) {
  // full_renderer is built over the same fake tokenizer. Its ChatParser runs the token streams
  // below, one call each.
  auto renderer = full_renderer(tok);
  auto chat_parser = renderer->new_parser();
  ASSERT_TRUE(chat_parser.has_value());

  // Tool-call ids come from the ChatParser.
  auto got = chat_parser->parse_tokens(
      ids({"<content_invoke_tool_json>", R"({"name":"t","args":{}})", "<end_message>", "<content_model_end_sampling>"}));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // Three updates: the model header, the completed tool call and the completed end of sampling.
  ASSERT_EQ(got->size(), 3u);
  // The streaming parser leaves tool_call_id as None, as the traces above show; the ChatParser
  // fills in functions.t:0.
  EXPECT_EQ(std::get<chat::InvokeTool>(*std::get<Message>((*got)[1].update).content).tool_call_id,
            std::optional<std::string>("functions.t:0"));

  // An open header at the end of the stream.
  const auto open = ids({"<message_user>", "bob"});
  got = chat_parser->parse_tokens(open);
  ASSERT_FALSE(got.has_value());
  // The stream ends inside a header, so the error is structural and carries every token fed.
  EXPECT_EQ(got.error().kind, ParseErrorKind{StructureParseError{chat::UnterminatedStructure{}}});
  EXPECT_EQ(got.error().sampled_tokens, open);

  // An error without tokens of its own gets the whole stream.
  const auto cut = ids({"<content_text>", "hel"});
  got = chat_parser->parse_tokens(cut);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().sampled_tokens, cut);
  EXPECT_TRUE(std::get<chat::UnterminatedContent>(std::get<ContentParseError>(got.error().kind)).message.has_value());

  // An error with tokens of its own keeps them.
  got = chat_parser->parse_tokens(ids({"<content_xml>", "[]", "<end_message>"}));
  ASSERT_FALSE(got.has_value());
  // Only the refused body [] is kept, not the whole stream.
  EXPECT_EQ(got.error().sampled_tokens, ids({"[]"}));

  // An empty text message, and the end of sampling before any content, are empty responses.
  got = chat_parser->parse_tokens(ids({"<message_model>", "<content_text>", "<end_message>"}));
  ASSERT_FALSE(got.has_value());
  // Both cases are reported as EmptyResponse errors instead of successful parses.
  EXPECT_EQ(got.error().kind, ParseErrorKind{chat::EmptyResponse{}});
  got = chat_parser->parse_tokens(ids({"<content_model_end_sampling>"}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ParseErrorKind{chat::EmptyResponse{}});
}

TEST(V0ParseEvents, ConversionAndContentBuilding) {
  EXPECT_EQ(v0_role_of("message_system"), AuthorKind::System);
  EXPECT_EQ(v0_role_of("message_model"), AuthorKind::Model);
  EXPECT_EQ(v0_role_of("message_tool"), AuthorKind::Tool);
  EXPECT_EQ(v0_role_of("message_user"), AuthorKind::User);
  // Role names match exactly, so a capitalised message_Model is a user.
  EXPECT_EQ(v0_role_of("message_Model"), AuthorKind::User);

  EXPECT_EQ(*build_v0_content("tool_error", "e"), chat::Content(chat::ToolError{"e"}));
  auto unknown = build_v0_content("Text", "e");
  ASSERT_FALSE(unknown.has_value());
  // Content kinds are matched case-sensitively too: Text is unknown.
  EXPECT_EQ(unknown.error().kind, ParseErrorKind{ContentParseError{chat::UnknownContentType{"Text"}}});

  auto delta = convert_v0_event(V0ParseEvent{V0ParseEvent::Delta{"text", "a"}});
  // A delta event becomes an append to content index 0.
  EXPECT_EQ(*delta, chat::append_text_update(0, "a"));
  // A completed event with an unreadable kind is refused, and the error keeps the event's tokens 7
  // and 8.
  auto refused = convert_v0_event(V0ParseEvent{V0ParseEvent::Completed{"xml", "[]", {7, 8}, "n", AuthorKind::System}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().sampled_tokens, (std::vector<std::uint32_t>{7, 8}));
}

}  // namespace
}  // namespace druvo::formats::v0
