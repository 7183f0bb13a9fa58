/*
 * Checks that one tool call can be recovered from loosely formed DSML markup in generated text. It
 * also covers the helpers recovery is built from: choosing a tool by the parameter tags present,
 * matching spelled names to schema properties, typing values by schema and flag, and converting a
 * recovered call into a chat tool call. Most cases go through the local recover wrapper and
 * compare against results built by one_call. The last test feeds the same kind of text token by
 * token to the streaming parser and expects the recovered call as a complete update between the
 * content and the end of sampling.
 */
#include <gtest/gtest.h>

#include "formats/deepseek/v4_parser.h"
#include "formats/deepseek/v4_recovery.h"
#include "v4_test_util.h"

namespace druvo::formats::deepseek {
namespace {

using V = DeepSeekV4Version;
using Flag = RecoveryStringFlag;
using Tools = std::vector<DeepSeekV4DeclaredTool>;

// recover appends this to every input. The direct recover_v4_tool_calls call without it, in
// ReasoningAndContentAreTrimmed, expects no result.
constexpr std::string_view kEos = "<｜end▁of▁sentence｜>";

// Only well-formed literal JSON is passed here, so the parse result is unwrapped without a check.
base::JsonValue json(std::string_view text) { return base::read_json(text).value(); }

DeepSeekV4DeclaredTool declared(std::string name, std::string_view schema) { return {std::move(name), json(schema)}; }

// Defaults are no tools, thinking off and V4. The callee takes version before thinking, so the
// order is swapped here.
std::optional<RecoveryResult> recover(std::string_view text, const Tools& tools = {}, bool thinking = false,
                                      V version = V::V4) {
  return recover_v4_tool_calls(std::string(text) + std::string(kEos), version, thinking, tools);
}

// Builds an expected result holding exactly one call. Reasoning defaults to empty, which matches
// every case that has no closed thinking section.
RecoveryResult one_call(std::string content, std::string name, std::vector<RecoveryArgument> args,
                        std::string thinking = "") {
  return RecoveryResult{std::move(thinking), std::move(content), {RecoveryToolCall{std::move(name), std::move(args)}}};
}

// city is a required string and days is an integer. When the markup omits the string flag, the
// schema decides it. A call to this tool that lacks city is not recovered.
const Tools kWeather{declared("get_weather", R"({"type": "object", "properties": {"city": {"type": "string"},
    "days": {"type": "integer"}}, "required": ["city"]})")};

TEST(DeepSeekV4Recovery, LooseMarkupForms) {
  struct Row {
    const char* what;
    std::string text;
    Tools tools;
    std::optional<RecoveryResult> expected;
  };
  // In the plain-tag row, days gets string false because the schema says integer, and arguments
  // keep text order. cmd maps to the declared command property. With an empty cmd, the value is
  // the text after the attribute's closing quote, trimmed: "> echo hi". Elements named after
  // schema properties count only for a declared tool. When no name is given, the only declared
  // tool is used.
  const Row rows[] = {
      {"one line without newlines",
       "Sure thing. <｜DSML｜tool_calls><｜DSML｜invoke name=\"get_weather\"><｜DSML｜parameter name=\"city\" "
       "string=\"true\">Paris</｜DSML｜parameter></｜DSML｜invoke>",
       {},
       one_call("Sure thing.", "get_weather", {{"city", "Paris", true}})},
      {"plain parameter tags, flag from the schema",
       "<｜DSML｜tool_calls>\n<invoke name=\"get_weather\">\n<Parameter name=\"days\">3</Parameter>\n"
       "<parameter name=\"city\">Oslo</parameter>",
       kWeather,
       one_call("", "get_weather", {{"days", "3", false}, {"city", "Oslo", true}})},
      {"elements named after properties",
       "<｜DSML｜tool_calls><｜DSML｜invoke name=\"get_weather\"><city>Paris</city><days>2</｜DSML｜parameter>",
       kWeather,
       one_call("", "get_weather", {{"city", "Paris", true}, {"days", "2", false}})},
      {"attributes with a canonical name",
       "<｜DSML｜tool_calls><bash cmd=\"ls -la\"/>",
       {declared("bash", R"({"properties": {"command": {"type": "string"}}})")},
       one_call("", "bash", {{"command", "ls -la", true}})},
      {"an empty cmd attribute: the text after it, up to the next closing tag",
       "<｜DSML｜tool_calls><bash cmd=\"\"> echo hi </bash>",
       {declared("bash", R"({"properties": {"command": {"type": "string"}}})")},
       one_call("", "bash", {{"command", "> echo hi", true}})},
      {"the declared name found in the text", "<｜DSML｜tool_calls><call name=\"get_weather\" />", kWeather,
       std::nullopt},  // known tool, required parameter, no argument
      {"an undeclared tool keeps the parameter elements only",
       "<｜DSML｜tool_calls><｜DSML｜invoke name=\"other\"><city>Paris</city>"
       "<｜DSML｜parameter name=\"n\" string=\"false\">5</｜DSML｜parameter>",
       kWeather, one_call("", "other", {{"n", "5", false}})},
      {"no block start", "<｜DSML｜invoke name=\"f\">", {}, std::nullopt},
      {"no name and no tools", "<｜DSML｜tool_calls><x>1</x>", {}, std::nullopt},
      {"the only declared tool",
       "<｜DSML｜tool_calls><days>4</days>",
       {declared("forecast", R"({"properties": {"days": {"type": "integer"}}})")},
       one_call("", "forecast", {{"days", "4", false}})},
  };
  for (const auto& row : rows) {
    // Labels each failure with the row's description.
    SCOPED_TRACE(row.what);
    EXPECT_EQ(recover(row.text, row.tools), row.expected);
  }
}

// The score counts distinct tag names that are properties of a tool. In the first check, b scores
// 2 (y, z) although y appears twice, and a scores 1. Ties, at 1 between a and b or at 0 among all
// three, go to the later-declared tool here.
TEST(DeepSeekV4Recovery, ToolChoiceByParameterTags) {
  const Tools tools{declared("a", R"({"properties": {"x": {}, "y": {}}})"),
                    declared("b", R"({"properties": {"y": {}, "z": {}}})"),
                    declared("c", R"({"properties": {"w": {}}})")};
  EXPECT_EQ(best_tool_by_parameter_tags("<y>1</y><z>2</z><y>3</y>", tools), (std::pair<std::string, std::size_t>{"b", 2}));
  EXPECT_EQ(best_tool_by_parameter_tags("<x>1</x><z>2</z>", tools), (std::pair<std::string, std::size_t>{"b", 1}));
  EXPECT_EQ(best_tool_by_parameter_tags("nothing", tools), (std::pair<std::string, std::size_t>{"c", 0}));
  // Properties with empty schemas and no flag come back as strings.
  EXPECT_EQ(recover("<｜DSML｜tool_calls><y>1</y><z>2</z>", tools),
            one_call("", "b", {{"y", "1", true}, {"z", "2", true}}));
  // A best score of 0 gives no recovery, even though a tool was still chosen.
  EXPECT_EQ(recover("<｜DSML｜tool_calls>nothing known", tools), std::nullopt);
}

// Matching ignores case and underscores, so "MAXRESULTS" finds max_results, and cmd or C_MD maps
// to command. In the second object, two properties normalize to the same key. There only the exact
// spelling resolves, and "Max_Results" is ambiguous. No properties means no match.
TEST(DeepSeekV4Recovery, CanonicalParameterNames) {
  const auto one = json(R"({"max_results": {}, "command": {}})");
  const auto two = json(R"({"maxresults": {}, "max_results": {}})");
  const auto& p1 = *one.as_object();
  const auto& p2 = *two.as_object();
  // The spans view members owned by one and two, which must outlive the rows.
  const std::span<const base::JsonMember> first(p1.begin(), p1.end());
  const std::span<const base::JsonMember> second(p2.begin(), p2.end());
  struct Row {
    std::string_view name;
    std::span<const base::JsonMember> properties;
    std::optional<std::string> canonical;
  };
  const Row rows[] = {
      {"max_results", first, "max_results"}, {"Max_Results", first, "max_results"},
      {"MAXRESULTS", first, "max_results"},  {"cmd", first, "command"},
      {"C_MD", first, "command"},            {"other", first, std::nullopt},
      {"max_results", second, "max_results"}, {"Max_Results", second, std::nullopt},
      {"x", {}, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(canonical_parameter_name(row.name, row.properties), row.canonical) << row.name;
}

// The rows trace the typing rules. A stated true flag forces a string. A stated false flag gives
// raw JSON unless the value fails to parse ("{bad"). With no flag, only an integer-typed property
// whose value parses ("42") is raw. A type array, an empty schema or a missing property all give
// strings, even for "[1]".
TEST(DeepSeekV4Recovery, ArgumentTyping) {
  const auto schema = json(R"({"properties": {"n": {"type": "integer"}, "s": {"type": "string"},
                              "u": {"type": ["integer", "null"]}, "o": {}}})");
  const auto properties = schema_properties(schema);
  struct Row {
    std::string name;
    std::string value;
    Flag flag;
    bool is_string;
  };
  const Row rows[] = {
      {"n", "42", Flag::Unstated, false},  {"n", "forty-two", Flag::Unstated, true}, {"s", "42", Flag::Unstated, true},
      {"n", "42", Flag::True, true},       {"s", "42", Flag::False, false},          {"n", "{bad", Flag::False, true},
      {"u", "42", Flag::Unstated, true},   {"o", "42", Flag::Unstated, true},        {"missing", "[1]", Flag::Unstated, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(build_recovery_argument(row.name, row.value, row.flag, properties),
              (RecoveryArgument{row.name, row.value, row.is_string}))
        << row.name << " " << row.value;
  }
  // A properties member that is not an object yields no properties.
  EXPECT_TRUE(schema_properties(json(R"({"properties": []})")).empty());

  // String arguments become JSON string literals with newline and quotes escaped. Other values are
  // parsed and rewritten with spaces after ':' and ',' and without outer whitespace. The converted
  // call has no id and no raw text.
  const auto call = recovered_invoke_tool(RecoveryToolCall{"f", {{"a", "line\n\"q\"", true}, {"b", " {\"k\":[1,2]} ", false}}});
  EXPECT_EQ(call.name, "f");
  EXPECT_EQ(call.args, (std::vector<chat::ToolArg>{{"a", R"("line\n\"q\"")"}, {"b", R"({"k": [1, 2]})"}}));
  EXPECT_FALSE(call.tool_call_id.has_value());
  EXPECT_FALSE(call.text.has_value());
}

TEST(DeepSeekV4Recovery, ReasoningAndContentAreTrimmed) {
  // In V4.1 thinking mode, the text before </think> is the reasoning and the text after it is the
  // content, both trimmed of surrounding whitespace.
  EXPECT_EQ(recover("Reasoning.\n\n</think>\n\n A sentence. \n<｜DSML｜ calls><｜DSML｜ invoke name=\"f\">", {}, true,
                    V::V41),
            one_call("A sentence.", "f", {}, "Reasoning."));
  // Thinking mode without a closing </think> gives nothing.
  EXPECT_EQ(recover("no end of thinking <｜DSML｜ calls><｜DSML｜ invoke name=\"f\">", {}, true, V::V41), std::nullopt);
  // V4 tags are not the V4.1 block start.
  EXPECT_EQ(recover("<｜DSML｜tool_calls><｜DSML｜invoke name=\"f\">", {}, false, V::V41), std::nullopt);
  EXPECT_EQ(recover_v4_tool_calls("<｜DSML｜tool_calls><｜DSML｜invoke name=\"f\">", V::V4, false, {}), std::nullopt);
}

TEST(DeepSeekV4Recovery, SeveralInvokeElementsGiveNothing) {
  // More than one invoke element gives no result, even when the first is complete.
  EXPECT_EQ(recover("<｜DSML｜tool_calls><｜DSML｜invoke name=\"a\"><｜DSML｜parameter name=\"x\" string=\"true\">1</"
                    "｜DSML｜parameter></｜DSML｜invoke><｜DSML｜invoke name=\"b\">"),
            std::nullopt);
  // Two invokes of the same name are refused too.
  EXPECT_EQ(recover("<｜DSML｜tool_calls><invoke name=\"a\"/><invoke name=\"a\"/>"), std::nullopt);
  // One call still recovers.
  EXPECT_EQ(recover("<｜DSML｜tool_calls><invoke name=\"a\"/>"), one_call("", "a", {}));
}

TEST(DeepSeekV4Recovery, SearchesOverTheMatchLimitCountAsNoMatch) {
  // A parameter whose value runs for megabytes: the search for its closer exceeds the
  // engine's limit and counts as no match, so the call comes back without it.
  const std::string head = "<｜DSML｜tool_calls><｜DSML｜invoke name=\"f\"><parameter name=\"p\">";
  const std::string tail = "</parameter>";
  // 3u << 20 is 3,145,728 characters.
  const auto result = recover(head + std::string(3u << 20, 'x') + tail);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->calls.front().name, "f");
  EXPECT_TRUE(result->calls.front().args.empty());
  // A short value is found.
  EXPECT_EQ(recover(head + "short" + tail), one_call("", "f", {{"p", "short", true}}));
}

TEST(DeepSeekV4Recovery, ParserEmitsTheRecoveredCall) {
  const auto tok = test::v4_tokenizer();
  // Streams for V4 with thinking off and kWeather declared.
  auto parser = DeepSeekV4StreamingParser::create(tok, V::V4, false, kWeather).value();
  // Encoding with special tokens turns the DSML and end-of-sentence spellings into their special
  // ids.
  const auto ids = tok->encode_with_special_tokens(
                          "Sure thing. <｜DSML｜tool_calls><｜DSML｜invoke name=\"get_weather\"><｜DSML｜parameter "
                          "name=\"city\" string=\"true\">Paris</｜DSML｜parameter></｜DSML｜invoke>" +
                          std::string(kEos))
                       .value();
  ParseResult last;
  // Only the last feed's result is kept. It carries all three updates, so the call is emitted when
  // the end-of-sentence id arrives.
  for (auto id : ids) last = parser.feed(id);
  ASSERT_TRUE(last.has_value()) << last.error().message();
  chat::InvokeTool call;
  call.name = "get_weather";
  // Tool arguments hold JSON text, so the string value is quoted.
  call.args = {{"city", "\"Paris\""}};
  const std::vector<chat::ParseUpdate> expected{
      chat::complete_update(build_model_message(chat::Text{"Sure thing."}, std::nullopt)),
      chat::complete_update(build_model_message(call, "get_weather")),
      chat::complete_update(build_model_message(chat::ModelEndSampling{}, std::nullopt))};
  EXPECT_EQ(*last, expected);
}

}  // namespace
}  // namespace druvo::formats::deepseek
