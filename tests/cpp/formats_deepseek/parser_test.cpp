/*
 * Drives DeepSeekStreamingParser one token at a time over texts spelled for each variant's fake
 * tokenizer, and compares the updates it emits, or its first error. Feeder turns a spelled string
 * into ids with unspell and feeds them in order. It records after which tokens the parser reports
 * idle, then optionally calls finish, which is where a turn left open is reported. Table-driven
 * cases cover successful message sequences and errors with the tokens they sample. Further tests
 * cover when updates appear, reset, construction without end_of_sentence, and the ChatParser a
 * DeepSeekRenderer builds.
 */
#include "formats/deepseek/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "deepseek_fixtures.h"

namespace druvo::formats::deepseek {
namespace {

using namespace testing;
using chat::ParseUpdate;
using V = DeepSeekVariant;

// Feeds a spelled token sequence to a bare parser, then finishes it.
struct Feeder {
  // Members are initialised in declaration order, so tok is set before parser is created from it.
  explicit Feeder(V variant) : tok(fake_for(variant)), parser(DeepSeekStreamingParser::create(tok, variant).value()) {}

  std::shared_ptr<const FakeTokenizer> tok;
  std::unique_ptr<DeepSeekStreamingParser> parser;
  // Each entry counts tokens fed so far, so a value of 4 means the parser was idle right after the
  // fourth token.
  std::vector<std::size_t> idle_after;  // positions (tokens fed) at which is_idle() held

  // The updates of every feed and of the finish, or the first error.
  ParseResult parse(std::string_view spelled, bool finish = true) {
    std::vector<ParseUpdate> all;
    const auto ids = unspell(*tok, spelled);
    // Stops at the first failing feed and returns its error, dropping the updates gathered before
    // it.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto step = parser->feed(ids[i]);
      if (!step) return step;
      all.insert(all.end(), step->begin(), step->end());
      if (parser->is_idle()) idle_after.push_back(i + 1);
    }
    // Without finish, a turn left open is not reported. The idle and finish tests depend on this
    // to call finish themselves.
    if (!finish) return all;
    auto last = parser->finish();
    if (!last) return last;
    all.insert(all.end(), last->begin(), last->end());
    return all;
  }

  std::vector<TokenId> ids(std::string_view spelled) const { return unspell(*tok, spelled); }
};

// Wraps each expected message as a finished-message update, so a whole expected list compares
// directly against the parser's output.
std::vector<ParseUpdate> completes(std::vector<Message> messages) {
  std::vector<ParseUpdate> updates;
  for (auto& m : messages) updates.push_back(chat::complete_update(std::move(m)));
  return updates;
}

Message invoke_msg(std::string name, std::vector<chat::ToolArg> args) { return call(std::move(name), std::move(args)); }

// One V3 call: the type word "function", the tool name, a newline, then the arguments inside a
// ```json fence.
const std::string kV3Call = "<|tool_call_begin|>function<|tool_sep|>get\n```json\n{\"city\": \"Paris\"}\n```<|tool_call_end|>";
// A full group followed by end_of_sentence. That final token is what closes the turn and lets the
// parser become idle.
const std::string kV3Group = "<|tool_calls_begin|>" + kV3Call + "<|tool_calls_end|><|end_of_sentence|>";

struct OkCase {
  const char* name;
  V variant;
  std::string spelled;
  std::vector<Message> messages;
  friend void PrintTo(const OkCase& c, std::ostream* os) { *os << c.name; }
};

class DeepSeekParserParses : public ::testing::TestWithParam<OkCase> {};

// Each case must parse without error, produce exactly the listed messages, and leave the parser
// idle after finish.
TEST_P(DeepSeekParserParses, Messages) {
  const OkCase& c = GetParam();
  Feeder run(c.variant);
  auto updates = run.parse(c.spelled);
  ASSERT_TRUE(updates.has_value()) << updates.error().display();
  EXPECT_EQ(*updates, completes(c.messages));
  EXPECT_TRUE(run.parser->is_idle());
}

// R1 starts inside reasoning, so text closed by the think-close token is thinking. Text that ends
// in end_of_sentence without that token is a reply. V3 treats plain <think> tags in text as
// reasoning, and the V3.1 chat variant still accepts the think special tokens. After
// end_of_sentence only an assistant opening may start another turn, and V2 opens turns with " "
// and "Assistant: ".
INSTANTIATE_TEST_SUITE_P(
    Cases, DeepSeekParserParses,
    ::testing::Values(
        OkCase{"r1_reasoning_then_reply", V::R1, "r<|</think>|>a<|end_of_sentence|>", {thinking("r"), model("a")}},
        OkCase{"r1_without_think_close_is_reply", V::R1, "just text<|end_of_sentence|>", {model("just text")}},
        OkCase{"r1_reasoning_only", V::R1, "r<|</think>|>", {thinking("r")}},
        OkCase{"v31_thinking_reasoning_then_reply", V::V31Thinking, "r<|</think>|>a<|end_of_sentence|>",
               {thinking("r"), model("a")}},
        OkCase{"v31_chat_reply", V::V31NonThinking, "a<|end_of_sentence|>", {model("a")}},
        OkCase{"v31_chat_think_tokens", V::V31NonThinking, "<|<think>|>r<|</think>|>a<|end_of_sentence|>",
               {thinking("r"), model("a")}},
        OkCase{"v3_plain_think_block", V::V3, "x<think>r</think>a<|end_of_sentence|>",
               {model("x"), thinking("r"), model("a")}},
        // An empty reasoning block gives no message, so the reply stands alone.
        OkCase{"v3_empty_think_block", V::V3, "<think></think>a<|end_of_sentence|>", {model("a")}},
        OkCase{"v3_text_keeps_white_space", V::V3, " a \n<|end_of_sentence|>", {model(" a \n")}},
        OkCase{"v3_tool_call", V::V3, kV3Group, {invoke_msg("get", {{"city", R"("Paris")"}})}},
        OkCase{"v3_reply_then_tool_call", V::V3, "Let me look.<|end_of_sentence|>" + kV3Group,
               {model("Let me look."), invoke_msg("get", {{"city", R"("Paris")"}})}},
        OkCase{"v3_reasoning_then_tool_call", V::V3, "<think>r</think>" + kV3Group,
               {thinking("r"), invoke_msg("get", {{"city", R"("Paris")"}})}},
        OkCase{"r1_reasoning_then_tool_call", V::R1, "r<|</think>|>" + kV3Group,
               {thinking("r"), invoke_msg("get", {{"city", R"("Paris")"}})}},
        OkCase{"v3_two_calls_newline", V::V3, "<|tool_calls_begin|>" + kV3Call + "\n" + kV3Call + "<|tool_calls_end|><|end_of_sentence|>",
               {invoke_msg("get", {{"city", R"("Paris")"}}), invoke_msg("get", {{"city", R"("Paris")"}})}},
        OkCase{"v3_two_calls_adjacent", V::V3, "<|tool_calls_begin|>" + kV3Call + kV3Call + "<|tool_calls_end|><|end_of_sentence|>",
               {invoke_msg("get", {{"city", R"("Paris")"}}), invoke_msg("get", {{"city", R"("Paris")"}})}},
        OkCase{"v3_pretty_arguments_normalised", V::V3,
               "<|tool_calls_begin|><|tool_call_begin|>function<|tool_sep|>f\n```json\n{\n  \"b\": [1, 2.5, \"x\"],\n"
               "  \"a\": {\"c\": null}, \"n\": 1e20\n}\n```<|tool_call_end|><|tool_calls_end|><|end_of_sentence|>",
               {invoke_msg("f", {{"b", R"([1,2.5,"x"])"}, {"a", R"({"c":null})"}, {"n", "1e+20"}})}},
        OkCase{"v3_empty_arguments", V::V3,
               "<|tool_calls_begin|><|tool_call_begin|>function<|tool_sep|>f\n```json\n{}\n```<|tool_call_end|>"
               "<|tool_calls_end|><|end_of_sentence|>",
               {invoke_msg("f", {})}},
        // The name is taken as written, and special tokens inside a call are its text.
        OkCase{"v3_name_and_body_as_written", V::V3,
               "<|tool_calls_begin|><|tool_call_begin|>function<|tool_sep|> f \n```json\n{\"s\": \"<|User|>\"}\n```"
               "<|tool_call_end|><|tool_calls_end|><|end_of_sentence|>",
               {invoke_msg(" f ", {{"s", R"("<|User|>")"}})}},
        OkCase{"v31_tool_call_bare_arguments", V::V31NonThinking,
               "<|tool_calls_begin|><|tool_call_begin|>get<|tool_sep|>{\"b\": 1, \"a\": 2}<|tool_call_end|>"
               "<|tool_call_begin|>f<|tool_sep|>{}<|tool_call_end|><|tool_calls_end|><|end_of_sentence|>",
               {invoke_msg("get", {{"b", "1"}, {"a", "2"}}), invoke_msg("f", {})}},
        // Several turns in one parse: "Assistant" opens a new one, in reasoning again for R1.
        OkCase{"r1_second_turn_in_reasoning", V::R1,
               "r<|</think>|>a<|end_of_sentence|><|Assistant|>s<|</think>|>b<|end_of_sentence|>",
               {thinking("r"), model("a"), thinking("s"), model("b")}},
        OkCase{"v3_second_turn", V::V3, "a<|end_of_sentence|><|Assistant|>b<|end_of_sentence|>", {model("a"), model("b")}},
        OkCase{"v2_turns", V::V2, " a<|end_of_sentence|>Assistant: b<|end_of_sentence|>", {model("a"), model("b")}},
        OkCase{"empty", V::V3, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeepSeekParser, MessagesArriveAtStructuralTokens) {
  Feeder run(V::R1);
  const auto ids = run.ids("r<|</think>|>a<|end_of_sentence|>");
  std::vector<std::size_t> sizes;
  // Feeding the four tokens r, think-close, a and end_of_sentence gives update counts 0, 1, 0, 1.
  // Each piece of text is released only by the structural token that closes it.
  for (TokenId id : ids) sizes.push_back(run.parser->feed(id).value().size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 1, 0, 1}));
  EXPECT_TRUE(run.parser->is_idle());

  Feeder tool(V::V3);
  // finish is skipped so that idle_after reflects the feeds alone.
  ASSERT_TRUE(tool.parse(kV3Group, false).has_value());
  // Idle only once the end of sentence has closed the turn.
  EXPECT_EQ(tool.idle_after, std::vector<std::size_t>{tool.ids(kV3Group).size()});
}

// finish succeeds only when nothing is left open: empty input, a closed turn, or R1 reasoning
// closed by its token. Open text, an open group or an open call fails with UnterminatedContent and
// no sampled tokens. An empty group closed by tool_calls_end is still open until end_of_sentence.
TEST(DeepSeekParser, IdleAndFinish) {
  struct Row {
    V variant;
    const char* spelled;
    bool finishes;
  };
  const Row rows[] = {
      {V::V3, "", true},
      {V::V3, "a<|end_of_sentence|>", true},
      {V::R1, "r<|</think>|>", true},
      {V::V3, "a", false},
      {V::R1, "r<|</think>|>a", false},
      {V::V3, "<|tool_calls_begin|>", false},
      {V::V3, "<|tool_calls_begin|><|tool_call_begin|>function<|tool_sep|>f", false},
      {V::V3, "<|tool_calls_begin|><|tool_calls_end|>", false},
  };
  for (const Row& row : rows) {
    Feeder run(row.variant);
    // Fed without finish, so the direct finish call below is the only one whose result is checked.
    ASSERT_TRUE(run.parse(row.spelled, false).has_value()) << row.spelled;
    auto finished = run.parser->finish();
    EXPECT_EQ(finished.has_value(), row.finishes) << row.spelled;
    if (finished) {
      EXPECT_TRUE(run.parser->is_idle());
    } else {
      EXPECT_EQ(finished.error(), (ParseError{chat::ContentParseError{chat::UnterminatedContent{}}, {}}));
    }
  }
}

TEST(DeepSeekParser, ResetRestoresTheStart) {
  Feeder run(V::R1);
  // Leaves the parser in a second turn with an open tool call, so reset has phase and reasoning
  // state to undo.
  ASSERT_TRUE(run.parse("r<|</think>|>a<|end_of_sentence|><|tool_calls_begin|><|tool_call_begin|>", false));
  run.parser->reset();
  EXPECT_EQ(run.parser->tool_phase(), DeepSeekToolPhase::Outside);
  EXPECT_TRUE(run.parser->in_thinking());
  // After reset, R1 counts "r" as thinking again, just as at the start of a fresh parser.
  EXPECT_EQ(run.parse("r<|</think>|>").value(), completes({thinking("r")}));
}

struct ErrorCase {
  const char* name;
  V variant;
  std::string spelled;
  chat::ParseErrorKind kind;
  // The spelled tokens the error names; empty when it names none.
  std::string sampled;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

chat::ParseErrorKind other(std::string text) { return chat::OtherParseError{std::move(text)}; }
chat::ParseErrorKind content(chat::ContentParseError e) { return e; }

class DeepSeekParserFails : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DeepSeekParserFails, WithTheErrorOfTheTable) {
  const ErrorCase& c = GetParam();
  Feeder run(c.variant);
  auto updates = run.parse(c.spelled);
  ASSERT_FALSE(updates.has_value());
  EXPECT_EQ(updates.error().kind, c.kind) << updates.error().display();
  // The expected sampled text is turned into ids with the same tokenizer, so both the error kind
  // and the exact ids must match.
  EXPECT_EQ(updates.error().sampled_tokens, run.ids(c.sampled));
}

const std::string kFencedBody = "get\n```json\n{}\n```";

// Opens a group and one call with the given body and closes only the call. Every case using it
// fails at tool_call_end, before the open group could matter.
std::string v3_call(std::string_view body) {
  return "<|tool_calls_begin|><|tool_call_begin|>function<|tool_sep|>" + std::string(body) + "<|tool_call_end|>";
}

// Errors about a call body sample the tokens after tool_sep. For V3 that includes the tool name
// and the fence, while V3.1 samples only the arguments. Errors about framing, special tokens or
// the think block sample nothing. Between calls, only a single newline is allowed. Invalid UTF-8
// samples the text run that holds it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeepSeekParserFails,
    ::testing::Values(
        ErrorCase{"after_end_of_sentence", V::V3, "a<|end_of_sentence|>b",
                  other("DeepSeek parser received tokens after end_of_sentence"), ""},
        ErrorCase{"user_after_end_of_sentence", V::R1, "a<|end_of_sentence|><|User|>",
                  other("DeepSeek parser received tokens after end_of_sentence"), ""},
        ErrorCase{"end_of_sentence_in_group", V::V3, "<|tool_calls_begin|><|end_of_sentence|>",
                  content(chat::UnterminatedContent{}), ""},
        ErrorCase{"end_of_sentence_in_call", V::V31Thinking, "<|tool_calls_begin|><|tool_call_begin|>f<|end_of_sentence|>",
                  content(chat::UnterminatedContent{}), ""},
        ErrorCase{"special_in_content", V::V3, "hi<|User|>", other("Unexpected special token 1002 in DeepSeek content"),
                  ""},
        ErrorCase{"assistant_mid_turn", V::R1, "hi<|Assistant|>",
                  other("Unexpected special token 1003 in DeepSeek content"), ""},
        ErrorCase{"text_between_calls", V::V3, "<|tool_calls_begin|>x<|tool_call_begin|>",
                  other("expected a newline between DeepSeek tool calls, got \"x\""), ""},
        ErrorCase{"two_newlines_between_calls", V::V3, "<|tool_calls_begin|>\n\n<|tool_call_begin|>",
                  other("expected a newline between DeepSeek tool calls, got \"\\n\\n\""), ""},
        ErrorCase{"text_before_group_end", V::V3, "<|tool_calls_begin|>\n<|tool_calls_end|>",
                  other("unexpected text before the end of a DeepSeek tool-call group"), ""},
        ErrorCase{"special_between_calls", V::V3, "<|tool_calls_begin|><|tool_sep|>",
                  other("unexpected special token 1012 between DeepSeek tool calls"), ""},
        ErrorCase{"call_type", V::R1, "<|tool_calls_begin|><|tool_call_begin|>fn<|tool_sep|>",
                  other("unsupported DeepSeek tool call type \"fn\""), ""},
        ErrorCase{"no_newline", V::V3, v3_call("get{}"),
                  content(chat::JsonSyntax{"a DeepSeek tool call has no newline between its name and arguments"}),
                  "get{}"},
        ErrorCase{"no_fence", V::V3, v3_call("get\n{}"),
                  content(chat::JsonSyntax{"DeepSeek tool arguments are not inside a ```json fence"}), "get\n{}"},
        // "```json\n```" shares its newline between the two fence lines: too short.
        ErrorCase{"fence_lines_overlap", V::V3, v3_call("get\n```json\n```"),
                  content(chat::JsonSyntax{"DeepSeek tool arguments are not inside a ```json fence"}),
                  "get\n```json\n```"},
        ErrorCase{"not_json", V::V3, v3_call("get\n```json\n{x}\n```"),
                  content(chat::JsonSyntax{"DeepSeek tool arguments are not JSON: key must be a string at line 1 column 2"}),
                  "get\n```json\n{x}\n```"},
        ErrorCase{"empty_fence", V::V3, v3_call("get\n```json\n\n```"),
                  content(chat::JsonSyntax{
                      "DeepSeek tool arguments are not JSON: EOF while parsing a value at line 1 column 0"}),
                  "get\n```json\n\n```"},
        ErrorCase{"v31_not_json", V::V31NonThinking,
                  "<|tool_calls_begin|><|tool_call_begin|>get<|tool_sep|>{\"a\": 1,}<|tool_call_end|>",
                  content(chat::JsonSyntax{
                      "DeepSeek tool arguments are not JSON: trailing comma at line 1 column 9"}),
                  "{\"a\": 1,}"},
        ErrorCase{"array_arguments", V::V3, v3_call("get\n```json\n[1]\n```"),
                  content(chat::ToolSchemaWrongType{"arguments", "object"}), "get\n```json\n[1]\n```"},
        ErrorCase{"string_arguments", V::V31Thinking,
                  "<|tool_calls_begin|><|tool_call_begin|>get<|tool_sep|>\"x\"<|tool_call_end|>",
                  content(chat::ToolSchemaWrongType{"arguments", "object"}), "\"x\""},
        ErrorCase{"unterminated_plain_think", V::V3, "<think>r<|end_of_sentence|>",
                  other("DeepSeek V3 completion contains an unterminated <think> block"), ""},
        ErrorCase{"v2_missing_bare_opening", V::V2, "Hello<|end_of_sentence|>",
                  chat::StructureParseError{chat::MissingMessageHeader{'H', R"(expected " " to open the turn, got "Hello")"}},
                  "Hello"},
        ErrorCase{"v2_missing_assistant", V::V2, " a<|end_of_sentence|>b<|end_of_sentence|>",
                  chat::StructureParseError{
                      chat::MissingMessageHeader{'b', R"(expected "Assistant: " to open the turn, got "b")"}},
                  "b"},
        ErrorCase{"invalid_utf8_text", V::V3, "a\xff<|end_of_sentence|>", other("Invalid UTF-8"), "a\xff"},
        ErrorCase{"invalid_utf8_call", V::V31NonThinking,
                  "<|tool_calls_begin|><|tool_call_begin|>g\xff<|tool_sep|>", other("Invalid UTF-8"), "g\xff"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeepSeekParser, DeeplyNestedArgumentsFailAtTheReadersDepthLimit) {
  Feeder run(V::V31NonThinking);
  // Builds an argument holding 200 nested arrays, which is deeper than the JSON reader accepts.
  const std::string deep = "{\"a\": " + std::string(200, '[') + std::string(200, ']') + "}";
  auto updates = run.parse("<|tool_calls_begin|><|tool_call_begin|>f<|tool_sep|>" + deep + "<|tool_call_end|>");
  ASSERT_FALSE(updates.has_value());
  // std::get throws if the error kind is not a ContentParseError, and gtest reports that as a
  // failure. get_if then checks that the content error is JsonSyntax.
  const auto* syntax = std::get_if<chat::JsonSyntax>(&std::get<chat::ContentParseError>(updates.error().kind));
  ASSERT_NE(syntax, nullptr);
  EXPECT_TRUE(syntax->detail.starts_with("DeepSeek tool arguments are not JSON: recursion limit exceeded"))
      << syntax->detail;
}

// A vocabulary holding only "User" lacks end_of_sentence, so create fails with an OtherParseError
// that samples no tokens.
TEST(DeepSeekParser, ConstructionNeedsEndOfSentence) {
  auto parser = DeepSeekStreamingParser::create(FakeTokenizer::make_shared({"User"}), V::V3);
  ASSERT_FALSE(parser.has_value());
  EXPECT_EQ(parser.error(), (ParseError{chat::OtherParseError{"Special token not found: end_of_sentence"}, {}}));
}

// Through the ChatParser, as the Python layer drives it.
TEST(DeepSeekChatParser, ToolGroupReplyParses) {
  auto tok = fake_for(V::V3);
  DeepSeekRenderer renderer(tok, V::V3);
  // The ChatParser comes from the renderer after a user message. Its single update holds the
  // invoke message, whose tool_call_id for the first call to get is functions.get:0.
  auto parser = renderer.new_parser_for_messages(Msgs{user("q")}).value();
  auto updates = parser.parse_tokens(unspell(*tok, kV3Group));
  ASSERT_TRUE(updates.has_value()) << updates.error().display();
  ASSERT_EQ(updates->size(), 1u);
  const auto& message = std::get<Message>((*updates)[0].update);
  const auto& invoke = std::get<chat::InvokeTool>(*message.content);
  EXPECT_EQ(invoke.name, "get");
  EXPECT_EQ(invoke.tool_call_id, "functions.get:0");
}

TEST(DeepSeekChatParser, EmptyReasoningBlockIsNoEmptyResponse) {
  auto tok = fake_for(V::V3);
  // One parser serves both parse_tokens calls below.
  auto parser = DeepSeekRenderer(tok, V::V3).new_parser().value();
  auto updates = parser.parse_tokens(unspell(*tok, "<think></think>answer<|end_of_sentence|>"));
  ASSERT_TRUE(updates.has_value()) << updates.error().display();
  EXPECT_EQ(*updates, completes({model("answer")}));
  // A reply of nothing but an empty block is still an empty response.
  auto empty = parser.parse_tokens(unspell(*tok, "<think></think><|end_of_sentence|>"));
  // Once the empty block is skipped, nothing is left, so the whole reply fails as EmptyResponse.
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(std::holds_alternative<chat::EmptyResponse>(empty.error().kind));
}

}  // namespace
}  // namespace druvo::formats::deepseek
