/*
 * Tests the DeepSeek V4 and V4.1 renderer. It covers reasoning-effort preambles and V4.1 effort
 * parsing, the tool instructions per version, exact token ids on the real vocabulary, and
 * conversation layouts for render and render_for_completion. It also covers tool-result ordering,
 * next-message rendering, stop conditions, error reporting, retokenization and SFT loss weights.
 * Most expectations compare the readable form from show, where special tokens appear in brackets,
 * so instruction text is passed through bracketed first. The fixture builds renderers over
 * v4_tokenizer and requires each render to produce exactly one token span.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/panic.h"
#include "formats/deepseek/v4_renderer.h"
#include "support/fake_tokenizer.h"
#include "v4_test_util.h"

namespace druvo::formats::deepseek {
namespace {

using namespace test;
using Msgs = std::vector<chat::Message>;
using V = DeepSeekV4Version;
using Kind = DeepSeekV4EffortKind;

// This is the Numeric preamble at level 75, which every V4.1 renderer in these tests uses. It is
// placed after the [System] token in thinking completions.
constexpr std::string_view kNumeric75 =
    "Reasoning Effort: 75 (range 1-100, the higher the value, the more thorough the reasoning)\n\n";

// The exact V4 instructions. A render puts "\n\n" before them, then the declared tools as one JSON
// object per tool, then kToolsClosing.
constexpr std::string_view kV4Instructions =
    "## Tools\n\nYou have access to a set of tools to help answer the user's question. You can invoke tools by "
    "writing a \"<｜DSML｜tool_calls>\" block like the following:\n\n<｜DSML｜tool_calls>\n<｜DSML｜invoke "
    "name=\"$TOOL_NAME\">\n<｜DSML｜parameter name=\"$PARAMETER_NAME\" "
    "string=\"true|false\">$PARAMETER_VALUE</｜DSML｜parameter>\n...\n</｜DSML｜invoke>\n<｜DSML｜invoke "
    "name=\"$TOOL_NAME2\">\n...\n</｜DSML｜invoke>\n</｜DSML｜tool_calls>\n\nString parameters should be specified "
    "as is and set `string=\"true\"`. For all other types (numbers, booleans, arrays, objects), pass the value in "
    "JSON format and set `string=\"false\"`.\n\nIf thinking_mode is enabled (triggered by <think>), you MUST output "
    "your complete reasoning inside <think>...</think> BEFORE any tool calls or final response.\n\nOtherwise, output "
    "directly after </think> with tool calls or final response.\n\n### Available Tool Schemas\n\n";
constexpr std::string_view kToolsClosing =
    "\n\nYou MUST strictly follow the above defined tool name and parameter schemas to invoke tool calls.\n";

// The readable form of an instruction text: its special spellings in brackets.
std::string bracketed(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool hit = false;
    // These are the spellings the vocabulary encodes as special tokens. At each position the first
    // match is wrapped whole, so "<｜DSML｜tool_calls>" becomes "<[｜DSML｜]tool_calls>".
    for (std::string_view s : {std::string_view("｜DSML｜"), std::string_view("<think>"), std::string_view("</think>")}) {
      if (text.substr(i, s.size()) == s) {
        out += '[';
        out += s;
        out += ']';
        i += s.size();
        hit = true;
        break;
      }
    }
    // Other text is copied byte by byte. Multibyte characters stay intact because their bytes are
    // appended in order.
    if (!hit) out += text[i++];
  }
  return out;
}

// Builds renderers and turns their output into the bracketed readable form.
class DeepSeekV4RendererTest : public ::testing::Test {
 protected:
  // Defaults to the Official kind at level 0.
  static DeepSeekV4Renderer make(V version, bool thinking, Kind kind = Kind::Official, std::uint8_t level = 0) {
    return DeepSeekV4Renderer(v4_tokenizer(version), version, thinking, kind, level);
  }
  // Returns "<error>" on a failed render so the comparison fails readably instead of dereferencing
  // an error. A render with more than one span also fails the test.
  static std::string shown(const DeepSeekV4Renderer& r, const RenderResult<std::vector<chat::TokenSpan>>& spans) {
    EXPECT_TRUE(spans.has_value()) << (spans ? "" : spans.error().to_text());
    if (!spans) return "<error>";
    EXPECT_EQ(spans->size(), 1u);
    return show(*r.tokenizer(), ids_of(*spans));
  }
  static std::string rendered(const DeepSeekV4Renderer& r, const Msgs& m) { return shown(r, r.render(m)); }
  static std::string completion(const DeepSeekV4Renderer& r, const Msgs& m) {
    return shown(r, r.render_for_completion(m));
  }
};

// In these rows, Preview gives the absolute-maximum preamble at levels 1 and 3 and none at 0 and
// 2. Official gives none at 0, absolute at 1, and beyond-maximum at 2 and any higher level tried,
// such as 200. Numeric writes the level into the range sentence.
TEST(DeepSeekV4Effort, PreamblesAndTheirLengths) {
  // Sizes are byte counts of the encoded preamble text.
  EXPECT_EQ(kV4AbsoluteMaximumPreamble.size(), 476u);
  EXPECT_EQ(kV4BeyondMaximumPreamble.size(), 528u);
  EXPECT_TRUE(kV4AbsoluteMaximumPreamble.starts_with("Reasoning Effort: Absolute maximum with no shortcuts permitted.\n"));
  EXPECT_TRUE(kV4BeyondMaximumPreamble.starts_with("Reasoning Effort: Beyond maximum \u2014 exhaustive"));
  EXPECT_TRUE(kV4BeyondMaximumPreamble.ends_with("no error remains undiscovered.\n\n"));
  struct Row {
    Kind kind;
    std::uint8_t level;
    std::string preamble;
  };
  const Row rows[] = {
      {Kind::Preview, 0, ""},
      {Kind::Preview, 1, std::string(kV4AbsoluteMaximumPreamble)},
      {Kind::Preview, 2, ""},
      {Kind::Preview, 3, std::string(kV4AbsoluteMaximumPreamble)},
      {Kind::Official, 0, ""},
      {Kind::Official, 1, std::string(kV4AbsoluteMaximumPreamble)},
      {Kind::Official, 2, std::string(kV4BeyondMaximumPreamble)},
      {Kind::Official, 200, std::string(kV4BeyondMaximumPreamble)},
      {Kind::Numeric, 75, std::string(kNumeric75)},
      {Kind::Numeric, 1, "Reasoning Effort: 1 (range 1-100, the higher the value, the more thorough the reasoning)\n\n"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(v4_effort_preamble(row.kind, row.level), row.preamble) << int(row.kind) << " " << int(row.level);
  }
}

// An unset effort means 75. low, high and max map to 50, 75 and 100. Integers from 1 to 100 pass
// through unchanged. Out-of-range integers, other spellings (including "High") and other value
// kinds all get the same error text.
TEST(DeepSeekV4Effort, V41EffortParsing) {
  const std::string error = "reasoning_effort must be an int in 1..=100 or one of low/high/max";
  struct Row {
    V41ReasoningEffort effort;
    std::expected<std::uint8_t, std::string> level;
  };
  const Row rows[] = {
      {std::monostate{}, 75},
      {std::string_view("low"), 50},
      {std::string_view("high"), 75},
      {std::string_view("max"), 100},
      {std::int64_t{1}, 1},
      {std::int64_t{100}, 100},
      {std::int64_t{0}, std::unexpected(error)},
      {std::int64_t{101}, std::unexpected(error)},
      {std::int64_t{-5}, std::unexpected(error)},
      {std::string_view("High"), std::unexpected(error)},
      {std::string_view("medium"), std::unexpected(error)},
      {V41EffortOther{}, std::unexpected(error)},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_v41_reasoning_effort(row.effort), row.level);
}

// V4 writes tool_calls, invoke and parameter directly after the DSML marker. V4.1 puts a space
// after the marker and uses calls instead of tool_calls.
TEST(DeepSeekV4Instructions, TagNamesPerVersion) {
  EXPECT_EQ(v4_tools_instructions(V::V4), kV4Instructions);
  const std::string v41 = v4_tools_instructions(V::V41);
  EXPECT_NE(v41.find("\n<｜DSML｜ calls>\n<｜DSML｜ invoke name=\"$TOOL_NAME\">\n<｜DSML｜ parameter name="),
            std::string::npos);
  EXPECT_NE(v41.find("</｜DSML｜ parameter>\n...\n</｜DSML｜ invoke>\n"), std::string::npos);
}

// The worked example, id for id on the real vocabulary: every stretch between specials
// is one encoded text.
TEST_F(DeepSeekV4RendererTest, WorkedExampleOnTheRealVocabulary) {
  const auto r = make(V::V4, false);
  const std::string parameters = R"({"type":"object","properties":{"A":{"type":"string"}},"required":["A"]})";
  const Msgs messages{declare({spec("N", parameters, "D \"quoted\"")}), user("U"), call("N", {{"A", R"("X\u0021")"}}),
                      tool("T")};
  auto spans = r.render_for_completion(messages);
  ASSERT_TRUE(spans.has_value()) << spans.error().to_text();

  // The schema is reserialized with ": " and ", " separators, keeping key order. The quotes in the
  // description stay escaped.
  const std::string tool_line =
      R"({"name": "N", "description": "D \"quoted\"", "parameters": {"type": "object", "properties": {"A": {"type": "string"}}, "required": ["A"]}})";
  const auto& tok = *r.tokenizer();
  std::vector<std::uint32_t> expected;
  // Appends the ids of one stretch encoded as ordinary text.
  auto text = [&](std::string_view t) {
    auto ids = tok.encode_ordinary(t).value();
    expected.insert(expected.end(), ids.begin(), ids.end());
  };
  auto special = [&](std::string_view name) { expected.push_back(tok.encode_special(name).value()); };
  // The instruction text with its specials.
  auto instructions = [&](std::string_view t) {
    // Text gathers until a special spelling is reached, is flushed as one stretch, and then the
    // special id is pushed. The remainder is returned so the caller can encode it together with
    // the tool line. Splitting one stretch into two encodings could change its ids.
    std::string pending;
    for (std::size_t i = 0; i < t.size();) {
      std::string_view hit;
      for (std::string_view s : {std::string_view("｜DSML｜"), std::string_view("<think>"), std::string_view("</think>")}) {
        if (t.substr(i, s.size()) == s) hit = s;
      }
      if (hit.empty()) {
        pending += t[i++];
        continue;
      }
      if (!pending.empty()) text(pending);
      pending.clear();
      special(hit);
      i += hit.size();
    }
    return pending;
  };
  special("begin_of_sentence");
  // "\n\n" comes before the instructions even directly after begin_of_sentence.
  std::string tail = instructions(std::string("\n\n").append(kV4Instructions));
  text(tail + tool_line + "\n\nYou MUST strictly follow the above defined tool name and parameter schemas to invoke tool calls.\n");
  special("User");
  text("U");
  special("Assistant");
  // With thinking off, each assistant turn opens with </think> alone.
  special("</think>");
  text("\n\n<");
  special("｜DSML｜");
  text("tool_calls>\n<");
  special("｜DSML｜");
  text("invoke name=\"N\">\n<");
  special("｜DSML｜");
  // A string argument appears as its decoded text with string="true".
  text("parameter name=\"A\" string=\"true\">X!</");
  special("｜DSML｜");
  text("parameter>\n</");
  special("｜DSML｜");
  text("invoke>\n</");
  special("｜DSML｜");
  text("tool_calls>");
  // The tool result that follows is rendered as a User turn wrapped in tool_result tags. The
  // completion then ends with the Assistant opener and </think>.
  special("end_of_sentence");
  special("User");
  text("<tool_result>T</tool_result>");
  special("Assistant");
  special("</think>");
  EXPECT_EQ(ids_of(*spans), expected) << show(tok, ids_of(*spans));
  EXPECT_EQ(spans->size(), 1u);
}

TEST_F(DeepSeekV4RendererTest, ConversationShapes) {
  // This is the block a declaration of tool t with empty parameters produces. The description
  // renders as "" and the parameters as {}.
  const std::string tools_v4 = "\n\n" + bracketed(kV4Instructions) + R"({"name": "t", "description": "", "parameters": {}})" +
                               std::string(kToolsClosing);
  struct Row {
    const char* what;
    V version;
    bool thinking;
    Msgs messages;
    std::string render;
    std::string completion;
  };
  // render never adds begin_of_sentence, and render_for_completion does. After a non-model last
  // message, render_for_completion also adds the Assistant opener. V4 writes system text bare and
  // inline, even mid-conversation, while V4.1 opens each system text with [System]. Without tools,
  // only the final turn keeps its reasoning. Non-string argument JSON is reformatted ("[1, 2]").
  // Special spellings inside tool results stay plain text.
  const Row rows[] = {
      {"empty", V::V4, false, {}, "", "[begin_of_sentence]"},
      {"chat mode", V::V4, false, {system("S"), user("U"), model("A")},
       "S[User]U[Assistant][</think>]A[end_of_sentence]",
       "[begin_of_sentence]S[User]U[Assistant][</think>]A[end_of_sentence]"},
      {"thinking keeps the last reasoning", V::V4, true, {system("S"), user("U"), thinking("R"), model("A")},
       "S[User]U[Assistant][<think>]R[</think>]A[end_of_sentence]",
       "[begin_of_sentence]S[User]U[Assistant][<think>]R[</think>]A[end_of_sentence]"},
      {"earlier reasoning dropped", V::V4, true,
       {user("U1"), thinking("R1"), model("A1"), user("U2"), thinking("R2"), model("A2")},
       "[User]U1[Assistant][</think>]A1[end_of_sentence][User]U2[Assistant][<think>]R2[</think>]A2[end_of_sentence]",
       "[begin_of_sentence][User]U1[Assistant][</think>]A1[end_of_sentence][User]U2[Assistant][<think>]R2[</think>]"
       "A2[end_of_sentence]"},
      {"two systems in V4", V::V4, false, {system("S1"), system("S2"), user("U")}, "S1S2[User]U",
       "[begin_of_sentence]S1S2[User]U[Assistant][</think>]"},
      {"two systems in V4.1", V::V41, false, {system("S1"), system("S2")}, "[System]S1[System]S2",
       "[begin_of_sentence][System]S1[System]S2[Assistant][</think>]"},
      {"a system mid-conversation in V4", V::V4, false, {user("U"), system("S"), model("A")},
       "[User]USA[end_of_sentence]", "[begin_of_sentence][User]USA[end_of_sentence]"},
      {"a system mid-conversation in V4.1", V::V41, false, {user("U"), system("S"), model("A")},
       "[User]U[System]S[Assistant][</think>]A[end_of_sentence]",
       "[begin_of_sentence][User]U[System]S[Assistant][</think>]A[end_of_sentence]"},
      {"V4.1 thinking completion", V::V41, true, {system("S"), user("U")}, "[System]S[User]U",
       "[begin_of_sentence][System]" + std::string(kNumeric75) + "S[User]U[Assistant][<think>]"},
      {"only a declaration", V::V4, false, {declare({spec("t", "")})}, tools_v4, "[begin_of_sentence]" + tools_v4},
      {"tools after a later system", V::V4, false, {user("U"), system("S"), declare({spec("t", "")})},
       "[User]US" + tools_v4, "[begin_of_sentence][User]US" + tools_v4},
      {"calls without content", V::V4, false, {user("U"), call("f", {})},
       "[User]U[Assistant][</think>]\n\n<[｜DSML｜]tool_calls>\n<[｜DSML｜]invoke name=\"f\">\n\n</[｜DSML｜]invoke>\n</"
       "[｜DSML｜]tool_calls>[end_of_sentence]",
       "[begin_of_sentence][User]U[Assistant][</think>]\n\n<[｜DSML｜]tool_calls>\n<[｜DSML｜]invoke name=\"f\">\n\n</"
       "[｜DSML｜]invoke>\n</[｜DSML｜]tool_calls>[end_of_sentence]"},
      {"argument values", V::V41, false,
       {model("ok"), call("f", {{"a", " [1,2] "}, {"b", R"("line\nnext")"}}), call("g", {{"c", "{\"k\":true}"}})},
       "ok\n\n<[｜DSML｜] calls>\n<[｜DSML｜] invoke name=\"f\">\n<[｜DSML｜] parameter name=\"a\" "
       "string=\"false\">[1, 2]</[｜DSML｜] parameter>\n<[｜DSML｜] parameter name=\"b\" "
       "string=\"true\">line\nnext</[｜DSML｜] parameter>\n</[｜DSML｜] invoke>\n<[｜DSML｜] invoke name=\"g\">\n<[｜DSML｜] "
       "parameter name=\"c\" string=\"false\">{\"k\": true}</[｜DSML｜] parameter>\n</[｜DSML｜] invoke>\n</[｜DSML｜] "
       "calls>[end_of_sentence]",
       ""},
      {"special spellings in results stay text", V::V4, false, {tool("a<think>b｜DSML｜")},
       "[User]<tool_result>a<think>b｜DSML｜</tool_result>", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // V4.1 renderers get Numeric effort 75, and V4 renderers get Official effort 0.
    const auto r = row.version == V::V41 ? make(row.version, row.thinking, Kind::Numeric, 75)
                                         : make(row.version, row.thinking, Kind::Official, 0);
    EXPECT_EQ(rendered(r, row.messages), row.render);
    // Rows whose expected completion is empty skip the completion check.
    if (!row.completion.empty() || row.messages.empty()) {
      EXPECT_EQ(completion(r, row.messages), row.completion);
    }
  }
}

TEST_F(DeepSeekV4RendererTest, ToolsKeepEveryReasoningAndOpenWithThink) {
  // Thinking mode with tools declared. Unlike the no-tools case, every turn here keeps its
  // reasoning.
  const auto r = make(V::V4, true);
  const std::string out = rendered(
      r, {declare({spec("t", "")}), user("U1"), thinking("R1"), model("A1"), user("U2"), thinking("R2"), model("A2")});
  EXPECT_TRUE(out.ends_with("[User]U1[Assistant][<think>]R1[</think>]A1[end_of_sentence][User]U2[Assistant][<think>]R2"
                            "[</think>]A2[end_of_sentence]"))
      << out;
  // A render has no begin_of_sentence, so the output starts with the instructions' leading blank
  // line.
  EXPECT_TRUE(out.starts_with("\n\n## Tools")) << out;
}

TEST_F(DeepSeekV4RendererTest, V41OrdersResultsByTheLastCalls) {
  const auto r = make(V::V41, false, Kind::Numeric, 75);
  // The calls carry ids X and Y, and the results arrive in reverse order.
  const Msgs messages{user("U"),
                      call("f", {}, "X"),
                      call("g", {}, "Y"),
                      with_ids(tool("for Y"), std::nullopt, "Y"),
                      with_ids(tool("for X"), std::nullopt, "X")};
  const std::string out = completion(r, messages);
  // V4.1 places the results in the order of the calls they answer, by id, within one User turn
  // separated by a blank line.
  EXPECT_TRUE(out.ends_with("[User]<tool_result>for X</tool_result>\n\n<tool_result>for Y</tool_result>[Assistant][</think>]"))
      << out;
  // V4 keeps the given order.
  const auto v4 = make(V::V4, false);
  EXPECT_TRUE(completion(v4, messages).ends_with(
      "[User]<tool_result>for Y</tool_result>\n\n<tool_result>for X</tool_result>[Assistant][</think>]"));
}

TEST_F(DeepSeekV4RendererTest, PreambleOnlyInThinkingCompletions) {
  const auto official = make(V::V4, true, Kind::Official, 1);
  // The preamble appears only in thinking completions, right after begin_of_sentence and before
  // any system text.
  EXPECT_EQ(completion(official, {}), "[begin_of_sentence]" + std::string(kV4AbsoluteMaximumPreamble));
  EXPECT_EQ(completion(official, {system("S")}), "[begin_of_sentence]" + std::string(kV4AbsoluteMaximumPreamble) + "S");
  EXPECT_EQ(rendered(official, {system("S")}), "S");
  // A non-thinking completion gets no preamble, even at level 2.
  EXPECT_EQ(completion(make(V::V4, false, Kind::Official, 2), {}), "[begin_of_sentence]");
  EXPECT_EQ(completion(make(V::V41, true, Kind::Numeric, 75), {}), "[begin_of_sentence][System]" + std::string(kNumeric75));
  // The preamble and the tool block must not produce two adjacent [System] tokens.
  EXPECT_EQ(completion(make(V::V41, true, Kind::Numeric, 75), {declare({spec("t", "")})}).find("[System][System]"),
            std::string::npos);
}

TEST_F(DeepSeekV4RendererTest, NextMessageIgnoresTheHistory) {
  const auto chat = make(V::V4, false);
  const Msgs history{system("S"), user("old"), model("reply")};
  // Only the new messages plus the Assistant opener are rendered; the history adds nothing to the
  // output.
  EXPECT_EQ(shown(chat, chat.render_next_message(history, Msgs{user("U")})), "[User]U[Assistant][</think>]");
  const auto thinking_mode = make(V::V41, true, Kind::Numeric, 75);
  EXPECT_EQ(shown(thinking_mode, thinking_mode.render_next_message({}, Msgs{user("U")})), "[User]U[Assistant][<think>]");

  chat::InvokeTool bad;
  bad.text = "raw";
  bad.name = "n";
  // The history is still checked. A model call that holds both raw text and a name fails with an
  // encoding error.
  auto refused = chat.render_next_message(Msgs{msg(chat::AuthorKind::Model, bad)}, Msgs{user("U")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), RenderError::Kind::EncodingError);
  EXPECT_TRUE(refused.error().payload().ends_with("InvokeTool text cannot coexist with structured name or args"));
}

TEST_F(DeepSeekV4RendererTest, StopAndErrors) {
  const auto r = make(V::V4, false);
  // Stopping is on the end_of_sentence id alone, and text content stops the same way.
  EXPECT_EQ(r.stop(), render::StopCondition::token_ids({r.tokenizer()->encode_special("end_of_sentence").value()}));
  EXPECT_EQ(r.stop_for_content_kind("text").value(), r.stop());

  // An argument that is not valid JSON is reported with its name.
  auto bad_arg = r.render(Msgs{call("f", {{"x", "{oops"}})});
  ASSERT_FALSE(bad_arg.has_value());
  EXPECT_EQ(bad_arg.error().kind(), RenderError::Kind::Other);
  EXPECT_TRUE(bad_arg.error().to_text().starts_with("invalid JSON for DeepSeek V4 tool arg x: ")) << bad_arg.error().to_text();

  // Any effort value is refused by this renderer.
  auto effort = r.render_for_completion_with_effort(Msgs{user("U")}, 0.5);
  ASSERT_FALSE(effort.has_value());
  EXPECT_EQ(effort.error().to_text(), "thinking effort is not supported by druvo_deepseek::v4::DeepSeekV4Renderer");

  auto unsupported = r.render_for_completion(Msgs{msg(chat::AuthorKind::User, chat::ImagePointer{})});
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().kind(), RenderError::Kind::UnsupportedContentType);

  // Bad parameter JSON in a declaration surfaces when the parser is built.
  auto bad_schema = r.new_parser_for_messages(Msgs{declare({spec("t", "[")})});
  ASSERT_FALSE(bad_schema.has_value());
  EXPECT_TRUE(bad_schema.error().to_text().starts_with("invalid parameters JSON for tool t: "));
  EXPECT_TRUE(r.generation_prefix().value().empty());
}

TEST(DeepSeekV4RendererVocabulary, MissingSpecialsAreErrorsOrStops) {
  // A vocabulary without the V4 specials: rendering reports the tokenizer's error, the
  // parser cannot be built and the stop condition is a violated invariant.
  auto fake = testing::FakeTokenizer::make_shared({"User"});
  const DeepSeekV4Renderer r(fake, V::V4, false, Kind::Official, 0);
  auto spans = r.render(Msgs{user("U"), model("A")});
  ASSERT_FALSE(spans.has_value());
  EXPECT_EQ(spans.error().to_text(), "Tokenizer encoding failed: Special token not found: Assistant");
  auto parser = r.new_parser();
  ASSERT_FALSE(parser.has_value());
  EXPECT_EQ(parser.error().to_text(),
            "Tokenizer encoding failed: ParseError: Special token not found: end_of_sentence");
  EXPECT_THROW((void)r.stop(), PanicError);
}

TEST_F(DeepSeekV4RendererTest, RetokenizeJoinsEveryStretchBetweenSpecials) {
  const auto r = make(V::V4, false);
  const auto& tok = *r.tokenizer();
  const auto user_id = tok.encode_special("User").value();
  std::vector<std::uint32_t> pieces;
  // Each piece is encoded separately, which can give ids different from encoding the joined text.
  for (std::string_view piece : {"Hel", "lo", " wor", "ld"}) {
    auto ids = tok.encode_ordinary(piece).value();
    pieces.insert(pieces.end(), ids.begin(), ids.end());
  }
  pieces.push_back(user_id);
  auto expected = tok.encode_ordinary("Hello world").value();
  expected.push_back(user_id);
  // The text run before a special is decoded and re-encoded as one stretch, and the special id is
  // kept. An empty input stays empty.
  EXPECT_EQ(r.retokenize_v4_text_runs(pieces).value(), expected);
  EXPECT_TRUE(r.retokenize_v4_text_runs({}).value().empty());
}

TEST_F(DeepSeekV4RendererTest, SftThroughTheSharedAssembly) {
  const auto r = make(V::V4, true);
  const Msgs messages{user("U"), thinking("R"), model("A")};
  auto examples = r.render_for_sft(messages);
  ASSERT_TRUE(examples.has_value()) << examples.error().to_text();
  ASSERT_EQ(examples->size(), 1u);
  const auto& example = examples->front();
  const auto ids = ids_of(example.input_token_spans);
  const auto& tok = *r.tokenizer();
  EXPECT_EQ(show(tok, ids), "[begin_of_sentence][User]U[Assistant][<think>]R[</think>]A[end_of_sentence]");
  // The prompt length is the completion render of the user message alone: begin_of_sentence, User,
  // U, Assistant and <think>.
  const std::size_t context = ids_of(r.render_for_completion(Msgs{user("U")}).value()).size();
  ASSERT_EQ(example.per_token_loss_weight_unshifted.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Prompt tokens get weight 0. The reasoning, </think>, the answer and end_of_sentence get
    // weight 1.
    EXPECT_EQ(example.per_token_loss_weight_unshifted[i], i < context ? 0.0f : 1.0f) << i;
  }
}

}  // namespace
}  // namespace druvo::formats::deepseek
