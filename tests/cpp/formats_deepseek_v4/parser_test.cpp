/*
 * Tests the DeepSeek V4 streaming parser by encoding whole completions with the V4 or V4.1
 * tokenizer and feeding them one token at a time. Only the end-of-sentence token may yield
 * updates. Table rows cover plain text, reasoning, well-formed tool-call blocks and each version's
 * markup. Other tests drive parse_strict for the exact error of each malformed shape and compare
 * it with the recovering result of the end-of-sentence feed. They also walk the parser through
 * finish, reset and tokens fed after the end. Expected update lists are built with complete_update
 * and build_model_message, so whole lists are compared.
 */
#include <gtest/gtest.h>

#include "chat/parse.h"
#include "formats/deepseek/v4_parser.h"
#include "support/fake_tokenizer.h"
#include "v4_test_util.h"

namespace druvo::formats::deepseek {
namespace {

using namespace test;
using V = DeepSeekV4Version;

// Written in its special-token spelling so that encode_with_special_tokens turns it into the id
// that feed_all relies on being last.
constexpr std::string_view kEos = "<｜end▁of▁sentence｜>";
// The exact message the end-of-sentence feed reports when the text holds tool-call markup that the
// recovery cannot rebuild; tests compare against it verbatim.
constexpr std::string_view kReEmit =
    "the DeepSeek V4 tool call was malformed and could not be parsed; re-emit it using the declared tool-call format";

// A well-formed V4 block with one call.
const std::string kWeatherBlock =
    "\n\n<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"get_weather\">\n<｜DSML｜parameter name=\"city\" "
    "string=\"true\">Paris</｜DSML｜parameter>\n</｜DSML｜invoke>\n</｜DSML｜tool_calls>";

// Special-token spellings inside the text are encoded as their ids, not as literal characters; the
// result is unwrapped with value(), so these tests assume encoding succeeds.
std::vector<TokenId> tokens_of(V version, std::string_view text) {
  return v4_tokenizer(version)->encode_with_special_tokens(text).value();
}

// No declared tools by default; the recovery then has no schema to guess a tool name or parameter
// names from.
DeepSeekV4StreamingParser make_parser(V version, bool thinking,
                                      std::optional<std::vector<DeepSeekV4DeclaredTool>> tools = std::nullopt) {
  return DeepSeekV4StreamingParser::create(v4_tokenizer(version), version, thinking, std::move(tools)).value();
}

// Feeds the completion (its end-of-sentence token last) and returns the result of the
// end-of-sentence token; every earlier feed must return an empty list.
ParseResult feed_all(DeepSeekV4StreamingParser& parser, std::string_view completion) {
  // The end-of-sentence spelling is appended before encoding, so an empty completion still yields
  // at least that one id.
  const auto ids = tokens_of(parser.version(), std::string(completion) + std::string(kEos));
  // The condition i + 1 < size stops one short of the end, so every id except the last is checked
  // to produce no updates.
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
    auto step = parser.feed(ids[i]);
    EXPECT_TRUE(step.has_value() && step->empty());
  }
  // The last id is the end of sentence; its result, updates or an error, is what the tests
  // examine.
  return parser.feed(ids.back());
}

// Arguments are pairs of name and JSON text, e.g. city with "\"Paris\"", the form the parser
// produces.
chat::InvokeTool invoke(std::string name, std::vector<chat::ToolArg> args) {
  chat::InvokeTool call;
  call.name = std::move(name);
  call.args = std::move(args);
  return call;
}

// Each content with its optional tool name becomes one complete update, in the given order,
// matching the list the parser returns at end of sentence.
std::vector<chat::ParseUpdate> completes(std::vector<std::pair<chat::Content, std::optional<std::string>>> messages) {
  std::vector<chat::ParseUpdate> out;
  for (auto& [content, name] : messages) out.push_back(chat::complete_update(build_model_message(content, name)));
  return out;
}

// A non-Other error yields a marker that includes its message, so a wrong error kind appears as a
// readable EXPECT_EQ mismatch instead of a failed access.
std::string other_text(const ParseError& error) {
  const auto* other = std::get_if<chat::OtherParseError>(&error.kind);
  return other == nullptr ? "<not Other: " + error.message() + ">" : other->text;
}

TEST(DeepSeekV4Markup, TextsPerVersion) {
  const auto v4 = DeepSeekV4Markup::of(V::V4);
  EXPECT_EQ(v4.block_opener, "\n\n<｜DSML｜tool_calls>\n");
  EXPECT_EQ(v4.block_closer, "\n</｜DSML｜tool_calls>");
  EXPECT_EQ(v4.invoke_opener, "<｜DSML｜invoke name=\"");
  EXPECT_EQ(v4.invoke_closer, "\n</｜DSML｜invoke>");
  EXPECT_EQ(v4.parameter_opener, "<｜DSML｜parameter name=\"");
  EXPECT_EQ(v4.parameter_closer, "</｜DSML｜parameter>");
  const auto v41 = DeepSeekV4Markup::of(V::V41);
  EXPECT_EQ(v41.block_opener, "\n\n<｜DSML｜ calls>\n");
  EXPECT_EQ(v41.parameter_closer, "</｜DSML｜ parameter>");
  EXPECT_TRUE(has_tool_call_markup("x<invoke", V::V41));
  EXPECT_TRUE(has_tool_call_markup("｜DSML｜invoke", V::V4));
  EXPECT_FALSE(has_tool_call_markup("｜DSML｜invoke", V::V41));
  EXPECT_FALSE(has_tool_call_markup("｜DSML｜ parameter", V::V41));
}

TEST(DeepSeekV4Parser, Completions) {
  using Contents = std::vector<std::pair<chat::Content, std::optional<std::string>>>;
  struct Row {
    const char* what;
    V version;
    bool thinking;
    std::string completion;
    Contents expected;
  };
  // Text and reasoning are kept untrimmed, e.g. " R \n" before </think> and "\nA " after it. A
  // block is followed by ModelEndSampling. string="false" values are reparsed as JSON and
  // reprinted, so " 7 " becomes 7 and [1,2,[3,4]] gets spaces. string="true" values become escaped
  // JSON strings. An invoke with an empty name and no parameters is still a call.
  const Row rows[] = {
      {"chat text", V::V4, false, "Hi", {{chat::Text{"Hi"}, std::nullopt}}},
      {"nothing", V::V4, false, "", {}},
      {"blank text counts", V::V4, false, "  ", {{chat::Text{"  "}, std::nullopt}}},
      {"reasoning only", V::V4, true, "R</think>", {{chat::Thinking{"R"}, std::nullopt}}},
      {"reasoning and text untrimmed", V::V41, true, " R \n</think>\nA ",
       {{chat::Thinking{" R \n"}, std::nullopt}, {chat::Text{"\nA "}, std::nullopt}}},
      {"one call",
       V::V4,
       false,
       "Sure." + kWeatherBlock,
       {{chat::Text{"Sure."}, std::nullopt},
        {invoke("get_weather", {{"city", "\"Paris\""}}), "get_weather"},
        {chat::ModelEndSampling{}, std::nullopt}}},
      {"JSON values are re-spaced",
       V::V4,
       false,
       "\n\n<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"f\">\n<｜DSML｜parameter name=\"a\" string=\"false\">[1,2,[3,4]]</"
       "｜DSML｜parameter>\n<｜DSML｜parameter name=\"b\" string=\"true\">x\n\"y\"</｜DSML｜parameter>\n</"
       "｜DSML｜invoke>\n<｜DSML｜invoke name=\"\">\n\n</｜DSML｜invoke>\n</｜DSML｜tool_calls>",
       {{invoke("f", {{"a", "[1, 2, [3, 4]]"}, {"b", R"("x\n\"y\"")"}}), "f"},
        {invoke("", {}), ""},
        {chat::ModelEndSampling{}, std::nullopt}}},
      {"V4.1 block",
       V::V41,
       true,
       "R</think>\n\n<｜DSML｜ calls>\n<｜DSML｜ invoke name=\"g\">\n<｜DSML｜ parameter name=\"n\" "
       "string=\"false\"> 7 </｜DSML｜ parameter>\n</｜DSML｜ invoke>\n</｜DSML｜ calls>",
       {{chat::Thinking{"R"}, std::nullopt}, {invoke("g", {{"n", "7"}}), "g"}, {chat::ModelEndSampling{}, std::nullopt}}},
      {"V4 tags are plain text to V4.1", V::V41, false, "Sure." + kWeatherBlock,
       {{chat::Text{"Sure." + kWeatherBlock}, std::nullopt}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh parser per row, so no state carries between completions.
    auto parser = make_parser(row.version, row.thinking);
    auto result = feed_all(parser, row.completion);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, completes(row.expected));
    // Handling the end of sentence leaves the parser idle.
    EXPECT_TRUE(parser.is_idle());
  }
}

// The feed result is discarded because it comes from the recovering path. parse_strict then
// reports the exact error kind for the text buffered by the feeds.
TEST(DeepSeekV4Parser, StrictFailures) {
  // Invalid JSON in a string="false" value is a content error carrying the JSON reader's message,
  // unlike the structural errors, which are Other errors.
  auto json_error = [](std::string detail) {
    return chat::ParseErrorKind{chat::ContentParseError{chat::JsonSyntax{std::move(detail)}}};
  };
  auto other = [](std::string text) { return chat::ParseErrorKind{chat::OtherParseError{std::move(text)}}; };
  // Pieces of the strict V4 markup, so each row can break one piece while keeping the rest well
  // formed.
  const std::string open = "\n\n<｜DSML｜tool_calls>\n";
  const std::string close = "\n</｜DSML｜tool_calls>";
  const std::string call = "<｜DSML｜invoke name=\"f\">\n";
  const std::string end_call = "\n</｜DSML｜invoke>";
  struct Row {
    bool thinking;
    std::string completion;
    chat::ParseErrorKind error;
  };
  // Rows go from the outside in: the thinking marker, then markup outside a block, then text after
  // the closer. The invoke's opener, name and closer follow, then the parameter's opener, name,
  // string flag, closer, flag value and JSON value. A parameter without a string attribute is
  // reported as an invalid name.
  const Row rows[] = {
      {true, "no end of thinking", other("DeepSeek V4 thinking completion is missing </think>")},
      {false, "a <｜DSML｜invoke name=\"f\">", other("DeepSeek V4 completion contains malformed tool-call markup")},
      {false, "x" + kWeatherBlock + " and more", other("DeepSeek V4 tool-call block is not closed")},
      {false, open + "junk" + close, other("DeepSeek V4 tool call has an invalid opener")},
      {false, open + "<｜DSML｜invoke name=\"f\"" + end_call + close, other("DeepSeek V4 tool call has an invalid name")},
      {false, open + call + close, other("DeepSeek V4 tool call is not closed")},
      {false, open + call + "<param>" + end_call + close, other("DeepSeek V4 parameter has an invalid opener")},
      {false, open + call + "<｜DSML｜parameter name=\"p\">1</｜DSML｜parameter>" + end_call + close,
       other("DeepSeek V4 parameter has an invalid name")},
      {false, open + call + "<｜DSML｜parameter name=\"p\" string=\"true" + end_call + close,
       other("DeepSeek V4 parameter has an invalid string flag")},
      {false, open + call + "<｜DSML｜parameter name=\"p\" string=\"true\">1" + end_call + close,
       other("DeepSeek V4 parameter is not closed")},
      {false, open + call + "<｜DSML｜parameter name=\"p\" string=\"yes\">1</｜DSML｜parameter>" + end_call + close,
       other("DeepSeek V4 parameter has invalid string flag yes")},
      {false, open + call + "<｜DSML｜parameter name=\"p\" string=\"false\">[1,</｜DSML｜parameter>" + end_call + close,
       json_error("DeepSeek V4 parameter p is not JSON: EOF while parsing a value at line 1 column 3")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.completion);
    auto parser = make_parser(V::V4, row.thinking);
    (void)feed_all(parser, row.completion);
    // Called after the end-of-sentence feed; it reads the same buffered tokens and does not need a
    // new parser.
    auto strict = parser.parse_strict();
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error(), row.error);
  }
}

TEST(DeepSeekV4Parser, FailuresAfterRecovery) {
  // Without markup the strict failure is reported; with markup that the recovery cannot
  // rebuild, the request to re-emit the call.
  auto thinking = make_parser(V::V4, true);
  // An empty thinking completion lacks </think> and has no markup to rebuild, so the strict error
  // passes through.
  auto missing = feed_all(thinking, "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(other_text(missing.error()), "DeepSeek V4 thinking completion is missing </think>");
  // Unlike the UTF-8 failure below, this error lists no sampled tokens.
  EXPECT_TRUE(missing.error().sampled_tokens.empty());

  auto chat = make_parser(V::V4, false);
  // Invoke markup appears with no block opener around it, so the recovery cannot rebuild it and
  // asks for the call again.
  auto malformed = feed_all(chat, "<｜DSML｜invoke name=\"f\">");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(other_text(malformed.error()), kReEmit);

  auto not_json = make_parser(V::V4, false);
  auto json = feed_all(not_json, "\n\n<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"f\">\n<｜DSML｜parameter name=\"p\" "
                                 "string=\"false\">{</｜DSML｜parameter>\n</｜DSML｜invoke>\n</｜DSML｜tool_calls>");
  // The recovery rebuilds the call with the value as a string.
  ASSERT_TRUE(json.has_value()) << json.error().message();
  // There is no Text message because nothing precedes the block opener, and ModelEndSampling
  // follows the call as in a strict parse.
  EXPECT_EQ(*json, completes({{invoke("f", {{"p", "\"{\""}}), "f"}, {chat::ModelEndSampling{}, std::nullopt}}));
}

TEST(DeepSeekV4Parser, DeeplyNestedValuesAreRefusedByTheReader) {
  // Past the reader's nesting limit a value is not JSON: the strict parse fails and the
  // recovery keeps the text as a string.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  auto parser = make_parser(V::V4, false);
  auto result = feed_all(parser, "\n\n<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"f\">\n<｜DSML｜parameter name=\"p\" "
                                 "string=\"false\">" + deep + "</｜DSML｜parameter>\n</｜DSML｜invoke>\n</｜DSML｜tool_calls>");
  auto strict = parser.parse_strict();
  ASSERT_FALSE(strict.has_value());
  // The same error kind as the JSON syntax row in StrictFailures.
  EXPECT_TRUE(std::holds_alternative<chat::ContentParseError>(strict.error()));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The bracket text is wrapped in quotes as it stands; brackets need no escaping inside a JSON
  // string.
  EXPECT_EQ(*result, completes({{invoke("f", {{"p", "\"" + deep + "\""}}), "f"}, {chat::ModelEndSampling{}, std::nullopt}}));
}

TEST(DeepSeekV4Parser, SeveralMalformedCallsAreNotMerged) {
  // Two calls without the newlines of the strict markup: the recovery cannot tell their
  // parameters apart and refuses, so the model is asked to write them again.
  auto parser = make_parser(V::V4, false);
  // The V4 markup is complete, but the newlines between tags are missing, which the strict parse
  // requires.
  auto result = feed_all(parser,
                         "Both.<｜DSML｜tool_calls><｜DSML｜invoke name=\"a\"><｜DSML｜parameter name=\"x\" "
                         "string=\"true\">1</｜DSML｜parameter></｜DSML｜invoke><｜DSML｜invoke name=\"b\"><｜DSML｜parameter "
                         "name=\"y\" string=\"true\">2</｜DSML｜parameter></｜DSML｜invoke></｜DSML｜tool_calls>");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(other_text(result.error()), kReEmit);
}

TEST(DeepSeekV4Parser, Lifecycle) {
  auto parser = make_parser(V::V4, false);
  // A new parser is not idle; it becomes idle after finish or after the end-of-sentence token.
  EXPECT_FALSE(parser.is_idle());
  EXPECT_TRUE(parser.parse_strict().value().text.empty());  // nothing buffered yet
  // finish with nothing fed returns no updates rather than an unterminated-content error.
  EXPECT_TRUE(parser.finish().value().empty());
  EXPECT_TRUE(parser.is_idle());

  ASSERT_TRUE(feed_all(parser, "Hi").has_value());
  const TokenId hi = tokens_of(V::V4, "Hi").front();
  // Run twice to show that the error is repeated on every later feed, not only on the first.
  for (int i = 0; i < 2; ++i) {
    auto after = parser.feed(hi);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(other_text(after.error()), "DeepSeek V4 parser received tokens after EOS");
  }
  // After the end of sentence, finish has nothing more to report.
  EXPECT_TRUE(parser.finish().value().empty());
  // reset empties the buffered tokens, and the same parser then takes a new completion.
  parser.reset();
  EXPECT_TRUE(parser.tokens().empty());
  auto again = feed_all(parser, "Again");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, completes({{chat::Text{"Again"}, std::nullopt}}));

  parser.reset();
  ASSERT_TRUE(parser.feed(hi).has_value());
  EXPECT_FALSE(parser.is_idle());
  // A completion cut off before the end of sentence makes finish fail with UnterminatedContent and
  // an empty token list.
  auto cut = parser.finish();
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), (ParseError{chat::ContentParseError{chat::UnterminatedContent{}}, {}}));
}

TEST(DeepSeekV4Parser, UndecodableCompletionNamesItsTokens) {
  const auto tok = v4_tokenizer();
  // An ordinary token holding the first byte of a multi-byte character only.
  TokenId broken = 0;
  // The search starts at 3 and stops at the first id whose lone strict decoding fails; the
  // assertion below checks that one exists under 1000.
  for (TokenId id = 3; id < 1000 && broken == 0; ++id) {
    if (!tok->decode_strict(std::vector<TokenId>{id})) broken = id;
  }
  ASSERT_NE(broken, 0u);
  auto parser = make_parser(V::V4, false);
  // The end-of-sentence id is looked up by its special-token name rather than encoded from text.
  const TokenId eos = tok->encode_special("end_of_sentence").value();
  ASSERT_TRUE(parser.feed(broken).has_value());
  auto result = parser.feed(eos);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(other_text(result.error()), "Invalid UTF-8");
  // The error lists every id that was fed, the broken one and the end of sentence, in feed order.
  EXPECT_EQ(result.error().sampled_tokens, (std::vector<TokenId>{broken, eos}));
}

TEST(DeepSeekV4Parser, VocabularyWithoutEndOfSentence) {
  // A vocabulary whose only entry is "User" lacks the end_of_sentence special token that create
  // looks up.
  auto fake = std::make_shared<const testing::FakeTokenizer>(std::vector<std::string>{"User"});
  auto parser = DeepSeekV4StreamingParser::create(fake, V::V4, false, std::nullopt);
  ASSERT_FALSE(parser.has_value());
  // create fails with the lookup's message rather than returning a parser.
  EXPECT_EQ(other_text(parser.error()), "Special token not found: end_of_sentence");
}

}  // namespace
}  // namespace druvo::formats::deepseek
