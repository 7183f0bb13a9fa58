#pragma once
// The JSON texts of tool-call arguments shared by the DeepSeek formats: the compact
// text that parsers store for every argument value read from model output, and the
// argument object text that the V3-family renderer writes into prompts.
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_write.h"
#include "chat/message.h"

namespace druvo::formats::deepseek {

// The text as a JSON string literal with its quotes: only the double quote, the
// backslash and the control characters below U+0020 are escaped.
using base::json_string_literal;

// The compact JSON text of a value: no white space, object members in their order,
// floats from their shortest round-trip digits with a signed exponent (1.0, 0.00001,
// 1e+20, 1e-6).
using base::compact_json_text;

// One ToolArg per member of the object, in its order: the key, and the compact text of
// the member's value.
std::vector<chat::ToolArg> normalize_tool_arguments(const base::JsonObject& object);

// "{" + the entries joined by ", " + "}", each entry the name as a string literal, ": "
// and the stored value text copied unchanged (not parsed, not re-formatted).
std::string deepseek_argument_object_text(std::span<const chat::ToolArg> args);

}  // namespace druvo::formats::deepseek
