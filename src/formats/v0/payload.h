#pragma once
// The JSON texts inside DRUVOv0 tool frames: the body of a structured tool call
// ("invoke_tool_json"), written by the renderer and read back by the parser, and the
// body of a tool declaration ("xml", a JSON array despite the name), written only.
// Everything is compact JSON: no white space between tokens, members in the order the
// value holds them.
#include <expected>
#include <string>
#include <string_view>

#include "chat/message.h"
#include "chat/parse.h"
#include "chat/render_error.h"

namespace druvo::formats::v0 {

// {"name":<name>,"args":<object>}: the arguments sorted by name in byte order (a name
// given twice keeps the later value), each value re-written compactly. Failures are
// EncodingError render errors.
std::expected<std::string, chat::RenderError> write_invoke_tool_payload(const chat::InvokeTool& call);

// A tool call from its body: one JSON object with exactly the members "name" (a
// non-empty string) and "args" (an object with unique member names), in either order.
// Each argument keeps its member's place and holds the compact text of its value. The
// error names no sampled tokens.
std::expected<chat::InvokeTool, chat::ParseError> read_invoke_tool_payload(std::string_view body);

// The compact JSON array of tool objects {"description","name","parameters","type"}, the
// parameters read from their text (an empty text is {}) with the members of every
// object sorted by name. Failures are EncodingError render errors.
std::expected<std::string, chat::RenderError> write_tool_declarations(const chat::ToolDeclareJson& declarations);

}  // namespace druvo::formats::v0
