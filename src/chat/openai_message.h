#pragma once
// The OpenAI-shaped message: one conversation turn with its author and an ordered list
// of content parts, as an OpenAI-style chat API sees it. Renderers work with Message
// values of one content each; to_messages flattens a turn into them and from_messages
// groups single-content messages (a parser's output, say) back into turns, with
// ModelEndSampling messages as the turn boundaries.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message.h"

namespace druvo::chat {

struct OpenAIMessage {
  Author author;
  std::vector<Content> content;
  std::string channel = "main";
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;
};

// The role an author speaks in: "assistant" (Model), "tool" (Tool), "tool_declare" (a
// System author named exactly "tool_declare"), "system" (any other System author) and
// "user" (User).
std::string_view openai_role_text(const Author& author);

// One message per part, in part order, each with its own deep copy of the part, an
// empty channel, channel_enum Main and, when the turn answers a tool call, metadata
// holding only that tool_call_id. A Tool author takes the turn's tool_name as its name
// when one is set. A Model turn with parts ends with one more message: ModelEndSampling
// from a Model author without a name, without metadata.
std::vector<Message> to_messages(const OpenAIMessage& message);
// The same, appended to `out`.
void append_flattened(const OpenAIMessage& message, std::vector<Message>& out);

// Consecutive messages of one author join one turn: same kind, never Tool (each tool
// message is a turn of its own), and names that agree (User and System: equal or both
// absent; Model: equal, or either absent, the turn taking the first name it meets). A
// ModelEndSampling message ends the open turn and is dropped. A turn takes its channel
// and tool_call_id from its first message; a Tool turn's tool_name is its author's
// name.
std::vector<OpenAIMessage> from_messages(const std::vector<Message>& messages);

}  // namespace druvo::chat
