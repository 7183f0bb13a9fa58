/*
 * Turns chat messages into Harmony render segments and token spans, and supplies the SFT hooks
 * built on them. A pre-pass groups messages by author into user, tool-result and model-turn items,
 * resolves the tool names for tool results and turns structured tool calls into JSON argument
 * text. render_harmony_conversation then writes the system and developer headers (unless
 * continuing) and one Harmony message per user group, tool result and kept model part.
 * encode_segments turns the segments into coalesced token spans. The SFT hooks reuse the same
 * rendering in continuation mode and take a run's weight from its first model turn.
 */
#include "formats/harmony/renderer.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <memory>
#include <utility>

#include "base/debug_text.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/panic.h"
#include "chat/sft.h"
#include "formats/harmony/parser.h"
#include "formats/harmony/tools_namespace.h"

namespace druvo::formats::harmony {

using chat::AuthorKind;

namespace {

// This order sets the order of the ids from stop() and stop_token_ids(). "call" is listed so that
// sampling also halts after a tool call, not only at a turn end.
constexpr std::string_view kStopTokenNames[] = {"return", "call", "endoftext"};

// Helpers that build segments: a special token by bare name, or literal text. The names become ids
// only when the segments are encoded.
chat::SpecialTokenSegment special(std::string_view name) { return {std::string(name)}; }
chat::TextSegment text(std::string value) { return {std::move(value)}; }

}  // namespace

// --- Reasoning effort ---------------------------------------------------------------

RenderResult<HarmonyReasoningEffort> parse_harmony_reasoning_effort(std::string_view value) {
  // The match is exact, so "Low" or " low" falls through to the error.
  if (value == "low") return HarmonyReasoningEffort::Low;
  if (value == "medium") return HarmonyReasoningEffort::Medium;
  if (value == "high") return HarmonyReasoningEffort::High;
  return std::unexpected(RenderError::other(
      fmt::format("Harmony reasoning effort must be low, medium, or high; got {}", base::debug_quoted(value))));
}

RenderResult<void> check_harmony_current_date(std::string_view date) {
  // Only emptiness is checked; any other text is printed as given.
  if (date.empty()) return std::unexpected(RenderError::other("Harmony current_date must not be empty"));
  return {};
}

// --- Pre-pass -------------------------------------------------------------------------

RenderResult<std::string> join_harmony_texts(std::span<const Message* const> messages, std::string_view context) {
  // An empty span yields the empty string.
  std::string out;
  for (const Message* message : messages) {
    const chat::Content& content = *message->content;
    // A ToolError's text is appended just like plain text, so an error result renders as ordinary
    // result text.
    if (const auto* t = std::get_if<chat::Text>(&content)) {
      out += t->text;
    } else if (const auto* e = std::get_if<chat::ToolError>(&content)) {
      out += e->text;
    } else {
      // The first unsupported message aborts the whole join, and the text gathered so far is
      // discarded.
      return std::unexpected(RenderError::unsupported_content_type(
          fmt::format("Harmony cannot render {} as {}", chat::debug_text(content), context)));
    }
  }
  return out;
}

namespace {

// The arguments of a structured tool call as one JSON object in argument order (a
// repeated name replaces the value in its first position), written as compact JSON and
// re-spaced by the stable JSON writer.
RenderResult<std::string> tool_call_arguments(const chat::InvokeTool& call) {
  base::JsonObject object;
  for (const chat::ToolArg& arg : call.args) {
    // Each argument value is itself JSON text; one that fails to parse aborts the call with that
    // JSON error.
    auto value = base::read_json(arg.value);
    if (!value) return std::unexpected(RenderError::from_json_error(value.error()));
    object.insert_or_assign(arg.name, std::move(*value));
  }
  return base::to_python_json_text(base::to_compact_json(base::JsonValue(std::move(object))));
}

// State carried across groups in conversation order. A tool group can only resolve names against
// model turns processed before it. tool_by_call_id maps call ids to tool names; last_tool_name is
// the one tool that the latest model turn called.
struct PrePass {
  std::map<std::string, std::string, std::less<>> tool_by_call_id;
  std::optional<std::string> last_tool_name;
  HarmonyMessages out;

  std::expected<void, RenderError> tool_group(const Message& message) {
    std::optional<std::string> name;
    // Resolution order: the author name, then the call-id lookup, then the last tool name. A call
    // id that is present but unknown does not fall back to last_tool_name; the name stays empty
    // and the result fails.
    if (message.author.name.has_value()) {
      name = message.author.name;
    } else if (message.message_metadata.has_value() && message.message_metadata->tool_call_id.has_value()) {
      auto it = tool_by_call_id.find(*message.message_metadata->tool_call_id);
      if (it != tool_by_call_id.end()) name = it->second;
    } else {
      name = last_tool_name;
    }
    if (!name.has_value()) {
      return std::unexpected(RenderError::other("Harmony tool result has no resolvable tool name"));
    }
    // Tool messages never join a group (see render_harmony_messages), so the group's single
    // message is all there is to join.
    const Message* one[] = {&message};
    auto joined = join_harmony_texts(one, "tool result");
    if (!joined) return std::unexpected(std::move(joined.error()));
    out.items.push_back(ToolResult{std::move(*name), std::move(*joined)});
    return {};
  }

  std::expected<void, RenderError> model_group(std::span<const Message* const> group) {
    ModelTurn turn;
    std::optional<std::string> shared_tool;
    bool any_call = false;
    bool names_differ = false;
    for (const Message* message : group) {
      const chat::Content& content = *message->content;
      if (std::holds_alternative<chat::ModelEndSampling>(content)) continue;
      // The turn's weight comes from the messages that carry content: a closing
      // end-sampling message only caps the stop token.
      const float w = chat::loss_weight(*message);
      // The weight starts at 0.0, so negative weights never lower it. Example: weights 0.5, NaN,
      // 1.0 give 1.0; weights that are all -1.0 leave 0.0.
      if (!std::isnan(w) && w > turn.weight) turn.weight = w;

      if (const auto* t = std::get_if<chat::Text>(&content)) {
        // Adjacent texts merge. Example: Text "a", Text "b", Thinking "c", Text "d" give Final
        // "ab", Analysis "c", Final "d".
        if (!turn.parts.empty() && std::holds_alternative<FinalText>(turn.parts.back())) {
          std::get<FinalText>(turn.parts.back()).text += t->text;
        } else {
          turn.parts.push_back(FinalText{t->text});
        }
      } else if (const auto* th = std::get_if<chat::Thinking>(&content)) {
        if (!turn.parts.empty() && std::holds_alternative<AnalysisText>(turn.parts.back())) {
          std::get<AnalysisText>(turn.parts.back()).text += th->text;
        } else {
          turn.parts.push_back(AnalysisText{th->text});
        }
      } else if (const auto* call = std::get_if<chat::InvokeTool>(&content)) {
        // Recording the id lets a later tool result that carries this id resolve to this name. A
        // reused id maps to the latest name.
        if (call->tool_call_id.has_value()) tool_by_call_id.insert_or_assign(*call->tool_call_id, call->name);
        if (call->text.has_value()) {
          return std::unexpected(RenderError::unsupported_content_type(
              fmt::format("Harmony cannot render text-form tool call {}", base::debug_quoted(call->name))));
        }
        auto arguments = tool_call_arguments(*call);
        if (!arguments) return std::unexpected(std::move(arguments.error()));
        turn.parts.push_back(ToolCall{call->name, std::move(*arguments)});
        if (!any_call) {
          shared_tool = call->name;
        } else if (shared_tool != call->name) {
          names_differ = true;
        }
        any_call = true;
      } else {
        return std::unexpected(RenderError::unsupported_content_type(
            fmt::format("Harmony cannot render {} in a model turn", chat::debug_text(content))));
      }
    }
    // The name is kept only when every call in the turn names the same tool. Calls f, f give "f";
    // calls f, g, or no calls at all, clear it, so a following tool result with no name and no
    // call id fails.
    last_tool_name = (any_call && !names_differ) ? shared_tool : std::nullopt;
    out.items.push_back(std::move(turn));
    return {};
  }
};

}  // namespace

RenderResult<HarmonyMessages> render_harmony_messages(std::span<const Message> messages) {
  std::vector<std::vector<const Message*>> groups;
  for (const Message& message : messages) {
    // Declarations form no group and so do not split one: User, Declare, User is a single user
    // group. render_harmony_conversation gathers the declarations on its own.
    if (std::holds_alternative<chat::ToolDeclareJson>(*message.content)) continue;
    // Consecutive messages of one author kind share a group, except tool messages. Example: U U M
    // T T M gives [U U] [M] [T] [T] [M].
    const bool joins = !groups.empty() && message.author.kind != AuthorKind::Tool &&
                       groups.back().front()->author.kind == message.author.kind;
    if (joins) {
      groups.back().push_back(&message);
    } else {
      groups.push_back({&message});
    }
  }

  PrePass pass;
  for (std::size_t index = 0; index < groups.size(); ++index) {
    const std::vector<const Message*>& group = groups[index];
    switch (group.front()->author.kind) {
      case AuthorKind::User: {
        auto joined = join_harmony_texts(group, "user text");
        if (!joined) return std::unexpected(std::move(joined.error()));
        pass.out.items.push_back(UserText{std::move(*joined)});
        break;
      }
      case AuthorKind::System: {
        // `index` counts groups, so leading system messages (after any declarations) form the only
        // accepted system group. A system group adds no item, so item indices and group indices
        // can differ.
        if (index != 0) {
          return std::unexpected(RenderError::other("Harmony takes a system message only as the first message"));
        }
        auto joined = join_harmony_texts(group, "system instructions");
        if (!joined) return std::unexpected(std::move(joined.error()));
        pass.out.instructions = std::move(*joined);
        break;
      }
      case AuthorKind::Tool: {
        if (auto ok = pass.tool_group(*group.front()); !ok) return std::unexpected(std::move(ok.error()));
        break;
      }
      case AuthorKind::Model: {
        if (auto ok = pass.model_group(group); !ok) return std::unexpected(std::move(ok.error()));
        break;
      }
    }
  }
  return std::move(pass.out);
}

std::optional<HarmonyPart> harmony_filter_message_part(HarmonyPart part, bool keep_thinking, bool has_call) {
  if (std::holds_alternative<AnalysisText>(part)) {
    if (!keep_thinking) return std::nullopt;
    return part;
  }
  // In a turn that calls a tool, a final text moves to the commentary channel; otherwise the part
  // is returned unchanged.
  if (auto* final_text = std::get_if<FinalText>(&part); final_text != nullptr && has_call) {
    return CommentaryText{std::move(final_text->text)};
  }
  return part;
}

// --- Renderer -------------------------------------------------------------------------

GptOssRenderer::GptOssRenderer(tokenizers::SharedTokenizer tokenizer, HarmonyReasoningEffort reasoning_effort,
                               std::string current_date, std::optional<std::string> model_identity)
    : ChatRenderer("druvo_harmony::renderer::GptOssRenderer"),
      tokenizer_(std::move(tokenizer)),
      reasoning_effort_(reasoning_effort),
      current_date_(std::move(current_date)),
      model_identity_(std::move(model_identity)) {}

RenderResult<std::vector<RenderSegment>> GptOssRenderer::render_harmony_conversation(std::span<const Message> messages,
                                                                                     bool continuation) const {
  // Specs from every declaration are gathered in message order, with duplicates kept.
  std::vector<chat::ToolSpecJson> tools;
  for (const Message& message : messages) {
    if (const auto* declare = std::get_if<chat::ToolDeclareJson>(&*message.content)) {
      tools.insert(tools.end(), declare->tool_specs.begin(), declare->tool_specs.end());
    }
  }
  auto pre = render_harmony_messages(messages);
  if (!pre) return std::unexpected(std::move(pre.error()));

  std::vector<RenderSegment> out;
  // A continuation follows a prompt that already holds these headers, so they are written only for
  // a full conversation.
  if (!continuation) {
    std::string body = model_identity_.has_value() ? *model_identity_ : std::string(kDefaultIdentity);
    body += "\nKnowledge cutoff: ";
    body += "2024-06";
    body += "\nCurrent date: ";
    body += current_date_;
    body += "\n\nReasoning: ";
    body += as_str(reasoning_effort_);
    body += "\n\n";
    body += "# Valid channels: analysis, commentary, final. Channel must be included for every message.";
    if (!tools.empty()) body += "\nCalls to these tools must go to the commentary channel: 'functions'.";
    out.insert(out.end(), {special("start"), text("system"), special("message"), text(std::move(body)), special("end")});

    std::string developer;
    // An empty instructions string adds no section. With neither instructions nor tools, the
    // developer message is left out.
    if (pre->instructions.has_value() && !pre->instructions->empty()) {
      developer += "# Instructions\n\n";
      developer += *pre->instructions;
      developer += "\n\n";
    }
    if (!tools.empty()) {
      auto ns = render_harmony_tools_namespace(tools);
      if (!ns) return std::unexpected(std::move(ns.error()));
      developer += "# Tools\n\n";
      developer += *ns;
    }
    if (!developer.empty()) {
      out.insert(out.end(),
                 {special("start"), text("developer"), special("message"), text(std::move(developer)), special("end")});
    }
  }

  const std::vector<HarmonyItem>& items = pre->items;
  auto has_tool_call = [](const ModelTurn& turn) {
    for (const HarmonyPart& part : turn.parts) {
      if (std::holds_alternative<ToolCall>(part)) return true;
    }
    return false;
  };
  // The index of the last model turn that makes no tool call, meaning the last plain answer.
  std::optional<std::size_t> history_point;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (const auto* turn = std::get_if<ModelTurn>(&items[i]); turn != nullptr && !has_tool_call(*turn)) {
      history_point = i;
    }
  }
  // With no items the loop below never runs, so the 0 is never read.
  const std::size_t last = items.empty() ? 0 : items.size() - 1;
  // In continuation the prompt already ends with [start]assistant, so the first model part writes
  // no [start] or role. A call only appends " to=functions.name" to that open header.
  bool first_part = continuation;

  for (std::size_t i = 0; i < items.size(); ++i) {
    if (const auto* user = std::get_if<UserText>(&items[i])) {
      out.insert(out.end(), {special("start"), text("user"), special("message"), text(user->text), special("end")});
      continue;
    }
    if (const auto* result = std::get_if<ToolResult>(&items[i])) {
      out.insert(out.end(), {special("start"), text(fmt::format("functions.{} to=assistant", result->name)),
                             special("channel"), text("commentary"), special("message"),
                             text(base::json_string_literal(result->text)), special("end")});
      continue;
    }
    const ModelTurn& turn = std::get<ModelTurn>(items[i]);
    const bool final_last = continuation && i == last;
    const bool has_call = has_tool_call(turn);
    // Example: items M0 (call), U, M2 (plain), M3 (call) give history_point 2. M3 keeps its
    // thinking; M0 and M2 drop it unless the turn is the continuation's last. With no plain turn,
    // every calling turn keeps it.
    const bool keep_thinking =
        final_last || (has_call && (!history_point.has_value() || i >= *history_point));

    std::vector<HarmonyPart> parts;
    for (const HarmonyPart& part : turn.parts) {
      if (auto kept = harmony_filter_message_part(part, keep_thinking, has_call)) parts.push_back(std::move(*kept));
    }
    // A turn without calls always ends in a final message; an empty one is added when filtering
    // left none, for example in a turn that held only thinking.
    if (!has_call) {
      bool has_final = false;
      for (const HarmonyPart& part : parts) has_final = has_final || std::holds_alternative<FinalText>(part);
      if (!has_final) parts.push_back(FinalText{});
    }

    for (std::size_t j = 0; j < parts.size(); ++j) {
      const HarmonyPart& part = parts[j];
      const auto* call = std::get_if<ToolCall>(&part);
      if (first_part) {
        if (call != nullptr) out.push_back(text(fmt::format(" to=functions.{}", call->name)));
        first_part = false;
      } else {
        out.push_back(special("start"));
        out.push_back(text(call != nullptr ? fmt::format("assistant to=functions.{}", call->name)
                                           : std::string("assistant")));
      }
      out.push_back(special("channel"));
      if (const auto* analysis = std::get_if<AnalysisText>(&part)) {
        out.insert(out.end(), {text("analysis"), special("message"), text(analysis->text)});
      } else if (const auto* final_text = std::get_if<FinalText>(&part)) {
        out.insert(out.end(), {text("final"), special("message"), text(final_text->text)});
      } else if (const auto* commentary = std::get_if<CommentaryText>(&part)) {
        out.insert(out.end(), {text("commentary"), special("message"), text(commentary->text)});
      } else {
        // Only ToolCall reaches this branch, so `call` is non-null here.
        out.insert(out.end(), {text("commentary json"), special("message"), text(call->arguments)});
      }
      // Calls end with [call]. Only the last part of the last item in a continuation ends with
      // [return]; every other part ends with [end].
      if (call != nullptr) {
        out.push_back(special("call"));
      } else if (final_last && j + 1 == parts.size()) {
        out.push_back(special("return"));
      } else {
        out.push_back(special("end"));
      }
    }
  }
  return out;
}

RenderResult<std::vector<TokenSpan>> GptOssRenderer::encode_segments(const std::vector<RenderSegment>& segments) const {
  auto spans = chat::encode_contents_to_token_spans(*tokenizer_, chat::MediaEncoders{}, segments);
  // An encoding error is passed through unchanged. Only a success is coalesced.
  if (!spans) return spans;
  return chat::coalesce_token_spans(std::move(*spans));
}

std::vector<std::uint32_t> GptOssRenderer::special_token_ids(std::span<const std::string_view> names) const {
  std::vector<std::uint32_t> ids;
  ids.reserve(names.size());
  for (std::string_view name : names) {
    auto id = tokenizer_->encode_special(name);
    // A missing special token stops the process rather than returning an error. The ids come back
    // in the order of `names`.
    if (!id) druvo::panic(fmt::format("Harmony token exists: {}", id.error().debug()));
    ids.push_back(*id);
  }
  return ids;
}

RenderResult<std::vector<TokenSpan>> GptOssRenderer::render(std::span<const Message> messages) const {
  auto segments = render_harmony_conversation(messages, false);
  if (!segments) return std::unexpected(std::move(segments.error()));
  return encode_segments(*segments);
}

RenderResult<render::ChatParser> GptOssRenderer::new_parser() const {
  // Each call builds a fresh parser that shares this renderer's tokenizer.
  return render::ChatParser(std::make_unique<HarmonyStreamingParser>(tokenizer_));
}

render::StopCondition GptOssRenderer::stop() const {
  return render::StopCondition::token_ids(special_token_ids(kStopTokenNames));
}

RenderResult<std::vector<TokenSpan>> GptOssRenderer::generation_prefix() const {
  // The same [start]assistant header that continuation rendering assumes is already in place.
  return encode_segments({special("start"), text("assistant")});
}

bool GptOssRenderer::message_loss_weight(const Message& message) const {
  return render::trained_by_loss_weight(message);
}

RenderResult<std::vector<chat::TrainingExample>> GptOssRenderer::render_for_sft(std::span<const Message> messages) const {
  return chat::build_sft_examples(HarmonySftHooks(*this), messages);
}

// --- SFT hooks ------------------------------------------------------------------------

RenderResult<std::vector<TokenSpan>> HarmonySftHooks::render_action(std::span<const Message>,
                                                                    std::span<const Message> run) const {
  // The context is not rendered; the run alone is written in continuation mode, with no system or
  // developer headers.
  auto segments = harmony_.render_harmony_conversation(run, true);
  if (!segments) return std::unexpected(std::move(segments.error()));
  return harmony_.encode_segments(*segments);
}

RenderResult<std::optional<float>> HarmonySftHooks::action_weight(std::span<const Message> run) const {
  auto pre = render_harmony_messages(run);
  if (!pre) return std::unexpected(std::move(pre.error()));
  // Only the first model turn counts; later turns in the run do not change the weight.
  for (const HarmonyItem& item : pre->items) {
    if (const auto* turn = std::get_if<ModelTurn>(&item)) return std::optional<float>{turn->weight};
  }
  return std::optional<float>{0.0f};
}

std::vector<float> HarmonySftHooks::action_token_weights(const std::vector<TokenSpan>& action) const {
  // Each token gets 1.0, so the run's scale comes entirely from action_weight.
  return std::vector<float>(chat::token_spans_count(action), 1.0f);
}

std::optional<std::vector<std::uint32_t>> HarmonySftHooks::stop_token_ids() const {
  return harmony_.special_token_ids(kStopTokenNames);
}

}  // namespace druvo::formats::harmony
