#pragma once
// The developer message's description of the declared tools: a TypeScript-like
// namespace "functions" with one type declaration per tool, its parameters written as
// an object type whose members carry comments, optional markers and defaults.
#include <string>
#include <vector>

#include "base/json.h"
#include "chat/content_encoding.h"
#include "chat/message.h"

namespace druvo::formats::harmony {

// The whole namespace text, from "## functions" to "} // namespace functions" (no line
// feed after it). A parameters text that is not JSON (an empty one included) fails the
// whole namespace with a JsonError.
chat::RenderResult<std::string> render_harmony_tools_namespace(const std::vector<chat::ToolSpecJson>& tools);

// The type text of one schema; never fails (what does not fit falls back to "any",
// "object" or an empty text).
std::string harmony_schema_type_text(const base::JsonValue& schema);

// The type text of an object schema nested inside another type: "object" without
// properties, otherwise its members one after another, without comments or defaults.
std::string harmony_object_type_text(const base::JsonValue& schema);

}  // namespace druvo::formats::harmony
