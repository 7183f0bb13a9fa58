#pragma once
// The dialects of the im_start / im_end chat format and the text that tool
// declarations, tool calls and reasoning blocks become in each of them.
//
// | protocol          | declarations     | calls                     | markers                          |
// | 0 Generic         | JSON lines       | JSON                      | all written as text              |
// | 1 Qwen3           | JSON lines       | JSON                      | special                          |
// | 2 Qwen35          | XML-call preamble| XML, Python-style literals| declaration text, calls special  |
// | 3 Qwen38          | XML-call preamble| XML, JSON literals        | special                          |
// | 4 Nemotron3       | Nemotron XML     | XML, Python-style literals| declaration text, calls special  |
// | 5 Nemotron3Ultra  | Nemotron XML     | XML, Python-style literals| declaration text, calls special  |
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "chat/content_encoding.h"
#include "chat/message.h"

namespace druvo::formats::qwen {

using chat::RenderResult;
using chat::RenderSegment;

enum class QwenProtocol : std::uint8_t {
  Generic = 0,
  Qwen3 = 1,
  Qwen35 = 2,
  Qwen38 = 3,
  Nemotron3 = 4,
  Nemotron3Ultra = 5,
};

inline constexpr std::uint8_t protocol_value(QwenProtocol p) { return static_cast<std::uint8_t>(p); }
// Protocols 2 to 5 write tool calls as XML function blocks.
inline constexpr bool uses_xml_calls(QwenProtocol p) { return protocol_value(p) >= 2; }
// Protocols 4 and 5.
inline constexpr bool is_nemotron(QwenProtocol p) { return protocol_value(p) >= 4; }

// Segment helpers.
RenderSegment text_segment(std::string text);
RenderSegment special_segment(std::string_view name);
// A marker written as one special token, or as its own spelling in text.
RenderSegment marker_segment(std::string_view marker, bool special);

// The text of a Text content: trimmed of white space under protocols 2 to 5, as given
// under 0 and 1.
std::string normalize_text_content(QwenProtocol protocol, std::string_view text);
// The text of reasoning: trimmed of white space under 2, 3 and 5; of "\n" only under 0
// and 1; as given under 4.
std::string normalize_reasoning_text(QwenProtocol protocol, std::string_view text);

// The segments of one Thinking content.
std::vector<RenderSegment> render_reasoning_block(QwenProtocol protocol, std::string_view text, bool markers_special);
// The segments of one ToolDeclareJson content. Parameters that are not JSON give
// JsonError; a Nemotron property schema that is not an object gives Other.
RenderResult<std::vector<RenderSegment>> render_tool_declaration(QwenProtocol protocol,
                                                                 const std::vector<chat::ToolSpecJson>& specs);
// The segments of one InvokeTool content. Argument values that are not JSON give
// JsonError.
RenderResult<std::vector<RenderSegment>> render_tool_call(QwenProtocol protocol, const chat::InvokeTool& call);

// The JSON line of one declared tool:
// {"type": ..., "function": {"name": ..., "description": ..., "parameters": ...}}.
RenderResult<std::string> json_tool_line(const chat::ToolSpecJson& spec);
// The value text of the Nemotron declaration: a string's content, else the re-spaced
// compact JSON of the value.
std::string nemotron_value_text(const base::JsonValue& value);
// The instructions that end every Nemotron declaration, every marker written as text.
std::string_view nemotron_declaration_tail();

}  // namespace druvo::formats::qwen
