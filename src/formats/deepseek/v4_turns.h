#pragma once
// The DeepSeek V4 / V4.1 conversation before any token is written: the declared tools,
// the turns the messages group into, the last query turn (which decides whose reasoning
// the history keeps) and the V4.1 order of tool results. Pure data work on the chat
// types; every failure is a render error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "chat/content_encoding.h"
#include "chat/message.h"
#include "formats/deepseek/v4_markup.h"

namespace druvo::formats::deepseek {

using chat::Message;
using chat::RenderError;
using chat::RenderResult;

// One declared tool.
struct DeepSeekV4ToolSpec {
  std::string name;
  std::string description;
  std::string parameters_text;  // the tool's parameters text, "{}" when it was empty
  base::JsonValue parameters;   // parameters_text read as JSON, members in text order
  bool operator==(const DeepSeekV4ToolSpec&) const = default;
};

struct DeepSeekV4UserText {
  std::optional<std::uint64_t> message_id;
  std::string text;
  bool operator==(const DeepSeekV4UserText&) const = default;
};
struct DeepSeekV4ToolResult {
  std::optional<std::uint64_t> message_id;
  std::string text;
  std::optional<std::string> tool_call_id;
  bool operator==(const DeepSeekV4ToolResult&) const = default;
};
using DeepSeekV4UserItem = std::variant<DeepSeekV4UserText, DeepSeekV4ToolResult>;

// A copy of one structured InvokeTool (a call in raw-text form never becomes one).
struct DeepSeekV4ToolCall {
  std::string name;
  std::vector<chat::ToolArg> args;
  std::vector<chat::ToolMetadata> metadata;
  std::optional<std::string> tool_call_id;
  bool headerless = false;
  bool operator==(const DeepSeekV4ToolCall&) const = default;
};

struct DeepSeekV4SystemTurn {
  std::string text;
  bool operator==(const DeepSeekV4SystemTurn&) const = default;
};
struct DeepSeekV4UserTurn {
  std::vector<DeepSeekV4UserItem> items;  // never empty
  bool operator==(const DeepSeekV4UserTurn&) const = default;
};
struct DeepSeekV4AssistantTurn {
  std::string reasoning;
  std::string content;
  std::vector<DeepSeekV4ToolCall> tool_calls;
  bool operator==(const DeepSeekV4AssistantTurn&) const = default;
};
using DeepSeekV4Turn = std::variant<DeepSeekV4SystemTurn, DeepSeekV4UserTurn, DeepSeekV4AssistantTurn>;

// The specs of every tool declaration, in message order and then declaration order;
// absent when there are none. A parameters text that is not JSON fails with Other
// "invalid parameters JSON for tool {name}: {reader error}".
RenderResult<std::optional<std::vector<DeepSeekV4ToolSpec>>> collect_v4_tool_specs(std::span<const Message> messages);

// The turns of a conversation, tool declarations left out: one System turn per system
// message, one User turn per run of user and tool messages, Assistant turns from each
// run of model messages (a ModelEndSampling closes the turn it ends). Content a turn
// cannot hold fails with UnsupportedContentType carrying its debug text.
RenderResult<std::vector<DeepSeekV4Turn>> group_v4_turns(DeepSeekV4Version version, std::span<const Message> messages);

// The index of the last User turn; in V4.1 also of a System turn after the first turn.
std::optional<std::size_t> last_query_turn(DeepSeekV4Version version, std::span<const DeepSeekV4Turn> turns);

// The calls' tool-call ids in call order, "" for a call without one.
std::vector<std::string> v4_tool_call_ids(const DeepSeekV4AssistantTurn& turn);

// V4.1: sorts the tool results of one user turn by the position of their tool-call id in
// `call_ids` (0 when it has none or is not listed), stably, into the places the results
// held; user texts keep their places.
void order_v4_tool_results(std::vector<DeepSeekV4UserItem>& items, std::span<const std::string> call_ids);

}  // namespace druvo::formats::deepseek
