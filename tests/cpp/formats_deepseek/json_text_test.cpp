/*
 * Checks how DeepSeek tool arguments become canonical text. A JSON object is read with
 * base::read_json, and each top-level member becomes a chat::ToolArg holding its name and compact
 * value text. deepseek_argument_object_text writes such a list back as one object text. The tests
 * pin down number formatting, string escaping, key order, and that pretty and compact input
 * normalise alike.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "formats/deepseek/json_text.h"

namespace druvo::formats::deepseek {
namespace {

// Reading the text as JSON is checked with EXPECT. An unreadable input, or a value that is not an
// object, gives an empty list, so the caller's size check fails instead of dereferencing nothing.
std::vector<chat::ToolArg> normalize(std::string_view text) {
  auto value = base::read_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  if (!value || !value->is_object()) return {};
  return normalize_tool_arguments(*value->as_object());
}

TEST(DeepSeekJsonText, PrettyAndCompactArgumentsNormaliseAlike) {
  // Normalised values drop all spacing around commas and colons, and nested objects keep their
  // members.
  const std::vector<chat::ToolArg> expected = {{"a", R"([1,2.5,"x"])"}, {"b", R"({"c":null})"}};
  EXPECT_EQ(normalize("{\n  \"a\": [ 1, 2.5, \"x\" ],\n  \"b\": { \"c\" : null }\n}"), expected);
  EXPECT_EQ(normalize(R"({"a":[1,2.5,"x"],"b":{"c":null}})"), expected);
}

TEST(DeepSeekJsonText, ValueTexts) {
  struct Row {
    const char* json_value;
    const char* text;
  };
  const Row rows[] = {
      {R"("hi")", R"("hi")"},
      {"1", "1"},
      {"-7", "-7"},
      {"1.0", "1.0"},
      {"100.0", "100.0"},
      {"1e2", "100.0"},
      {"1e20", "1e+20"},
      {"1.5e20", "1.5e+20"},
      {"1e-5", "0.00001"},
      {"1e-6", "1e-6"},
      {"2.5e-7", "2.5e-7"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"12.5", "12.5"},
      {"0.001234", "0.001234"},
      {"18446744073709551615", "18446744073709551615"},
      {"true", "true"},
      {"null", "null"},
      {"\"\xC3\xA9\"", "\"\xC3\xA9\""},
      {R"("\u00e9")", "\"\xC3\xA9\""},
      {R"("a\/b\u0041")", R"("a/bA")"},
      {R"("\u001b\t\"\\")", R"("\u001b\t\"\\")"},
      {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
  };
  for (const Row& row : rows) {
    const auto args = normalize(std::string(R"({"v": )") + row.json_value + "}");
    ASSERT_EQ(args.size(), 1u) << row.json_value;
    EXPECT_EQ(args[0].name, "v");
    EXPECT_EQ(args[0].value, row.text) << row.json_value;
  }
}

TEST(DeepSeekJsonText, KeyOrderIsKept) {
  const auto args = normalize(R"({"b": 1, "a": 2})");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0].name, "b");
  EXPECT_EQ(args[1].name, "a");
  // An empty object yields no arguments at all.
  EXPECT_TRUE(normalize("{}").empty());
}

TEST(DeepSeekJsonText, ArgumentObjectText) {
  struct Row {
    std::vector<chat::ToolArg> args;
    const char* text;
  };
  // Each name is written as a JSON string, followed by ": " and the stored value. Members are
  // separated by ", ".
  const Row rows[] = {
      {{}, "{}"},
      {{{"city", R"("Paris")"}}, R"({"city": "Paris"})"},
      {{{"b", "1"}, {"a", R"({"x":[1, 2]})"}}, R"({"b": 1, "a": {"x":[1, 2]}})"},
      // The name is escaped; the value is copied as stored, valid JSON or not.
      {{{"q\"\nx", "not json {"}}, R"({"q\"\nx": not json {})"},
      {{{"\xC3\xA9", "\"\xC3\xA9\""}}, "{\"\xC3\xA9\": \"\xC3\xA9\"}"},
  };
  for (const Row& row : rows) EXPECT_EQ(deepseek_argument_object_text(row.args), row.text);
}

TEST(DeepSeekJsonText, StringLiteral) {
  // Quote, backslash, newline and the escape byte are escaped, while the slash and byte 0x7f pass
  // through unchanged.
  EXPECT_EQ(json_string_literal("a\"b\\c/\x1b\x7f\n"), R"("a\"b\\c/\u001b)"
                                                       "\x7f"
                                                       R"(\n")");
}

}  // namespace
}  // namespace druvo::formats::deepseek
