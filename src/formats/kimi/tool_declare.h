#pragma once
// The Kimi tool declarations: every tool a conversation declares, written as one JSON
// array in a system turn named "tool_declare" that comes before every other turn.
//
// Each declaration is {"function": {"description", "name", "parameters"}, "type"}; the
// whole array has the members of every object, at any depth, in byte order of their
// keys and is written as compact JSON (no blank after "," or ":"), unlike the re-spaced
// text of tool-call arguments.
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "chat/content_encoding.h"
#include "chat/message.h"
#include "chat/render_error.h"

namespace druvo::formats::kimi {

using chat::Message;
using chat::RenderError;
using chat::RenderResult;
using chat::RenderSegment;

// Copies of every ToolSpecJson of every ToolDeclareJson message, in message order and
// then record order; duplicates stay.
std::vector<chat::ToolSpecJson> collect_kimi_tool_specs(std::span<const Message> messages);

// One declaration value. A `parameters` text that is not one JSON value fails with
// JsonError holding the reader's message.
RenderResult<base::JsonValue> kimi_tool_declaration_value(const chat::ToolSpecJson& spec);

// The declarations text: the array of all declaration values, keys sorted at every
// depth, compact JSON. The first failing record fails the whole text.
RenderResult<std::string> kimi_tool_declarations_json(std::span<const chat::ToolSpecJson> specs);

// Appends special "im_system", text "tool_declare", special "im_middle", the
// declarations text and special "im_end"; nothing when no tool is declared (also when
// every declaration list is empty). On failure nothing is appended.
std::expected<void, RenderError> push_kimi_tool_declare_turn(std::vector<RenderSegment>& segments,
                                                             std::span<const Message> messages);

}  // namespace druvo::formats::kimi
