/*
 * Tests the helpers that decide which tool parameters are string-typed, in two flavours:
 * schema_is_string_typed_qwen and schema_is_string_typed, the GLM answer. Each one returns Yes, No
 * or Undetermined for one property schema, follows "$ref" pointers into the root document and
 * records every reference it follows in a VisitedRefs set that the caller creates fresh for each
 * question. collect_string_params applies one of these functions to every property and keeps the
 * names that answer Yes. tool_param_types_for_qwen and tool_param_types_for_glm parse each tool's
 * parameters text and build a table from tool name to parameter set, stopping at the first bad
 * tool with a RenderError.
 */
#include "chat/tool_schema.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_write.h"

namespace druvo::chat {
namespace {

using base::JsonValue;
// Short aliases keep each table row on one line.
constexpr SchemaAnswer Y = SchemaAnswer::Yes;
constexpr SchemaAnswer N = SchemaAnswer::No;
constexpr SchemaAnswer U = SchemaAnswer::Undetermined;

// A failed parse is reported with its text and yields a default JsonValue, so the test keeps
// running.
JsonValue parse(std::string_view text) {
  auto v = base::read_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : JsonValue();
}

// Builds a declaration of kind "function" with an empty third field and the parameters kept as raw
// JSON text.
ToolSpecJson tool(std::string name, std::string parameters) {
  return ToolSpecJson{"function", std::move(name), "", std::move(parameters)};
}

// The property schema under test sits at /properties/p of a root whose definitions the
// references point into.
constexpr const char* kDefinitions = R"({
  "Name": {"type": "string"},
  "Num": {"type": "integer"},
  "A": {"$ref": "#/definitions/B"},
  "B": {"$ref": "#/definitions/A"},
  "F": {"$ref": "#/definitions/F", "anyOf": [{"type": "string"}]},
  "a/b": {"type": "string"}
})";

TEST(ToolSchemaTest, QwenAndGlmAnswers) {
  struct Row {
    const char* schema;
    SchemaAnswer qwen;
    SchemaAnswer glm;
  };
  // In these rows the Qwen answer depends only on `type` and `$ref`: a type list is Yes only when
  // every entry is "string", a non-string `type` is No, and any other keyword leaves it
  // Undetermined. GLM also reads anyOf, oneOf, allOf, enum, properties and items, a type list
  // containing "string" is Yes for it, and a `$ref` that is not a string is ignored by both.
  const Row rows[] = {
      {R"({"type": "string"})", Y, Y},
      {R"({"type": "integer"})", N, N},
      {R"({"type": ["string", "null"]})", N, Y},
      {R"({"type": ["string", "string"]})", Y, Y},
      {R"({"type": []})", N, N},
      {R"({"type": 5})", N, U},
      {R"({"type": 5, "anyOf": [{"type": "string"}]})", N, U},
      {R"({"$ref": "#/definitions/Name"})", Y, Y},
      {R"({"$ref": "#/definitions/a~1b"})", Y, Y},
      // Qwen reads `type` first; for GLM the reference decides.
      {R"({"$ref": "#/definitions/Num", "type": "string"})", Y, N},
      {R"({"$ref": "#/definitions/Name", "type": "integer"})", N, Y},
      {R"({"$ref": "#/definitions/Missing", "type": "string"})", Y, U},
      {R"({"$ref": "#/definitions/Missing"})", U, U},
      {R"({"$ref": "definitions/Name"})", U, U},
      {R"({"$ref": "#definitions/Name"})", U, U},
      {R"({"$ref": ""})", U, U},
      {R"({"$ref": 7, "type": "string"})", Y, Y},
      // "#" alone is the root, which has `properties`.
      {R"({"$ref": "#"})", U, N},
      // Cycles: A and B point at each other; F points at itself and has an anyOf.
      {R"({"$ref": "#/definitions/A"})", U, U},
      {R"({"$ref": "#/definitions/F"})", U, Y},
      {R"({"anyOf": [{"type": "string"}, {"type": "integer"}]})", U, Y},
      {R"({"anyOf": [{"type": "integer"}, {"type": "null"}]})", U, N},
      {R"({"anyOf": [{}, {"description": "x"}], "oneOf": [{"type": "string"}]})", U, Y},
      {R"({"oneOf": [{"type": "number"}, {}]})", U, N},
      {R"({"anyOf": [{}], "enum": [1, 2]})", U, N},
      {R"({"anyOf": "x", "items": 1})", U, N},
      // The visited set is shared by the branches: the second Num reference is not
      // followed again, so that branch's own `type` decides.
      {R"({"anyOf": [{"$ref": "#/definitions/Num"}, {"$ref": "#/definitions/Num", "type": "string"}]})", U, Y},
      {R"({"enum": [1, 2]})", U, N},
      {R"({"enum": [1, "a"]})", U, Y},
      {R"({"enum": ["a", 1]})", U, Y},
      {R"({"enum": []})", U, Y},
      {R"({"enum": [null, null]})", U, N},
      {R"({"enum": [1, 2.5, -3]})", U, N},
      {R"({"enum": [[1], {}]})", U, Y},
      {R"({"enum": "a"})", U, U},
      {R"({"allOf": [{"type": "string"}, {"properties": {}}]})", U, N},
      {R"({"allOf": [{"type": "string"}, {}]})", U, Y},
      {R"({"allOf": []})", U, Y},
      {R"({"properties": {"x": {}}})", U, N},
      {R"({"items": {}})", U, N},
      {R"({"description": "free text"})", U, U},
      {R"("string")", U, U},
      {"true", U, U},
  };
  for (const Row& row : rows) {
    // The row's schema is spliced in at /properties/p next to the shared definitions; doubled
    // braces are literal braces in fmt.
    const JsonValue root =
        parse(fmt::format(R"({{"definitions": {}, "properties": {{"p": {}}}}})", kDefinitions, row.schema));
    const JsonValue& node = *root.pointer("/properties/p");
    // Fresh sets for each row and each function, so references followed for one answer cannot cut
    // short another.
    VisitedRefs qwen_visited;
    VisitedRefs glm_visited;
    EXPECT_EQ(schema_is_string_typed_qwen(node, root, qwen_visited), row.qwen) << row.schema;
    EXPECT_EQ(schema_is_string_typed(node, root, glm_visited), row.glm) << row.schema;
  }
}

// A chain of references: one test follows at most 64 of them.
TEST(ToolSchemaTest, ReferenceChainsStopAfterSixtyFourReferences) {
  // With `links` intermediate definitions there are links + 1 references to follow from p: 63
  // gives 64 and reaches the string type, while 64 gives 65 and stops one short. In both cases the
  // visited set ends with exactly 64 entries.
  for (const int links : {63, 64}) {
    std::string defs;
    // Each R(i) points at R(i+1), and the last one is a string type that ends the chain.
    for (int i = 0; i < links; ++i) defs += fmt::format(R"("R{}": {{"$ref": "#/definitions/R{}"}},)", i, i + 1);
    defs += fmt::format(R"("R{}": {{"type": "string"}})", links);
    // Here p sits at the top level rather than under properties, so it is found with find instead
    // of pointer.
    const JsonValue root = parse(fmt::format(R"({{"definitions": {{{}}}, "p": {{"$ref": "#/definitions/R0"}}}})", defs));
    const SchemaAnswer expected = links == 63 ? Y : U;  // links + 1 references to follow
    VisitedRefs v1;
    VisitedRefs v2;
    EXPECT_EQ(schema_is_string_typed_qwen(*root.find("p"), root, v1), expected) << links;
    EXPECT_EQ(schema_is_string_typed(*root.find("p"), root, v2), expected) << links;
    EXPECT_EQ(v1.size(), 64u);
  }
}

// References into deeply nested alternatives: the walk goes thousands of calls deep and
// comes back with an answer.
TEST(ToolSchemaTest, DeepAlternativesBehindManyReferences) {
  std::string defs;
  // Each of D0 to D62 wraps its reference to the next one in 60 nested anyOf arrays, so the walk
  // passes 63 × 60 = 3780 anyOf levels. Only the GLM function is checked, since Qwen does not read
  // anyOf.
  for (int i = 0; i < 63; ++i) {
    std::string inner = fmt::format(R"({{"$ref": "#/definitions/D{}"}})", i + 1);
    for (int k = 0; k < 60; ++k) inner = fmt::format(R"({{"anyOf": [{}]}})", inner);
    defs += fmt::format(R"("D{}": {},)", i, inner);
  }
  defs += R"("D63": {"type": "string"})";
  const JsonValue root = parse(fmt::format(R"({{"definitions": {{{}}}, "properties": {{"p": {{"$ref": "#/definitions/D0"}}}}}})", defs));
  VisitedRefs visited;
  // p's reference plus 63 more makes 64, which is within the limit, so the answer is Yes.
  EXPECT_EQ(schema_is_string_typed(*root.pointer("/properties/p"), root, visited), Y);
}

TEST(ToolSchemaTest, CollectStringParamsKeepsYesAnswersOnly) {
  const JsonValue params = parse(R"({"type": "object", "properties": {
      "path": {"type": "string"}, "count": {"type": "integer"}, "mode": {"$ref": "#/$defs/Mode"},
      "either": {"anyOf": [{"type": "string"}, {"type": "integer"}]}, "free": {}},
      "$defs": {"Mode": {"type": "string", "enum": ["a", "b"]}}})");
  // For Qwen, path and mode (a string through its reference) are Yes, count is No, and either and
  // free are Undetermined, so only two names are kept.
  auto qwen = collect_string_params("t", params, &schema_is_string_typed_qwen);
  ASSERT_TRUE(qwen.has_value());
  EXPECT_EQ(*qwen, (StringParamSet{"mode", "path"}));
  auto glm = collect_string_params("t", params, &schema_is_string_typed);
  ASSERT_TRUE(glm.has_value());
  // GLM also keeps `either`, because one of its anyOf branches is a string.
  EXPECT_EQ(*glm, (StringParamSet{"either", "mode", "path"}));
}

TEST(ToolSchemaTest, TablesAndTheirErrors) {
  // The parameters text `true` is valid JSON but not an object: Qwen gives the tool an empty set,
  // while GLM rejects it and quotes the value.
  const std::vector<ToolSpecJson> booleans = {tool("t", "true")};
  auto qwen = tool_param_types_for_qwen(booleans);
  ASSERT_TRUE(qwen.has_value());
  EXPECT_EQ(*qwen, (ToolParamTable{{"t", {}}}));
  auto glm = tool_param_types_for_glm(booleans);
  ASSERT_FALSE(glm.has_value());
  EXPECT_EQ(glm.error(), RenderError::other("tool `t` parameters must be a JSON object, got true"));
  EXPECT_EQ(glm.error().to_text(), "tool `t` parameters must be a JSON object, got true");

  struct Row {
    const char* parameters;
    std::optional<RenderError> error;  // none: an empty set
  };
  // Both builders give the same result for every row here. An object without properties, even
  // surrounded by whitespace, gives an empty set. Non-object properties or parameters are "other"
  // errors that quote the value as compact JSON. Text that does not parse gives a JSON error with
  // a line and column.
  const Row rows[] = {
      {R"({"type": "object"})", std::nullopt},
      {" {\"properties\": {}} \n", std::nullopt},
      {R"({"properties": null})", RenderError::other("tool `t` properties must be a JSON object, got null")},
      {R"({"properties": ["a", 1.5e20]})",
       RenderError::other(R"(tool `t` properties must be a JSON object, got ["a",1.5e20])")},
      {"[1, {\"a\": \"b\"}]", RenderError::other(R"(tool `t` parameters must be a JSON object, got [1,{"a":"b"}])")},
      {"", RenderError::json("EOF while parsing a value at line 1 column 0")},
      {"{\"properties\": {}", RenderError::json("EOF while parsing an object at line 1 column 17")},
      {"{} x", RenderError::json("trailing characters at line 1 column 4")},
  };
  for (const Row& row : rows) {
    const std::vector<ToolSpecJson> decls = {tool("t", row.parameters)};
    for (auto build : {&tool_param_types_for_qwen, &tool_param_types_for_glm}) {
      auto table = build(decls);
      if (!row.error) {
        ASSERT_TRUE(table.has_value()) << row.parameters;
        EXPECT_EQ(*table, (ToolParamTable{{"t", {}}}));
      } else {
        ASSERT_FALSE(table.has_value()) << row.parameters;
        EXPECT_EQ(table.error(), *row.error) << row.parameters;
      }
    }
  }
}

TEST(ToolSchemaTest, FirstFailingToolEndsTheBuildAndLaterNamesReplace) {
  const std::vector<ToolSpecJson> decls = {
      tool("a", R"({"properties": {"x": {"type": "string"}}})"),
      tool("b", R"({"properties": {"y": {"type": "string"}}})"),
      tool("a", R"({"properties": {"z": {"type": "string"}}})"),
  };
  auto table = tool_param_types_for_glm(decls);
  ASSERT_TRUE(table.has_value());
  // The later declaration of `a` replaces the earlier one instead of adding to it, so the set is
  // {"z"} and not {"x", "z"}.
  EXPECT_EQ(*table, (ToolParamTable{{"a", {"z"}}, {"b", {"y"}}}));

  // The build stops at "bad", whose text "{" fails at column 1; "worse" is never reached, and the
  // JSON error text gains the "JSON serialization failed: " prefix.
  const std::vector<ToolSpecJson> failing = {decls[0], tool("bad", "{"), tool("worse", "null")};
  auto failed = tool_param_types_for_qwen(failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_text(), "JSON serialization failed: EOF while parsing an object at line 1 column 1");
}

// Schemas come from callers: one nested past the reader's limit is a JSON error.
TEST(ToolSchemaTest, DeeplyNestedSchemaIsAJsonError) {
  std::string deep = R"({"properties": {"p": )";
  // 100000 anyOf levels are opened and never closed; the reader fails on its depth limit with a
  // recursion error, not an EOF error.
  for (int i = 0; i < 100000; ++i) deep += R"({"anyOf": [)";
  const std::vector<ToolSpecJson> decls = {tool("t", deep)};
  for (auto build : {&tool_param_types_for_qwen, &tool_param_types_for_glm}) {
    auto table = build(decls);
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error().kind(), RenderError::Kind::JsonError);
    EXPECT_TRUE(table.error().payload().starts_with("recursion limit exceeded at line 1 column "))
        << table.error().payload();
  }
}

TEST(ToolSchemaTest, CollectToolSchemasInMessageAndDeclarationOrder) {
  // Each declaring message is a System message whose content is a ToolDeclareJson.
  auto declare = [](std::vector<ToolSpecJson> decls) {
    Message m;
    m.author.kind = AuthorKind::System;
    m.content = make_shared_content(ToolDeclareJson{std::move(decls)});
    return m;
  };
  Message text;
  text.content = make_shared_content(Text{"hi"});
  const std::vector<Message> messages = {
      declare({tool("a", "{}"), tool("b", "{}")}), text, declare({}), declare({tool("c", "true")})};
  const std::vector<ToolSpecJson> decls = collect_tool_schemas(messages);
  ASSERT_EQ(decls.size(), 3u);
  EXPECT_EQ(decls[0].name, "a");
  EXPECT_EQ(decls[1].name, "b");
  EXPECT_EQ(decls[2], tool("c", "true"));
  EXPECT_TRUE(collect_tool_schemas({}).empty());
}

TEST(ToolSchemaTest, ArgumentValues) {
  struct Row {
    const char* text;
    bool string_typed;
    const char* expected;  // compact JSON of the result
  };
  // When string_typed is false, text that is one whole JSON value after trimming becomes that
  // value. Integers too large to hold, -0, 1e400, non-JSON text and values followed by a tail all
  // become the text as a string. When string_typed is true, the text is always kept verbatim as a
  // string, quotes included.
  const Row rows[] = {
      {"42", false, "42"},
      {"42", true, R"("42")"},
      {"-7", false, "-7"},
      {"1.5", false, "1.5"},
      {"123456789012345678901234567890", false, R"("123456789012345678901234567890")"},
      {" \n-123456789012345678901234567890\t", false, R"("-123456789012345678901234567890")"},
      {"1e30", false, "1e30"},
      {"-0", false, R"("-0")"},
      {"abc", false, R"("abc")"},
      {"1e400", false, R"("1e400")"},
      {"", false, R"("")"},
      {R"("quoted")", false, R"("quoted")"},
      {R"("quoted")", true, R"("\"quoted\"")"},
      {R"( [1, "a", {"k": null}] )", false, R"([1,"a",{"k":null}])"},
      {"true", false, "true"},
      {"null", false, "null"},
      {"{\"a\":1} tail", false, R"("{\"a\":1} tail")"},
  };
  for (const Row& row : rows) {
    // Results are compared as compact JSON text, so the rows read as written JSON.
    EXPECT_EQ(base::to_compact_json(parse_tool_argument_value(row.text, row.string_typed)), row.expected)
        << row.text;
  }
}

}  // namespace
}  // namespace druvo::chat
