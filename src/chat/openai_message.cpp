/*
 * Converts between OpenAIMessage turns and the single-content Message values that renderers use,
 * and names each author's role. Flattening copies a turn's author and tool-call metadata onto one
 * Message per part, then adds a ModelEndSampling marker after a non-empty Model turn. Grouping
 * walks the messages in order and keeps at most one open turn, which each message either joins or
 * closes before opening the next.
 */
#include "chat/openai_message.h"

#include <utility>
#include <variant>

namespace druvo::chat {

std::string_view openai_role_text(const Author& author) {
  switch (author.kind) {
    case AuthorKind::Model:
      return "assistant";
    case AuthorKind::Tool:
      return "tool";
    case AuthorKind::System:
      return author.name && *author.name == "tool_declare" ? "tool_declare" : "system";
    case AuthorKind::User:
      break;
  }
  // User breaks out of the switch, so it and any value outside the enum both read as "user".
  return "user";
}

void append_flattened(const OpenAIMessage& message, std::vector<Message>& out) {
  // A copy, so a Tool turn's tool_name can stand in as the author name without touching the input
  // turn.
  Author author = message.author;
  if (author.kind == AuthorKind::Tool && message.tool_name) author.name = message.tool_name;
  std::optional<MessageMetadata> metadata;
  // Built once and copied into every part's message, so all parts carry the same tool_call_id.
  if (message.tool_call_id) {
    metadata.emplace();
    metadata->tool_call_id = message.tool_call_id;
  }
  for (const Content& part : message.content) {
    Message flat;
    flat.author = author;
    flat.channel_enum = MessageChannel::Main;
    flat.message_metadata = metadata;
    flat.content = make_shared_content(part);
    out.push_back(std::move(flat));
  }
  // Tested on the turn's own author, not the copy; a Model turn with no parts emits nothing at
  // all, not even the end marker.
  if (message.author.kind == AuthorKind::Model && !message.content.empty()) {
    Message end;
    end.author = Author{AuthorKind::Model, std::nullopt};
    end.channel_enum = MessageChannel::Main;
    end.content = make_shared_content(ModelEndSampling{});
    out.push_back(std::move(end));
  }
}

std::vector<Message> to_messages(const OpenAIMessage& message) {
  std::vector<Message> out;
  // One slot per part plus one for a possible end marker.
  out.reserve(message.content.size() + 1);
  append_flattened(message, out);
  return out;
}

namespace {

// Whether `message` may join the open turn `group`; a Model turn without a name takes
// the joining message's name.
bool joins(OpenAIMessage& group, const Message& message) {
  const Author& author = message.author;
  // Tool messages never join a turn, so each tool result keeps its own tool_call_id.
  if (author.kind != group.author.kind || author.kind == AuthorKind::Tool) return false;
  std::optional<std::string>& name = group.author.name;
  if (author.kind == AuthorKind::Model) {
    // Example: a turn named "a" meets a message with no name and it joins; a later message named
    // "b" conflicts and opens a new turn.
    if (name && author.name && *name != *author.name) return false;
    if (!name) name = author.name;
    return true;
  }
  return name == author.name;
}

OpenAIMessage open_turn(const Message& message) {
  OpenAIMessage turn;
  turn.author = message.author;
  turn.channel = message.channel;
  if (message.message_metadata) turn.tool_call_id = message.message_metadata->tool_call_id;
  turn.content.push_back(*message.content);
  return turn;
}

void close_turn(std::optional<OpenAIMessage>& group, std::vector<OpenAIMessage>& out) {
  if (!group) return;
  // Set only on close, from the author name the turn opened with.
  if (group->author.kind == AuthorKind::Tool) group->tool_name = group->author.name;
  out.push_back(std::move(*group));
  group.reset();
}

}  // namespace

std::vector<OpenAIMessage> from_messages(const std::vector<Message>& messages) {
  std::vector<OpenAIMessage> out;
  std::optional<OpenAIMessage> group;
  for (const Message& message : messages) {
    // The marker closes the turn (a no-op with none open) and is not kept, so two Model stretches
    // split by it stay two turns.
    if (std::holds_alternative<ModelEndSampling>(*message.content)) {
      close_turn(group, out);
      continue;
    }
    if (group && joins(*group, message)) {
      group->content.push_back(*message.content);
      continue;
    }
    // Closing before opening keeps at most one turn open and the output in message order.
    close_turn(group, out);
    group = open_turn(message);
  }
  // Flushes a turn that was still open when the list ended without a marker.
  close_turn(group, out);
  return out;
}

}  // namespace druvo::chat
