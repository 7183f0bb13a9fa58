/*
 * Checks how each Qwen protocol variant renders plain text, reasoning blocks, tool declarations
 * and tool calls into segment lists. show() keeps segment boundaries and marks special tokens, so
 * it checks layout. flat() keeps only the resulting text, so it checks that two variants write the
 * same characters even when one uses special tokens and the other plain text. Most tests loop over
 * kAll or compare pairs of protocols. Failures are checked through RenderError kinds and texts.
 */
#include "formats/qwen/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/render_error.h"
#include "qwen_test_util.h"

namespace druvo::formats::qwen {
namespace {

using chat::RenderError;
using test::call;
using test::spec;

// The six protocol variants that the loops below cover.
constexpr QwenProtocol kAll[] = {QwenProtocol::Generic, QwenProtocol::Qwen3,     QwenProtocol::Qwen35,
                                 QwenProtocol::Qwen38,  QwenProtocol::Nemotron3, QwenProtocol::Nemotron3Ultra};

// Segments as one line: T"text" for text, S<name> for a special token.
std::string show(const std::vector<RenderSegment>& segments) {
  std::string out;
  for (const auto& s : segments) {
    if (!out.empty()) out += " ";
    if (const auto* t = std::get_if<chat::TextSegment>(&s)) {
      out += "T\"" + t->text + "\"";
    } else if (const auto* sp = std::get_if<chat::SpecialTokenSegment>(&s)) {
      out += "S" + sp->name;
    } else {
      out += "M";
    }
  }
  return out;
}

// All segments' text concatenated, specials spelled by their name.
std::string flat(const std::vector<RenderSegment>& segments) {
  std::string out;
  for (const auto& s : segments) {
    if (const auto* t = std::get_if<chat::TextSegment>(&s)) out += t->text;
    if (const auto* sp = std::get_if<chat::SpecialTokenSegment>(&s)) out += sp->name;
  }
  return out;
}

// Below protocol value 2 the text is left untouched. From 2 up, Unicode white space is trimmed
// from both ends, including U+3000.
TEST(QwenProtocolText, TextIsTrimmedFromProtocolTwoOn) {
  const std::string text = "\u3000 hi \n";  // ideographic space is Unicode white space
  for (auto p : kAll) {
    SCOPED_TRACE(int(protocol_value(p)));
    EXPECT_EQ(normalize_text_content(p, text), protocol_value(p) >= 2 ? "hi" : text);
  }
}

// Generic and Qwen3 strip only one leading and one trailing newline. Qwen35, Qwen38 and
// Nemotron3Ultra trim all surrounding white space. Nemotron3 keeps the text as given.
TEST(QwenProtocolText, ReasoningNormalisationPerProtocol) {
  const std::string text = "\n  word  \n";
  EXPECT_EQ(normalize_reasoning_text(QwenProtocol::Generic, text), "  word  ");
  EXPECT_EQ(normalize_reasoning_text(QwenProtocol::Qwen3, text), "  word  ");
  EXPECT_EQ(normalize_reasoning_text(QwenProtocol::Qwen35, text), "word");
  EXPECT_EQ(normalize_reasoning_text(QwenProtocol::Qwen38, text), "word");
  EXPECT_EQ(normalize_reasoning_text(QwenProtocol::Nemotron3, text), text);
  EXPECT_EQ(normalize_reasoning_text(QwenProtocol::Nemotron3Ultra, text), "word");
}

// Each block puts the normalised reasoning between <think> and </think>. Nemotron3Ultra adds a
// leading newline. Nemotron3 wraps the untrimmed text in newlines and adds a newline after
// </think>. With the last argument false, the markers are written as text segments.
TEST(QwenProtocolText, ReasoningBlocks) {
  const std::string text = "  word  ";
  EXPECT_EQ(show(render_reasoning_block(QwenProtocol::Nemotron3Ultra, text, true)), "S<think> T\"\nword\" S</think>");
  EXPECT_EQ(show(render_reasoning_block(QwenProtocol::Nemotron3, text, true)),
            "S<think> T\"\n  word  \n\" S</think> T\"\n\"");
  EXPECT_EQ(show(render_reasoning_block(QwenProtocol::Qwen3, "\n" + text + "\n", true)),
            "S<think> T\"  word  \" S</think>");
  EXPECT_EQ(show(render_reasoning_block(QwenProtocol::Qwen35, text, true)), "S<think> T\"word\" S</think>");
  // Markers as text.
  EXPECT_EQ(show(render_reasoning_block(QwenProtocol::Generic, text, false)), "T\"<think>\" T\"  word  \" T\"</think>\"");
}

// Even with no tools, the Qwen3 declaration keeps its eight-segment layout, with an empty tools
// list between the first two texts. Generic gives the same eight segments and the same text, but
// all as text segments.
TEST(QwenToolDeclaration, JsonLinesWithoutToolsStillHasAllEightSegments) {
  auto segs = render_tool_declaration(QwenProtocol::Qwen3, {});
  ASSERT_TRUE(segs.has_value());
  EXPECT_EQ(show(*segs),
            "T\"# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided "
            "with function signatures within <tools></tools> XML tags:\n<tools>\" T\"\n</tools>\n\nFor each function "
            "call, return a json object with function name and arguments within \" S<tool_call> S</tool_call> T\" "
            "XML tags:\n\" S<tool_call> T\"\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n\" "
            "S</tool_call>");
  // Protocol 0 writes the same markers as text.
  auto plain = render_tool_declaration(QwenProtocol::Generic, {});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->size(), 8u);
  for (const auto& s : *plain) EXPECT_TRUE(std::holds_alternative<chat::TextSegment>(s));
  EXPECT_EQ(flat(*plain), flat(*segs));
}

// Each tool becomes one JSON line. The schema is re-spaced with ", " and ": " but keeps its number
// text, so 1.50 stays 1.50. Quotes in the description are escaped, non-ASCII is written as is, and
// a null schema stays null.
TEST(QwenToolDeclaration, JsonLinesKeepTheParameterTextReSpaced) {
  auto segs = render_tool_declaration(
      QwenProtocol::Qwen3, {spec("get_weather", R"({"type":"object","properties":{"city":{"type":"string","x":1.50}}})",
                                 "Weather \"now\" \u00e9"),
                            spec("nothing", "null", "")});
  ASSERT_TRUE(segs.has_value());
  const std::string first = std::get<chat::TextSegment>((*segs)[0]).text;
  EXPECT_TRUE(first.ends_with(
      "<tools>\n{\"type\": \"function\", \"function\": {\"name\": \"get_weather\", \"description\": \"Weather "
      "\\\"now\\\" \u00e9\", \"parameters\": {\"type\": \"object\", \"properties\": {\"city\": {\"type\": \"string\", "
      "\"x\": 1.50}}}}}\n{\"type\": \"function\", \"function\": {\"name\": \"nothing\", \"description\": \"\", "
      "\"parameters\": null}}"))
      << first;
}

// For Qwen38 there are eleven segments, with special tokens at indexes 4, 6, 8 and 9. Qwen35
// writes identical text with no special tokens. The "d" in the expected line is spec()'s default
// description.
TEST(QwenToolDeclaration, XmlCallPreambleMarkersPerProtocol) {
  const std::vector<chat::ToolSpecJson> specs = {spec("f", "{}"), spec("g", "{}")};
  auto p2 = render_tool_declaration(QwenProtocol::Qwen35, specs);
  auto p3 = render_tool_declaration(QwenProtocol::Qwen38, specs);
  ASSERT_TRUE(p2.has_value());
  ASSERT_TRUE(p3.has_value());
  ASSERT_EQ(p3->size(), 11u);  // intro, two tool lines, eight pieces of instructions
  EXPECT_TRUE(show(*p3).starts_with("T\"# Tools\n\nYou have access to the following functions:\n\n<tools>\" T\"\n{"));
  std::vector<std::size_t> specials;
  for (std::size_t i = 0; i < p3->size(); ++i) {
    if (std::holds_alternative<chat::SpecialTokenSegment>((*p3)[i])) specials.push_back(i);
  }
  EXPECT_EQ(specials, (std::vector<std::size_t>{4, 6, 8, 9}));
  for (const auto& s : *p2) EXPECT_TRUE(std::holds_alternative<chat::TextSegment>(s));
  EXPECT_EQ(flat(*p2), flat(*p3));
  EXPECT_NE(flat(*p2).find("\n<tools>\n{\"type\": \"function\", \"function\": {\"name\": \"f\", \"description\": \"d\", "
                           "\"parameters\": {}}}\n{\"type\""),
            std::string::npos);
}

TEST(QwenToolDeclaration, NemotronDeclaration) {
  const std::string params = R"({
    "type": "object",
    "properties": {
      "city": {"description": " The city ", "type": "string", "name": "ignored", "default": "Paris",
               "enum": ["Paris", "Rome"], "nested": {"a": [1, 2]}},
      "days": {"type": "integer"}
    },
    "required": ["city", "unit"],
    "additionalProperties": false
  })";
  auto segs = render_tool_declaration(QwenProtocol::Nemotron3,
                                      {spec("weather", params, "  \t"), spec("nothing", "null", " Does nothing. ")});
  ASSERT_TRUE(segs.has_value());
  ASSERT_EQ(segs->size(), 1u);
  const std::string expected =
      "# Tools\n\nYou have access to the following functions:\n\n<tools>"
      "\n<function>\n<name>weather</name>\n<parameters>"
      "\n<parameter>\n<name>city</name>\n<type>string</type>\n<description> The city </description>"
      "\n<enum>[\"Paris\", \"Rome\"]</enum>\n<default>Paris</default>\n<nested>{\"a\": [1, 2]}</nested>"
      "\n</parameter>"
      "\n<parameter>\n<name>days</name>\n<type>integer</type>\n</parameter>"
      "\n<additionalProperties>false</additionalProperties>"
      "\n<required>[\"city\", \"unit\"]</required>"
      "\n</parameters>\n</function>"
      "\n<function>\n<name>nothing</name>\n<description>Does nothing.</description>\n<parameters>"
      "\n</parameters>\n</function>";
  EXPECT_EQ(std::get<chat::TextSegment>((*segs)[0]).text, expected + std::string(nemotron_declaration_tail()));
  auto ultra = render_tool_declaration(QwenProtocol::Nemotron3Ultra, {spec("weather", params, "  \t"),
                                                                      spec("nothing", "null", " Does nothing. ")});
  ASSERT_TRUE(ultra.has_value());
  EXPECT_EQ(show(*ultra), show(*segs));
}

// The tail is 826 bytes and equals the text of the Qwen38 no-tool declaration after its first
// segment, so Nemotron and Qwen38 share the same call instructions.
TEST(QwenToolDeclaration, NemotronTailIsTheXmlInstructionsAsText) {
  const std::string_view tail = nemotron_declaration_tail();
  EXPECT_EQ(tail.size(), 826u);
  auto p3 = render_tool_declaration(QwenProtocol::Qwen38, {});
  ASSERT_TRUE(p3.has_value());
  std::vector<RenderSegment> rest(p3->begin() + 1, p3->end());
  EXPECT_EQ(flat(rest), tail);
  EXPECT_TRUE(tail.starts_with("\n</tools>\n\nIf you choose"));
  EXPECT_TRUE(tail.ends_with("do not tell the user about function calls\n</IMPORTANT>"));
}

// Schema text that is not valid JSON, including an empty string, fails as a JsonError on every
// protocol, even when an earlier tool is valid. Only the Nemotron variants look inside properties,
// and they reject a property schema that is not an object.
TEST(QwenToolDeclaration, Failures) {
  for (auto p : kAll) {
    SCOPED_TRACE(int(protocol_value(p)));
    auto bad = render_tool_declaration(p, {spec("ok", "{}"), spec("bad", "{\"a\":")});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), RenderError::Kind::JsonError);
    EXPECT_TRUE(bad.error().to_text().starts_with("JSON serialization failed: EOF while parsing"))
        << bad.error().to_text();
    auto empty = render_tool_declaration(p, {spec("empty", "")});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind(), RenderError::Kind::JsonError);
  }
  for (auto p : {QwenProtocol::Nemotron3, QwenProtocol::Nemotron3Ultra}) {
    auto bad = render_tool_declaration(p, {spec("t", R"({"properties": {"x": true}})")});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), RenderError::other("Nemotron tool parameter must be a JSON object"));
  }
  // The other protocols do not look inside the schema.
  EXPECT_TRUE(render_tool_declaration(QwenProtocol::Qwen35, {spec("t", R"({"properties": {"x": true}})")}));
}

// JSON calls re-space each argument value and drop surrounding white space and the \/ escape. With
// no arguments, "arguments" is an empty object, and Generic writes the markers as text.
TEST(QwenToolCall, JsonCalls) {
  auto segs = render_tool_call(QwenProtocol::Qwen3, call("get_weather", {{"city", "\"Paris\""}}));
  ASSERT_TRUE(segs.has_value());
  EXPECT_EQ(show(*segs),
            "S<tool_call> T\"\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n\" S</tool_call>");
  auto spaced = render_tool_call(QwenProtocol::Qwen3, call("f", {{"a", " {\"a\":1} "}, {"b", "[1,\"x\\/y\"]"}}));
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(flat(*spaced), "<tool_call>\n{\"name\": \"f\", \"arguments\": {\"a\": {\"a\": 1}, \"b\": [1, \"x/y\"]}}\n</tool_call>");
  auto empty = render_tool_call(QwenProtocol::Generic, call("f"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(show(*empty), "T\"<tool_call>\" T\"\n{\"name\": \"f\", \"arguments\": {}}\n\" T\"</tool_call>\"");
}

TEST(QwenToolCall, XmlCallValues) {
  const std::vector<chat::ToolArg> args = {{"s", "\"a\\nb\""}, {"t", "true"},  {"f", "false"}, {"n", "null"},
                                           {"i", "42"},        {"x", "1.5e3"}, {"o", " {\"a\": 1, \"b\": [1, 2]}"}};
  struct Case {
    QwenProtocol p;
    const char* literals;  // true, false, null as written
  };
  for (const Case& c : {Case{QwenProtocol::Qwen35, "True|False|None"}, Case{QwenProtocol::Qwen38, "true|false|null"},
                        Case{QwenProtocol::Nemotron3, "True|False|None"},
                        Case{QwenProtocol::Nemotron3Ultra, "True|False|None"}}) {
    SCOPED_TRACE(int(protocol_value(c.p)));
    auto segs = render_tool_call(c.p, call("f", args));
    ASSERT_TRUE(segs.has_value());
    const std::string lit = c.literals;
    // Splits "t|f|n" at its two bars into the three literals this variant should write.
    const auto t = lit.substr(0, lit.find('|'));
    const auto rest = lit.substr(lit.find('|') + 1);
    const auto f = rest.substr(0, rest.find('|'));
    const auto n = rest.substr(rest.find('|') + 1);
    EXPECT_EQ(show(*segs), "S<tool_call> T\"\n<function=f>\n<parameter=s>\na\nb\n</parameter>\n<parameter=t>\n" + t +
                               "\n</parameter>\n<parameter=f>\n" + f + "\n</parameter>\n<parameter=n>\n" + n +
                               "\n</parameter>\n<parameter=i>\n42\n</parameter>\n<parameter=x>\n1500.0\n</parameter>\n"
                               "<parameter=o>\n{\"a\":1,\"b\":[1,2]}\n</parameter>\n</function>\n\" S</tool_call>");
  }
}

// A call that carries raw text is written as that one text segment on every protocol, with no
// markers added. An argument value that is not JSON fails as a JsonError, even after a valid one.
TEST(QwenToolCall, RawTextIsWrittenAloneAndBadValuesFail) {
  chat::InvokeTool raw;
  raw.text = "<tool_call>{}</tool_call> plain";
  for (auto p : kAll) {
    SCOPED_TRACE(int(protocol_value(p)));
    auto segs = render_tool_call(p, raw);
    ASSERT_TRUE(segs.has_value());
    EXPECT_EQ(show(*segs), "T\"<tool_call>{}</tool_call> plain\"");
    auto bad = render_tool_call(p, call("f", {{"ok", "1"}, {"v", "abc"}}));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), RenderError::Kind::JsonError);
    EXPECT_TRUE(bad.error().to_text().starts_with("JSON serialization failed: ")) << bad.error().to_text();
  }
}

}  // namespace
}  // namespace druvo::formats::qwen
