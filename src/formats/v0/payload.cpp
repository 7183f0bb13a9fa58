/*
 * Writes and reads the JSON bodies of DRUVOv0 tool frames. The writers turn each argument or
 * parameter text back into a JSON value so that it can be re-written compactly; a text that does
 * not parse becomes an EncodingError. read_invoke_tool_payload reads the body once, with a hook
 * that only records repeated keys. It then checks, in a fixed order: the payload is an object with
 * no repeated top-level name or args, it has no other members, name is present and a string, args
 * is present and an object, no argument name repeats, and finally the shared tool-call check. The
 * first failed check is the error returned.
 */
#include "formats/v0/payload.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/json_write.h"
#include "chat/message_helpers.h"

namespace druvo::formats::v0 {

using base::JsonValue;
using chat::ContentParseError;
using chat::ParseError;
using chat::RenderError;

// Each argument's text is read as JSON, which both checks it and lets stable_json_to_string
// re-write it. The first argument that fails stops the render, and the message names that
// argument.
std::expected<std::string, RenderError> write_invoke_tool_payload(const chat::InvokeTool& call) {
  base::SortedJsonMap args;
  for (const auto& arg : call.args) {
    auto value = base::read_json(arg.value);
    if (!value) {
      return std::unexpected(RenderError::encoding(
          fmt::format("failed to parse JSON value for arg {}: {}", arg.name, value.error().to_text())));
    }
    args.insert_or_assign(arg.name, std::move(*value));
  }
  // The compact writer cannot fail, so neither the name nor the arguments can refuse.
  std::string out = "{\"name\":";
  base::append_json_string(out, call.name);
  out += ",\"args\":";
  out += base::stable_json_to_string(args);
  out += '}';
  return out;
}

namespace {

// The empty second member is the list of sampled tokens, so every error built here names no
// tokens.
std::unexpected<ParseError> content_error(ContentParseError kind) {
  return std::unexpected(ParseError{std::move(kind), {}});
}

// What the reader's duplicate-key hook saw while reading a payload.
struct PayloadDuplicates {
  bool name = false;
  bool args = false;
  // The first member of the top-level "args" object that repeats an earlier one.
  std::optional<std::string> first_arg;
};

}  // namespace

std::expected<chat::InvokeTool, ParseError> read_invoke_tool_payload(std::string_view body) {
  PayloadDuplicates dups;
  base::JsonReadOptions options;
  // The hook records and never refuses, so reading finishes and the checks below can report in
  // their own order. An empty path means a top-level key. A one-element path keyed "args" means a
  // direct member of args; repeats nested deeper are ignored. Example:
  // {"name":"f","args":{"x":1,"x":2}} records first_arg = "x". A second repeat inside args leaves
  // the first one in place.
  options.on_duplicate_key = [&dups](const base::JsonDuplicateKey& d) -> std::expected<void, std::string> {
    if (d.path.empty()) {
      if (d.key == "name") dups.name = true;
      if (d.key == "args") dups.args = true;
    } else if (d.path.size() == 1 && d.path[0].is_key && d.path[0].key == "args" && !dups.first_arg) {
      dups.first_arg = std::string(d.key);
    }
    return {};
  };
  auto read = base::read_json(body, options);
  if (!read) {
    std::string detail = read.error().to_text();
    // A body cut off mid-value, such as {"name":"f", is reported as JsonIncomplete. Any other
    // reader failure is JsonSyntax.
    if (read.error().is_eof() || detail.find("EOF while parsing") != std::string::npos) {
      return content_error(chat::JsonIncomplete{std::move(detail)});
    }
    return content_error(chat::JsonSyntax{std::move(detail)});
  }

  const base::JsonObject* object = read->as_object();
  // A repeated top-level "name" or "args" is reported like a non-object payload: the whole payload
  // has the wrong type, not a missing field.
  if (object == nullptr || dups.name || dups.args) {
    return content_error(chat::ToolSchemaWrongType{"payload", "dictionary"});
  }

  // Of all extra members, the one smallest in byte order is named, so the message does not depend
  // on member order. Example: extras "z" and "b" report `b`.
  const std::string* unsupported = nullptr;
  for (const auto& member : *object) {
    if (member.key == "name" || member.key == "args") continue;
    if (unsupported == nullptr || member.key < *unsupported) unsupported = &member.key;
  }
  if (unsupported != nullptr) {
    return std::unexpected(
        ParseError{chat::OtherParseError{fmt::format("unsupported tool-call field `{}`", *unsupported)}, {}});
  }

  const JsonValue* name = object->find("name");
  // A null value counts as missing, as it does for args below.
  if (name == nullptr || name->is_null()) return content_error(chat::ToolSchemaMissingField{"name"});
  if (!name->is_string()) return content_error(chat::ToolSchemaWrongType{"name", "string"});

  const JsonValue* args = object->find("args");
  if (args == nullptr || args->is_null()) return content_error(chat::ToolSchemaMissingField{"args"});
  const base::JsonObject* members = args->as_object();
  if (members == nullptr) return content_error(chat::ToolSchemaWrongType{"args", "dictionary"});
  // Repeated argument names are reported only once args is known to be an object.
  if (dups.first_arg) {
    return content_error(
        chat::ToolSchemaInvalidValue{fmt::format("args.{}", *dups.first_arg), "duplicate argument name"});
  }

  chat::InvokeTool call;
  call.name = *name->as_string();
  call.args.reserve(members->size());
  for (const auto& member : *members) {
    call.args.push_back(chat::ToolArg{member.key, base::stable_json_to_string(member.value)});
  }
  // The shared check runs on the assembled call; its problem is converted into a parse error with
  // no tokens.
  if (auto problem = chat::check_invoke_tool_for_parse(call)) {
    return content_error(problem->into_parse_error());
  }
  return call;
}

std::expected<std::string, RenderError> write_tool_declarations(const chat::ToolDeclareJson& declarations) {
  base::JsonArray tools;
  tools.reserve(declarations.tool_specs.size());
  for (const auto& spec : declarations.tool_specs) {
    JsonValue parameters = base::JsonObject{};
    // An empty parameters text is left as {} and never reaches the reader.
    if (!spec.parameters.empty()) {
      auto read = base::read_json(spec.parameters);
      if (!read) {
        return std::unexpected(RenderError::encoding(
            fmt::format("failed to parse tool spec parameters JSON: {}", read.error().to_text())));
      }
      parameters = std::move(*read);
    }
    base::JsonObject tool;
    // The four members are inserted already in name order.
    tool.reserve(4);
    tool.insert_or_assign("description", JsonValue(spec.description));
    tool.insert_or_assign("name", JsonValue(spec.name));
    tool.insert_or_assign("parameters", chat::canonicalize_json_value(std::move(parameters)));
    tool.insert_or_assign("type", JsonValue(spec.type_name));
    tools.push_back(JsonValue(std::move(tool)));
  }
  // Every object of the array is now in name order (the tool members were added so), so
  // the array is already in canonical form.
  return base::stable_json_to_string(JsonValue(std::move(tools)));
}

}  // namespace druvo::formats::v0
