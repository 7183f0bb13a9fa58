/*
 * Renders chat messages into Kimi token spans and supplies the matching parser, stop tokens and
 * SFT hooks. group_kimi_turns first groups the messages into turns. render_segments then writes
 * the tool declaration turn, an optional default system turn, and each turn as header, body and
 * "im_end". Model bodies come from the push_model_body override of the K2 or K2.5 renderer, and
 * other bodies from push_kimi_other_turn_body. Segments name special tokens by text and are
 * encoded only at the end, by encode_segments. render_action renders just a model run for SFT,
 * relying on the generation prefix to open the first turn.
 */
#include "formats/kimi/renderer.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "base/json.h"
#include "base/json_write.h"
#include "base/panic.h"
#include "chat/message_helpers.h"
#include "chat/sft.h"
#include "formats/kimi/parser.h"
#include "formats/kimi/tool_declare.h"

namespace druvo::formats::kimi {

namespace {

using chat::AuthorKind;

chat::SpecialTokenSegment special(std::string_view name) { return {std::string(name)}; }
chat::TextSegment text(std::string value) { return {std::move(value)}; }

// A message without metadata, or without product metadata, has no id; group_kimi_turns treats two
// such missing ids as equal.
std::optional<std::uint64_t> product_message_id(const Message& message) {
  if (!message.message_metadata || !message.message_metadata->product_metadata) return std::nullopt;
  return message.message_metadata->product_metadata->message_id;
}

// The reasoning texts of a turn, back to back.
void push_reasoning(std::vector<RenderSegment>& segments, const KimiTurn& turn) {
  // Each thinking text becomes its own text segment with nothing between them; a turn without
  // thinking adds nothing.
  for (const Message* message : turn) {
    if (const auto* thinking = std::get_if<chat::Thinking>(message->content.get())) {
      segments.push_back(text(thinking->text));
    }
  }
}

// The call's id: its own tool_call_id (an empty one included), else the value of its
// first metadata entry named "tool_call_id".
const std::string* call_id(const chat::InvokeTool& call) {
  if (call.tool_call_id.has_value()) return &*call.tool_call_id;
  for (const chat::ToolMetadata& entry : call.metadata) {
    if (entry.name == "tool_call_id") return &entry.value;
  }
  return nullptr;
}

}  // namespace

// --- Turns --------------------------------------------------------------------------

std::vector<KimiTurn> group_kimi_turns(std::span<const Message> messages) {
  std::vector<KimiTurn> turns;
  for (const Message& message : messages) {
    // Tool declarations are skipped here; render_segments writes them separately, before all
    // turns.
    if (std::holds_alternative<chat::ToolDeclareJson>(*message.content)) continue;
    const std::optional<std::uint64_t> id = product_message_id(message);
    // A message starts a new turn in three cases: it is a tool result with no product id, it is
    // the first message, or its author kind differs from that of the turn's first message.
    // Otherwise it joins the turn if it is an end-of-sampling marker or its product id equals that
    // of the turn's first message; two missing ids count as equal. Model messages with ids 5, 5, 7
    // give the turns [5, 5] and [7].
    const bool starts_turn = (message.author.kind == AuthorKind::Tool && !id.has_value()) || turns.empty() ||
                             turns.back().front()->author.kind != message.author.kind;
    const bool joins = !starts_turn && (std::holds_alternative<chat::ModelEndSampling>(*message.content) ||
                                        product_message_id(*turns.back().front()) == id);
    if (joins) {
      turns.back().push_back(&message);
    } else {
      turns.push_back(KimiTurn{&message});
    }
  }
  return turns;
}

// A model turn with no tool call. render_segments takes the last such turn as the boundary for
// stripping reasoning.
bool is_plain_model_turn(const KimiTurn& turn) {
  if (turn.front()->author.kind != AuthorKind::Model) return false;
  for (const Message* message : turn) {
    if (std::holds_alternative<chat::InvokeTool>(*message->content)) return false;
  }
  return true;
}

// Tool turns use the system role token, with the author name as the role text and "tool" when
// there is none.
void push_kimi_turn_header(std::vector<RenderSegment>& segments, const Message& first) {
  switch (first.author.kind) {
    case AuthorKind::User:
      segments.insert(segments.end(), {special("im_user"), text("user"), special("im_middle")});
      return;
    case AuthorKind::Model:
      segments.insert(segments.end(), {special("im_assistant"), text("assistant"), special("im_middle")});
      return;
    case AuthorKind::Tool:
      segments.insert(segments.end(),
                      {special("im_system"), text(first.author.name.value_or("tool")), special("im_middle")});
      return;
    case AuthorKind::System:
      segments.insert(segments.end(), {special("im_system"), text("system"), special("im_middle")});
      return;
  }
}

std::expected<void, RenderError> push_kimi_visible_content(std::vector<RenderSegment>& segments, const KimiTurn& turn,
                                                           std::string_view label, bool images_allowed) {
  // Only text, tool errors and images are written, in message order with no separators between
  // them.
  for (const Message* message : turn) {
    const chat::Content& content = *message->content;
    if (const auto* t = std::get_if<chat::Text>(&content)) {
      segments.push_back(text(t->text));
    } else if (const auto* e = std::get_if<chat::ToolError>(&content)) {
      segments.push_back(text(e->text));
    } else if (const auto* image = std::get_if<chat::ImagePointer>(&content)) {
      // An image is framed by "media_begin", "image", "media_content" and "media_end"; the image
      // segment itself is turned into tokens later by the image encoder.
      if (!images_allowed) return std::unexpected(RenderError::other(fmt::format("{} does not support images", label)));
      segments.insert(segments.end(), {special("media_begin"), text("image"), special("media_content"),
                                       chat::ImageSegment{*image}, special("media_end")});
    } else if (std::holds_alternative<chat::AudioPointer>(content) ||
               std::holds_alternative<chat::ThinkingEffort>(content)) {
      return std::unexpected(RenderError::unsupported_content_type(
          fmt::format("{} cannot render {} as visible content", label, chat::debug_text(content))));
    }
    // Thinking, InvokeTool and ModelEndSampling: written by the model body, or not at all.
  }
  return {};
}

std::expected<void, RenderError> push_kimi_other_turn_body(std::vector<RenderSegment>& segments, const KimiTurn& turn,
                                                           std::string_view label, bool images_allowed) {
  const Message& first = *turn.front();
  if (first.author.kind == AuthorKind::Tool) {
    // Only the first message's tool_call_id is used, so a tool turn joined from several messages
    // gets a single "## Return of" heading.
    if (!first.message_metadata || !first.message_metadata->tool_call_id) {
      return std::unexpected(RenderError::other(fmt::format("{} tool result is missing tool_call_id", label)));
    }
    segments.push_back(text(fmt::format("## Return of {}\n", *first.message_metadata->tool_call_id)));
  }
  return push_kimi_visible_content(segments, turn, label, images_allowed);
}

RenderResult<std::string> kimi_tool_arguments_text(const chat::InvokeTool& call) {
  std::string out = "{";
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    const chat::ToolArg& arg = call.args[i];
    // Each value must be valid JSON, but the parsed value is only checked and then dropped; the
    // text written is produced from the original string. Names are quoted as JSON strings and
    // pairs are joined with ", ", so a call with no args gives "{}".
    if (auto value = base::read_json(arg.value); !value) {
      return std::unexpected(RenderError::other(
          fmt::format("invalid JSON for Kimi tool arg {}: {}", arg.name, value.error().to_text())));
    }
    if (i != 0) out += ", ";
    base::append_json_string(out, arg.name);
    out += ": ";
    // The rewrite drops the white space outside strings, at both ends included.
    out += base::to_python_json_text(arg.value);
  }
  out += "}";
  return out;
}

std::expected<void, RenderError> push_kimi_tool_calls(std::vector<RenderSegment>& segments, const KimiTurn& turn,
                                                      std::string_view label) {
  // The section begin token is written before the first call only, so a turn without calls adds no
  // tool section. The end token follows only when at least one call was written.
  bool any = false;
  for (const Message* message : turn) {
    const auto* call = std::get_if<chat::InvokeTool>(message->content.get());
    if (call == nullptr) continue;
    if (!any) segments.push_back(special("tool_calls_section_begin"));
    any = true;
    segments.push_back(special("tool_call_begin"));
    const std::string* id = call_id(*call);
    // On failure the partly written call stays in `segments`; the renderers return the error and
    // drop the whole list.
    if (id == nullptr) {
      return std::unexpected(
          RenderError::other(fmt::format("{} tool call {} is missing tool_call_id", label, call->name)));
    }
    segments.push_back(text(*id));
    segments.push_back(special("tool_call_argument_begin"));
    // Calls with a text form are refused; only the name-and-args form is rendered.
    if (call->text.has_value()) {
      return std::unexpected(
          RenderError::other(fmt::format("{} cannot render text-form tool call {}", label, call->name)));
    }
    auto arguments = kimi_tool_arguments_text(*call);
    if (!arguments) return std::unexpected(std::move(arguments.error()));
    segments.push_back(text(std::move(*arguments)));
    segments.push_back(special("tool_call_end"));
  }
  if (any) segments.push_back(special("tool_calls_section_end"));
  return {};
}

// --- Shared renderer ----------------------------------------------------------------

KimiRenderer::KimiRenderer(std::string type_name, std::string_view label, tokenizers::SharedTokenizer tokenizer,
                           bool strip_thinking_from_history)
    : render::ChatRenderer(std::move(type_name)),
      label_(label),
      tokenizer_(std::move(tokenizer)),
      strip_thinking_from_history_(strip_thinking_from_history) {}

RenderResult<std::vector<RenderSegment>> KimiRenderer::render_segments(std::span<const Message> messages) const {
  const std::vector<KimiTurn> turns = group_kimi_turns(messages);
  std::vector<RenderSegment> segments;
  if (auto ok = push_kimi_tool_declare_turn(segments, messages); !ok) return std::unexpected(std::move(ok.error()));
  // The default system turn is added only when the renderer asks for it and the first turn is not
  // already a system turn; an empty conversation gets it too.
  if (writes_default_system_turn() && (turns.empty() || turns.front().front()->author.kind != AuthorKind::System)) {
    segments.insert(segments.end(), {special("im_system"), text("system"), special("im_middle"),
                                     text(std::string(kDefaultSystemText)), special("im_end")});
  }

  // With the history stripped, only the model turns after the last plain answer keep
  // their reasoning (all of them when there is no plain answer).
  std::optional<std::size_t> last_plain;
  // Searches backwards for the last plain model turn. With stripping on, that turn and every model
  // turn before it lose their reasoning. For turns user, model (plain), user, model (tool call),
  // tool, model, only the last two model turns keep theirs.
  for (std::size_t i = turns.size(); i-- > 0;) {
    if (is_plain_model_turn(turns[i])) {
      last_plain = i;
      break;
    }
  }
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const KimiTurn& turn = turns[i];
    push_kimi_turn_header(segments, *turn.front());
    if (turn.front()->author.kind == AuthorKind::Model) {
      const bool keep = !strip_thinking_from_history_ || !last_plain.has_value() || i > *last_plain;
      // History turns always open their own "<think>" block, because open_think is passed as true.
      if (auto ok = push_model_body(segments, turn, true, keep); !ok) return std::unexpected(std::move(ok.error()));
    } else if (auto ok = push_kimi_other_turn_body(segments, turn, label_, images_allowed()); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    segments.push_back(special("im_end"));
  }
  return segments;
}

RenderResult<std::vector<RenderSegment>> KimiRenderer::render_action(std::span<const Message> run) const {
  const std::vector<KimiTurn> turns = group_kimi_turns(run);
  std::vector<RenderSegment> segments;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const KimiTurn& turn = turns[i];
    const AuthorKind kind = turn.front()->author.kind;
    // A run may hold only model turns; any other turn fails with the name of its author kind.
    if (kind != AuthorKind::Model) {
      std::string name;
      chat::author_kind_name(kind, name);
      return std::unexpected(RenderError::other(fmt::format("Kimi action contains non-model turn {}", name)));
    }
    // The first turn continues the generation prefix, which holds its header.
    if (i != 0) push_kimi_turn_header(segments, *turn.front());
    // open_think is false only for the first turn, which continues the generation prefix.
    if (auto ok = push_model_body(segments, turn, i != 0, true); !ok) return std::unexpected(std::move(ok.error()));
    segments.push_back(special("im_end"));
  }
  return segments;
}

RenderResult<std::vector<TokenSpan>> KimiRenderer::encode_segments(const std::vector<RenderSegment>& segments) const {
  // Only an image encoder is supplied; the second media encoder is null.
  auto spans = chat::encode_contents_to_token_spans(*tokenizer_, chat::MediaEncoders{image_encoder(), nullptr},
                                                    segments);
  if (!spans) return spans;
  return chat::coalesce_token_spans(std::move(*spans));
}

RenderResult<tokenizers::TokenId> KimiRenderer::encode_kimi_special(std::string_view name) const {
  // Turns a failed special-token lookup into an encoding error, where stop() panics instead.
  auto id = tokenizer_->encode_special(name);
  if (!id) return std::unexpected(RenderError::encoding(id.error().to_text()));
  return *id;
}

RenderResult<std::vector<TokenSpan>> KimiRenderer::render(std::span<const Message> messages) const {
  auto segments = render_segments(messages);
  if (!segments) return std::unexpected(std::move(segments.error()));
  return encode_segments(*segments);
}

RenderResult<chat::ChatParser> KimiRenderer::new_parser() const {
  return chat::ChatParser(std::make_unique<KimiStreamingParser>(tokenizer_, parser_thinking()));
}

render::StopCondition KimiRenderer::stop() const {
  auto id = tokenizer_->encode_special("im_end");
  // A tokenizer without "im_end" makes the process panic rather than return an error.
  if (!id) druvo::panic(fmt::format("Kimi tokenizer has im_end: {}", id.error().debug()));
  return render::StopCondition::token_ids({*id});
}

RenderResult<std::vector<chat::TrainingExample>> KimiRenderer::render_for_sft(std::span<const Message> messages) const {
  // build_sft_examples reaches render_action and encode_segments through the hooks.
  return chat::build_sft_examples(KimiSftHooks(*this), messages);
}

RenderResult<std::vector<TokenSpan>> KimiRenderer::generation_prefix() const {
  return encode_segments(generation_prefix_segments());
}

bool KimiRenderer::message_loss_weight(const Message& message) const { return render::trained_by_loss_weight(message); }

// --- Kimi K2 ------------------------------------------------------------------------

KimiK2Renderer::KimiK2Renderer(tokenizers::SharedTokenizer tokenizer, bool strip_thinking_from_history)
    : KimiRenderer(std::string(kTypeName), "Kimi K2", std::move(tokenizer), strip_thinking_from_history) {}

RenderResult<render::StopCondition> KimiK2Renderer::stop_for_content_kind(std::optional<std::string_view> kind) const {
  // Thinking content stops at "</think>", so a reasoning sample ends with its block; every other
  // kind stops at "im_end".
  if (kind.has_value() && *kind == "thinking") {
    auto id = encode_kimi_special("</think>");
    if (!id) return std::unexpected(std::move(id.error()));
    return render::StopCondition::token_ids({*id});
  }
  return stop();
}

RenderResult<std::vector<chat::TrainingExample>> KimiK2Renderer::render_for_sft(
    std::span<const Message> messages) const {
  if (auto ok = chat::validate_invoke_tools(messages); !ok) return std::unexpected(std::move(ok.error()));
  // Invalid tool calls fail first. A conversation that is empty, or does not end with a model
  // message, yields no examples rather than an error.
  if (messages.empty() || messages.back().author.kind != AuthorKind::Model) {
    return std::vector<chat::TrainingExample>{};
  }
  return KimiRenderer::render_for_sft(messages);
}

std::vector<RenderSegment> KimiK2Renderer::generation_prefix_segments() const {
  // K2's prefix holds no "<think>", because its model body always writes its own reasoning block.
  return {special("im_assistant"), text("assistant"), special("im_middle")};
}

std::expected<void, RenderError> KimiK2Renderer::push_model_body(std::vector<RenderSegment>& segments,
                                                                 const KimiTurn& turn, bool, bool keep) const {
  // K2 ignores open_think: every model turn gets a "<think>"/"</think>" pair, empty when the
  // reasoning is not kept. Its model content may not contain images.
  segments.push_back(special("<think>"));
  if (keep) push_reasoning(segments, turn);
  segments.push_back(special("</think>"));
  if (auto ok = push_kimi_visible_content(segments, turn, kimi_model_label(), false); !ok) return ok;
  return push_kimi_tool_calls(segments, turn, kimi_model_label());
}

// --- Kimi K2.5 ----------------------------------------------------------------------

KimiK25Renderer::KimiK25Renderer(tokenizers::SharedTokenizer tokenizer, bool support_thinking,
                                 bool strip_thinking_from_history)
    : KimiRenderer(std::string(kTypeName), "Kimi K2.5", std::move(tokenizer), strip_thinking_from_history),
      support_thinking_(support_thinking) {}

// Returns the renderer itself so the call can be chained after construction.
KimiK25Renderer& KimiK25Renderer::with_image_tokenizer(chat::SharedImageTokenizer image_tokenizer) {
  image_tokenizer_ = std::move(image_tokenizer);
  return *this;
}

std::vector<RenderSegment> KimiK25Renderer::generation_prefix_segments() const {
  std::vector<RenderSegment> segments{special("im_assistant"), text("assistant"), special("im_middle"),
                                      special("<think>")};
  // Without thinking support the prefix closes the block at once, so the model starts directly
  // with its answer.
  if (!support_thinking_) segments.push_back(special("</think>"));
  return segments;
}

std::expected<void, RenderError> KimiK25Renderer::push_model_body(std::vector<RenderSegment>& segments,
                                                                  const KimiTurn& turn, bool open_think,
                                                                  bool keep) const {
  // Reasoning is never written when thinking is unsupported, whatever `keep` says.
  keep = keep && support_thinking_;
  if (open_think) {
    segments.push_back(special("<think>"));
    if (keep) push_reasoning(segments, turn);
    segments.push_back(special("</think>"));
  } else if (support_thinking_) {
    if (keep) push_reasoning(segments, turn);
    segments.push_back(special("</think>"));
  }
  // Unlike K2, K2.5 allows images in model content.
  if (auto ok = push_kimi_visible_content(segments, turn, kimi_model_label(), true); !ok) return ok;
  return push_kimi_tool_calls(segments, turn, kimi_model_label());
}

// --- SFT hooks ----------------------------------------------------------------------

RenderResult<std::vector<TokenSpan>> KimiSftHooks::render_action(std::span<const Message>,
                                                                 std::span<const Message> run) const {
  // The first span, holding the messages before the run, is not used; only the run is rendered and
  // encoded.
  auto segments = kimi_.render_action(run);
  if (!segments) return std::unexpected(std::move(segments.error()));
  return kimi_.encode_segments(*segments);
}

RenderResult<std::optional<float>> KimiSftHooks::action_weight(std::span<const Message> run) const {
  // An empty run has no weight; otherwise the weight is that of the run's first message.
  if (run.empty()) return std::optional<float>{};
  return std::optional<float>{chat::loss_weight(run.front())};
}

}  // namespace druvo::formats::kimi
