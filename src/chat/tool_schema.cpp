/*
 * Builds, for each declared tool, the set of parameter names whose schemas count as strings, and
 * turns one argument's text into a JSON value. A table build reads each declaration's parameter
 * text and hands every member of its `properties` to one of two tests, each member with a fresh
 * set of followed references. The first failing declaration aborts the whole build. The Qwen test
 * looks only at `type` and `$ref`; the GLM test also weighs combinators, enums and object or array
 * markers, and routes `anyOf` / `oneOf` back through itself.
 */
#include "chat/tool_schema.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json_write.h"

namespace druvo::chat {
namespace {

using base::JsonArray;
using base::JsonType;
using base::JsonValue;

// A reference is followed only while fewer than this many have been.
constexpr std::size_t kMaxFollowedRefs = 64;

// True only for a JSON string equal to `text`; numbers, null and other kinds never match.
bool is_string_equal(const JsonValue& v, std::string_view text) {
  const std::string* s = v.as_string();
  return s != nullptr && *s == text;
}

// The target of a local reference ("#" followed by a JSON Pointer, taken literally).
const JsonValue* resolve_ref(std::string_view ref, const JsonValue& root) {
  // Only local references resolve: "#/$defs/Name" passes "/$defs/Name" to the pointer lookup,
  // while an empty or non-local reference yields null, which the tests treat as undetermined.
  if (ref.empty() || ref.front() != '#') return nullptr;
  return root.pointer(ref.substr(1));
}

using ParamsOrError = std::expected<JsonValue, RenderError>;

ParamsOrError read_parameters(const ToolSpecJson& decl) {
  auto value = base::read_json(decl.parameters);
  if (!value) {
    return std::unexpected(RenderError::from_json_error(value.error()));
  }
  return std::move(*value);
}

std::expected<ToolParamTable, RenderError> build_table(
    std::span<const ToolSpecJson> decls,
    std::expected<void, RenderError> (*index)(ToolParamTable&, const ToolSpecJson&)) {
  ToolParamTable table;
  // Declarations are indexed in order, and the first error returns at once, discarding the partly
  // built table.
  for (const ToolSpecJson& decl : decls) {
    if (auto r = index(table, decl); !r) return std::unexpected(std::move(r.error()));
  }
  return table;
}

// Answers of anyOf / oneOf: yes when one is yes, no when all are no, nothing when every
// alternative is undetermined.
std::optional<SchemaAnswer> any_of(const JsonValue* alternatives, const JsonValue& root,
                                   VisitedRefs& visited) {
  // A missing or non-array keyword gives no answer, so the caller moves on to the next keyword.
  const JsonArray* list = alternatives == nullptr ? nullptr : alternatives->as_array();
  if (list == nullptr) return std::nullopt;
  // `visited` is shared by all alternatives, so a reference followed in one alternative is not
  // followed again in a later one.
  const std::vector<SchemaAnswer> answers = collect_schema_type_codes(*list, root, visited);
  if (answers.empty()) return std::nullopt;
  // Example: [{"type": "integer"}, {"type": ["string", "null"]}] gives [No, Yes], hence Yes;
  // [{"type": "integer"}, {}] gives [No] after the undetermined one is dropped, hence No.
  return std::ranges::find(answers, SchemaAnswer::Yes) != answers.end() ? SchemaAnswer::Yes
                                                                         : SchemaAnswer::No;
}

}  // namespace

std::vector<ToolSpecJson> collect_tool_schemas(std::span<const Message> messages) {
  std::vector<ToolSpecJson> out;
  ToolSchemaTables tables(messages);
  while (auto decl = tables.next()) out.push_back(std::move(*decl));
  return out;
}

std::expected<ToolParamTable, RenderError> tool_param_types_for_qwen(
    std::span<const ToolSpecJson> decls) {
  return build_table(decls, &index_tool_parameter_schemas);
}

std::expected<ToolParamTable, RenderError> tool_param_types_for_glm(
    std::span<const ToolSpecJson> decls) {
  return build_table(decls, &index_tool_parameter_schemas_glm);
}

std::expected<void, RenderError> index_tool_parameter_schemas(ToolParamTable& table,
                                                                  const ToolSpecJson& decl) {
  auto parameters = read_parameters(decl);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  // A boolean schema has no properties, so the tool gets an empty set instead of the non-object
  // error; insert_or_assign still replaces any earlier set under that name.
  if (parameters->is_bool()) {
    table.insert_or_assign(decl.name, StringParamSet());
    return {};
  }
  auto set = collect_string_params(decl.name, *parameters, &schema_is_string_typed_qwen);
  if (!set) return std::unexpected(std::move(set.error()));
  table.insert_or_assign(decl.name, std::move(*set));
  return {};
}

std::expected<void, RenderError> index_tool_parameter_schemas_glm(ToolParamTable& table,
                                                                      const ToolSpecJson& decl) {
  auto parameters = read_parameters(decl);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  // There is no boolean shortcut here, so `true` or `false` parameters fail as a non-object.
  auto set = collect_string_params(decl.name, *parameters, &schema_is_string_typed);
  if (!set) return std::unexpected(std::move(set.error()));
  table.insert_or_assign(decl.name, std::move(*set));
  return {};
}

std::expected<StringParamSet, RenderError> collect_string_params(
    std::string_view tool, const JsonValue& parameters, SchemaTest test) {
  if (!parameters.is_object()) {
    return std::unexpected(RenderError::other(fmt::format(
        "tool `{}` parameters must be a JSON object, got {}", tool, base::to_compact_json(parameters))));
  }
  StringParamSet set;
  const JsonValue* properties = parameters.find("properties");
  // No `properties` means no string-typed parameters, not an error.
  if (properties == nullptr) return set;
  const base::JsonObject* members = properties->as_object();
  if (members == nullptr) {
    return std::unexpected(RenderError::other(fmt::format(
        "tool `{}` properties must be a JSON object, got {}", tool, base::to_compact_json(*properties))));
  }
  for (const base::JsonMember& member : *members) {
    // A fresh set per property, so the 64-reference budget and cycle detection apply to each
    // property separately.
    VisitedRefs visited;
    // Only Yes counts; No and Undetermined both leave the parameter out.
    if (test(member.value, parameters, visited) == SchemaAnswer::Yes) set.insert(member.key);
  }
  return set;
}

SchemaAnswer schema_is_string_typed_qwen(const JsonValue& node, const JsonValue& root,
                                         VisitedRefs& visited) {
  // Non-object schemas such as `true` are undetermined, so such a property is not string-typed.
  if (!node.is_object()) return SchemaAnswer::Undetermined;
  if (const JsonValue* type = node.find("type")) {
    if (const std::string* name = type->as_string()) {
      return *name == "string" ? SchemaAnswer::Yes : SchemaAnswer::No;
    }
    if (const JsonArray* names = type->as_array()) {
      // Every entry must be "string": ["string", "null"] answers No, and so does an empty array.
      const bool all_string =
          !names->empty() && std::ranges::all_of(*names, [](const JsonValue& v) {
            return is_string_equal(v, "string");
          });
      return all_string ? SchemaAnswer::Yes : SchemaAnswer::No;
    }
    // A `type` of any other JSON kind answers No, where the GLM test answers Undetermined.
    return SchemaAnswer::No;
  }
  const JsonValue* ref_value = node.find("$ref");
  const std::string* ref = ref_value == nullptr ? nullptr : ref_value->as_string();
  // `$ref` is consulted only when `type` is absent; once 64 references are recorded, the walk ends
  // as Undetermined.
  if (ref != nullptr && visited.size() < kMaxFollowedRefs) {
    // A reference seen before in this walk is a cycle, e.g. "#/a" leading to a schema whose `$ref`
    // is "#/a" again.
    if (!visited.insert(*ref).second) return SchemaAnswer::Undetermined;
    const JsonValue* target = resolve_ref(*ref, root);
    if (target == nullptr) return SchemaAnswer::Undetermined;
    return schema_is_string_typed_qwen(*target, root, visited);
  }
  return SchemaAnswer::Undetermined;
}

SchemaAnswer schema_is_string_typed(const JsonValue& node, const JsonValue& root,
                                    VisitedRefs& visited) {
  if (!node.is_object()) return SchemaAnswer::Undetermined;

  // A reference not followed before decides on its own.
  const JsonValue* ref_value = node.find("$ref");
  const std::string* ref = ref_value == nullptr ? nullptr : ref_value->as_string();
  // Unlike the Qwen test, a reference already followed or over budget is not final: the node's own
  // keywords below still decide.
  if (ref != nullptr && visited.size() < kMaxFollowedRefs && visited.insert(*ref).second) {
    const JsonValue* target = resolve_ref(*ref, root);
    if (target == nullptr) return SchemaAnswer::Undetermined;
    return schema_is_string_typed(*target, root, visited);
  }

  if (const JsonValue* type = node.find("type")) {
    if (const std::string* name = type->as_string()) {
      return *name == "string" ? SchemaAnswer::Yes : SchemaAnswer::No;
    }
    if (const JsonArray* names = type->as_array()) {
      // One "string" entry suffices, so ["string", "null"] answers Yes here.
      const bool has_string = std::ranges::any_of(
          *names, [](const JsonValue& v) { return is_string_equal(v, "string"); });
      return has_string ? SchemaAnswer::Yes : SchemaAnswer::No;
    }
    // A non-string, non-array `type` leaves the question open and skips every keyword below.
    return SchemaAnswer::Undetermined;
  }
  // `anyOf` is tried before `oneOf`; each decides only when some alternative gave a definite
  // answer, otherwise the search goes on.
  if (auto answer = any_of(node.find("anyOf"), root, visited)) return *answer;
  if (auto answer = any_of(node.find("oneOf"), root, visited)) return *answer;
  if (const JsonValue* values = node.find("enum"); values != nullptr && values->is_array()) {
    const JsonArray& list = *values->as_array();
    // An empty enum, or one whose first value is a string, counts as string-typed, so ["a", 1]
    // answers Yes.
    if (list.empty() || list.front().is_string()) return SchemaAnswer::Yes;
    const JsonType first = list.front().type();
    const bool same = std::ranges::all_of(list, [first](const JsonValue& v) { return v.type() == first; });
    // Values all of one non-string kind, e.g. [1, 2], answer No; mixed kinds such as [1, "a"]
    // answer Yes.
    return same ? SchemaAnswer::No : SchemaAnswer::Yes;
  }
  if (const JsonValue* all = node.find("allOf"); all != nullptr && all->is_array()) {
    // One alternative answering No makes the whole allOf No; undetermined alternatives and an
    // empty allOf leave it Yes.
    for (const JsonValue& alternative : *all->as_array()) {
      if (schema_is_string_typed(alternative, root, visited) == SchemaAnswer::No) return SchemaAnswer::No;
    }
    return SchemaAnswer::Yes;
  }
  // Object or array structure without a `type` marks a non-string schema.
  if (node.find("properties") != nullptr || node.find("items") != nullptr) return SchemaAnswer::No;
  return SchemaAnswer::Undetermined;
}

std::vector<SchemaAnswer> collect_schema_type_codes(std::span<const JsonValue> alternatives,
                                                    const JsonValue& root, VisitedRefs& visited) {
  std::vector<SchemaAnswer> answers;
  for (const JsonValue& alternative : alternatives) {
    const SchemaAnswer a = schema_is_string_typed(alternative, root, visited);
    if (a != SchemaAnswer::Undetermined) answers.push_back(a);
  }
  return answers;
}

JsonValue parse_tool_argument_value(std::string_view text, bool string_typed) {
  // String-typed arguments are never parsed: the text "42" stays the string "42".
  if (string_typed) return JsonValue(text);
  auto value = base::read_json(text);
  // Text that does not read as JSON, e.g. hello, is kept as a string.
  if (!value) return JsonValue(text);
  if (value->kind() == base::JsonKind::Float) {
    // Only JSON white space can surround a value that read successfully.
    const auto first = text.find_first_not_of(" \t\n\r");
    const auto last = text.find_last_not_of(" \t\n\r");
    const std::string_view trimmed = text.substr(first, last - first + 1);
    const std::string_view digits = trimmed.starts_with('-') ? trimmed.substr(1) : trimmed;
    // An optional '-' followed only by digits: " 18446744073709551616 " returns the string
    // "18446744073709551616", while "1.5", "1e3" or "-2.0" keep their float values.
    const bool integer_literal =
        !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
    if (integer_literal) return JsonValue(trimmed);
  }
  return std::move(*value);
}

}  // namespace druvo::chat
