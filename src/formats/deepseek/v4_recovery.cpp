#include "formats/deepseek/v4_recovery.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/json_write.h"
#include "base/panic.h"
#include "base/regex.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "formats/deepseek/json_text.h"

namespace druvo::formats::deepseek {

namespace {

constexpr std::string_view kEndOfSentence = "<｜end▁of▁sentence｜>";
constexpr std::string_view kEndThink = "</think>";
constexpr std::string_view kCmdAttribute = "cmd=\"\"";

// The tag that opens a call, with or without the marker: the call's name is group 1.
constexpr std::string_view kInvokeNamePattern =
    R"(<(?:｜DSML｜(?!/)(?!\s*[Pp]arameter)[^\x22<>]{0,48}|\s*invoke[^\x22<>\n]{0,8})name\s*=\s*\x22\s*([A-Za-z0-9_.\-]*)\s*)";
// A parameter element: name (group 1), optional string flag (group 2), value (group 3).
constexpr std::string_view kParameterPattern =
    R"((?s)<(?:｜DSML｜)?\s*[Pp]arameter[ >]*name=\x22([^\x22\n]+)\x22(?: string=\x22(true|false)\x22)?\s*>(.*?)</(?:｜DSML｜)?\s*[Pp]arameter>)";
// An attribute name (group 1) and its double-quoted value (group 2), the value ending
// where another attribute, a tag or the text begins or ends.
constexpr std::string_view kAttributePattern =
    R"((?s)([A-Za-z_][A-Za-z0-9_]*)=\x22(.*?)\x22(?=\s+[A-Za-z_][A-Za-z0-9_]*=\x22|\s*[/<]|\s*$))";
// The closer that ends a parameter element (also a property element): the end of the
// parameter pattern.
constexpr std::string_view kParameterCloserPattern = R"(</(?:｜DSML｜)?\s*[Pp]arameter>)";
// A double quote that can end an attribute value: the closing quote and look-ahead of
// the attribute pattern.
constexpr std::string_view kAttributeValueEndPattern =
    R"((?s)\x22(?=\s+[A-Za-z_][A-Za-z0-9_]*=\x22|\s*[/<]|\s*$))";

// The fixed patterns are compiled once per process.
base::Regex compile_static(std::string_view pattern) {
  auto compiled = base::Regex::compile(pattern);
  if (!compiled) panic("static regex");
  return std::move(*compiled);
}

const base::Regex& invoke_name_regex() {
  static const base::Regex regex = compile_static(kInvokeNamePattern);
  return regex;
}
const base::Regex& parameter_regex() {
  static const base::Regex regex = compile_static(kParameterPattern);
  return regex;
}
const base::Regex& attribute_regex() {
  static const base::Regex regex = compile_static(kAttributePattern);
  return regex;
}
const base::Regex& parameter_closer_regex() {
  static const base::Regex regex = compile_static(kParameterCloserPattern);
  return regex;
}
const base::Regex& attribute_value_end_regex() {
  static const base::Regex regex = compile_static(kAttributeValueEndPattern);
  return regex;
}

std::string_view required_group(const base::RegexCaptures& captures, std::string_view subject, std::size_t k,
                                 const char* what) {
  auto group = captures.group(subject, k);
  if (!group) panic(what);
  return *group;
}

// Every match of `regex` in `text`, left to right, at most `most` of them. A search the
// engine aborts (the match limit) ends the walk; the matches found before it stand.
std::vector<base::RegexCaptures> all_captures(const base::Regex& regex, std::string_view text,
                                              std::size_t most = SIZE_MAX) {
  std::vector<base::RegexCaptures> found;
  (void)regex.for_each_captures(text, kRecoveryMatchLimit, [&](const base::RegexCaptures& captures) {
    found.push_back(captures);
    return found.size() < most;
  });
  return found;
}

std::optional<base::RegexCaptures> first_captures(const base::Regex& regex, std::string_view text) {
  auto found = regex.captures_at(text, 0, kRecoveryMatchLimit);
  if (!found) return std::nullopt;
  return std::move(*found);
}

const base::JsonValue* property_schema(std::string_view name, std::span<const base::JsonMember> properties) {
  for (const auto& member : properties) {
    if (member.key == name) return &member.value;
  }
  return nullptr;
}

std::string normalized_parameter_name(std::string_view name) {
  std::string without;
  without.reserve(name.size());
  for (char c : name) {
    if (c != '_') without.push_back(c);
  }
  return base::to_lowercase(without);
}

// The tool's name when the completion names none.
std::optional<std::string> fallback_tool_name(std::string_view after, std::span<const DeepSeekV4DeclaredTool> tools) {
  if (tools.empty()) return std::nullopt;
  for (const auto& tool : tools) {
    if (after.find("name=\"" + tool.name) != std::string_view::npos) return tool.name;
  }
  if (tools.size() == 1) return tools.front().name;
  auto [name, score] = best_tool_by_parameter_tags(after, tools);
  if (score == 0) return std::nullopt;
  return std::move(name);
}

// A lazily matched value runs on to the first closer after its opener; an opener with no
// closer after it would have the engine read on to the end of the text, once for every
// such opener. The element searches below therefore see the text only up to where the
// last possible closer ends (nothing after it can be part of a match, and these patterns
// look at nothing beyond their closer), and the attribute walk makes no further search
// once no opening quote is left that has a closing quote after it. A search that finds a
// match takes the same steps as over the whole text, so the engine's limit cuts the
// same searches; one that could find nothing would only end the walk.

// Where the last parameter closer in `after` ends, or none.
std::optional<std::size_t> last_parameter_closer_end(std::string_view after) {
  std::optional<std::size_t> end;
  (void)parameter_closer_regex().for_each_match(after, [&](const base::RegexMatch& m) { end = m.end; });
  return end;
}

void parameter_elements(std::string_view after, std::optional<std::size_t> closers_end,
                        std::span<const base::JsonMember> properties, std::vector<RecoveryArgument>& args) {
  if (!closers_end) return;
  const std::string_view searched = after.substr(0, *closers_end);
  for (const auto& captures : all_captures(parameter_regex(), searched)) {
    const std::string_view name = required_group(captures, searched, 1, "name");
    const std::string_view value = required_group(captures, searched, 3, "value");
    const auto flag_text = captures.group(searched, 2);
    const RecoveryStringFlag flag = !flag_text              ? RecoveryStringFlag::Unstated
                                    : *flag_text == "true" ? RecoveryStringFlag::True
                                                           : RecoveryStringFlag::False;
    std::string canonical = canonical_parameter_name(name, properties).value_or(std::string(name));
    args.push_back(build_recovery_argument(std::move(canonical), std::string(value), flag, properties));
  }
}

// `searchable`: `after` is valid UTF-8 (on any other text every search fails).
void property_elements(std::string_view after, bool searchable, std::optional<std::size_t> parameter_closers_end,
                       std::span<const base::JsonMember> properties, std::vector<RecoveryArgument>& args) {
  const std::string marker = base::Regex::escape(kDsmlMarker);
  for (const auto& property : properties) {
    const std::string name = base::Regex::escape(property.key);
    auto regex = base::Regex::compile("(?s)<" + name + ">(.*?)</(?:" + name + "|(?:" + marker + R"()?\s*[Pp]arameter)>)");
    if (!regex) panic("escaped schema name");
    if (!searchable) continue;
    // The element closes with its own name or with a parameter closer.
    std::size_t closers_end = parameter_closers_end.value_or(0);
    const std::string own_closer = "</" + property.key + ">";
    if (const std::size_t at = after.rfind(own_closer); at != std::string_view::npos) {
      closers_end = std::max(closers_end, at + own_closer.size());
    }
    if (closers_end == 0) continue;
    const std::string_view searched = after.substr(0, closers_end);
    auto captures = first_captures(*regex, searched);
    if (!captures) continue;
    const std::string_view value = required_group(*captures, searched, 1, "value");
    args.push_back(build_recovery_argument(property.key, std::string(value), RecoveryStringFlag::Unstated, properties));
  }
}

bool is_attribute_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_attribute_name_char(char c) { return is_attribute_name_start(c) || (c >= '0' && c <= '9'); }

// Where an attribute match can still begin. An attribute is a name, "=" and a double
// quote, then a value up to the first closing quote; a name ends right before its "=".
// An opening quote followed by some closing quote always gives a match, one followed by
// none never does.
class AttributeStarts {
 public:
  // Nothing can match when `after` has no closing quote (or is not valid UTF-8).
  explicit AttributeStarts(std::string_view after) {
    std::optional<std::size_t> last_close;
    (void)attribute_value_end_regex().for_each_match(after, [&](const base::RegexMatch& m) { last_close = m.start; });
    if (!last_close) return;
    // For every "=\"" whose quote opens before the last closing quote: the last place in
    // the name run before it where a name can start. These rise with the position.
    for (std::size_t at = after.find("=\""); at != std::string_view::npos && at + 1 < *last_close;
         at = after.find("=\"", at + 1)) {
      std::size_t run = at;
      while (run > 0 && is_attribute_name_char(after[run - 1])) --run;
      for (std::size_t name = at; name > run; --name) {
        if (is_attribute_name_start(after[name - 1])) {
          last_name_starts_.push_back(name - 1);
          break;
        }
      }
    }
  }

  // Whether a match can begin at or after `pos`. Asked with rising positions.
  bool any_from(std::size_t pos) {
    while (next_ < last_name_starts_.size() && last_name_starts_[next_] < pos) ++next_;
    return next_ < last_name_starts_.size();
  }

 private:
  std::vector<std::size_t> last_name_starts_;
  std::size_t next_ = 0;
};

void attributes(std::string_view after, std::span<const base::JsonMember> properties,
                std::vector<RecoveryArgument>& args) {
  AttributeStarts starts(after);
  if (!starts.any_from(0)) return;
  (void)attribute_regex().for_each_captures(after, kRecoveryMatchLimit, [&](const base::RegexCaptures& captures) {
    const std::string_view name = required_group(captures, after, 1, "name");
    const std::string_view value = base::trim_white_space(required_group(captures, after, 2, "value"));
    if (!value.empty()) {
      if (auto canonical = canonical_parameter_name(name, properties)) {
        args.push_back(build_recovery_argument(std::move(*canonical), std::string(value),
                                               RecoveryStringFlag::Unstated, properties));
      }
    }
    return starts.any_from(captures.whole().end);
  });
}

void cmd_attribute(std::string_view after, std::span<const base::JsonMember> properties,
                   std::vector<RecoveryArgument>& args) {
  const std::size_t at = after.find(kCmdAttribute);
  if (at == std::string_view::npos) return;
  std::string_view rest = after.substr(at + kCmdAttribute.size());
  rest = rest.substr(0, rest.find("</"));
  const std::string_view value = base::trim_white_space(rest);
  if (value.empty()) return;
  if (auto canonical = canonical_parameter_name("cmd", properties)) {
    args.push_back(build_recovery_argument(std::move(*canonical), std::string(value), RecoveryStringFlag::Unstated,
                                           properties));
  }
}

bool has_required_parameters(const base::JsonValue& schema) {
  const base::JsonValue* required = schema.find("required");
  return required != nullptr && required->is_array() && !required->as_array()->empty();
}

}  // namespace

std::span<const base::JsonMember> schema_properties(const base::JsonValue& schema) {
  const base::JsonValue* properties = schema.find("properties");
  if (properties == nullptr || !properties->is_object()) return {};
  const base::JsonObject& object = *properties->as_object();
  return {object.begin(), object.end()};
}

std::optional<std::string> canonical_parameter_name(std::string_view name,
                                                    std::span<const base::JsonMember> properties) {
  if (property_schema(name, properties) != nullptr) return std::string(name);
  const std::string normalized = normalized_parameter_name(name);
  if (normalized == "cmd" && property_schema("command", properties) != nullptr) return std::string("command");
  const base::JsonMember* match = nullptr;
  for (const auto& member : properties) {
    if (normalized_parameter_name(member.key) != normalized) continue;
    if (match != nullptr) return std::nullopt;
    match = &member;
  }
  if (match == nullptr) return std::nullopt;
  return match->key;
}

RecoveryArgument build_recovery_argument(std::string name, std::string value, RecoveryStringFlag flag,
                                         std::span<const base::JsonMember> properties) {
  bool schema_string = true;
  if (const base::JsonValue* schema = property_schema(name, properties)) {
    if (const base::JsonValue* type = schema->find("type"); type != nullptr && type->is_string()) {
      schema_string = *type->as_string() == "string";
    }
  }
  bool is_string = flag == RecoveryStringFlag::Unstated ? schema_string : flag == RecoveryStringFlag::True;
  if (!is_string && !base::read_json(value)) is_string = true;
  return RecoveryArgument{std::move(name), std::move(value), is_string};
}

std::pair<std::string, std::size_t> best_tool_by_parameter_tags(std::string_view after,
                                                                std::span<const DeepSeekV4DeclaredTool> tools) {
  std::pair<std::string, std::size_t> best{"", 0};
  bool first = true;
  for (const auto& tool : tools) {
    std::size_t score = 0;
    for (const auto& property : schema_properties(tool.parameters)) {
      if (after.find("<" + property.key + ">") != std::string_view::npos) ++score;
    }
    if (first || score >= best.second) best = {tool.name, score};
    first = false;
  }
  return best;
}

std::optional<RecoveryResult> recover_v4_tool_calls(std::string_view full_text, DeepSeekV4Version version,
                                                    bool thinking, std::span<const DeepSeekV4DeclaredTool> tools) {
  if (!full_text.ends_with(kEndOfSentence)) return std::nullopt;
  std::string_view rest = full_text.substr(0, full_text.size() - kEndOfSentence.size());

  std::string_view reasoning;
  if (thinking) {
    const std::size_t end_think = rest.find(kEndThink);
    if (end_think == std::string_view::npos) return std::nullopt;
    reasoning = rest.substr(0, end_think);
    rest = rest.substr(end_think + kEndThink.size());
  }

  const std::string block_start = std::string("<").append(kDsmlMarker).append(v4_tag_names(version).calls);
  const std::size_t block_at = rest.find(block_start);
  if (block_at == std::string_view::npos) return std::nullopt;
  const std::string_view content = rest.substr(0, block_at);
  const std::string_view after = rest.substr(block_at + block_start.size());

  // Several calls cannot be told apart here (their parameters would all land in one
  // invented call): refuse, so that the caller asks for the calls again.
  const auto openers = all_captures(invoke_name_regex(), after, 2);
  if (openers.size() > 1) return std::nullopt;

  std::optional<std::string> tool_name;
  if (!openers.empty()) {
    if (auto named = openers.front().group(after, 1); named && !named->empty()) tool_name = std::string(*named);
  }
  if (!tool_name) tool_name = fallback_tool_name(after, tools);
  if (!tool_name) return std::nullopt;

  const auto known = std::find_if(tools.begin(), tools.end(),
                                  [&](const DeepSeekV4DeclaredTool& tool) { return tool.name == *tool_name; });
  const std::span<const base::JsonMember> properties =
      known == tools.end() ? std::span<const base::JsonMember>{} : schema_properties(known->parameters);

  std::vector<RecoveryArgument> args;
  const std::optional<std::size_t> parameter_closers_end = last_parameter_closer_end(after);
  parameter_elements(after, parameter_closers_end, properties, args);
  if (args.empty() && !properties.empty()) {
    property_elements(after, base::is_valid_utf8(after), parameter_closers_end, properties, args);
  }
  if (args.empty()) attributes(after, properties, args);
  if (args.empty()) cmd_attribute(after, properties, args);
  if (known != tools.end() && args.empty() && has_required_parameters(known->parameters)) return std::nullopt;

  RecoveryResult result;
  result.thinking = std::string(base::trim_white_space(reasoning));
  result.content = std::string(base::trim_white_space(content));
  result.calls.push_back(RecoveryToolCall{std::move(*tool_name), std::move(args)});
  return result;
}

chat::InvokeTool recovered_invoke_tool(const RecoveryToolCall& call) {
  chat::InvokeTool invoke;
  invoke.name = call.name;
  invoke.args.reserve(call.args.size());
  for (const auto& arg : call.args) {
    invoke.args.push_back(chat::ToolArg{
        arg.name, arg.is_string ? json_string_literal(arg.value) : base::to_python_json_text(arg.value)});
  }
  return invoke;
}

}  // namespace druvo::formats::deepseek
