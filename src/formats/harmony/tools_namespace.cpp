/*
 * Converts the JSON Schema parameters of tool specs into a TypeScript-like text.
 * render_harmony_tools_namespace goes through each tool in turn. It parses the tool's parameters
 * text and writes one member line per property, asking harmony_schema_type_text for each
 * property's type. harmony_schema_type_text tests its cases in a fixed order: array type, list of
 * type names, oneOf, then a single type name. It recurses into items and variants and hands object
 * types to harmony_object_type_text, which calls back into it for each member. The helpers only
 * read the parsed JSON, and no state is kept between calls.
 */
#include "formats/harmony/tools_namespace.h"

#include <algorithm>
#include <string_view>

#include "base/json_write.h"

namespace druvo::formats::harmony {

using base::JsonValue;

namespace {

// True only when `key` exists and holds a string equal to `expected`; a missing member or one of
// another kind gives false, so callers can probe unknown schemas without checking kinds first.
bool string_member_is(const JsonValue& value, std::string_view key, std::string_view expected) {
  const JsonValue* member = value.find(key);
  if (member == nullptr) return false;
  const std::string* s = member->as_string();
  return s != nullptr && *s == expected;
}

// The string elements of the "required" array; other elements are skipped.
std::vector<std::string> required_names(const JsonValue& schema) {
  std::vector<std::string> names;
  const JsonValue* required = schema.find("required");
  if (required == nullptr || !required->is_array()) return names;
  for (const JsonValue& element : *required->as_array()) {
    if (const std::string* s = element.as_string()) names.push_back(*s);
  }
  return names;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The "properties" object when it has at least one member.
const base::JsonObject* nonempty_properties(const JsonValue& schema) {
  const JsonValue* properties = schema.find("properties");
  if (properties == nullptr) return nullptr;
  const base::JsonObject* object = properties->as_object();
  if (object == nullptr || object->empty()) return nullptr;
  return object;
}

// A string default as its raw characters, anything else as compact JSON.
std::string raw_default_text(const JsonValue& value) {
  if (const std::string* s = value.as_string()) return *s;
  return base::to_compact_json(value);
}

// The separator goes only between parts: {"a", "b"} with " | " gives "a | b", and an empty list
// gives an empty text.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// `head` followed by `tail`, built by appending.
std::string concat(std::string head, std::string_view tail) {
  head.append(tail);
  return head;
}

}  // namespace

std::string harmony_schema_type_text(const JsonValue& schema) {
  // The suffix is added only when "nullable" is the boolean true. Only the array and plain string
  // branches append it; number, boolean, enum, object, oneOf and type-list texts never carry it.
  const JsonValue* nullable = schema.find("nullable");
  const std::string suffix = (nullable != nullptr && nullable->as_bool() != nullptr && *nullable->as_bool())
                                 ? std::string(" | null")
                                 : std::string();

  const JsonValue* type = schema.find("type");
  if (string_member_is(schema, "type", "array")) {
    const JsonValue* items = schema.find("items");
    // A missing or null "items" gives an untyped array. Primitive item types are matched by name
    // before the general recursion, so {"type":"array","items":{"type":"integer"}} gives
    // "number[]".
    if (items == nullptr || items->is_null()) return concat("any[]", suffix);
    if (string_member_is(*items, "type", "string")) return concat("string[]", suffix);
    if (string_member_is(*items, "type", "number") || string_member_is(*items, "type", "integer")) {
      return concat("number[]", suffix);
    }
    if (string_member_is(*items, "type", "boolean")) return concat("boolean[]", suffix);
    const std::string inner = harmony_schema_type_text(*items);
    // An element type that would read badly is flattened: an inner text of exactly "object |
    // object", or one longer than 50 characters (for instance a nested object with several
    // members), becomes "any[]".
    if (inner == "object | object" || inner.size() > 50) return concat("any[]", suffix);
    return concat(concat(inner, "[]"), suffix);
  }

  // A "type" given as a list, such as ["string","null"], gives "string | null". Non-string entries
  // are skipped, so a list with none gives an empty text; an empty list falls through to the later
  // cases.
  if (type != nullptr && type->is_array() && !type->as_array()->empty()) {
    std::vector<std::string> names;
    for (const JsonValue& element : *type->as_array()) {
      if (const std::string* s = element.as_string()) names.push_back(*s);
    }
    return join(names, " | ");
  }

  if (const JsonValue* one_of = schema.find("oneOf"); one_of != nullptr && one_of->is_array()) {
    const base::JsonArray& variants = *one_of->as_array();
    // With two or more variants, a single object variant collapses the whole union to "any". A
    // lone object variant is still expanded through recursion.
    if (variants.size() > 1) {
      for (const JsonValue& variant : variants) {
        if (string_member_is(variant, "type", "object")) return "any";
      }
    }
    std::vector<std::string> texts;
    for (const JsonValue& variant : variants) {
      std::string text = harmony_schema_type_text(variant);
      // The description is appended with no space before "// ", and a default goes on its own
      // comment line. Variants are joined with " | " plus a line feed; for example, string with
      // description "x" followed by number gives "string// x | \nnumber".
      if (const JsonValue* description = variant.find("description")) {
        if (const std::string* s = description->as_string()) {
          text += "// ";
          text += *s;
        }
      }
      if (const JsonValue* default_value = variant.find("default")) {
        text += "\n// default: ";
        text += base::to_compact_json(*default_value);
      }
      texts.push_back(std::move(text));
    }
    return join(texts, " | \n");
  }

  if (const std::string* name = type == nullptr ? nullptr : type->as_string()) {
    if (*name == "string") {
      // An "enum" on a string type replaces the type with its quoted alternatives, ["a","b"]
      // giving "a" | "b" in quotes; non-string alternatives are dropped.
      const JsonValue* alternatives = schema.find("enum");
      if (alternatives != nullptr && alternatives->is_array()) {
        std::vector<std::string> strings;
        for (const JsonValue& element : *alternatives->as_array()) {
          if (const std::string* s = element.as_string()) strings.push_back(*s);
        }
        return concat(concat("\"", join(strings, "\" | \"")), "\"");
      }
      return concat("string", suffix);
    }
    if (*name == "number" || *name == "integer") return "number";
    if (*name == "boolean") return "boolean";
    if (*name == "object") return harmony_object_type_text(schema);
    // Any other type name, such as "null", gives "any", and so does a schema with no string
    // "type".
    return "any";
  }
  return "any";
}

std::string harmony_object_type_text(const JsonValue& schema) {
  const base::JsonObject* properties = nonempty_properties(schema);
  if (properties == nullptr) return "object";
  const std::vector<std::string> required = required_names(schema);
  std::vector<std::string> entries;
  for (const base::JsonMember& member : *properties) {
    std::string entry = member.key;
    if (!contains(required, member.key)) entry += "?";
    // Each member is written as its key, a "?" when it is not in "required", a colon, a line feed
    // and 16 spaces, then its type. Members are joined with ", ", and the list is wrapped in "{\n"
    // and "}".
    entry += ": \n";
    entry.append(16, ' ');
    entry += harmony_schema_type_text(member.value);
    entries.push_back(std::move(entry));
  }
  return concat(concat("{\n", join(entries, ", ")), "}");
}

chat::RenderResult<std::string> render_harmony_tools_namespace(const std::vector<chat::ToolSpecJson>& tools) {
  // The preamble is written before any tool is parsed. A parse failure below returns only the
  // error, so one bad tool discards the whole text.
  std::string out = "## functions\n\nnamespace functions {\n\n";
  for (const chat::ToolSpecJson& tool : tools) {
    if (!tool.description.empty()) {
      out += "// ";
      out += tool.description;
      out += "\n";
    }
    out += "type ";
    out += tool.name;
    out += " = ";
    auto parameters = base::read_json(tool.parameters);
    if (!parameters) return std::unexpected(chat::RenderError::from_json_error(parameters.error()));
    // Parameters without a non-empty "properties" object, {} included, render as a function taking
    // no argument.
    const base::JsonObject* properties = nonempty_properties(*parameters);
    if (properties == nullptr) {
      out += "() => any;\n\n";
      continue;
    }
    const std::vector<std::string> required = required_names(*parameters);
    out += "(_: {\n";
    for (const base::JsonMember& member : *properties) {
      const JsonValue& property = member.value;
      if (const JsonValue* description = property.find("description")) {
        if (const std::string* s = description->as_string()) {
          out += "// ";
          out += *s;
          out += "\n";
        }
      }
      out += member.key;
      if (!contains(required, member.key)) out += "?";
      out += ": ";
      out += harmony_schema_type_text(property);
      // Where the default goes depends on the property. With an "enum", a string default is
      // written raw (default: fast). With a "oneOf", the comma is left out and the default follows
      // the type text directly. Otherwise the default is compact JSON, so a string keeps its
      // quotes (default: "fast"). When both "enum" and "oneOf" are present, "enum" wins.
      if (const JsonValue* default_value = property.find("default")) {
        if (property.find("enum") != nullptr) {
          out += ", // default: ";
          out += raw_default_text(*default_value);
        } else if (property.find("oneOf") != nullptr) {
          out += "// default: ";
          out += raw_default_text(*default_value);
        } else {
          out += ", // default: ";
          out += base::to_compact_json(*default_value);
        }
      }
      out += ",\n";
    }
    out += "}) => any;\n\n";
  }
  out += "} // namespace functions";
  return out;
}

}  // namespace druvo::formats::harmony
