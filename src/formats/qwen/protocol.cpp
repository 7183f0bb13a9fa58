/*
 * Renders tool declarations, tool calls and reasoning blocks as lists of segments, each either
 * plain text or a special token named by its text. render_tool_declaration, render_tool_call and
 * render_reasoning_block switch on QwenProtocol to choose the JSON-line, XML-call or Nemotron
 * layout. marker_segment decides, per protocol, whether the "<tool_call>" and "<think>" markers
 * become special tokens or text. Parameter schemas and argument values are read as JSON first, so
 * malformed JSON ends the render with a RenderError. The normalize functions trim message and
 * reasoning text according to the protocol.
 */
#include "formats/qwen/protocol.h"

#include <fmt/format.h>

#include "base/json_write.h"
#include "chat/render_error.h"
#include "formats/qwen/text.h"

namespace druvo::formats::qwen {

namespace {

using base::JsonValue;
using chat::RenderError;

constexpr std::string_view kToolCallOpen = "<tool_call>";
constexpr std::string_view kToolCallClose = "</tool_call>";
constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

// The JSON-line declaration.
constexpr std::string_view kJsonToolsIntro =
    "# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided with "
    "function signatures within <tools></tools> XML tags:\n<tools>";
constexpr std::string_view kJsonToolsOutro =
    "\n</tools>\n\nFor each function call, return a json object with function name and arguments within ";
constexpr std::string_view kJsonToolsXmlTags = " XML tags:\n";
constexpr std::string_view kJsonToolsExample = "\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n";

// The XML-call declaration.
constexpr std::string_view kXmlToolsIntro = "# Tools\n\nYou have access to the following functions:\n\n<tools>";
constexpr std::string_view kXmlToolsOutro =
    "\n</tools>\n\nIf you choose to call a function ONLY reply in the following format with NO suffix:\n\n";
constexpr std::string_view kXmlToolsExample =
    "\n<function=example_function_name>\n<parameter=example_parameter_1>\nvalue_1\n</parameter>\n"
    "<parameter=example_parameter_2>\nThis is the value for the second parameter\nthat can span\nmultiple "
    "lines\n</parameter>\n</function>\n";
constexpr std::string_view kXmlToolsReminder =
    "\n\n<IMPORTANT>\nReminder:\n- Function calls MUST follow the specified format: an inner "
    "<function=...></function> block must be nested within ";
constexpr std::string_view kXmlToolsRules =
    " XML tags\n- Required parameters MUST be specified\n- You may provide optional reasoning for your function "
    "call in natural language BEFORE the function call, but NOT after\n- If there is no function call available, "
    "answer the question like normal with your current knowledge and do not tell the user about function "
    "calls\n</IMPORTANT>";

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// Parses text as JSON and turns a parse failure into a RenderError, so callers can return it
// unchanged.
RenderResult<JsonValue> read_checked(std::string_view text) {
  auto value = base::read_json(text);
  if (!value) return std::unexpected(RenderError::from_json_error(value.error()));
  return std::move(*value);
}

// One "\n<key>value</key>" line of the Nemotron declaration.
void append_tag_line(std::string& out, std::string_view key, const JsonValue& value) {
  // Strings appear bare and other values through nemotron_value_text; key "type" with "string"
  // gives "\n<type>string</type>".
  out += fmt::format("\n<{0}>{1}</{0}>", key, nemotron_value_text(value));
}

RenderResult<std::vector<RenderSegment>> json_lines_declaration(QwenProtocol protocol,
                                                                const std::vector<chat::ToolSpecJson>& specs) {
  // All tool lines join the intro in one text segment, each on its own line.
  std::string intro(kJsonToolsIntro);
  for (const auto& spec : specs) {
    auto line = json_tool_line(spec);
    if (!line) return std::unexpected(std::move(line.error()));
    intro += '\n';
    intro += *line;
  }
  // Markers are special tokens for every protocol but Generic, which writes them as plain text.
  const bool special = protocol != QwenProtocol::Generic;
  // The segments read in order as "...within <tool_call></tool_call> XML
  // tags:\n<tool_call>\n{...}\n</tool_call>".
  return std::vector<RenderSegment>{
      text_segment(std::move(intro)),
      text_segment(std::string(kJsonToolsOutro)),
      marker_segment(kToolCallOpen, special),
      marker_segment(kToolCallClose, special),
      text_segment(std::string(kJsonToolsXmlTags)),
      marker_segment(kToolCallOpen, special),
      text_segment(std::string(kJsonToolsExample)),
      marker_segment(kToolCallClose, special),
  };
}

RenderResult<std::vector<RenderSegment>> xml_call_declaration(QwenProtocol protocol,
                                                              const std::vector<chat::ToolSpecJson>& specs) {
  std::vector<RenderSegment> out;
  out.push_back(text_segment(std::string(kXmlToolsIntro)));
  for (const auto& spec : specs) {
    auto line = json_tool_line(spec);
    if (!line) return std::unexpected(std::move(line.error()));
    // Unlike the JSON-line layout, each tool line is a separate segment.
    out.push_back(text_segment("\n" + *line));
  }
  // Of the two protocols routed here, only Qwen38 turns the markers into special tokens; Qwen35
  // writes them as text.
  const bool special = protocol == QwenProtocol::Qwen38;
  out.push_back(text_segment(std::string(kXmlToolsOutro)));
  out.push_back(marker_segment(kToolCallOpen, special));
  out.push_back(text_segment(std::string(kXmlToolsExample)));
  out.push_back(marker_segment(kToolCallClose, special));
  out.push_back(text_segment(std::string(kXmlToolsReminder)));
  out.push_back(marker_segment(kToolCallOpen, special));
  out.push_back(marker_segment(kToolCallClose, special));
  out.push_back(text_segment(std::string(kXmlToolsRules)));
  return out;
}

// Rewrites each parameters schema as nested tags instead of JSON, and emits everything, markers
// included, as a single text segment.
RenderResult<std::vector<RenderSegment>> nemotron_declaration(const std::vector<chat::ToolSpecJson>& specs) {
  std::string out(kXmlToolsIntro);
  for (const auto& spec : specs) {
    auto parameters = read_checked(spec.parameters);
    if (!parameters) return std::unexpected(std::move(parameters.error()));
    out += "\n<function>";
    out += fmt::format("\n<name>{}</name>", spec.name);
    const std::string_view description = trim_white_space(spec.description);
    if (!description.empty()) out += fmt::format("\n<description>{}</description>", description);
    out += "\n<parameters>";
    // A parameters value that is not an object leaves the <parameters> block empty instead of
    // failing.
    if (const base::JsonObject* object = parameters->as_object()) {
      const JsonValue* properties = object->find("properties");
      if (properties != nullptr && properties->is_object()) {
        for (const auto& [key, schema_value] : *properties->as_object()) {
          const base::JsonObject* schema = schema_value.as_object();
          if (schema == nullptr) return std::unexpected(RenderError::other("Nemotron tool parameter must be a JSON object"));
          out += "\n<parameter>";
          out += fmt::format("\n<name>{}</name>", key);
          // Per property, type, description and enum come first in that order, then every other
          // key except name in the schema's own order, so no key is written twice.
          for (std::string_view named : {"type", "description", "enum"}) {
            if (const JsonValue* v = schema->find(named)) append_tag_line(out, named, *v);
          }
          for (const auto& member : *schema) {
            if (member.key == "name" || member.key == "type" || member.key == "description" || member.key == "enum") {
              continue;
            }
            append_tag_line(out, member.key, member.value);
          }
          out += "\n</parameter>";
        }
      }
      // Top-level keys other than type, properties and required follow the parameter list, and
      // required is written last.
      for (const auto& member : *object) {
        if (member.key == "type" || member.key == "properties" || member.key == "required") continue;
        append_tag_line(out, member.key, member.value);
      }
      if (const JsonValue* required = object->find("required")) {
        out += fmt::format("\n<required>{}</required>", nemotron_value_text(*required));
      }
    }
    out += "\n</parameters>\n</function>";
  }
  out += nemotron_declaration_tail();
  return std::vector<RenderSegment>{text_segment(std::move(out))};
}

// An argument value of an XML call.
std::string xml_value_text(QwenProtocol protocol, const JsonValue& value) {
  // Qwen38 writes null and booleans as JSON literals, the other protocols as None, True and False;
  // strings go in without quotes and other values as stable JSON text.
  const bool json_literals = protocol == QwenProtocol::Qwen38;
  switch (value.kind()) {
    case base::JsonKind::String: return *value.as_string();
    case base::JsonKind::Null: return json_literals ? "null" : "None";
    case base::JsonKind::Bool:
      if (*value.as_bool()) return json_literals ? "true" : "True";
      return json_literals ? "false" : "False";
    default: return base::stable_json_to_string(value);
  }
}

}  // namespace

RenderSegment text_segment(std::string text) { return chat::TextSegment{std::move(text)}; }
RenderSegment special_segment(std::string_view name) { return chat::SpecialTokenSegment{std::string(name)}; }
// Lets one layout serve protocols that have the marker as a special token and those that do not.
RenderSegment marker_segment(std::string_view marker, bool special) {
  return special ? special_segment(marker) : text_segment(std::string(marker));
}

std::string normalize_text_content(QwenProtocol protocol, std::string_view text) {
  // Protocols with a value of 2 or more trim surrounding white space from text content; lower
  // values keep it.
  if (protocol_value(protocol) >= 2) return std::string(trim_white_space(text));
  return std::string(text);
}

std::string normalize_reasoning_text(QwenProtocol protocol, std::string_view text) {
  // Generic and Qwen3 trim only newlines, Nemotron3 keeps the text as is, and the rest trim all
  // surrounding white space.
  switch (protocol) {
    case QwenProtocol::Generic:
    case QwenProtocol::Qwen3: return std::string(trim_newlines(text));
    case QwenProtocol::Nemotron3: return std::string(text);
    case QwenProtocol::Qwen35:
    case QwenProtocol::Qwen38:
    case QwenProtocol::Nemotron3Ultra: return std::string(trim_white_space(text));
  }
  // A value matching no case keeps the text unchanged.
  return std::string(text);
}

std::vector<RenderSegment> render_reasoning_block(QwenProtocol protocol, std::string_view text, bool markers_special) {
  std::vector<RenderSegment> out;
  out.push_back(marker_segment(kThinkOpen, markers_special));
  switch (protocol) {
    // Nemotron3 wraps the untrimmed text in newlines and adds a newline after "</think>",
    // returning early so the close marker is not added twice.
    case QwenProtocol::Nemotron3:
      out.push_back(text_segment(concat({"\n", text, "\n"})));
      out.push_back(marker_segment(kThinkClose, markers_special));
      out.push_back(text_segment("\n"));
      return out;
    case QwenProtocol::Nemotron3Ultra:
      // Nemotron3Ultra trims the text and puts one newline before it but none after.
      out.push_back(text_segment(concat({"\n", trim_white_space(text)})));
      break;
    default: out.push_back(text_segment(normalize_reasoning_text(protocol, text))); break;
  }
  out.push_back(marker_segment(kThinkClose, markers_special));
  return out;
}

// The parameters are parsed only to check them; the line itself is built from the original
// parameter text through to_python_json_text.
RenderResult<std::string> json_tool_line(const chat::ToolSpecJson& spec) {
  auto parameters = read_checked(spec.parameters);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  return fmt::format("{{\"type\": {}, \"function\": {{\"name\": {}, \"description\": {}, \"parameters\": {}}}}}",
                     base::json_string_literal(spec.type_name), base::json_string_literal(spec.name),
                     base::json_string_literal(spec.description), base::to_python_json_text(spec.parameters));
}

std::string nemotron_value_text(const JsonValue& value) {
  if (const std::string* s = value.as_string()) return *s;
  // Non-string values are serialized to stable JSON and then passed through to_python_json_text.
  return base::to_python_json_text(base::stable_json_to_string(value));
}

std::string_view nemotron_declaration_tail() {
  // Built once on first use; unlike the other layouts, every marker here is plain text.
  static const std::string tail =
      concat({kXmlToolsOutro, kToolCallOpen, kXmlToolsExample, kToolCallClose, kXmlToolsReminder, kToolCallOpen,
              kToolCallClose, kXmlToolsRules});
  return tail;
}

RenderResult<std::vector<RenderSegment>> render_tool_declaration(QwenProtocol protocol,
                                                                 const std::vector<chat::ToolSpecJson>& specs) {
  switch (protocol) {
    case QwenProtocol::Generic:
    case QwenProtocol::Qwen3: return json_lines_declaration(protocol, specs);
    case QwenProtocol::Qwen35:
    case QwenProtocol::Qwen38: return xml_call_declaration(protocol, specs);
    case QwenProtocol::Nemotron3:
    case QwenProtocol::Nemotron3Ultra: return nemotron_declaration(specs);
  }
  // A protocol value matching no case yields an empty declaration.
  return std::vector<RenderSegment>{};
}

RenderResult<std::vector<RenderSegment>> render_tool_call(QwenProtocol protocol, const chat::InvokeTool& call) {
  // A call that carries its own text is rendered verbatim, with no markers.
  if (call.text) return std::vector<RenderSegment>{text_segment(*call.text)};
  if (!uses_xml_calls(protocol)) {
    std::string body = "\n{\"name\": " + base::json_string_literal(call.name) + ", \"arguments\": {";
    bool first = true;
    for (const auto& arg : call.args) {
      // Each value must parse as JSON, but the text written is the original value, trimmed and
      // passed through to_python_json_text.
      if (auto checked = read_checked(arg.value); !checked) return std::unexpected(std::move(checked.error()));
      if (!first) body += ", ";
      first = false;
      body += base::json_string_literal(arg.name);
      body += ": ";
      body += base::to_python_json_text(trim_white_space(arg.value));
    }
    body += "}}\n";
    const bool special = protocol != QwenProtocol::Generic;
    return std::vector<RenderSegment>{marker_segment(kToolCallOpen, special), text_segment(std::move(body)),
                                      marker_segment(kToolCallClose, special)};
  }
  // Each argument goes on its own lines between the parameter tags, and a JSON string value is
  // written without its quotes.
  std::string body = fmt::format("\n<function={}>", call.name);
  for (const auto& arg : call.args) {
    auto value = read_checked(arg.value);
    if (!value) return std::unexpected(std::move(value.error()));
    body += fmt::format("\n<parameter={}>\n{}\n</parameter>", arg.name, xml_value_text(protocol, *value));
  }
  body += "\n</function>\n";
  // Here the markers are special tokens for every XML protocol, including Qwen35, whose
  // declaration writes them as text.
  return std::vector<RenderSegment>{special_segment(kToolCallOpen), text_segment(std::move(body)),
                                    special_segment(kToolCallClose)};
}

}  // namespace druvo::formats::qwen
