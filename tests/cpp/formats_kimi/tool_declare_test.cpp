// The Kimi tool declarations turn: collection, key order, compact text, failures.
#include "formats/kimi/tool_declare.h"

#include <gtest/gtest.h>

#include "kimi_fixtures.h"

namespace druvo::formats::kimi {
namespace {

using namespace testing;

// Line breaks and spaces are here so the expected text shows them removed.
const std::string kWeatherSchema = R"({
  "type": "object",
  "properties": {"city": {"type": "string"}}
})";

// Each spec is wrapped in a function object; keys at every level come out sorted, so "description"
// precedes "name", "function" precedes "type", and the schema's "type" moves after "properties".
TEST(KimiToolDeclarations, GetWeatherDeclarationText) {
  auto text = kimi_tool_declarations_json(std::vector<chat::ToolSpecJson>{spec("get_weather", "Weather", kWeatherSchema)});
  ASSERT_TRUE(text.has_value()) << text.error().to_text();
  EXPECT_EQ(*text,
            R"([{"function":{"description":"Weather","name":"get_weather","parameters":{"properties":{"city":)"
            R"({"type":"string"}},"type":"object"}},"type":"function"}])");
}

// Sorting is by raw bytes, not case-insensitive: "B" (0x42) comes before "a" (0x61), and "a"
// before "aa" because a shorter prefix sorts first.
TEST(KimiToolDeclarations, KeysSortByBytesAtEveryDepth) {
  struct Row {
    const char* parameters;
    const char* written;
  };
  const Row rows[] = {
      {R"({"type":"object","properties":{},"required":[]})", R"({"properties":{},"required":[],"type":"object"})"},
      {R"({"a":1,"B":2,"aa":3})", R"({"B":2,"a":1,"aa":3})"},
      // Objects inside arrays are sorted too; the arrays keep their order.
      {R"({"z":[{"y":1,"x":2},3]})", R"({"z":[{"x":2,"y":1},3]})"},
      // Values are written as the reader produced them: no white space, shortest numbers,
      // non-ASCII characters as themselves.
      {"{ \"n\" : 1.50 ,\n \"s\" : \"\\u00e9\\/\" }", "{\"n\":1.5,\"s\":\"\xc3\xa9/\"}"},
  };
  for (const Row& row : rows) {
    auto text = kimi_tool_declarations_json(std::vector<chat::ToolSpecJson>{spec("f", "", row.parameters)});
    ASSERT_TRUE(text.has_value()) << row.parameters;
    // Only the parameters part changes per row; the wrapper around it is the same for every spec.
    EXPECT_EQ(*text, std::string(R"([{"function":{"description":"","name":"f","parameters":)") + row.written +
                         R"(},"type":"function"}])")
        << row.parameters;
  }
}

// Both a declare message and a ToolDeclareJson authored by User are collected, and the user text
// between them adds nothing; their specs join into one array inside a single system turn whose
// header text is "tool_declare".
TEST(KimiToolDeclarations, TurnCollectsEveryDeclarationInMessageOrder) {
  std::vector<chat::RenderSegment> segments;
  const std::vector<Message> messages = {declare({spec("a", "", "{}")}), user("hi"),
                                         msg(AuthorKind::User, chat::ToolDeclareJson{{spec("b", "", "{}")}})};
  ASSERT_TRUE(push_kimi_tool_declare_turn(segments, messages).has_value());
  ASSERT_EQ(segments.size(), 5u);
  EXPECT_EQ(std::get<chat::SpecialTokenSegment>(segments[0]).name, "im_system");
  EXPECT_EQ(std::get<chat::TextSegment>(segments[1]).text, "tool_declare");
  EXPECT_EQ(std::get<chat::SpecialTokenSegment>(segments[2]).name, "im_middle");
  EXPECT_EQ(std::get<chat::TextSegment>(segments[3]).text,
            R"([{"function":{"description":"","name":"a","parameters":{}},"type":"function"},)"
            R"({"function":{"description":"","name":"b","parameters":{}},"type":"function"}])");
  EXPECT_EQ(std::get<chat::SpecialTokenSegment>(segments[4]).name, "im_end");
}

// With no messages, no declarations, or only declarations whose spec lists are empty, nothing is
// pushed, so no empty declarations turn appears.
TEST(KimiToolDeclarations, NoDeclaredToolWritesNothing) {
  const std::vector<std::vector<Message>> rows = {{}, {user("hi")}, {declare({}), declare({})}};
  for (const auto& messages : rows) {
    std::vector<chat::RenderSegment> segments;
    ASSERT_TRUE(push_kimi_tool_declare_turn(segments, messages).has_value());
    EXPECT_TRUE(segments.empty());
  }
}

// Empty text, an unclosed object, two values and a missing value each fail as JsonError; segments
// must stay empty even though the valid "ok" spec comes before the bad one.
TEST(KimiToolDeclarations, ParametersThatAreNotOneJsonValueFail) {
  for (const char* parameters : {"", "{", "{} {}", "{\"a\":}"}) {
    std::vector<chat::RenderSegment> segments;
    const std::vector<Message> messages = {declare({spec("ok", "", "{}"), spec("bad", "", parameters)})};
    auto ok = push_kimi_tool_declare_turn(segments, messages);
    ASSERT_FALSE(ok.has_value()) << parameters;
    EXPECT_EQ(ok.error().kind(), chat::RenderError::Kind::JsonError);
    EXPECT_TRUE(ok.error().to_text().starts_with("JSON serialization failed: ")) << ok.error().to_text();
    EXPECT_TRUE(segments.empty());
  }
}

}  // namespace
}  // namespace druvo::formats::kimi
