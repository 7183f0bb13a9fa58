// The JSON bodies of DRUVOv0 tool calls and tool declarations.
#include "formats/v0/payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_write.h"
#include "chat/parse.h"

namespace druvo::formats::v0 {
namespace {

using chat::ContentParseError;
using chat::InvokeTool;
using chat::ParseErrorKind;
using chat::ToolArg;

// Builds an InvokeTool that sets only the name and arguments, so every other field keeps its
// default. The read tests depend on this because they compare a whole parsed call with EXPECT_EQ.
InvokeTool call(std::string name, std::vector<ToolArg> args) {
  InvokeTool c;
  c.name = std::move(name);
  c.args = std::move(args);
  return c;
}

// --- Writing a tool call --------------------------------------------------------------

struct WriteCase {
  // Printed beside every failed expectation, so a broken row can be found among the table's cases.
  const char* label;
  InvokeTool call;
  // The exact compact text expected, compared byte for byte with what write_invoke_tool_payload
  // returns.
  const char* body;
};

// Each row checks one normalisation. Arguments come out sorted by the bytes of their names, so "B"
// (0x42) precedes "a_" and "b", and the two-byte é comes last. A repeated argument name keeps its
// later value. Every value is parsed and written again without whitespace. Members inside a value
// keep their text order, and a repeated inner member keeps its first place but takes its last
// value.
TEST(WriteInvokeToolPayload, NormalisesNamesOrderAndValues) {
  // The 64-bit row shows the largest unsigned and the smallest signed integer written back with
  // every digit intact.
  const std::vector<WriteCase> cases = {
      {"the documented example", call("t", {{"b", "2"}, {"a", R"({"y": 1, "x": "s"})"}}),
       R"({"name":"t","args":{"a":{"y":1,"x":"s"},"b":2}})"},
      {"no arguments", call("t", {}), R"({"name":"t","args":{}})"},
      {"byte order of names", call("t", {{"b", "1"}, {"\xc3\xa9", "2"}, {"a_", "3"}, {"B", "4"}}),
       "{\"name\":\"t\",\"args\":{\"B\":4,\"a_\":3,\"b\":1,\"\xc3\xa9\":2}}"},
      {"a repeated name keeps the later value", call("t", {{"a", "1"}, {"b", "true"}, {"a", "[1, 2]"}}),
       R"({"name":"t","args":{"a":[1,2],"b":true}})"},
      {"values are re-written compactly", call("t", {{"n", " 1.50 "}, {"s", R"("x\/y\u00e9")"}, {"z", "null"}}),
       "{\"name\":\"t\",\"args\":{\"n\":1.5,\"s\":\"x/y\xc3\xa9\",\"z\":null}}"},
      {"integers of both 64-bit ranges", call("t", {{"big", "18446744073709551615"}, {"neg", "-9223372036854775808"}}),
       R"({"name":"t","args":{"big":18446744073709551615,"neg":-9223372036854775808}})"},
      {"nested members keep their order, repeated ones their first place",
       call("t", {{"o", R"({"z":1,"a":{"q":1,"p":2},"z":3})"}}), R"({"name":"t","args":{"o":{"z":3,"a":{"q":1,"p":2}}}})"},
      {"the name is escaped as a JSON string", call("q\"\\\n\t\x01/\xc3\xa9", {}),
       "{\"name\":\"q\\\"\\\\\\n\\t\\u0001/\xc3\xa9\",\"args\":{}}"},
  };
  // ASSERT leaves the whole test at the first case that fails to write, because dereferencing body
  // after that would be invalid. The label and the error text identify the row.
  for (const auto& c : cases) {
    auto body = write_invoke_tool_payload(c.call);
    ASSERT_TRUE(body.has_value()) << c.label << ": " << body.error().to_text();
    EXPECT_EQ(*body, c.body) << c.label;
  }
}

// Each row puts a valid argument "ok" before the broken "x", so the message must name the argument
// that failed. The details carry the parser's line and column: column 0 for the empty string and
// column 6 at the end of {"a":1.
TEST(WriteInvokeToolPayload, AnArgumentThatIsNotJsonFails) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"{\"a\":1", "failed to parse JSON value for arg x: EOF while parsing an object at line 1 column 6"},
      {"", "failed to parse JSON value for arg x: EOF while parsing a value at line 1 column 0"},
      {"1 2", "failed to parse JSON value for arg x: trailing characters at line 1 column 3"},
      {"hello", "failed to parse JSON value for arg x: expected value at line 1 column 1"},
  };
  for (const auto& [value, text] : cases) {
    auto body = write_invoke_tool_payload(call("t", {{"ok", "1"}, {"x", value}}));
    ASSERT_FALSE(body.has_value()) << value;
    // The payload is the bare parser message. to_text adds the "Tokenizer encoding failed: "
    // prefix that goes with EncodingError.
    EXPECT_EQ(body.error().kind(), chat::RenderError::Kind::EncodingError);
    EXPECT_EQ(body.error().payload(), text);
    EXPECT_EQ(body.error().to_text(), std::string("Tokenizer encoding failed: ") + text);
  }
}

// --- Reading a tool call --------------------------------------------------------------

TEST(ReadInvokeToolPayload, ReadsCallsInEitherMemberOrder) {
  // want is compared as a whole call, so its optional fields, which call() leaves unset, must also
  // be unset in the parsed result.
  struct Case {
    const char* body;
    InvokeTool want;
  };
  // The rows cover members in reverse order, whitespace around the object and a name that is a
  // single space, which is accepted because it is not empty.
  const std::vector<Case> cases = {
      {R"({"args":{},"name":"t"})", call("t", {})},
      {" \t\r\n{\"name\":\"t\",\"args\":{}}\n ", call("t", {})},
      {R"({"name":" ","args":{}})", call(" ", {})},
      // Arguments keep their text order and hold the compact text of their values.
      {R"({"name":"f","args":{"n":1.50,"s":"x","o":{ "b" : 1 , "a" : 2 },"u":"\u00e9\/","l":[ true , null ]}})",
       call("f", {{"n", "1.5"}, {"s", "\"x\""}, {"o", R"({"b":1,"a":2})"}, {"u", "\"\xc3\xa9/\""}, {"l", "[true,null]"}})},
      // A member repeated inside a value keeps its first place and takes its last value.
      {R"({"name":"f","args":{"a":{"x":1,"y":2,"x":3}}})", call("f", {{"a", R"({"x":3,"y":2})"}})},
  };
  // Parsing keeps the arguments in their text order and does not sort them, unlike writing.
  for (const auto& c : cases) {
    auto got = read_invoke_tool_payload(c.body);
    ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().display();
    EXPECT_EQ(*got, c.want) << c.body;
    // A body holds only a name and arguments, so a parsed call is never headerless and has no raw
    // text or tool_call_id.
    EXPECT_FALSE(got->headerless);
    EXPECT_FALSE(got->text.has_value());
    EXPECT_FALSE(got->tool_call_id.has_value());
  }
}

// One rejected body together with the exact error kind expected, compared by value including its
// detail text.
struct ErrorCase {
  std::string body;
  ParseErrorKind kind;
};

// content wraps JSON and tool-schema faults. other wraps free-form messages such as the
// unsupported-field refusal.
ParseErrorKind content(ContentParseError e) { return ParseErrorKind{std::move(e)}; }
ParseErrorKind other(std::string text) { return ParseErrorKind{chat::OtherParseError{std::move(text)}}; }

// The rows show the order of checks. Malformed JSON comes first, then a non-object or a repeated
// top-level "name"/"args", then unknown members, then "name", then "args". So
// {"name":5,...,"id":"x"} reports id, not the wrong name type, and {"args":5} reports the missing
// name. Of several unknown members the smallest is named: "id" sorts before "zz".
TEST(ReadInvokeToolPayload, EveryRefusalHasItsKind) {
  // Shared by non-object bodies and by bodies that repeat "name" or "args". A repeated top-level
  // member is therefore reported as a wrong payload type, not as a duplicate.
  const ParseErrorKind wrong_payload = content(chat::ToolSchemaWrongType{"payload", "dictionary"});
  const std::vector<ErrorCase> cases = {
      // Not one complete JSON value.
      {"", content(chat::JsonIncomplete{"EOF while parsing a value at line 1 column 0"})},
      {R"({"name":"t","args":{)", content(chat::JsonIncomplete{"EOF while parsing an object at line 1 column 20"})},
      {R"({"name":"t","args":[1)", content(chat::JsonIncomplete{"EOF while parsing a list at line 1 column 21"})},
      {R"({"name":"t","args":)", content(chat::JsonIncomplete{"EOF while parsing a value at line 1 column 19"})},
      {R"({"name":"t)", content(chat::JsonIncomplete{"EOF while parsing a string at line 1 column 10"})},
      {R"({"name":"t","args":{}} x)", content(chat::JsonSyntax{"trailing characters at line 1 column 24"})},
      {"{\"name\":\"t\",\n\"args\":{},}", content(chat::JsonSyntax{"trailing comma at line 2 column 11"})},
      // Not an object, or "name" / "args" repeated.
      {"[1]", wrong_payload},
      {R"("t")", wrong_payload},
      {"null", wrong_payload},
      {R"({"name":"t","name":"u","args":{}})", wrong_payload},
      {R"({"name":"t","args":{},"args":{"a":1}})", wrong_payload},
      // Unknown members come before every check of "name" and "args"; the smallest is named.
      {R"({"name":5,"args":{},"id":"x"})", other("unsupported tool-call field `id`")},
      {R"({"zz":1,"name":"t","args":{},"id":2})", other("unsupported tool-call field `id`")},
      {R"({"Name":"t"})", other("unsupported tool-call field `Name`")},
      // "name".
      {R"({"args":{}})", content(chat::ToolSchemaMissingField{"name"})},
      {R"({"args":5})", content(chat::ToolSchemaMissingField{"name"})},
      {R"({"name":null,"args":{}})", content(chat::ToolSchemaMissingField{"name"})},
      {R"({"name":["t"],"args":{}})", content(chat::ToolSchemaWrongType{"name", "string"})},
      {"{}", content(chat::ToolSchemaMissingField{"name"})},
      // "args".
      {R"({"name":"t"})", content(chat::ToolSchemaMissingField{"args"})},
      {R"({"name":"t","args":null})", content(chat::ToolSchemaMissingField{"args"})},
      {R"({"name":"t","args":[]})", content(chat::ToolSchemaWrongType{"args", "dictionary"})},
      {R"({"name":"t","args":"a=1"})", content(chat::ToolSchemaWrongType{"args", "dictionary"})},
      {R"({"name":"t","args":{"a":1,"b":2,"b":3,"a":4}})",
       content(chat::ToolSchemaInvalidValue{"args.b", "duplicate argument name"})},
      // A repeated name inside an argument's value is not an argument name.
      {R"({"name":"","args":{"a":{"k":1,"k":2}}})",
       content(chat::ToolSchemaInvalidValue{"name", "structured tool name must not be empty"})},
      {R"({"name":"","args":{}})", content(chat::ToolSchemaInvalidValue{"name", "structured tool name must not be empty"})},
  };
  // ASSERT_FALSE stops the whole test before got.error() is read on a success.
  for (const auto& c : cases) {
    auto got = read_invoke_tool_payload(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().kind, c.kind) << c.body << " gave " << got.error().display();
    // In every row here, parsing text leaves sampled_tokens empty.
    EXPECT_TRUE(got.error().sampled_tokens.empty()) << c.body;
  }
}

// The nesting limit counts every object and list level, including the outer object and "args".
TEST(ReadInvokeToolPayload, NestingStopsAt128Levels) {
  // The outermost object is the first level and "args" the second.
  auto nested = [](int levels) {
    // nested(n) puts n-2 nested lists inside argument "a". With the outer object and "args" this
    // gives n levels, so nested(127) has 125 brackets each way.
    return R"({"name":"t","args":{"a":)" + std::string(static_cast<std::size_t>(levels - 2), '[') +
           std::string(static_cast<std::size_t>(levels - 2), ']') + "}}";
  };
  auto deepest = read_invoke_tool_payload(nested(127));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().display();
  // The deepest accepted value comes back as its compact text, unchanged apart from whitespace.
  EXPECT_EQ(deepest->args.at(0).value, std::string(125, '[') + std::string(125, ']'));

  auto too_deep = read_invoke_tool_payload(nested(128));
  ASSERT_FALSE(too_deep.has_value());
  // std::get throws if the error is not a ContentParseError. get_if gives null unless it is a
  // JsonSyntax, which the next line asserts against.
  const auto* syntax = std::get_if<chat::JsonSyntax>(&std::get<ContentParseError>(too_deep.error().kind));
  ASSERT_NE(syntax, nullptr) << too_deep.error().display();
  // The prefix {"name":"t","args":{"a": is 24 characters, plus 126 brackets, which places the
  // 128th level at column 150.
  EXPECT_EQ(syntax->detail, "recursion limit exceeded at line 1 column 150");
}

// The write then read round trip shows what is preserved: writing sorted the arguments a, b, c;
// reading keeps that text order; values come back compact; and the inner object still has z before
// y.
TEST(ReadInvokeToolPayload, WrittenBodiesReadBackSortedByName) {
  const InvokeTool written = call("lookup", {{"b", "[1, {\"z\": 2, \"y\": 3}]"}, {"a", "\"x\""}, {"c", "-0.25"}});
  auto body = write_invoke_tool_payload(written);
  ASSERT_TRUE(body.has_value());
  auto back = read_invoke_tool_payload(*body);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, call("lookup", {{"a", "\"x\""}, {"b", R"([1,{"z":2,"y":3}])"}, {"c", "-0.25"}}));
}

// --- Tool declarations ----------------------------------------------------------------

chat::ToolDeclareJson declare(std::vector<chat::ToolSpecJson> specs) { return chat::ToolDeclareJson{std::move(specs)}; }

// Every tool object is written with its keys sorted: description, name, parameters, type. Unlike
// call arguments, parameter members are sorted at every depth while arrays keep their order. Empty
// parameter text becomes {}. Parameters that are not objects, such as an array or the number 5,
// are written as parsed, and the type text is copied as given ("f").
TEST(WriteToolDeclarations, ToolObjectsWithSortedParameters) {
  struct Case {
    const char* label;
    chat::ToolDeclareJson declarations;
    const char* body;
  };
  // The spec fields appear in the order type, name, description and parameter text.
  const std::vector<Case> cases = {
      {"the documented example", declare({{"function", "t", "d", R"({"type":"object","properties":{}})"}}),
       R"([{"description":"d","name":"t","parameters":{"properties":{},"type":"object"},"type":"function"}])"},
      {"no tools", declare({}), "[]"},
      {"empty parameters are an empty object", declare({{"function", "t", "d", ""}}),
       R"([{"description":"d","name":"t","parameters":{},"type":"function"}])"},
      {"members sorted at every depth, arrays in order",
       declare({{"function", "t", "d", R"({"type":"object","properties":{"b":{},"a":{"enum":[{"y":1,"x":2},"c"]}}})"}}),
       R"([{"description":"d","name":"t","parameters":{"properties":{"a":{"enum":[{"x":2,"y":1},"c"]},"b":{}},"type":"object"},"type":"function"}])"},
      {"parameters that are no object", declare({{"function", "a", "", "[3, {\"b\":1,\"a\":2}]"}, {"f", "b", "", " 5 "}}),
       R"([{"description":"","name":"a","parameters":[3,{"a":2,"b":1}],"type":"function"},{"description":"","name":"b","parameters":5,"type":"f"}])"},
      {"texts written as they are", declare({{"function", "n/\xc3\xa9", "say \"hi\"\n", "null"}}),
       "[{\"description\":\"say \\\"hi\\\"\\n\",\"name\":\"n/\xc3\xa9\",\"parameters\":null,\"type\":\"function\"}]"},
  };
  // ASSERT stops the test at the first declaration set that fails to render.
  for (const auto& c : cases) {
    auto body = write_tool_declarations(c.declarations);
    ASSERT_TRUE(body.has_value()) << c.label << ": " << body.error().to_text();
    EXPECT_EQ(*body, c.body) << c.label;
  }
}

// The broken spec is the second one, and the message gives only the parser detail, without the
// tool's name. Column 1 is the end of the one-character text "{".
TEST(WriteToolDeclarations, ParametersThatAreNotJsonFail) {
  auto body = write_tool_declarations(declare({{"function", "ok", "", "{}"}, {"function", "t", "d", "{"}}));
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind(), chat::RenderError::Kind::EncodingError);
  EXPECT_EQ(body.error().payload(), "failed to parse tool spec parameters JSON: EOF while parsing an object at line 1 column 1");
}

}  // namespace
}  // namespace druvo::formats::v0
