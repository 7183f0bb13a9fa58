#pragma once
// Recovery of one DeepSeek V4 / V4.1 tool call from a completion whose DSML markup the
// strict parse rejected. Looser forms are accepted: the block start without its
// newlines, other tag names after the marker, parameter elements with or without the
// marker, elements named after declared parameters and parameters written as
// attributes. The declared schemas steer the choice of tool, the spelling of parameter
// names and whether a value is a string.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "chat/message.h"
#include "formats/deepseek/v4_markup.h"

namespace druvo::formats::deepseek {

// A declared tool as the parser and the recovery see it: its name and its parameters
// schema.
struct DeepSeekV4DeclaredTool {
  std::string name;
  base::JsonValue parameters;
  bool operator==(const DeepSeekV4DeclaredTool&) const = default;
};

// What the completion said about a value being a string.
enum class RecoveryStringFlag : std::uint8_t { False = 0, True = 1, Unstated = 2 };

struct RecoveryArgument {
  std::string name;
  std::string value;  // the raw text as found
  bool is_string = false;
  bool operator==(const RecoveryArgument&) const = default;
};

struct RecoveryToolCall {
  std::string name;
  std::vector<RecoveryArgument> args;
  bool operator==(const RecoveryToolCall&) const = default;
};

struct RecoveryResult {
  std::string thinking;
  std::string content;
  std::vector<RecoveryToolCall> calls;  // exactly one
  bool operator==(const RecoveryResult&) const = default;
};

// The engine's backtracking limit for every recovery search; a search that exceeds it
// counts as no match.
inline constexpr std::uint32_t kRecoveryMatchLimit = 1'000'000;

// The (name, schema) entries of a schema's "properties" object, in their order; empty
// when there is none or it is not an object.
std::span<const base::JsonMember> schema_properties(const base::JsonValue& schema);

// The property a parameter name stands for: the exact name, "command" for any spelling
// of "cmd" when that property exists, else the one property whose name matches with
// "_" removed and lower-cased. Absent when none or several match.
std::optional<std::string> canonical_parameter_name(std::string_view name,
                                                    std::span<const base::JsonMember> properties);

// The argument with its string-ness: the stated flag, or for an unstated flag whether the
// property's "type" is "string" (true when it is not known); a value that is not one
// complete JSON text is always a string.
RecoveryArgument build_recovery_argument(std::string name, std::string value, RecoveryStringFlag flag,
                                         std::span<const base::JsonMember> properties);

// The tool with the most property tags ("<" + property + ">") in `after`, each property
// counted once; on equal scores the later tool. The first tool with score 0 for none.
std::pair<std::string, std::size_t> best_tool_by_parameter_tags(std::string_view after,
                                                                std::span<const DeepSeekV4DeclaredTool> tools);

// One call rebuilt from `full_text` (the whole decoded completion, end-of-sentence
// spelling included), or nothing. An empty `tools` means no tool was declared. Text
// after the block start that holds more than one invoke element gives nothing: its
// arguments cannot be told apart, and the caller asks for the calls again.
std::optional<RecoveryResult> recover_v4_tool_calls(std::string_view full_text, DeepSeekV4Version version,
                                                    bool thinking, std::span<const DeepSeekV4DeclaredTool> tools);

// The InvokeTool of a recovered call: a string value as its JSON string literal, any
// other value rewritten by the stable JSON writer.
chat::InvokeTool recovered_invoke_tool(const RecoveryToolCall& call);

}  // namespace druvo::formats::deepseek
