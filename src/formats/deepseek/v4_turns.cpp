/*
 * Turns DeepSeek V4 / V4.1 messages into plain data before any token is written.
 * collect_v4_tool_specs reads each tool declaration's parameters as JSON. group_v4_turns drops
 * those declarations and folds the remaining messages into system, user and assistant turns, with
 * add_user_item deciding which user and tool messages merge into one item. last_query_turn and
 * v4_tool_call_ids feed the renderer, and order_v4_tool_results puts one user turn's results into
 * the order of the calls they answer. The version changes how items merge and which turns count as
 * queries.
 */
#include "formats/deepseek/v4_turns.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/panic.h"

namespace druvo::formats::deepseek {

namespace {

// The id exists only when both metadata layers are present; a message lacking either has no id,
// and two id-less messages compare equal when items are merged.
std::optional<std::uint64_t> message_id_of(const Message& message) {
  if (!message.message_metadata || !message.message_metadata->product_metadata) return std::nullopt;
  return message.message_metadata->product_metadata->message_id;
}

std::optional<std::string> tool_call_id_of(const Message& message) {
  if (!message.message_metadata) return std::nullopt;
  return message.message_metadata->tool_call_id;
}

RenderError unsupported(const chat::Content& content) {
  return RenderError::unsupported_content_type(chat::debug_text(content));
}

// The text of a system, user or tool message: Text and ToolError only.
RenderResult<const std::string*> plain_text(const Message& message) {
  // The returned pointer points into the message's own content, so it stays valid only while that
  // content lives.
  const chat::Content& content = *message.content;
  if (const auto* text = std::get_if<chat::Text>(&content)) return &text->text;
  if (const auto* error = std::get_if<chat::ToolError>(&content)) return &error->text;
  return std::unexpected(unsupported(content));
}

bool is_user_side(const Message& message) {
  return message.author.kind == chat::AuthorKind::User || message.author.kind == chat::AuthorKind::Tool;
}

// Adds one message of a user run to the turn's items.
void add_user_item(DeepSeekV4Version version, std::vector<DeepSeekV4UserItem>& items, const Message& message,
                   const std::string& text) {
  const auto message_id = message_id_of(message);
  const bool v41 = version == DeepSeekV4Version::V41;
  if (message.author.kind == chat::AuthorKind::User) {
    // In V4 a user message always joins a directly preceding user text; in V4.1 only when the
    // message ids match. With texts a, b, c and ids 7, 7, 8 this gives "ab" and "c". A tool result
    // in between stops the merge, because the last item is then not a user text.
    if (!items.empty()) {
      if (auto* last = std::get_if<DeepSeekV4UserText>(&items.back())) {
        if (!v41 || last->message_id == message_id) {
          last->text += text;
          return;
        }
      }
    }
    items.emplace_back(DeepSeekV4UserText{message_id, text});
    return;
  }
  auto tool_call_id = tool_call_id_of(message);
  // Tool messages merge only in V4.1, only when a message id is present, and only into a directly
  // preceding result with the same id and tool-call id; in V4 every tool message is its own item.
  if (v41 && message_id && !items.empty()) {
    if (auto* last = std::get_if<DeepSeekV4ToolResult>(&items.back())) {
      if (last->message_id == message_id && last->tool_call_id == tool_call_id) {
        last->text += text;
        return;
      }
    }
  }
  items.emplace_back(DeepSeekV4ToolResult{message_id, text, std::move(tool_call_id)});
}

}  // namespace

RenderResult<std::optional<std::vector<DeepSeekV4ToolSpec>>> collect_v4_tool_specs(std::span<const Message> messages) {
  std::vector<DeepSeekV4ToolSpec> specs;
  for (const auto& message : messages) {
    const auto* declare = std::get_if<chat::ToolDeclareJson>(message.content.get());
    if (declare == nullptr) continue;
    for (const auto& spec : declare->tool_specs) {
      // An empty parameters text is read as an empty object; the first text that fails to parse
      // fails the whole collection.
      std::string text = spec.parameters.empty() ? std::string("{}") : spec.parameters;
      auto parsed = base::read_json(text);
      if (!parsed) {
        return std::unexpected(RenderError::other(
            fmt::format("invalid parameters JSON for tool {}: {}", spec.name, parsed.error().to_text())));
      }
      specs.push_back(DeepSeekV4ToolSpec{spec.name, spec.description, std::move(text), std::move(*parsed)});
    }
  }
  if (specs.empty()) return std::optional<std::vector<DeepSeekV4ToolSpec>>{};
  return std::optional<std::vector<DeepSeekV4ToolSpec>>(std::move(specs));
}

RenderResult<std::vector<DeepSeekV4Turn>> group_v4_turns(DeepSeekV4Version version,
                                                         std::span<const Message> messages) {
  // Declarations are filtered out first so they neither start a turn nor split a run; kept holds
  // pointers into messages, which must outlive this function's loop.
  std::vector<const Message*> kept;
  kept.reserve(messages.size());
  for (const auto& message : messages) {
    if (!std::holds_alternative<chat::ToolDeclareJson>(*message.content)) kept.push_back(&message);
  }

  std::vector<DeepSeekV4Turn> turns;
  std::size_t i = 0;
  while (i < kept.size()) {
    const Message& first = *kept[i];
    if (first.author.kind == chat::AuthorKind::System) {
      auto text = plain_text(first);
      if (!text) return std::unexpected(std::move(text.error()));
      turns.emplace_back(DeepSeekV4SystemTurn{**text});
      ++i;
    } else if (is_user_side(first)) {
      DeepSeekV4UserTurn turn;
      // The run ends at the first message that is neither user nor tool; each message in it must
      // be Text or ToolError.
      for (; i < kept.size() && is_user_side(*kept[i]); ++i) {
        auto text = plain_text(*kept[i]);
        if (!text) return std::unexpected(std::move(text.error()));
        add_user_item(version, turn.items, *kept[i], **text);
      }
      turns.emplace_back(std::move(turn));
    } else {
      // A turn opens with the first model message that is not an end of sampling; an end
      // of sampling closes it, and one with no open turn produces nothing.
      std::optional<DeepSeekV4AssistantTurn> open;
      // Example: Text "a", Thinking "r", ModelEndSampling, Text "b" gives two turns, {reasoning
      // "r", content "a"} and {content "b"}. Texts and thinking within one turn are concatenated
      // with no separator.
      for (; i < kept.size() && kept[i]->author.kind == chat::AuthorKind::Model; ++i) {
        const chat::Content& content = *kept[i]->content;
        if (std::holds_alternative<chat::ModelEndSampling>(content)) {
          if (open) turns.emplace_back(std::move(*open));
          open.reset();
          continue;
        }
        if (!open) open.emplace();
        if (const auto* text = std::get_if<chat::Text>(&content)) {
          open->content += text->text;
        } else if (const auto* thinking = std::get_if<chat::Thinking>(&content)) {
          open->reasoning += thinking->text;
        } else if (const auto* call = std::get_if<chat::InvokeTool>(&content); call != nullptr && !call->text) {
          open->tool_calls.push_back(
              DeepSeekV4ToolCall{call->name, call->args, call->metadata, call->tool_call_id, call->headerless});
        } else {
          return std::unexpected(unsupported(content));
        }
      }
      if (open) turns.emplace_back(std::move(*open));
    }
  }
  return turns;
}

std::optional<std::size_t> last_query_turn(DeepSeekV4Version version, std::span<const DeepSeekV4Turn> turns) {
  // Scans from the end. Because of the i > 0 check, a V4.1 system turn at index 0 never counts:
  // [System] gives nothing, while [User, System] gives 1.
  for (std::size_t i = turns.size(); i-- > 0;) {
    if (std::holds_alternative<DeepSeekV4UserTurn>(turns[i])) return i;
    if (version == DeepSeekV4Version::V41 && i > 0 && std::holds_alternative<DeepSeekV4SystemTurn>(turns[i])) {
      return i;
    }
  }
  return std::nullopt;
}

std::vector<std::string> v4_tool_call_ids(const DeepSeekV4AssistantTurn& turn) {
  std::vector<std::string> ids;
  ids.reserve(turn.tool_calls.size());
  for (const auto& call : turn.tool_calls) ids.push_back(call.tool_call_id.value_or(""));
  return ids;
}

void order_v4_tool_results(std::vector<DeepSeekV4UserItem>& items, std::span<const std::string> call_ids) {
  std::vector<std::size_t> places;
  std::vector<std::pair<std::size_t, DeepSeekV4ToolResult>> keyed;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto* result = std::get_if<DeepSeekV4ToolResult>(&items[i]);
    if (result == nullptr) continue;
    // A result with no id, or with an id not among the calls, gets key 0 and sorts together with
    // the first call's results.
    std::size_t key = 0;
    if (result->tool_call_id) {
      const auto found = std::find(call_ids.begin(), call_ids.end(), *result->tool_call_id);
      if (found != call_ids.end()) key = static_cast<std::size_t>(found - call_ids.begin());
    }
    places.push_back(i);
    keyed.emplace_back(key, std::move(*result));
  }
  // The stable sort keeps message order among equal keys, and the results then go back into the
  // slots they came from. Example: [R(c2), T, R(c1)] with ids [c1, c2] gives keys 1 and 0 and
  // becomes [R(c1), T, R(c2)].
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto next = keyed.begin();
  for (std::size_t place : places) {
    if (next == keyed.end()) panic("one result per tool block");
    items[place] = std::move(next->second);
    ++next;
  }
}

}  // namespace druvo::formats::deepseek
