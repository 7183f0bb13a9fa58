/*
 * Converts a parsed argument object into a tool call's argument list, and writes such a list back
 * as object text.
 */
#include "formats/deepseek/json_text.h"

namespace druvo::formats::deepseek {

std::vector<chat::ToolArg> normalize_tool_arguments(const base::JsonObject& object) {
  std::vector<chat::ToolArg> args;
  args.reserve(object.size());
  for (const auto& member : object) {
    args.push_back(chat::ToolArg{member.key, compact_json_text(member.value)});
  }
  return args;
}

std::string deepseek_argument_object_text(std::span<const chat::ToolArg> args) {
  std::string out = "{";
  bool first = true;
  for (const auto& arg : args) {
    // A separator precedes every entry but the first, so an empty list gives "{}".
    if (!first) out += ", ";
    first = false;
    base::append_json_string(out, arg.name);
    out += ": ";
    out += arg.value;
  }
  out += '}';
  return out;
}

}  // namespace druvo::formats::deepseek
