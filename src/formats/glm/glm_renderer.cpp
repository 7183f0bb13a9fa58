/*
 * Turns a chat message list into GLM prompt segments and tokens, and builds the matching stop
 * condition and streaming parser. prepare_glm_turns groups consecutive messages into system, user,
 * tool and model turns. render_glm_conversation writes those turns through SegmentWriter as
 * weighted segments, preceded when needed by an opening block with the effort line and the
 * declared tools. render tokenizes the segments, and render_for_completion appends the
 * assistant/<think> generation prefix. render_for_sft spreads each segment's loss weight over its
 * tokens and adds a closing endoftext when the last turn is the model's. Tool declarations never
 * become turns; they feed only the tools section and the parser's parameter-type table.
 */
#include "formats/glm/glm_renderer.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "base/json.h"
#include "base/json_write.h"
#include "base/panic.h"
#include "chat/sft.h"
#include "chat/tool_schema.h"
#include "formats/glm/glm_parser.h"
#include "formats/glm/schema_text.h"
#include "formats/glm/text_util.h"

namespace druvo::formats::glm {

namespace {

// The effort line written right after the opening "system" special; glm_effort_text picks one of
// these three per variant and index.
constexpr std::string_view kEffortHigh = "Reasoning Effort: High";
constexpr std::string_view kEffortLow = "Reasoning Effort: Low";
constexpr std::string_view kEffortMax = "Reasoning Effort: Max";

// Written in place of image content for non-Flash variants; the Flash variant rejects such content
// in visible_text instead.
constexpr std::string_view kImageReminder =
    "<reminder>You are unable to process this image because you don't have multi-modal input ability. Try "
    "different methods.</reminder>";
constexpr std::string_view kAudioReminder =
    "<reminder>You are unable to process this audio because you don't have multi-modal input ability. Try "
    "different methods.</reminder>";

// The intro and outro wrap the per-tool JSON lines; the outro is followed by an example call that
// render_glm_conversation builds from real specials and placeholder text.
constexpr std::string_view kToolsIntro =
    "\n# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided with "
    "function signatures within <tools></tools> XML tags:\n<tools>\n";
constexpr std::string_view kToolsOutro =
    "</tools>\n\nFor each function call, output the function name and arguments within the following XML "
    "format:\n";

// The larger of the two; a NaN weight never replaces the running value.
float larger_weight(float current, float weight) {
  if (std::isnan(weight)) return current;
  // Example: content_weight starts at 0.0, and messages weighted 0.5 then 1.0 leave 1.0; if every
  // message is negative, the turn keeps 0.0.
  return weight > current ? weight : current;
}

// Appends with the push rule: empty texts are skipped, a text joins a preceding text of
// exactly the same weight, everything else is a new entry.
class SegmentWriter {
 public:
  void text(std::string_view text, float weight) {
    if (text.empty()) return;
    if (!out_.empty()) {
      auto& last = out_.back();
      // Equality is exact, so 1.0 and 0.999 stay separate entries, and NaN-weighted texts never
      // merge because NaN never equals itself.
      if (auto* prev = std::get_if<chat::TextSegment>(&last.segment); prev != nullptr && last.weight == weight) {
        prev->text.append(text);
        return;
      }
    }
    out_.push_back(WeightedSegment{chat::TextSegment{std::string(text)}, weight});
  }
  // Specials never merge with anything, so each stays its own entry and encodes as a single
  // special token.
  void special(std::string_view name, float weight) {
    out_.push_back(WeightedSegment{chat::SpecialTokenSegment{std::string(name)}, weight});
  }
  // Returned by mutable reference so render_glm_conversation can move the vector out instead of
  // copying it.
  std::vector<WeightedSegment>& segments() { return out_; }

 private:
  std::vector<WeightedSegment> out_;
};

// The visible text of a message in a system, user or tool turn.
RenderResult<std::string> visible_text(const Message& message, bool is_flash) {
  // Dereferenced without a check, so every message reaching this point must carry content.
  const chat::Content& content = *message.content;
  if (const auto* text = std::get_if<chat::Text>(&content)) return text->text;
  // A tool error is rendered as plain text, indistinguishable from successful tool output.
  if (const auto* error = std::get_if<chat::ToolError>(&content)) return error->text;
  if (std::holds_alternative<chat::ImagePointer>(content)) {
    if (is_flash) return std::unexpected(RenderError::unsupported_content_type("GLM-5.3-Flash cannot render image content"));
    return std::string(kImageReminder);
  }
  if (std::holds_alternative<chat::AudioPointer>(content)) {
    if (is_flash) return std::unexpected(RenderError::unsupported_content_type("GLM-5.3-Flash cannot render audio content"));
    return std::string(kAudioReminder);
  }
  // Any other content kind, such as thinking or a tool call in a non-model turn, fails the whole
  // render.
  return std::unexpected(RenderError::unsupported_content_type(
      fmt::format("GLM cannot render {} as visible text", chat::debug_text(content))));
}

// A message opens a new turn after an end-of-sampling marker, for every tool message (so each tool
// result is its own turn), and when its author kind differs from the group's first message.
// Example: user, user, model, model(end), model gives [user, user], [model, model(end)], [model].
bool starts_new_group(const std::vector<const Message*>& group, const Message& message) {
  if (group.empty()) return true;
  if (std::holds_alternative<chat::ModelEndSampling>(*group.back()->content)) return true;
  if (message.author.kind == chat::AuthorKind::Tool) return true;
  return message.author.kind != group.front()->author.kind;
}

// Writes one call as specials and text, all at the turn's content weight. A JSON string argument
// is written raw without quotes, while any other value is trimmed and converted by
// to_python_json_text. Example: "\"Paris\"" becomes Paris and 3 stays 3. An unreadable argument
// fails the render.
RenderResult<void> push_tool_call(SegmentWriter& out, const chat::InvokeTool& call, float weight) {
  if (call.text) {
    return std::unexpected(RenderError::unsupported_content_type("GLM cannot render text-form tool calls"));
  }
  out.special("<tool_call>", weight);
  out.text(call.name, weight);
  for (const auto& arg : call.args) {
    auto value = base::read_json(arg.value);
    if (!value) return std::unexpected(RenderError::from_json_error(value.error()));
    std::string text;
    if (const auto* s = value->as_string()) {
      text = *s;
    } else {
      text = base::to_python_json_text(trim_white_space(arg.value));
    }
    out.special("<arg_key>", weight);
    out.text(arg.name, weight);
    out.special("</arg_key>", weight);
    out.special("<arg_value>", weight);
    out.text(text, weight);
    out.special("</arg_value>", weight);
  }
  out.special("</tool_call>", weight);
  return {};
}

// Gathers the specs of every tool declaration in message order, keeping duplicates; std::get_if
// returns null for a null content pointer, so a message without content is skipped.
std::vector<chat::ToolSpecJson> declared_tools(std::span<const Message> messages) {
  std::vector<chat::ToolSpecJson> tools;
  for (const auto& message : messages) {
    if (const auto* declare = std::get_if<chat::ToolDeclareJson>(message.content.get())) {
      tools.insert(tools.end(), declare->tool_specs.begin(), declare->tool_specs.end());
    }
  }
  return tools;
}

}  // namespace

std::optional<std::string_view> glm_effort_text(GlmVariant variant, std::uint32_t effort_index) {
  switch (variant) {
    case GlmVariant::Glm52:
      // Only the low bit counts: index 4 gives High, index 7 gives Max, and no index is rejected
      // for this variant.
      return (effort_index & 1u) == 0 ? kEffortHigh : kEffortMax;
    case GlmVariant::Glm53:
    case GlmVariant::Glm53Flash:
      switch (effort_index) {
        case 0:
          return kEffortLow;
        case 1:
          return kEffortHigh;
        case 2:
          return kEffortMax;
        // Indices 3 and above are not offered, and create turns that into an error.
        default:
          return std::nullopt;
      }
  }
  // Reached only for a variant value outside the enumerators listed.
  return std::nullopt;
}

RenderResult<std::vector<GlmTurn>> prepare_glm_turns(std::span<const Message> messages, bool clear_thinking,
                                                     bool is_flash) {
  std::vector<std::vector<const Message*>> groups;
  for (const auto& message : messages) {
    // Declarations are skipped before grouping, so they never split a turn: user, declaration,
    // user yields one user turn.
    if (std::holds_alternative<chat::ToolDeclareJson>(*message.content)) continue;
    if (groups.empty() || starts_new_group(groups.back(), message)) groups.emplace_back();
    groups.back().push_back(&message);
  }

  // Index of the last group opened by a user message; clear_thinking keeps reasoning only in model
  // turns after it.
  std::optional<std::size_t> last_user;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].front()->author.kind == chat::AuthorKind::User) last_user = i;
  }

  std::vector<GlmTurn> turns;
  turns.reserve(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto& group = groups[i];
    const chat::AuthorKind kind = group.front()->author.kind;
    // Non-model groups join their messages' visible texts with no separator; a tool group always
    // holds exactly one message.
    if (kind != chat::AuthorKind::Model) {
      std::string text;
      for (const Message* m : group) {
        auto part = visible_text(*m, is_flash);
        if (!part) return std::unexpected(std::move(part.error()));
        text += *part;
      }
      if (kind == chat::AuthorKind::System) {
        turns.emplace_back(GlmSystemTurn{std::move(text)});
      } else if (kind == chat::AuthorKind::User) {
        turns.emplace_back(GlmUserTurn{std::move(text)});
      } else {
        turns.emplace_back(GlmToolTurn{std::move(text)});
      }
      continue;
    }

    GlmModelTurn turn;
    std::string content;
    bool has_thinking = false;
    for (const Message* m : group) {
      const chat::Content& c = *m->content;
      if (const auto* text = std::get_if<chat::Text>(&c)) {
        content += text->text;
        // Text and tool calls share one content weight, the largest among those messages.
        turn.content_weight = larger_weight(turn.content_weight, chat::loss_weight(*m));
      } else if (const auto* thinking = std::get_if<chat::Thinking>(&c)) {
        turn.reasoning += thinking->text;
        turn.reasoning_weight = larger_weight(turn.reasoning_weight, chat::loss_weight(*m));
        has_thinking = true;
      } else if (std::holds_alternative<chat::ModelEndSampling>(c)) {
      } else if (const auto* call = std::get_if<chat::InvokeTool>(&c)) {
        turn.tool_calls.push_back(*call);
        turn.content_weight = larger_weight(turn.content_weight, chat::loss_weight(*m));
      } else {
        return std::unexpected(RenderError::unsupported_content_type(
            fmt::format("GLM cannot render {} in an assistant turn", chat::debug_text(c))));
      }
    }
    // Example: with clear_thinking on and groups user0, model1, user2, model3, model1 loses its
    // reasoning while model3 keeps it. A cleared turn keeps its reasoning_weight, but the empty
    // text writes no segment.
    const bool keep_reasoning = has_thinking && (!clear_thinking || !last_user || i > *last_user);
    if (!keep_reasoning) turn.reasoning.clear();
    // Only the answer is trimmed; reasoning keeps its white space exactly.
    turn.content = std::string(trim_white_space(content));
    // starts_new_group closes a group right after an end marker, so checking the last message is
    // enough.
    if (std::holds_alternative<chat::ModelEndSampling>(*group.back()->content)) {
      turn.end_weight = chat::loss_weight(*group.back());
    }
    turns.emplace_back(std::move(turn));
  }
  return turns;
}

// Example: name "f", description "d" and empty parameters give {"name": "f", "description": "d",
// "parameters": {}}. Non-empty parameters are parsed and printed in the fixed key order, and a
// parse failure fails the render.
RenderResult<std::string> render_glm_tool_list(const chat::ToolSpecJson& tool) {
  std::string parameters = "{}";
  if (!tool.parameters.empty()) {
    auto value = base::read_json(tool.parameters);
    if (!value) return std::unexpected(RenderError::from_json_error(value.error()));
    parameters = write_glm_schema_text(*value);
  }
  std::string line = "{\"name\": ";
  base::append_json_string(line, tool.name);
  line += ", \"description\": ";
  base::append_json_string(line, tool.description);
  line += ", \"parameters\": ";
  line += parameters;
  line += '}';
  return line;
}

// create passes a view of one of this file's constant effort strings, which stay valid for the
// program's lifetime.
GlmRenderer::GlmRenderer(tokenizers::SharedTokenizer tokenizer, std::string_view effort_text, bool clear_thinking,
                         bool is_flash)
    : render::ChatRenderer(std::string(kTypeName)),
      tokenizer_(std::move(tokenizer)),
      effort_text_(effort_text),
      clear_thinking_(clear_thinking),
      is_flash_(is_flash) {}

RenderResult<std::unique_ptr<GlmRenderer>> GlmRenderer::create(tokenizers::SharedTokenizer tokenizer,
                                                               GlmVariant variant, std::uint32_t effort_index,
                                                               bool clear_thinking) {
  const auto effort = glm_effort_text(variant, effort_index);
  if (!effort) {
    return std::unexpected(
        RenderError::other(fmt::format("GLM effort index {} is not offered by this variant", effort_index)));
  }
  // Only the Flash variant sets is_flash, which makes image and audio content an error.
  return std::unique_ptr<GlmRenderer>(
      new GlmRenderer(std::move(tokenizer), *effort, clear_thinking, variant == GlmVariant::Glm53Flash));
}

RenderResult<GlmConversation> GlmRenderer::render_glm_conversation(std::span<const Message> messages) const {
  const std::vector<chat::ToolSpecJson> tools = declared_tools(messages);
  auto turns = prepare_glm_turns(messages, clear_thinking_, is_flash_);
  if (!turns) return std::unexpected(std::move(turns.error()));

  // The opening block is written when tools are declared or any system or user turn exists; a
  // conversation of only model and tool turns starts directly at its first turn.
  bool opens = !tools.empty();
  for (const auto& turn : *turns) {
    if (std::holds_alternative<GlmSystemTurn>(turn) || std::holds_alternative<GlmUserTurn>(turn)) opens = true;
  }

  SegmentWriter out;
  if (opens) {
    // All prompt structure carries weight 0.0, so only model output is trained.
    out.special("[gMASK]", 0.0f);
    out.special("<sop>", 0.0f);
    out.special("system", 0.0f);
    out.text(effort_text_, 0.0f);
  }
  if (!tools.empty()) {
    // The tools section is a second "system" block that follows the effort line.
    out.special("system", 0.0f);
    out.text(kToolsIntro, 0.0f);
    for (const auto& tool : tools) {
      auto line = render_glm_tool_list(tool);
      if (!line) return std::unexpected(std::move(line.error()));
      out.text(*line, 0.0f);
      out.text("\n", 0.0f);
    }
    out.text(kToolsOutro, 0.0f);
    out.special("<tool_call>", 0.0f);
    out.text("{function-name}", 0.0f);
    for (std::string_view n : {"1", "2"}) {
      out.special("<arg_key>", 0.0f);
      out.text(fmt::format("{{arg-key-{}}}", n), 0.0f);
      out.special("</arg_key>", 0.0f);
      out.special("<arg_value>", 0.0f);
      out.text(fmt::format("{{arg-value-{}}}", n), 0.0f);
      out.special("</arg_value>", 0.0f);
    }
    out.text("...", 0.0f);
    out.special("</tool_call>", 0.0f);
  }

  // pending holds the closing weight of the preceding model turn and goes on the next "user" or
  // "observation" special, the token that ends that turn. A system turn discards it, since its
  // special is always weighted 0.0.
  std::optional<float> pending;
  bool previous_tool = false;
  for (const auto& turn : *turns) {
    if (const auto* system = std::get_if<GlmSystemTurn>(&turn)) {
      out.special("system", 0.0f);
      out.text(system->text, 0.0f);
      pending.reset();
      previous_tool = false;
    } else if (const auto* user = std::get_if<GlmUserTurn>(&turn)) {
      out.special("user", pending.value_or(0.0f));
      out.text(user->text, 0.0f);
      pending.reset();
      previous_tool = false;
    } else if (const auto* tool = std::get_if<GlmToolTurn>(&turn)) {
      // Consecutive tool turns share one "observation" special, each in its own <tool_response>
      // pair.
      if (!previous_tool) out.special("observation", pending.value_or(0.0f));
      out.special("<tool_response>", 0.0f);
      out.text(tool->text, 0.0f);
      out.special("</tool_response>", 0.0f);
      pending.reset();
      previous_tool = true;
    } else {
      const auto& model = std::get<GlmModelTurn>(turn);
      // Every assistant turn writes both <think> tags, even when its reasoning is empty or was
      // cleared.
      out.special("assistant", 0.0f);
      out.special("<think>", 0.0f);
      out.text(model.reasoning, model.reasoning_weight);
      // The closing </think> carries the content weight, so a trained answer also learns to close
      // its reasoning.
      out.special("</think>", model.content_weight);
      out.text(model.content, model.content_weight);
      for (const auto& call : model.tool_calls) {
        if (auto ok = push_tool_call(out, call, model.content_weight); !ok) return std::unexpected(std::move(ok.error()));
      }
      float closing = model.content_weight;
      // Example: content_weight 1.0 with end_weight 0.0 gives closing 0.0; a NaN or larger end
      // weight leaves the content weight.
      if (model.end_weight && !std::isnan(*model.end_weight) && *model.end_weight < closing) {
        closing = *model.end_weight;
      }
      pending = closing;
      previous_tool = false;
    }
  }
  // pending survives only when the last turn is a model turn, which is when render_for_sft appends
  // endoftext.
  return GlmConversation{std::move(out.segments()), pending};
}

std::array<tokenizers::TokenId, 3> GlmRenderer::glm_special_token_ids(
    const std::array<std::string_view, 3>& names) const {
  std::array<tokenizers::TokenId, 3> ids{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A name the tokenizer can't encode as a special panics instead of returning an error.
    auto id = tokenizer_->encode_special(names[i]);
    if (!id) panic(fmt::format("GLM token exists: {}", id.error().debug()));
    ids[i] = *id;
  }
  return ids;
}

RenderResult<std::vector<TokenSpan>> GlmRenderer::render(std::span<const Message> messages) const {
  auto conversation = render_glm_conversation(messages);
  if (!conversation) return std::unexpected(std::move(conversation.error()));
  std::vector<chat::RenderSegment> segments;
  segments.reserve(conversation->segments.size());
  // Weights are dropped here; only render_for_sft uses them.
  for (auto& s : conversation->segments) segments.push_back(std::move(s.segment));
  auto spans = chat::encode_contents_to_token_spans(*tokenizer_, chat::MediaEncoders{}, segments);
  if (!spans) return spans;
  return chat::coalesce_token_spans(std::move(*spans));
}

RenderResult<chat::ChatParser> GlmRenderer::new_parser() const {
  // The parser gets no parameter-type table, as no tools are known.
  return chat::ChatParser(std::make_unique<GlmStreamingParser>(tokenizer_, std::nullopt));
}

RenderResult<chat::ChatParser> GlmRenderer::new_parser_for_messages(std::span<const Message> messages) const {
  const std::vector<chat::ToolSpecJson> tools = declared_tools(messages);
  // Parameter types come from every declared tool, and a failure building the table fails parser
  // creation.
  auto table = chat::tool_param_types_for_glm(tools);
  if (!table) return std::unexpected(std::move(table.error()));
  chat::ChatParser parser(std::make_unique<GlmStreamingParser>(tokenizer_, std::move(*table)));
  // Seeded with the given messages so the parser's tool call ids take existing calls into account.
  parser.seed_tool_call_ids(messages);
  return parser;
}

render::StopCondition GlmRenderer::stop() const {
  // These are the tokens that can follow an assistant turn: endoftext closes the conversation, and
  // user or observation begin the next turn.
  const auto ids = glm_special_token_ids({"endoftext", "user", "observation"});
  return render::StopCondition::token_ids({ids.begin(), ids.end()});
}

RenderResult<std::vector<TokenSpan>> GlmRenderer::render_for_completion(std::span<const Message> messages) const {
  if (auto ok = chat::validate_invoke_tools(messages); !ok) return std::unexpected(std::move(ok.error()));
  auto turns = prepare_glm_turns(messages, clear_thinking_, is_flash_);
  if (!turns) return std::unexpected(std::move(turns.error()));
  // When no turns exist, for example only tool declarations, nothing is returned, not even the
  // generation prefix; otherwise render groups the messages again.
  if (turns->empty()) return std::vector<TokenSpan>{};
  auto spans = render(messages);
  if (!spans) return spans;
  auto prefix = generation_prefix();
  if (!prefix) return prefix;
  spans->insert(spans->end(), std::make_move_iterator(prefix->begin()), std::make_move_iterator(prefix->end()));
  return chat::coalesce_token_spans(std::move(*spans));
}

RenderResult<std::vector<chat::TrainingExample>> GlmRenderer::render_for_sft(std::span<const Message> messages) const {
  if (auto ok = chat::validate_invoke_tools(messages); !ok) return std::unexpected(std::move(ok.error()));
  auto conversation = render_glm_conversation(messages);
  if (!conversation) return std::unexpected(std::move(conversation.error()));
  // The endoftext is weighted like the closing of the final model turn and is absent when a
  // system, user or tool turn comes last.
  if (conversation->closing_weight) {
    conversation->segments.push_back(
        WeightedSegment{chat::SpecialTokenSegment{"endoftext"}, *conversation->closing_weight});
  }
  chat::TrainingExample example;
  for (const auto& s : conversation->segments) {
    auto span = chat::encode_content_part_to_spans(*tokenizer_, chat::MediaEncoders{}, s.segment);
    if (!span) return std::unexpected(std::move(span.error()));
    // Each token gets its segment's weight: a five-token text at 1.0 adds five entries of 1.0.
    example.per_token_loss_weight_unshifted.insert(example.per_token_loss_weight_unshifted.end(),
                                                   chat::span_token_count(*span), s.weight);
    example.input_token_spans.push_back(TokenSpan{std::move(*span)});
  }
  example.input_token_spans = chat::coalesce_token_spans(std::move(example.input_token_spans));
  std::vector<chat::TrainingExample> examples;
  examples.push_back(std::move(example));
  return examples;
}

RenderResult<std::vector<TokenSpan>> GlmRenderer::generation_prefix() const {
  std::vector<TokenSpan> spans;
  // The same assistant and <think> specials that open every rendered model turn, so generation
  // starts inside the reasoning.
  for (std::string_view name : {"assistant", "<think>"}) {
    auto span = chat::encode_special_token_part(*tokenizer_, name);
    if (!span) return std::unexpected(std::move(span.error()));
    spans.push_back(TokenSpan{std::move(*span)});
  }
  return chat::coalesce_token_spans(std::move(spans));
}

bool GlmRenderer::message_loss_weight(const Message& message) const {
  return render::trained_by_loss_weight(message);
}

}  // namespace druvo::formats::glm
