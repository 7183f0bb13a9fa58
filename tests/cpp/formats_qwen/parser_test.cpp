/*
 * Tests the streaming Qwen parser token by token, and its tool-call body parser on its own. Small
 * builders produce the expected updates: header() opens a model message on the main channel,
 * done() completes one with given content, and end() is the ModelEndSampling completion. feed_ok
 * feeds one token and marks the test failed on error. run() feeds a whole sequence, then calls
 * finish(), and stops at the first error. The ParseQwenToolCall cases call parse_qwen_tool_call
 * directly with a protocol, the body text and a parameter-type table, without any tokenizer.
 */
#include "formats/qwen/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "qwen_test_util.h"

namespace druvo::formats::qwen {
namespace {

using chat::ParseError;
using chat::ParseUpdate;
using test::qwen3;
using tokenizers::TokenId;

// Expected update that opens a new model message on the main channel with no author name, as the
// parser emits it.
ParseUpdate header() {
  return chat::new_message_update(chat::Author{chat::AuthorKind::Model, std::nullopt}, chat::MessageChannel::Main);
}
// Builds the finished model message a completion update carries, with the same author kind and
// channel as header().
chat::Message reply(chat::Content content) {
  chat::Message m;
  m.author.kind = chat::AuthorKind::Model;
  m.channel_enum = chat::MessageChannel::Main;
  m.content = chat::make_shared_content(std::move(content));
  return m;
}
ParseUpdate done(chat::Content content) { return chat::complete_update(reply(std::move(content))); }
// The parser reports im_end as a completed message whose content is ModelEndSampling, after it
// closes any open message.
ParseUpdate end() { return done(chat::ModelEndSampling{}); }
using Updates = std::vector<ParseUpdate>;

// The one Qwen 3 token of `text`.
TokenId one(std::string_view text) {
  // The EXPECT records a failure when the text does not encode to exactly one token; an empty
  // encoding returns id 0 so the helper can still return.
  auto ids = qwen3()->encode_ordinary(text).value();
  EXPECT_EQ(ids.size(), 1u) << "not one token: " << text;
  return ids.empty() ? 0 : ids[0];
}
TokenId sp(std::string_view name) { return test::special(name); }

// Defaults to the Qwen3 protocol, an empty parameter-type table and the real tokenizer.
// starts_in_thinking picks the starting mode, kReasoning or kBetween, as the reset test checks.
QwenStreamingParser make(bool starts_in_thinking, QwenProtocol p = QwenProtocol::Qwen3,
                         chat::ToolParamTable table = {}, tokenizers::SharedTokenizer tok = qwen3()) {
  auto parser = QwenStreamingParser::create(std::move(tok), std::move(table), starts_in_thinking, p);
  EXPECT_TRUE(parser.has_value());
  return std::move(*parser);
}

// On a feed error the test is marked failed with the error's message and an empty list is
// returned, so later expectations still run.
Updates feed_ok(QwenStreamingParser& parser, TokenId token) {
  auto r = parser.feed(token);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : Updates{};
}

// Feeds all tokens and finishes; the updates of every step.
chat::ParseResult run(QwenStreamingParser& parser, const std::vector<TokenId>& tokens) {
  // Updates from every step are concatenated. The first feed error or a finish error is returned
  // as is, and the updates gathered so far are dropped.
  Updates all;
  for (TokenId t : tokens) {
    auto r = parser.feed(t);
    if (!r) return r;
    all.insert(all.end(), r->begin(), r->end());
  }
  auto last = parser.finish();
  if (!last) return last;
  all.insert(all.end(), last->begin(), last->end());
  return all;
}

// Returns "<not Other>" when the error is some other kind, so a comparison with an expected text
// fails visibly instead of crashing.
std::string other_text(const ParseError& e) {
  const auto* o = std::get_if<chat::OtherParseError>(&e.kind);
  return o == nullptr ? "<not Other>" : o->text;
}
// True only for UnterminatedContent with no message attached, which is the form these tests
// expect.
bool is_unterminated(const ParseError& e) {
  const auto* c = std::get_if<chat::ContentParseError>(&e.kind);
  return c != nullptr && std::holds_alternative<chat::UnterminatedContent>(*c) &&
         !std::get<chat::UnterminatedContent>(*c).message.has_value();
}

// Starting in thinking mode, the first ordinary token opens message 0 as reasoning. Trailing
// newlines are held back, not streamed, and at </think> they are dropped from the finished
// Thinking. The "\n\n" after </think> opens message 1 but is not appended as text. im_end closes
// the answer and then reports end sampling, after which the parser is idle and finish() adds
// nothing.
TEST(QwenStreamingParser, ReasoningThenAnswerStepByStep) {
  auto parser = make(true);
  EXPECT_FALSE(parser.is_idle());
  EXPECT_EQ(feed_ok(parser, one("abc")), (Updates{header(), chat::append_thinking_update(0, "abc")}));
  EXPECT_EQ(feed_ok(parser, one("\n")), Updates{});
  EXPECT_EQ(feed_ok(parser, one("\n")), Updates{});
  EXPECT_EQ(feed_ok(parser, sp("</think>")), (Updates{done(chat::Thinking{"abc"})}));
  EXPECT_EQ(feed_ok(parser, one("\n\n")), (Updates{header()}));
  EXPECT_EQ(feed_ok(parser, one("Hi")), (Updates{chat::append_text_update(1, "Hi")}));
  EXPECT_EQ(feed_ok(parser, sp("im_end")), (Updates{done(chat::Text{"Hi"}), end()}));
  EXPECT_TRUE(parser.is_idle());
  auto finished = parser.finish();
  ASSERT_TRUE(finished.has_value());
  EXPECT_TRUE(finished->empty());
}

// Held newlines are not lost. Once a non-newline token follows, they come out in one append ahead
// of it ("\n\n" plus "\n" before "b"), and the Thinking text keeps them.
TEST(QwenStreamingParser, HeldNewlinesComeBackInFrontOfMoreReasoning) {
  auto parser = make(true);
  EXPECT_EQ(feed_ok(parser, one("a")), (Updates{header(), chat::append_thinking_update(0, "a")}));
  EXPECT_EQ(feed_ok(parser, one("\n\n")), Updates{});
  EXPECT_EQ(feed_ok(parser, one("\n")), Updates{});
  EXPECT_EQ(feed_ok(parser, one("b")), (Updates{chat::append_thinking_update(0, "\n\n\nb")}));
  EXPECT_EQ(feed_ok(parser, sp("</think>")), (Updates{done(chat::Thinking{"a\n\n\nb"})}));
}

// When not starting in thinking, the model's own <think> opens the reasoning message before any
// text arrives. After </think>, a bare im_end yields only end sampling because no answer message
// was opened.
TEST(QwenStreamingParser, ReasoningOpenedByTheModel) {
  auto parser = make(false);
  EXPECT_EQ(feed_ok(parser, sp("<think>")), (Updates{header()}));
  // Leading newlines after "<think>" are dropped.
  EXPECT_EQ(feed_ok(parser, one("\n")), Updates{});
  EXPECT_EQ(feed_ok(parser, one("x")), (Updates{chat::append_thinking_update(0, "x")}));
  EXPECT_EQ(feed_ok(parser, sp("</think>")), (Updates{done(chat::Thinking{"x"})}));
  EXPECT_EQ(feed_ok(parser, sp("im_end")), (Updates{end()}));
}

// A reasoning block with no text produces neither a header nor a completion, so the answer becomes
// message 0.
TEST(QwenStreamingParser, EmptyReasoningGivesNoMessage) {
  auto parser = make(true);
  EXPECT_EQ(feed_ok(parser, sp("</think>")), Updates{});
  EXPECT_EQ(feed_ok(parser, one("Hi")), (Updates{header(), chat::append_text_update(0, "Hi")}));
  EXPECT_EQ(feed_ok(parser, sp("im_end")), (Updates{done(chat::Text{"Hi"}), end()}));
}

// A newline token between two tool calls becomes its own text message (index 1), opened, appended
// and completed between the two calls. completed() is 3 here, so the end() update is not counted.
TEST(QwenStreamingParser, NewlineBetweenToolCallsIsATextMessage) {
  auto parser = make(false);
  // The JSON body and its surrounding newlines are ordinary tokens; only the markers are special
  // tokens.
  const auto body = test::ordinary("\n{\"name\": \"f\", \"arguments\": {}}\n");
  std::vector<TokenId> tokens{sp("<tool_call>")};
  tokens.insert(tokens.end(), body.begin(), body.end());
  tokens.push_back(sp("</tool_call>"));
  tokens.push_back(one("\n"));
  tokens.push_back(sp("<tool_call>"));
  tokens.insert(tokens.end(), body.begin(), body.end());
  tokens.push_back(sp("</tool_call>"));
  tokens.push_back(sp("im_end"));
  auto updates = run(parser, tokens);
  ASSERT_TRUE(updates.has_value()) << updates.error().message();
  const chat::InvokeTool f = test::call("f");
  EXPECT_EQ(*updates, (Updates{header(), done(f), header(), chat::append_text_update(1, "\n"), done(chat::Text{"\n"}),
                               header(), done(f), end()}));
  EXPECT_EQ(parser.completed(), 3u);
}

// Each case feeds every marker but the last with feed_ok, then expects the last one to fail with
// the given OtherParseError text and no sampled tokens. Thinking mode treats <think> and
// <tool_call> as nested. Inside a tool call, both openers and </think> fail. A second im_end is
// rejected.
TEST(QwenStreamingParser, MarkerErrors) {
  struct Case {
    bool starts_in_thinking;
    std::vector<std::string> markers;  // fed in order; the last one fails
    std::string error;
  };
  const Case cases[] = {
      {true, {"<think>"}, "nested Qwen3 thinking block"},
      {true, {"<tool_call>"}, "nested Qwen3 tool block"},
      {false, {"<tool_call>", "<think>"}, "nested Qwen3 thinking block"},
      {false, {"<tool_call>", "<tool_call>"}, "nested Qwen3 tool block"},
      {false, {"</think>"}, "unexpected Qwen3 thinking closing marker"},
      {false, {"</tool_call>"}, "unexpected Qwen3 tool closing marker"},
      {true, {"</tool_call>"}, "unexpected Qwen3 tool closing marker"},
      {false, {"<tool_call>", "</think>"}, "unexpected Qwen3 thinking closing marker"},
      {false, {"im_end", "im_end"}, "Qwen3 parser received tokens after im_end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto parser = make(c.starts_in_thinking);
    for (std::size_t i = 0; i + 1 < c.markers.size(); ++i) feed_ok(parser, sp(c.markers[i]));
    auto r = parser.feed(sp(c.markers.back()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(other_text(r.error()), c.error);
    EXPECT_TRUE(r.error().sampled_tokens.empty());
  }
  // "</think>" in answer text.
  auto parser = make(false);
  // Once answer text has started, </think> is rejected just as it is between messages.
  feed_ok(parser, one("Hi"));
  auto r = parser.feed(sp("</think>"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(other_text(r.error()), "unexpected Qwen3 thinking closing marker");
}

// im_end inside an open tool call, and finish() while reasoning, a tool call or answer text is
// still open, each give an unterminated-content error. Only finish() between messages succeeds,
// and it yields no updates.
TEST(QwenStreamingParser, UnterminatedContent) {
  {  // im_end inside a tool call
    auto parser = make(false);
    feed_ok(parser, sp("<tool_call>"));
    feed_ok(parser, one("x"));
    auto r = parser.feed(sp("im_end"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_unterminated(r.error()));
  }
  {  // finish inside reasoning, even without any token
    auto parser = make(true);
    auto r = parser.finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_unterminated(r.error()));
  }
  {  // finish inside a tool call
    auto parser = make(false);
    feed_ok(parser, sp("<tool_call>"));
    auto r = parser.finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_unterminated(r.error()));
  }
  {  // answer text without im_end
    auto parser = make(false);
    feed_ok(parser, one("Hi"));
    auto r = parser.finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_unterminated(r.error()));
    // A failed finish() leaves the parser not idle.
    EXPECT_FALSE(parser.is_idle());
  }
  {  // no token at all, between messages: nothing, and idle
    auto parser = make(false);
    // A fresh non-thinking parser only becomes idle once finish() has been called.
    EXPECT_FALSE(parser.is_idle());
    auto r = parser.finish();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(parser.is_idle());
  }
}

TEST(QwenStreamingParser, IncompleteUtf8AtAMarkerOrAtTheEnd) {
  // This tokenizer maps each byte to its own id, so one character can be split across several
  // tokens.
  const auto tok = test::fake_qwen();  // one id per byte
  const TokenId lead = 0xE4;           // first byte of a three-byte character
  for (const char* marker : {"im_end", "</think>", "<tool_call>"}) {
    SCOPED_TRACE(marker);
    auto parser = make(false, QwenProtocol::Qwen3, {}, tok);
    // The char converts to the id of its own byte, and this opens the text message before the lead
    // byte arrives.
    feed_ok(parser, 'a');
    // A lone lead byte is held, so no update comes out. A marker after it fails with a Utf8Content
    // error that reports the held byte as the sampled token.
    EXPECT_EQ(feed_ok(parser, lead), Updates{});
    auto r = parser.feed(tok->special_id(marker));
    ASSERT_FALSE(r.has_value());
    const auto* c = std::get_if<chat::ContentParseError>(&r.error().kind);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(std::holds_alternative<chat::Utf8Content>(*c));
    EXPECT_EQ(std::get<chat::Utf8Content>(*c).detail, "incomplete UTF-8 sequence at message boundary");
    EXPECT_EQ(r.error().sampled_tokens, std::vector<TokenId>{lead});
  }
  auto parser = make(false, QwenProtocol::Qwen3, {}, tok);
  feed_ok(parser, 'a');
  feed_ok(parser, lead);
  // finish() with the lead byte still held fails with the same Utf8Content detail.
  auto r = parser.finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(std::get<chat::Utf8Content>(std::get<chat::ContentParseError>(r.error().kind)).detail,
            "incomplete UTF-8 sequence at message boundary");
  // A whole character split over tokens streams once complete.
  auto whole = make(false, QwenProtocol::Qwen3, {}, tok);
  // The three bytes of one character yield nothing until the last one arrives. Then the header and
  // the whole character come out together.
  EXPECT_EQ(feed_ok(whole, 0xE4), Updates{});
  EXPECT_EQ(feed_ok(whole, 0xB8), Updates{});
  EXPECT_EQ(feed_ok(whole, 0x80), (Updates{header(), chat::append_text_update(0, "\xE4\xB8\x80")}));
}

// With a fake tokenizer that lacks the four block markers, "<tool_call>" fed byte by byte is plain
// text, kept verbatim in the completed message, which is the update before end(). create() fails
// when im_end itself has no special id, using the lookup's error text.
TEST(QwenStreamingParser, MissingMarkersAreOrdinaryTextAndImEndIsRequired) {
  const auto tok = test::fake_qwen({"<tool_call>", "</tool_call>", "<think>", "</think>"});
  auto parser = make(false, QwenProtocol::Qwen3, {}, tok);
  std::vector<TokenId> tokens;
  for (char c : std::string("<tool_call>x")) tokens.push_back(static_cast<unsigned char>(c));
  tokens.push_back(tok->special_id("im_end"));
  auto updates = run(parser, tokens);
  ASSERT_TRUE(updates.has_value());
  EXPECT_EQ(updates->at(updates->size() - 2), done(chat::Text{"<tool_call>x"}));

  auto missing = QwenStreamingParser::create(test::fake_qwen({"im_end"}), {}, false, QwenProtocol::Qwen3);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(other_text(missing.error()), "Special token not found: im_end");
}

// reset() drops an open reasoning or tool-call state and goes back to the mode chosen at creation.
// It sets completed() to zero and leaves the parser not idle, so the next token opens message 0
// again. It also clears the after-im_end state, so a second im_end is accepted instead of failing
// as in MarkerErrors.
TEST(QwenStreamingParser, ResetReturnsToTheStartingState) {
  for (bool thinking : {false, true}) {
    auto parser = make(thinking);
    feed_ok(parser, thinking ? one("x") : sp("<tool_call>"));
    parser.reset();
    EXPECT_EQ(parser.mode(), thinking ? QwenStreamingParser::kReasoning : QwenStreamingParser::kBetween);
    EXPECT_EQ(parser.completed(), 0u);
    EXPECT_FALSE(parser.is_idle());
    EXPECT_EQ(feed_ok(parser, one("y")),
              (Updates{header(), thinking ? chat::append_thinking_update(0, "y") : chat::append_text_update(0, "y")}));
  }
  auto parser = make(false);
  feed_ok(parser, sp("im_end"));
  parser.reset();
  EXPECT_EQ(feed_ok(parser, sp("im_end")), (Updates{end()}));
}

// A bad tool-call body is reported by feed() at </tool_call> as an OtherParseError, with the same
// text parse_qwen_tool_call gives for that body in ErrorTexts.
TEST(QwenStreamingParser, ToolCallFailureIsAParseErrorOfItsKind) {
  auto parser = make(false, QwenProtocol::Qwen35);
  feed_ok(parser, sp("<tool_call>"));
  for (TokenId t : test::ordinary("<function= >")) feed_ok(parser, t);
  auto r = parser.feed(sp("</tool_call>"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(other_text(r.error()), "Malformed Qwen3.5 function block");
}

// --- Tool-call bodies ---

struct BodyCase {
  QwenProtocol p;
  std::string body;
  std::string name;
  std::vector<chat::ToolArg> args;
};

// Argument values come back as compact JSON text, with escapes such as \/ normalised. In JSON
// bodies "arguments" wins over "args", and "args" is read only when "arguments" is absent. XML
// protocols trim spaces around names and keep duplicate parameters in order. A value that parses
// as JSON is kept as JSON; otherwise it becomes a JSON string with one leading and one trailing
// newline removed, so "True" is a string and "\n\n\n" becomes "\n".
TEST(ParseQwenToolCall, Bodies) {
  const BodyCase cases[] = {
      {QwenProtocol::Qwen3, R"({"name": "f", "args": {"x": 1}})", "f", {{"x", "1"}}},
      {QwenProtocol::Qwen3, R"({"name": "f", "arguments": {"b": [1, {"c": null}], "a": "s\/"}, "args": 5})", "f",
       {{"b", "[1,{\"c\":null}]"}, {"a", "\"s/\""}}},
      {QwenProtocol::Generic, R"({"arguments": {}, "name": ""})", "", {}},
      {QwenProtocol::Qwen35, "<function=f>\n<parameter=q>\nhello\n</parameter>\n</function>", "f", {{"q", "\"hello\""}}},
      {QwenProtocol::Qwen35,
       "  <function= f >\n<parameter= n >\n42\n</parameter><parameter=b>True</parameter>"
       "<parameter=o>\n{\"a\": 1}\n</parameter>\n<parameter=e>\n\n\n</parameter>\n</function>\n",
       "f",
       {{"n", "42"}, {"b", "\"True\""}, {"o", "{\"a\":1}"}, {"e", "\"\\n\""}}},
      {QwenProtocol::Qwen38, "<function=f><parameter=x>1</parameter><parameter=x>true</parameter></function>", "f",
       {{"x", "1"}, {"x", "true"}}},
      {QwenProtocol::Nemotron3, "<function=f></function>", "f", {}},
      {QwenProtocol::Nemotron3Ultra, "<function=f>\n<parameter=s>\na\nb\n</parameter>\n</function>", "f",
       {{"s", "\"a\\nb\""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_qwen_tool_call(c.p, c.body, {});
    ASSERT_TRUE(r.has_value()) << std::get<chat::OtherParseError>(r.error()).text;
    chat::InvokeTool expected;
    expected.name = c.name;
    expected.args = c.args;
    EXPECT_EQ(*r, expected);
  }
}

// A parameter listed in the table as string-typed for its tool stays a JSON string even though its
// text parses as a number. The entry applies only to the tool it names, so g's q is still read as
// the number 42.
TEST(ParseQwenToolCall, StringTypedParametersStayText) {
  const chat::ToolParamTable table = {{"f", {"q"}}};
  auto r = parse_qwen_tool_call(QwenProtocol::Qwen35,
                                "<function=f>\n<parameter=q>\n42\n</parameter>\n<parameter=n>\n42\n</parameter>\n</function>",
                                table);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->args, (std::vector<chat::ToolArg>{{"q", "\"42\""}, {"n", "42"}}));
  // Another tool's table does not apply.
  auto g = parse_qwen_tool_call(QwenProtocol::Qwen35, "<function=g><parameter=q>42</parameter></function>", table);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->args, (std::vector<chat::ToolArg>{{"q", "42"}}));
}

// JSON syntax errors wrap the JSON reader's own message, while shape errors echo the body
// re-serialised compactly. A null "arguments" fails even when "args" is present. Nemotron3 accepts
// only the XML function form, so a JSON body fails as a malformed function block.
TEST(ParseQwenToolCall, ErrorTexts) {
  // The expected EOF message comes from the same reader, so its wording is not hard-coded here.
  const std::string eof_text = base::read_json("{").error().to_text();
  const BodyCase cases[] = {
      {QwenProtocol::Qwen3, "{", "Error parsing Qwen tool call: " + eof_text, {}},
      {QwenProtocol::Qwen3, "[1, 2]", "Malformed Qwen tool call: [1,2]. Expected object.", {}},
      {QwenProtocol::Qwen3, R"({"name": 1, "arguments": {}})",
       "Malformed Qwen tool call: {\"name\":1,\"arguments\":{}}. Expected string 'name'.", {}},
      {QwenProtocol::Qwen3, R"({"arguments": {}})", "Malformed Qwen tool call: {\"arguments\":{}}. Expected string 'name'.",
       {}},
      {QwenProtocol::Qwen3, R"({"name": "f", "arguments": "{}"})",
       "Malformed Qwen tool call: {\"name\":\"f\",\"arguments\":\"{}\"}. Expected object 'arguments'.", {}},
      {QwenProtocol::Qwen3, R"({"name": "f", "arguments": null, "args": {}})",
       "Malformed Qwen tool call: {\"name\":\"f\",\"arguments\":null,\"args\":{}}. Expected object 'arguments'.", {}},
      {QwenProtocol::Qwen3, R"({"name": "f"})", "Malformed Qwen tool call: {\"name\":\"f\"}. Expected object 'arguments'.",
       {}},
      {QwenProtocol::Qwen35, "<function= >", "Malformed Qwen3.5 function block", {}},
      {QwenProtocol::Qwen35, "<function=f>x</function >", "Malformed Qwen3.5 function block", {}},
      {QwenProtocol::Qwen35, "<function=f</function>", "Malformed Qwen3.5 function name", {}},
      {QwenProtocol::Qwen35, "<function= ></function>", "Qwen3.5 function name is empty", {}},
      {QwenProtocol::Qwen35, "<function=f>text</function>", "Unexpected text in Qwen3.5 function block", {}},
      {QwenProtocol::Qwen35, "<function=f><parameter=x</function>", "Malformed Qwen3.5 parameter name", {}},
      {QwenProtocol::Qwen35, "<function=f><parameter=x>1</function>", "Unterminated Qwen3.5 parameter", {}},
      {QwenProtocol::Nemotron3, "{\"name\": \"f\", \"arguments\": {}}", "Malformed Qwen3.5 function block", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_qwen_tool_call(c.p, c.body, {});
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(std::holds_alternative<chat::OtherParseError>(r.error()));
    EXPECT_EQ(std::get<chat::OtherParseError>(r.error()).text, c.name);
  }
}

}  // namespace
}  // namespace druvo::formats::qwen
