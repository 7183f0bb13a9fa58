/*
 * Turns a message list into token spans for the im_start / im_end chat format, and builds the
 * matching streaming parser and stop condition. The render operations share one path:
 * prepare_messages adjusts the leading system message, group_turns splits the prepared copy into
 * turns of pointers into it, and render_turns frames each turn and encodes it through
 * render_content and append_pass before the spans are coalesced. The completion operations then
 * add a "\n" and the reply opening from generation_prefix_segments. new_parser_for_messages starts
 * its parser inside reasoning under the same condition that makes that opening leave a <think>
 * block open.
 */
#include "formats/qwen/renderer.h"

#include <memory>
#include <utility>

#include "base/panic.h"
#include "chat/tool_schema.h"
#include "formats/qwen/parser.h"
#include "formats/qwen/text.h"

namespace druvo::formats::qwen {

namespace {

using chat::AuthorKind;
using chat::Content;
using chat::RenderError;
using chat::RenderSegment;

// Dereferences the content pointer, so every message passed here must carry content.
template <class T>
bool holds(const Message& m) {
  return std::holds_alternative<T>(*m.content);
}

// A System message holding only the given text, used for the leading system messages that
// prepare_messages inserts.
Message system_message(std::string text) {
  Message m;
  m.author.kind = AuthorKind::System;
  m.content = chat::make_shared_content(chat::Text{std::move(text)});
  return m;
}

// Tool results are framed under the user role. The final return covers values outside the listed
// enumerators.
const char* role_line(AuthorKind kind) {
  switch (kind) {
    case AuthorKind::User: return "user\n";
    case AuthorKind::Model: return "assistant\n";
    case AuthorKind::Tool: return "user\n";
    case AuthorKind::System: return "system\n";
  }
  return "user\n";
}

void append_segments(std::vector<RenderSegment>& out, std::vector<RenderSegment> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

void append_spans(std::vector<TokenSpan>& out, std::vector<TokenSpan> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

QwenRenderer::QwenRenderer(QwenRendererConfig config, tokenizers::SharedTokenizer tokenizer)
    : render::ChatRenderer(kTypeName), config_(std::move(config)), tokenizer_(std::move(tokenizer)) {}

// Returns the renderer itself so the call can be chained after construction.
QwenRenderer& QwenRenderer::with_image_tokenizer(chat::SharedImageTokenizer image_tokenizer) {
  image_tokenizer_ = std::move(image_tokenizer);
  return *this;
}

// Reasoning markers become special tokens unless the protocol is Generic (0) or the thinking mode
// is Unsupported (0).
bool QwenRenderer::thinking_markers_special() const { return p() != 0 && m() != 0; }

const std::string* QwenRenderer::effort() const {
  if (!config_.effort_text || config_.effort_text->empty()) return nullptr;
  return &*config_.effort_text;
}

// --- Preparation and turns ---------------------------------------------------------

std::vector<Message> QwenRenderer::prepare_messages(std::span<const Message> messages) const {
  // Works on a copy, so the caller's list is left as it is. Inserted or replaced messages exist
  // only in the returned vector, which later turns point into.
  std::vector<Message> out(messages.begin(), messages.end());
  const bool starts_with_system = !out.empty() && out.front().author.kind == AuthorKind::System;
  switch (config_.protocol) {
    // Qwen38 folds the effort text into the first system message. Example: effort "low" and system
    // text "  Be brief\n" give "low\n\nBe brief". A system text already starting with "low" is
    // kept, trimmed. An empty one becomes "low".
    case QwenProtocol::Qwen38: {
      const std::string e = config_.effort_text.value_or(std::string());
      if (!starts_with_system) {
        if (!e.empty()) out.insert(out.begin(), system_message(e));
        break;
      }
      const auto* text = std::get_if<chat::Text>(out.front().content.get());
      // A leading system message that is not Text stays untouched, and the effort goes into a new
      // system message placed before it.
      if (text == nullptr) {
        if (!e.empty()) out.insert(out.begin(), system_message(e));
        break;
      }
      const std::string t(trim_white_space(text->text));
      if (!e.empty()) {
        std::string content;
        if (t.starts_with(e)) {
          content = t;
        } else if (t.empty()) {
          content = e;
        } else {
          content = e + "\n\n" + t;
        }
        out.front().content = chat::make_shared_content(chat::Text{std::move(content)});
      } else if (!t.empty()) {
        out.front().content = chat::make_shared_content(chat::Text{t});
      } else {
        out.erase(out.begin());
      }
      break;
    }
    // Nemotron always gets a leading system message, even an empty one.
    case QwenProtocol::Nemotron3:
    case QwenProtocol::Nemotron3Ultra:
      if (!starts_with_system) out.insert(out.begin(), system_message(std::string()));
      break;
    case QwenProtocol::Generic:
      // Under Generic a present effort text is inserted even when empty, and an existing system
      // message is never changed.
      if (config_.effort_text && !starts_with_system) out.insert(out.begin(), system_message(*config_.effort_text));
      break;
    // Qwen3 and Qwen35 leave the list unchanged here.
    case QwenProtocol::Qwen3:
    case QwenProtocol::Qwen35: break;
  }
  return out;
}

// Turns hold pointers into `messages`, so that storage must outlive the returned turns. Example:
// User, User, Model, a Model-authored ModelEndSampling, Model gives [User User] [Model
// ModelEndSampling] [Model]. The end marker closes its turn, so the next message by the same
// author starts a new one.
std::vector<Turn> QwenRenderer::group_turns(std::span<const Message> messages) {
  std::vector<Turn> turns;
  for (const Message& m : messages) {
    if (!turns.empty()) {
      const Message& last = *turns.back().back();
      if (last.author.kind == m.author.kind && !holds<chat::ModelEndSampling>(last)) {
        turns.back().push_back(&m);
        continue;
      }
    }
    turns.push_back(Turn{&m});
  }
  return turns;
}

std::vector<Turn> QwenRenderer::attach_tool_declarations(std::vector<Turn> turns) {
  std::vector<Turn> out;
  out.reserve(turns.size());
  for (auto& turn : turns) {
    bool declarations_only = true;
    for (const Message* m : turn) declarations_only = declarations_only && holds<chat::ToolDeclareJson>(*m);
    // Only the first message of the previous kept turn is checked, so a System turn that has
    // already absorbed declarations can take more declaration turns after it.
    if (declarations_only && !out.empty() && out.back().front()->author.kind == AuthorKind::System) {
      out.back().insert(out.back().end(), turn.begin(), turn.end());
    } else {
      out.push_back(std::move(turn));
    }
  }
  return out;
}

// --- Contents ----------------------------------------------------------------------

RenderResult<std::vector<RenderSegment>> QwenRenderer::render_content(const Content& content) const {
  // Maps one content to its segments. Every content kind has a branch, and the static_assert in
  // the last branch makes a new kind a compile error until it is handled.
  return std::visit(
      [&](const auto& c) -> RenderResult<std::vector<RenderSegment>> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, chat::Text>) {
          return std::vector<RenderSegment>{text_segment(normalize_text_content(config_.protocol, c.text))};
        } else if constexpr (std::is_same_v<T, chat::ImagePointer>) {
          // Images sit between the vision_start and vision_end special tokens. Audio is only
          // followed by audio_end.
          return std::vector<RenderSegment>{special_segment("vision_start"), chat::ImageSegment{c},
                                            special_segment("vision_end")};
        } else if constexpr (std::is_same_v<T, chat::AudioPointer>) {
          return std::vector<RenderSegment>{chat::AudioSegment{c}, special_segment("audio_end")};
        } else if constexpr (std::is_same_v<T, chat::ModelEndSampling>) {
          // ModelEndSampling renders nothing here. It matters in group_turns and render_turns.
          return std::vector<RenderSegment>{};
        } else if constexpr (std::is_same_v<T, chat::Thinking>) {
          return render_reasoning_block(config_.protocol, c.text, thinking_markers_special());
        } else if constexpr (std::is_same_v<T, chat::ToolError>) {
          return std::vector<RenderSegment>{text_segment(c.text)};
        } else if constexpr (std::is_same_v<T, chat::InvokeTool>) {
          return render_tool_call(config_.protocol, c);
        } else if constexpr (std::is_same_v<T, chat::ToolDeclareJson>) {
          return render_tool_declaration(config_.protocol, c.tool_specs);
        } else {
          static_assert(std::is_same_v<T, chat::ThinkingEffort>);
          // A ThinkingEffort content always fails rendering with an Other error.
          return std::unexpected(RenderError::other("Qwen does not implement scalar ThinkingEffort control"));
        }
      },
      content);
}

// Nemotron closes reasoning as "<think></think>" with nothing between or after. The other
// protocols use "<think>\n\n</think>\n\n".
std::vector<RenderSegment> QwenRenderer::empty_reasoning_block(bool markers_special) const {
  if (is_nemotron(config_.protocol)) {
    return {marker_segment("<think>", markers_special), marker_segment("</think>", markers_special)};
  }
  return {marker_segment("<think>", markers_special), text_segment("\n\n"), marker_segment("</think>", markers_special),
          text_segment("\n\n")};
}

// Under Generic the reply opens with the role line only. Opened leaves a special <think> and "\n"
// open for the model to continue, and Disabled closes an empty block with special markers.
// ModelDecides and Unsupported add nothing.
std::vector<RenderSegment> QwenRenderer::generation_prefix_segments() const {
  std::vector<RenderSegment> out{special_segment("im_start"), text_segment("assistant\n")};
  if (p() == 0) return out;
  if (config_.thinking_mode == ThinkingMode::Opened) {
    out.push_back(special_segment("<think>"));
    out.push_back(text_segment("\n"));
  } else if (config_.thinking_mode == ThinkingMode::Disabled) {
    append_segments(out, empty_reasoning_block(true));
  }
  return out;
}

// --- Passes and turns --------------------------------------------------------------

std::expected<void, RenderError> QwenRenderer::append_pass(WeightedSpans& out,
                                                           const std::vector<RenderSegment>& segments, float w) const {
  chat::MediaEncoders media{image_tokenizer_.get(), audio_tokenizer_.get()};
  // Encoding finishes before anything is appended, so on failure `out` is left unchanged.
  auto spans = chat::encode_contents_to_token_spans(*tokenizer_, media, segments);
  if (!spans) return std::unexpected(std::move(spans.error()));
  for (auto& s : *spans) {
    // One weight per token keeps `weights` parallel to the tokens of `spans`. Image tokens get 0
    // whatever `w` is.
    const float weight = std::holds_alternative<chat::ImageAssetPointerTokenSpan>(s.span) ? 0.0f : w;
    out.weights.insert(out.weights.end(), static_cast<std::size_t>(chat::span_token_count(s.span)), weight);
    out.spans.push_back(std::move(s));
  }
  return {};
}

std::expected<void, RenderError> QwenRenderer::check_framable(const std::vector<Turn>& turns) const {
  // Only Qwen3 with thinking Disabled is checked, and a turn counts by the author of its first
  // message. Example: [System][Model] fails, while [System][User][Model] passes.
  if (config_.protocol != QwenProtocol::Qwen3 || config_.thinking_mode != ThinkingMode::Disabled) return {};
  bool has_model = false;
  bool has_user = false;
  for (const Turn& t : turns) {
    has_model = has_model || t.front()->author.kind == AuthorKind::Model;
    has_user = has_user || t.front()->author.kind == AuthorKind::User;
  }
  if (has_model && !has_user) {
    return std::unexpected(RenderError::other(
        "thinking is disabled for this renderer, but a produced turn with no user message cannot be framed "
        "consistently"));
  }
  return {};
}

RenderResult<WeightedSpans> QwenRenderer::render_turns(std::vector<Turn> turns, bool weighted,
                                                       std::optional<std::size_t> trained_turn) const {
  // Declarations are merged before any index is taken, so `i` and the cut below are positions in
  // the merged list.
  turns = attach_tool_declarations(std::move(turns));

  TurnContext ctx;
  ctx.weighted = weighted;
  ctx.trained_turn = trained_turn;
  std::optional<std::size_t> last_user;
  std::optional<std::size_t> last_not_model;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const AuthorKind kind = turns[i].front()->author.kind;
    if (kind == AuthorKind::User) last_user = i;
    if (kind != AuthorKind::Model) last_not_model = i;
  }
  ctx.has_user_turn = last_user.has_value();
  // cut is the index after the protocol's boundary turn: the last non-Model turn for protocols 0
  // and 1, and the last User turn otherwise. It is 0 when there is no such turn. Example: turns
  // System, User, Model, Tool, Model give cut 4 under Qwen3 and 2 under Qwen35.
  const std::optional<std::size_t> cut_after = p() <= 1 ? last_not_model : last_user;
  ctx.cut = cut_after ? *cut_after + 1 : 0;

  WeightedSpans out;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const Turn& turn = turns[i];
    const Message& first = *turn.front();
    // A turn that starts with ModelEndSampling renders nothing, not even the separating newline.
    if (holds<chat::ModelEndSampling>(first)) continue;
    const AuthorKind kind = first.author.kind;
    // Only turns merged by attach_tool_declarations can mix author kinds, and such turns fail
    // here.
    for (const Message* m : turn) {
      if (m->author.kind != kind) {
        return std::unexpected(RenderError::other("a Qwen turn cannot contain multiple author kinds"));
      }
    }
    // Turns are separated by one "\n" in a pass of its own at weight 0, never before the first
    // rendered turn.
    if (!out.spans.empty()) {
      if (auto ok = append_pass(out, {text_segment("\n")}, 0.0f); !ok) return std::unexpected(std::move(ok.error()));
    }
    // Assistant turns are framed and weighted by render_assistant_turn. The framing below serves
    // the other kinds, whose passes all get weight 0.
    if (kind == AuthorKind::Model) {
      if (auto ok = render_assistant_turn(out, turn, i, ctx); !ok) return std::unexpected(std::move(ok.error()));
      continue;
    }

    std::vector<RenderSegment> header{special_segment("im_start"), text_segment(role_line(kind))};
    std::vector<RenderSegment> body;
    if (kind == AuthorKind::Tool) {
      // Each tool message gets its own response markers, which are special tokens except under
      // Generic. Example for results A and B under Qwen3:
      // "<tool_response>\nA\n</tool_response>\n<tool_response>\nB\n</tool_response>". Nemotron
      // instead puts the "\n" after each closing marker, so its body ends "</tool_response>\n".
      const bool special_tags = p() != 0;
      for (std::size_t k = 0; k < turn.size(); ++k) {
        if (!is_nemotron(config_.protocol) && k > 0) body.push_back(text_segment("\n"));
        body.push_back(marker_segment("<tool_response>", special_tags));
        body.push_back(text_segment("\n"));
        auto content = render_content(*turn[k]->content);
        if (!content) return std::unexpected(std::move(content.error()));
        append_segments(body, std::move(*content));
        body.push_back(text_segment("\n"));
        body.push_back(marker_segment("</tool_response>", special_tags));
        if (is_nemotron(config_.protocol)) body.push_back(text_segment("\n"));
      }
    } else {
      for (std::size_t k = 0; k < turn.size(); ++k) {
        // A "\n\n" goes before each tool declaration that follows rendered content, and under
        // Qwen38 also after each declaration. Nothing is added while the body is still empty.
        if (k > 0 && !body.empty() &&
            (holds<chat::ToolDeclareJson>(*turn[k]) ||
             (config_.protocol == QwenProtocol::Qwen38 && holds<chat::ToolDeclareJson>(*turn[k - 1])))) {
          body.push_back(text_segment("\n\n"));
        }
        auto content = render_content(*turn[k]->content);
        if (!content) return std::unexpected(std::move(content.error()));
        append_segments(body, std::move(*content));
      }
      // Nemotron appends the effort text to the last User turn only, directly after its content
      // with no separator.
      if (is_nemotron(config_.protocol) && kind == AuthorKind::User && last_user == i && effort() != nullptr) {
        body.push_back(text_segment(*effort()));
      }
    }
    body.push_back(special_segment("im_end"));

    // Qwen3 encodes the header and the body as two passes; the other protocols encode them as one.
    if (config_.protocol == QwenProtocol::Qwen3) {
      if (auto ok = append_pass(out, header, 0.0f); !ok) return std::unexpected(std::move(ok.error()));
      if (auto ok = append_pass(out, body, 0.0f); !ok) return std::unexpected(std::move(ok.error()));
    } else {
      append_segments(header, std::move(body));
      if (auto ok = append_pass(out, header, 0.0f); !ok) return std::unexpected(std::move(ok.error()));
    }
  }
  return out;
}

// --- Renderer operations -----------------------------------------------------------

RenderResult<std::vector<TokenSpan>> QwenRenderer::render(std::span<const Message> messages) const {
  // `prepared` must stay alive until rendering ends, because the turns point into it.
  const std::vector<Message> prepared = prepare_messages(messages);
  // No weights are requested. Only the coalesced spans are returned.
  auto rendered = render_turns(group_turns(prepared), false, std::nullopt);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  return chat::coalesce_token_spans(std::move(rendered->spans));
}

RenderResult<std::vector<TokenSpan>> QwenRenderer::generation_prefix() const {
  WeightedSpans out;
  if (auto ok = append_pass(out, generation_prefix_segments(), 0.0f); !ok) return std::unexpected(std::move(ok.error()));
  return chat::coalesce_token_spans(std::move(out.spans));
}

RenderResult<std::vector<TokenSpan>> QwenRenderer::render_for_completion(std::span<const Message> messages) const {
  // Tool calls are validated before any rendering. render skips this check.
  if (auto ok = chat::validate_invoke_tools(messages); !ok) return std::unexpected(std::move(ok.error()));
  const std::vector<Message> prepared = prepare_messages(messages);
  std::vector<Turn> turns = group_turns(prepared);
  if (auto ok = check_framable(turns); !ok) return std::unexpected(std::move(ok.error()));
  auto rendered = render_turns(std::move(turns), false, std::nullopt);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  // The "\n" that separates turns also separates the last turn from the reply prefix. When no turn
  // renders, the prefix comes first.
  if (!rendered->spans.empty()) {
    if (auto ok = append_pass(*rendered, {text_segment("\n")}, 0.0f); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = append_pass(*rendered, generation_prefix_segments(), 0.0f); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return chat::coalesce_token_spans(std::move(rendered->spans));
}

RenderResult<std::vector<TokenSpan>> QwenRenderer::render_next_message(std::span<const Message> history,
                                                                       std::span<const Message> new_messages) const {
  if (auto ok = chat::validate_invoke_tools_chained(history, new_messages); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // New messages skip prepare_messages, so no system message is added or adjusted here.
  std::vector<Turn> turns = group_turns(new_messages);
  WeightedSpans out;
  // The output always opens with a "\n" after the history, even when no new turn renders.
  if (auto ok = append_pass(out, {text_segment("\n")}, 0.0f); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_framable(turns); !ok) return std::unexpected(std::move(ok.error()));
  auto rendered = render_turns(std::move(turns), false, std::nullopt);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  if (!rendered->spans.empty()) {
    append_spans(out.spans, std::move(rendered->spans));
    // Weights are carried along so they stay parallel to the spans, although only spans are
    // returned.
    out.weights.insert(out.weights.end(), rendered->weights.begin(), rendered->weights.end());
    if (auto ok = append_pass(out, {text_segment("\n")}, 0.0f); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = append_pass(out, generation_prefix_segments(), 0.0f); !ok) return std::unexpected(std::move(ok.error()));
  return chat::coalesce_token_spans(std::move(out.spans));
}

RenderResult<chat::ChatParser> QwenRenderer::new_parser() const {
  return new_parser_for_messages(std::span<const Message>{});
}

RenderResult<chat::ChatParser> QwenRenderer::new_parser_for_messages(std::span<const Message> messages) const {
  chat::ToolParamTable string_params;
  // Only Qwen35 and Qwen38 build a table of tool parameter types, from the declarations in every
  // message. Other protocols pass an empty table, and a table error is returned as it is.
  if (config_.protocol == QwenProtocol::Qwen35 || config_.protocol == QwenProtocol::Qwen38) {
    std::vector<chat::ToolSpecJson> specs;
    for (const Message& m : messages) {
      if (const auto* decl = std::get_if<chat::ToolDeclareJson>(m.content.get())) {
        specs.insert(specs.end(), decl->tool_specs.begin(), decl->tool_specs.end());
      }
    }
    auto table = chat::tool_param_types_for_qwen(specs);
    if (!table) return std::unexpected(std::move(table.error()));
    string_params = std::move(*table);
  }
  // The parser starts inside reasoning exactly when generation_prefix_segments leaves a <think>
  // open, that is, thinking mode Opened under any protocol but Generic.
  const bool starts_in_thinking = config_.thinking_mode == ThinkingMode::Opened && p() != 0;
  auto parser = QwenStreamingParser::create(tokenizer_, std::move(string_params), starts_in_thinking, config_.protocol);
  // Parser creation errors become encoding errors carrying the error's display text.
  if (!parser) return std::unexpected(RenderError::encoding(parser.error().display()));
  chat::ChatParser out(std::make_unique<QwenStreamingParser>(std::move(*parser)));
  out.seed_tool_call_ids(messages);
  return out;
}

render::StopCondition QwenRenderer::stop() const {
  auto id = tokenizer_->encode_special("im_end");
  if (!id) druvo::panic("Qwen tokenizer must contain im_end: " + id.error().debug());
  return render::StopCondition::token_ids({*id});
}

}  // namespace druvo::formats::qwen
