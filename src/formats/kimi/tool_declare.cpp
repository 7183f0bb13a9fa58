/*
 * Builds the Kimi tool declarations turn in three steps: `collect_kimi_tool_specs` gathers the
 * specs, `kimi_tool_declaration_value` parses each spec's parameters and wraps them with
 * description, name and type, and `kimi_tool_declarations_json` sorts the keys and writes one
 * compact array. `push_kimi_tool_declare_turn` then frames that text in the system turn's special
 * tokens. All parsing and writing finish before the first segment is pushed, so a failing spec
 * leaves the caller's segment list as it was.
 */
#include "formats/kimi/tool_declare.h"

#include <utility>

#include "base/json_write.h"
#include "chat/message_helpers.h"
#include "chat/tool_schema.h"

namespace druvo::formats::kimi {

std::vector<chat::ToolSpecJson> collect_kimi_tool_specs(std::span<const Message> messages) {
  return chat::collect_tool_schemas(messages);
}

RenderResult<base::JsonValue> kimi_tool_declaration_value(const chat::ToolSpecJson& spec) {
  // The parameters text is parsed rather than pasted in, so that canonicalization can sort its
  // keys and the stable writer can re-space it; a malformed schema fails here.
  auto parameters = base::read_json(spec.parameters);
  if (!parameters) return std::unexpected(RenderError::from_json_error(parameters.error()));
  // Insertion order is irrelevant here: the whole array is canonicalized before it is written.
  base::JsonObject function;
  function.insert_or_assign("description", base::JsonValue(spec.description));
  function.insert_or_assign("name", base::JsonValue(spec.name));
  function.insert_or_assign("parameters", std::move(*parameters));
  base::JsonObject declaration;
  declaration.insert_or_assign("function", base::JsonValue(std::move(function)));
  declaration.insert_or_assign("type", base::JsonValue(spec.type_name));
  return base::JsonValue(std::move(declaration));
}

RenderResult<std::string> kimi_tool_declarations_json(std::span<const chat::ToolSpecJson> specs) {
  base::JsonArray declarations;
  declarations.reserve(specs.size());
  for (const chat::ToolSpecJson& spec : specs) {
    auto value = kimi_tool_declaration_value(spec);
    // The first failing spec ends the loop; values already built are dropped along with the array.
    if (!value) return std::unexpected(std::move(value.error()));
    declarations.push_back(std::move(*value));
  }
  // Byte order of the keys at every depth: the canonical order of the chat core.
  return base::stable_json_to_string(chat::canonicalize_json_value(base::JsonValue(std::move(declarations))));
}

std::expected<void, RenderError> push_kimi_tool_declare_turn(std::vector<RenderSegment>& segments,
                                                             std::span<const Message> messages) {
  const std::vector<chat::ToolSpecJson> specs = collect_kimi_tool_specs(messages);
  // With no specs the turn is left out entirely, so the conversation starts directly with its
  // first message turn.
  if (specs.empty()) return {};
  auto text = kimi_tool_declarations_json(specs);
  if (!text) return std::unexpected(std::move(text.error()));
  // Segments are pushed only after the text succeeded, which keeps the no-change-on-failure rule.
  segments.push_back(chat::SpecialTokenSegment{"im_system"});
  segments.push_back(chat::TextSegment{"tool_declare"});
  segments.push_back(chat::SpecialTokenSegment{"im_middle"});
  segments.push_back(chat::TextSegment{std::move(*text)});
  segments.push_back(chat::SpecialTokenSegment{"im_end"});
  return {};
}

}  // namespace druvo::formats::kimi
