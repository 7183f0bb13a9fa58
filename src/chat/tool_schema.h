#pragma once
// Which tool parameters are strings: the parameter table derived from the tools'
// parameter schemas, with the Qwen rule and the GLM rule, and the GLM conversion of one
// argument's text into a JSON value.
//
// For every declared tool the schema's `properties` are tested one by one; a property
// whose schema answers yes is string-typed. `$ref` references ("#" followed by a JSON
// Pointer into the tool's parameters) are followed at most 64 times per property, each
// reference at most once, so cycles and long chains end. The schemas are read with the
// JSON reader and its 127-level nesting limit, which also bounds the walk.
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "chat/message.h"
#include "chat/render_error.h"

namespace druvo::chat {

enum class SchemaAnswer : std::uint8_t { Yes, No, Undetermined };

using StringParamSet = std::set<std::string, std::less<>>;
// Tool name to the names of its string-typed parameters.
using ToolParamTable = std::map<std::string, StringParamSet, std::less<>>;
// The `$ref` strings followed during one property's test.
using VisitedRefs = std::set<std::string, std::less<>>;

using SchemaTest = SchemaAnswer (*)(const base::JsonValue& node, const base::JsonValue& root,
                                    VisitedRefs& visited);

// Copies of every ToolSpecJson of every ToolDeclareJson content, in message order and
// then declaration order.
std::vector<ToolSpecJson> collect_tool_schemas(std::span<const Message> messages);

// The parameter table of all `decls`; the first tool that fails ends the build with its
// error: JsonError with the reader's display text for parameters that are not JSON,
// Other for a schema of the wrong shape. A later declaration of a name replaces the
// earlier one's set.
std::expected<ToolParamTable, RenderError> tool_param_types_for_qwen(
    std::span<const ToolSpecJson> decls);
std::expected<ToolParamTable, RenderError> tool_param_types_for_glm(
    std::span<const ToolSpecJson> decls);

// The per-tool steps of those builds. The Qwen rule gives a boolean schema (true or
// false) an empty set; the GLM rule requires an object.
std::expected<void, RenderError> index_tool_parameter_schemas(ToolParamTable& table,
                                                                  const ToolSpecJson& decl);
std::expected<void, RenderError> index_tool_parameter_schemas_glm(ToolParamTable& table,
                                                                      const ToolSpecJson& decl);

// The names of the members of `parameters`' `properties` that `test` answers yes for.
std::expected<StringParamSet, RenderError> collect_string_params(
    std::string_view tool, const base::JsonValue& parameters, SchemaTest test);

// The Qwen test: `type` first ("string", or a non-empty array of only "string"), then a
// usable `$ref`.
SchemaAnswer schema_is_string_typed_qwen(const base::JsonValue& node, const base::JsonValue& root,
                                         VisitedRefs& visited);
// The GLM test: a usable `$ref` first, then `type` (a string or an array holding
// "string"), `anyOf`, `oneOf`, `enum`, `allOf`, and `properties` / `items`.
SchemaAnswer schema_is_string_typed(const base::JsonValue& node, const base::JsonValue& root,
                                    VisitedRefs& visited);
// The GLM test of every alternative, in order, with the undetermined answers dropped.
std::vector<SchemaAnswer> collect_schema_type_codes(std::span<const base::JsonValue> alternatives,
                                                    const base::JsonValue& root,
                                                    VisitedRefs& visited);

// The GLM argument conversion: a string-typed argument stays the text; otherwise the
// text read as JSON, or the text itself when it is not JSON. An integer literal too
// large for 64 bits stays a string (its trimmed text), so no digits are lost.
base::JsonValue parse_tool_argument_value(std::string_view text, bool string_typed);

}  // namespace druvo::chat
