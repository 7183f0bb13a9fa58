/*
 * Checks how tool specs become the function namespace text of a Harmony prompt, and how JSON
 * schemas become type text. `render_harmony_tools_namespace` turns a list of specs into one text
 * wrapped in `kOpen` and `kClose`. The tests compare that text exactly, newlines and spacing
 * included. `type_text` parses a schema string and passes it to `harmony_schema_type_text`. Its
 * rows cover nullability, type lists, enums, `oneOf` unions, nested arrays and inline objects.
 */
#include "formats/harmony/tools_namespace.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "harmony_fixtures.h"

namespace druvo::formats::harmony {
namespace {

using testing::spec;

// Every rendered namespace starts and ends with these; `with_frame` builds the expected text
// around a body.
constexpr std::string_view kOpen = "## functions\n\nnamespace functions {\n\n";
constexpr std::string_view kClose = "} // namespace functions";

std::string with_frame(std::string_view body) { return std::string(kOpen) + std::string(body) + std::string(kClose); }

std::string type_text(std::string_view schema_json) {
  auto schema = base::read_json(schema_json);
  EXPECT_TRUE(schema.has_value()) << schema_json;
  return harmony_schema_type_text(*schema);
}

TEST(HarmonyToolsNamespace, ToolWithoutParameters) {
  // Parameters of "{}" render as a function taking no arguments and returning any.
  auto text = render_harmony_tools_namespace({spec("get_location", "Gets the location", "{}")});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, with_frame("// Gets the location\ntype get_location = () => any;\n\n"));
}

TEST(HarmonyToolsNamespace, EmptyListAndEmptyDescription) {
  // An empty tool list gives just the frame. An empty description drops the comment line entirely.
  EXPECT_EQ(render_harmony_tools_namespace({}).value(), with_frame(""));
  EXPECT_EQ(render_harmony_tools_namespace({spec("f", "", R"({"properties": {}})")}).value(),
            with_frame("type f = () => any;\n\n"));
}

TEST(HarmonyToolsNamespace, PropertiesWithCommentsOptionalMarkersAndDefaults) {
  const std::string parameters = R"({
    "type": "object",
    "properties": {
      "location": {"type": "string", "description": "The city"},
      "unit": {"type": "string", "enum": ["c", "f"], "default": "c"},
      "days": {"type": "integer", "default": 3},
      "label": {"type": "string", "default": "x", "description": ""},
      "mode": {"oneOf": [{"type": "string"}], "default": "fast"},
      "nothing": {"type": "boolean", "default": null}
    },
    "required": ["location", 7, "days"]
  })";
  auto text = render_harmony_tools_namespace({spec("get_weather", "Gets the weather", parameters)});
  ASSERT_TRUE(text.has_value()) << text.error().to_text();
  // Names listed in `required` get no "?", while the non-string entry 7 is ignored. Defaults
  // follow as "// default:". The enum default c and the oneOf default fast print unquoted, while
  // "x" is quoted. An empty description still emits "// ", and a null default prints as null.
  EXPECT_EQ(*text, with_frame("// Gets the weather\n"
                              "type get_weather = (_: {\n"
                              "// The city\n"
                              "location: string,\n"
                              "unit?: \"c\" | \"f\", // default: c,\n"
                              "days: number, // default: 3,\n"
                              "// \n"
                              "label?: string, // default: \"x\",\n"
                              "mode?: string// default: fast,\n"
                              "nothing?: boolean, // default: null,\n"
                              "}) => any;\n\n"));
}

TEST(HarmonyToolsNamespace, SeveralToolsInOrder) {
  auto text = render_harmony_tools_namespace(
      {spec("a", "first", "{}"), spec("b", "second", R"({"properties": {"x": {"type": "number"}}})")});
  ASSERT_TRUE(text.has_value());
  // Tools keep their input order; x is not required and so gets "?".
  EXPECT_EQ(*text, with_frame("// first\ntype a = () => any;\n\n"
                              "// second\ntype b = (_: {\nx?: number,\n}) => any;\n\n"));
}

TEST(HarmonyToolsNamespace, ParametersThatAreNotJsonFail) {
  // Bad JSON in any tool fails the whole render, even after a valid tool. The error equals the
  // JSON reader's own error converted to a RenderError.
  for (std::string_view parameters : {"", "{", "not json", "{} x"}) {
    auto text = render_harmony_tools_namespace({spec("ok", "", "{}"), spec("bad", "", std::string(parameters))});
    ASSERT_FALSE(text.has_value()) << parameters;
    EXPECT_EQ(text.error().kind(), chat::RenderError::Kind::JsonError);
    EXPECT_EQ(text.error(), chat::RenderError::from_json_error(base::read_json(parameters).error()));
  }
}

TEST(HarmonyToolsNamespace, SchemaTypeTexts) {
  struct Row {
    std::string_view schema;
    std::string_view expected;
  };
  const std::string long_object =
      R"({"type": "array", "items": {"type": "object", "properties": {"alpha": {"type": "string"}, "beta": {"type": "number"}}}})";
  // Rows pin edge cases. nullable adds " | null" only for string and array types, and only when it
  // is the boolean true. Non-string entries of a type list are skipped, so [1,2] gives empty text
  // and [] gives any. Objects with properties print inline, and non-string enum entries give
  // "\"\"".
  const Row rows[] = {
      {R"({"type": "string", "nullable": true})", "string | null"},
      {R"({"type": "integer", "nullable": true})", "number"},
      {R"({"type": "string", "nullable": "yes"})", "string"},
      {R"({"type": ["string", "null"]})", "string | null"},
      {R"({"type": [1, "number", false]})", "number"},
      {R"({"type": [1, 2]})", ""},
      {R"({"type": []})", "any"},
      {R"({"type": "array", "items": {"type": "array", "items": {"type": "number"}}})", "number[][]"},
      {R"({"type": "array"})", "any[]"},
      {R"({"type": "array", "items": null, "nullable": true})", "any[] | null"},
      {R"({"type": "array", "items": {"type": "string"}, "nullable": true})", "string[] | null"},
      {R"({"type": "array", "items": {"type": "integer"}})", "number[]"},
      {R"({"type": "array", "items": {"type": "boolean"}})", "boolean[]"},
      {R"({"type": "array", "items": {"type": "object"}})", "object[]"},
      {R"({"type": "array", "items": {"type": "object", "properties": {"a": {"type": "string"}}}})",
       "{\na?: \n                string}[]"},
      {long_object, "any[]"},
      {R"({"type": "array", "items": {"oneOf": [{"type": "object"}, {"type": "object"}]}})", "any[]"},
      {R"({"type": "array", "items": {"type": ["object", "object"]}})", "any[]"},
      {R"({"type": "array", "items": {"type": ["string", "null"]}})", "string | null[]"},
      {R"({"oneOf": [{"type": "object"}, {"type": "string"}]})", "any"},
      {R"({"oneOf": [{"type": "object", "properties": {"a": {"type": "number"}}, "required": ["a"]}]})",
       "{\na: \n                number}"},
      {R"({"oneOf": [{"type": "string", "description": "a name"}, {"type": "number", "default": 1.5}]})",
       "string// a name | \nnumber\n// default: 1.5"},
      {R"({"oneOf": []})", ""},
      {R"({"type": "string", "enum": ["a", "b", "c"]})", "\"a\" | \"b\" | \"c\""},
      {R"({"type": "string", "enum": [1, 2]})", "\"\""},
      {R"({"type": "string", "enum": "a"})", "string"},
      {R"({"type": "number"})", "number"},
      {R"({"type": "boolean", "nullable": true})", "boolean"},
      {R"({"type": "object"})", "object"},
      {R"({"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "object"}}, "required": ["b"]})",
       "{\na?: \n                string, b: \n                object}"},
      {R"({"type": "null"})", "any"},
      {R"({"description": "no type"})", "any"},
      {R"(true)", "any"},
      {R"("string")", "any"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(type_text(row.schema), row.expected) << row.schema;
  }
  // This pairs with the `long_object` row: its item object text runs past 50 characters, while the
  // array row expects plain any[].
  EXPECT_GT(harmony_object_type_text(*base::read_json(long_object)->find("items")).size(), 50u);
}

TEST(HarmonyToolsNamespace, ObjectTypeTextWithoutProperties) {
  // A missing, empty or non-object properties field, or a schema that is not an object at all,
  // each give plain "object".
  for (std::string_view schema : {R"({})", R"({"properties": {}})", R"({"properties": [1]})", "3"}) {
    EXPECT_EQ(harmony_object_type_text(*base::read_json(schema)), "object") << schema;
  }
}

}  // namespace
}  // namespace druvo::formats::harmony
