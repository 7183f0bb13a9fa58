/*
 * Tests for the helpers around chat parsing. ParseError pairs an error kind with the sampled
 * tokens and renders a message for each kind. ParseUpdateValidator follows the updates a parser
 * emits, plus the count of fed tokens, and refuses misplaced headers and empty results.
 * ToolCallIdAllocator records the ids already in a conversation and gives completed tool calls
 * unique ids; reset drops the ids given since. Smaller helpers decode tokens as UTF-8, judge
 * whether an unfinished message can be reported, and turn InvokeTool rule breaks into parse
 * errors.
 */
#include "chat/parse.h"

#include <gtest/gtest.h>

#include "support/fake_tokenizer.h"

namespace druvo::chat {
namespace {

using druvo::testing::FakeTokenizer;

// Builds a message from an author kind, content and optional author name, leaving channel and
// metadata unset.
Message msg(AuthorKind kind, Content c, std::optional<std::string> name = std::nullopt) {
  Message m;
  m.author = Author{kind, std::move(name)};
  m.content = make_shared_content(std::move(c));
  return m;
}

// A Model-authored InvokeTool with a name, no args and an optional given id.
Message tool_call(std::string name, std::optional<std::string> id = std::nullopt) {
  InvokeTool call;
  call.name = std::move(name);
  call.tool_call_id = std::move(id);
  return msg(AuthorKind::Model, call);
}

// Structure and content errors render as an Error line naming the kind in snake_case, then a
// Detail line with its text. EmptyResponse and OtherParseError render only their own text.
TEST(ParseErrorText, KindNamesAndDetails) {
  struct Row {
    ParseErrorKind kind;
    const char* message;
  };
  const Row rows[] = {
      {StructureParseError{MissingMessageHeader{5, "\"x\""}}, "Error: missing_message_header\nDetail: expected message header, got \"x\""},
      {StructureParseError{UnterminatedStructure{}}, "Error: unterminated_structure\nDetail: stream ended before the message structure was complete"},
      {StructureParseError{InternalState{"boom"}}, "Error: internal_state_error\nDetail: boom"},
      {StructureParseError{InvalidTokenInDuplexFrame{"<|x|>", "frame", 9}}, "Error: invalid_token_in_duplex_frame\nDetail: invalid token <|x|> in duplex frame (entered via frame)"},
      {StructureParseError{DuplexFrameTooLong{"f", 12, 10}}, "Error: duplex_frame_too_long\nDetail: 12 tokens exceeds max 10"},
      {ContentParseError{UnterminatedContent{}}, "Error: unterminated_content\nDetail: stream ended before the message content was complete"},
      {ContentParseError{JsonSyntax{"bad json"}}, "Error: json_syntax\nDetail: bad json"},
      {ContentParseError{JsonIncomplete{"eof"}}, "Error: json_incomplete\nDetail: eof"},
      {ContentParseError{ToolSchemaMissingField{"city"}}, "Error: tool_schema_missing_field\nDetail: missing field: city"},
      {ContentParseError{ToolSchemaWrongType{"args", "object"}}, "Error: tool_schema_wrong_type\nDetail: args should be object"},
      {ContentParseError{ToolSchemaInvalidValue{"name", "empty"}}, "Error: tool_schema_invalid_value\nDetail: invalid name: empty"},
      {ContentParseError{Utf8Content{"u"}}, "Error: utf8_content\nDetail: u"},
      {ContentParseError{InvalidXml{"x"}}, "Error: invalid_xml\nDetail: x"},
      {ContentParseError{UnknownContentType{"video"}}, "Error: unknown_content_type\nDetail: unknown content type: video"},
      {ContentParseError{UnknownSelfClosingTag{"br"}}, "Error: unknown_self_closing_tag\nDetail: unknown self-closing tag: br"},
      {EmptyResponse{}, "Sampling completed without message content"},
      {OtherParseError{"x"}, "x"},
  };
  for (const auto& row : rows) {
    ParseError e{row.kind, {}};
    EXPECT_EQ(e.message(), row.message);
  }
  // With sampled tokens present, a content error gains a blank line and a header for the failed
  // model output; the expected text ends right after that header. EmptyResponse is unchanged with
  // a token attached.
  ParseError with_tokens{ContentParseError{ToolSchemaMissingField{"city"}}, {1, 2}};
  EXPECT_EQ(with_tokens.message(),
            "Error: tool_schema_missing_field\nDetail: missing field: city\n\nModel output that failed to parse:\n");
  EXPECT_EQ((ParseError{EmptyResponse{}, {1}}.message()), "Sampling completed without message content");
  // display puts "ParseError: " in front of the message.
  EXPECT_EQ((ParseError{OtherParseError{"x"}, {}}.display()), "ParseError: x");
}

// from_kind passes a success through and turns an error kind into a ParseError with no tokens.
// with_sampled_tokens attaches tokens to an error result and keeps its kind.
TEST(ParseErrorConstructors, ResultsAndTokens) {
  auto ok = ParseError::from_kind(std::vector<ParseUpdate>{});
  EXPECT_TRUE(ok.has_value());
  auto err = ParseError::from_kind(std::unexpected(ParseErrorKind{EmptyResponse{}}));
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().sampled_tokens.empty());
  auto tagged = ParseError::with_sampled_tokens(ParseError::unterminated_content(), {4, 5});
  EXPECT_EQ(tagged.error().sampled_tokens, (std::vector<TokenId>{4, 5}));
  EXPECT_EQ(tagged.error().kind, ParseErrorKind{ContentParseError{UnterminatedContent{}}});
}

// A second header that comes after content for the first message is an internal state error, while
// two headers with nothing between them are accepted.
TEST(Validator, HeaderOrder) {
  ParseUpdateValidator v;
  auto r = v.check_updates({new_message_update({AuthorKind::Model, {}}, {}), append_text_update(0, "hi"),
                            new_message_update({AuthorKind::Model, {}}, {})});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Error: internal_state_error\nDetail: parser emitted a second message header before completing the first");

  ParseUpdateValidator two_headers;
  EXPECT_TRUE(two_headers.check_updates({new_message_update({}, {}), new_message_update({}, {})}).has_value());
}

// Outside a message, empty text does not count as emitted content but non-empty thinking does, and
// neither moves the validator out of kIdle.
TEST(Validator, TextOutsideMessage) {
  ParseUpdateValidator v;
  ASSERT_TRUE(v.check_updates({append_text_update(0, "")}).has_value());
  EXPECT_FALSE(v.content_emitted());
  EXPECT_EQ(v.state(), ParseUpdateValidator::kIdle);
  ASSERT_TRUE(v.check_updates({append_thinking_update(0, "x")}).has_value());
  EXPECT_TRUE(v.content_emitted());
  EXPECT_EQ(v.state(), ParseUpdateValidator::kIdle);
}

TEST(Validator, EmptyCompletionsAndEndOfSampling) {
  ParseUpdateValidator v;
  ASSERT_TRUE(v.check_updates({append_text_update(0, "x")}).has_value());
  // Completing a message whose content is empty Text gives EmptyResponse even though non-empty
  // text was appended earlier, so it is the completed message that is judged.
  auto empty = v.check_updates({complete_update(msg(AuthorKind::Model, Text{""}))});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, ParseErrorKind{EmptyResponse{}});

  // A ModelEndSampling completion is refused once a token has been counted, but accepted when none
  // has.
  ParseUpdateValidator fed;
  fed.count_token();
  EXPECT_FALSE(fed.check_updates({complete_update(msg(AuthorKind::Model, ModelEndSampling{}))}).has_value());
  ParseUpdateValidator unfed;
  EXPECT_TRUE(unfed.check_updates({complete_update(msg(AuthorKind::Model, ModelEndSampling{}))}).has_value());

  // finish succeeds with no tokens and fails after a token with no completed message. It succeeds
  // again once a message with content has completed.
  ParseUpdateValidator fin;
  EXPECT_TRUE(fin.finish().has_value());
  fin.count_token();
  EXPECT_FALSE(fin.finish().has_value());
  ASSERT_TRUE(fin.check_updates({complete_update(msg(AuthorKind::Model, Text{"a"}))}).has_value());
  EXPECT_TRUE(fin.finish().has_value());
}

// Generated ids take the form functions.<name>:<counter>, and every call advances the counter. :0
// and :1 take it to 2, and the kept given id " id " (spaces included) takes it to 3, so its repeat
// becomes :3. A blank given id counts as absent and gives :4, and an empty name becomes unknown,
// giving :5.
TEST(ToolCallIds, GeneratedAndGiven) {
  ToolCallIdAllocator a;
  EXPECT_EQ(a.unique_id("search", std::nullopt), "functions.search:0");
  EXPECT_EQ(a.unique_id("search", std::nullopt), "functions.search:1");
  EXPECT_EQ(a.unique_id("search", std::string(" id ")), " id ");
  // A repeated given id falls back to a generated one; the counter grew for the kept id.
  EXPECT_EQ(a.unique_id("search", std::string(" id ")), "functions.search:3");
  EXPECT_EQ(a.unique_id("search", std::string("  ")), "functions.search:4");
  EXPECT_EQ(a.unique_id("", std::nullopt), "functions.unknown:5");
}

TEST(ToolCallIds, ResetReturnsToTheConversationIds) {
  // for_conversation records the given ids and sets the counter from the conversation, here 1.
  // reset then forgets the id generated since and puts the counter back to 1.
  auto a = ToolCallIdAllocator::for_conversation(std::vector<Message>{tool_call("x", "given")});
  EXPECT_EQ(a.counter(), 1u);
  EXPECT_EQ(a.unique_id("search", std::nullopt), "functions.search:1");
  EXPECT_TRUE(a.is_used("functions.search:1"));
  a.reset();
  EXPECT_EQ(a.counter(), 1u);
  EXPECT_FALSE(a.is_used("functions.search:1"));
  EXPECT_TRUE(a.is_used("given"));
  // Ids of the failed parse can be generated again.
  EXPECT_EQ(a.unique_id("search", std::nullopt), "functions.search:1");
}

TEST(ToolCallIds, CounterAfterCollision) {
  // With functions.search:0 in use and the counter at 0, the first generated id is
  // functions.search:1 and the counter ends at 2.
  Message m;
  m.message_metadata = MessageMetadata{};
  m.message_metadata->tool_call_id = "functions.search:0";
  auto a = ToolCallIdAllocator::for_conversation(std::vector<Message>{m});
  // Only the metadata id is recorded here; the message holds no tool call, and the counter starts
  // at 0.
  EXPECT_EQ(a.counter(), 0u);
  EXPECT_EQ(a.unique_id("search", std::nullopt), "functions.search:1");
  EXPECT_EQ(a.counter(), 2u);
}

TEST(ToolCallIds, ContinuingConversationAndAssign) {
  // The three tool calls set the counter to 3, and the Tool-authored text does not count. The
  // blank id "  " is not recorded as used.
  auto a = ToolCallIdAllocator::for_conversation(std::vector<Message>{
      tool_call("f", "a"), msg(AuthorKind::Tool, Text{"r"}), tool_call("g", "b"), tool_call("h", "  ")});
  EXPECT_TRUE(a.is_used("a"));
  EXPECT_TRUE(a.is_used("b"));
  EXPECT_FALSE(a.is_used("  "));
  Message shared = tool_call("search");
  Message other_holder = shared;
  std::vector<ParseUpdate> updates = {append_text_update(0, "x"), complete_update(shared)};
  // assign_ids fills the missing id of the InvokeTool in the Complete update and leaves the text
  // update alone. Because that message shares its content with other_holder, the write lands in a
  // fresh copy.
  a.assign_ids(updates);
  const auto& done = std::get<Message>(updates[1].update);
  EXPECT_EQ(std::get<InvokeTool>(*done.content).tool_call_id, "functions.search:3");
  // Copy-on-write: the other holder still sees no id.
  EXPECT_FALSE(std::get<InvokeTool>(*other_holder.content).tool_call_id.has_value());
  // reset forgets the assigned id but keeps the counter at 3, the value taken from the
  // conversation.
  a.reset();
  EXPECT_FALSE(a.is_used("functions.search:3"));
  EXPECT_EQ(a.counter(), 3u);
}

// These token ids decode to "hi". The second sequence fails UTF-8 decoding and gives a Utf8Content
// error carrying exactly the tokens passed in.
TEST(ParserSupport, DecodeTokensForParse) {
  FakeTokenizer tok;
  std::vector<TokenId> good = {'h', 'i'};
  EXPECT_EQ(*decode_tokens_for_parse(tok, good), "hi");
  std::vector<TokenId> bad = {'a', 0xC3};
  auto err = decode_tokens_for_parse(tok, bad);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind,
            ParseErrorKind{ContentParseError{Utf8Content{"Could not decode content as UTF-8: Invalid UTF-8"}}});
  EXPECT_EQ(err.error().sampled_tokens, bad);
}

TEST(ParserSupport, UnfinishedMessage) {
  // unfinished_message_error returns a reason string when the message cannot be reported as
  // unfinished. The author must be an anonymous Model, and the content must be Text or Thinking
  // and not empty.
  auto text = [](const std::variant<ParseError, std::string>& v) { return std::get<std::string>(v); };
  EXPECT_EQ(text(unfinished_message_error(msg(AuthorKind::Model, Text{"a"}, "bot"))),
            "unfinished message requires an anonymous model author");
  EXPECT_EQ(text(unfinished_message_error(msg(AuthorKind::User, Text{"a"}))),
            "unfinished message requires an anonymous model author");
  EXPECT_EQ(text(unfinished_message_error(msg(AuthorKind::Model, ToolError{"a"}))),
            "unfinished message must have Text or Thinking content");
  EXPECT_EQ(text(unfinished_message_error(msg(AuthorKind::Model, Thinking{""}))),
            "unfinished message content must not be empty");
  // A message that passes these checks yields an UnterminatedContent error holding that message
  // and no sampled tokens.
  auto ok = unfinished_message_error(msg(AuthorKind::Model, Thinking{"t"}));
  const auto& e = std::get<ParseError>(ok);
  EXPECT_EQ(e.kind, ParseErrorKind{ContentParseError{UnterminatedContent{msg(AuthorKind::Model, Thinking{"t"})}}});
  EXPECT_TRUE(e.sampled_tokens.empty());
}

// Each InvokeTool rule break becomes ToolSchemaInvalidValue with field representation, name or
// args.<repeated name>. Once the repeated a is removed, the call passes.
TEST(ParserSupport, RepresentationErrors) {
  InvokeTool raw_and_name;
  raw_and_name.text = "x";
  raw_and_name.name = "f";
  InvokeTool no_name;
  InvokeTool dup;
  dup.name = "f";
  dup.args = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
  EXPECT_EQ(check_invoke_tool_for_parse(raw_and_name)->into_parse_error(),
            (ContentParseError{ToolSchemaInvalidValue{"representation", "raw text cannot coexist with structured name or args"}}));
  EXPECT_EQ(check_invoke_tool_for_parse(no_name)->into_parse_error(),
            (ContentParseError{ToolSchemaInvalidValue{"name", "structured tool name must not be empty"}}));
  EXPECT_EQ(check_invoke_tool_for_parse(dup)->into_parse_error(),
            (ContentParseError{ToolSchemaInvalidValue{"args.a", "duplicate argument name"}}));
  dup.args.pop_back();
  EXPECT_FALSE(check_invoke_tool_for_parse(dup).has_value());
}

// Updates print as their alternative: NewMessage with author and optional channel, AppendContent
// with the content index and content, and Complete with the whole message.
TEST(ParseUpdateDebug, Forms) {
  EXPECT_EQ(debug_text(new_message_update({AuthorKind::Model, {}}, MessageChannel::Final)),
            "ParseUpdate { update: NewMessage(StreamingMessageHeader { author: Author { kind: Model, name: None }, "
            "channel: Some(Final) }) }");
  EXPECT_EQ(debug_text(append_thinking_update(2, "t")),
            "ParseUpdate { update: AppendContent(StreamingContent { content_index: 2, content: Thinking(Thinking { "
            "text: \"t\" }) }) }");
  EXPECT_EQ(debug_text(complete_update(msg(AuthorKind::Model, Text{"x"}))),
            "ParseUpdate { update: Complete(Message { author: Author { kind: Model, name: None }, channel: \"\", "
            "channel_enum: None, message_metadata: None, content: Text(Text { text: \"x\" }) }) }");
}

}  // namespace
}  // namespace druvo::chat
