/*
 * Renders messages as DRUVOv0 token spans and supplies the matching parser, stop token,
 * effort-prompt helper and loss weights. frame_of chooses a message's content kind and body
 * segments. render_message wraps them in the header and end tokens, then encodes every segment
 * separately through the tokenizer and the optional image and audio encoders. render chains
 * render_message over a list. render_for_completion_with_effort inserts a ThinkingEffort message
 * and passes the longer list to render_for_completion. token_loss_weights walks the rendered spans
 * again and gives zero weight to media and to the span that follows audio.
 */
#include "formats/v0/renderer.h"

#include <fmt/format.h>

#include <utility>

#include "base/panic.h"
#include "chat/content_encoding.h"
#include "chat/message_helpers.h"
#include "formats/v0/parser.h"
#include "formats/v0/payload.h"

namespace druvo::formats::v0 {

using chat::RenderSegment;

namespace {

// Special tokens named here are looked up by name at encoding time; stop() also encodes
// kModelEndSampling directly.
constexpr std::string_view kEndMessage = "end_message";
constexpr std::string_view kModelEndSampling = "content_model_end_sampling";
constexpr std::string_view kAudioEnd = "audio_end";

// "message_" + the author kind's name in lower case.
std::string_view header_token(chat::AuthorKind kind) {
  // Every author kind has a case, so the panic is reached only by a value outside the enumeration.
  switch (kind) {
    case chat::AuthorKind::User: return "message_user";
    case chat::AuthorKind::Model: return "message_model";
    case chat::AuthorKind::Tool: return "message_tool";
    case chat::AuthorKind::System: return "message_system";
  }
  druvo::panic("unknown author kind");
}

// The content kind of the frame ("content_" + kind) and its body segments.
struct Frame {
  std::string_view kind;
  std::vector<RenderSegment> body;
};

// An InvokeTool with text becomes invoke_tool_text and its args are not written. Otherwise the
// args become an invoke_tool_json payload. ThinkingEffort renders as an ordinary text frame and
// fails once the prefix has been cleared with set_thinking_effort_prefix(nullopt). Audio input
// puts audio_end inside the frame, before end_message.
RenderResult<Frame> frame_of(const chat::Content& content, const std::optional<std::string>& effort_prefix) {
  using R = RenderResult<Frame>;
  return std::visit(
      [&](const auto& c) -> R {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, chat::Text>) {
          return Frame{"text", {chat::TextSegment{c.text}}};
        } else if constexpr (std::is_same_v<T, chat::AudioPointer>) {
          return Frame{"audio_input", {chat::AudioSegment{c}, chat::SpecialTokenSegment{std::string(kAudioEnd)}}};
        } else if constexpr (std::is_same_v<T, chat::ImagePointer>) {
          return Frame{"image", {chat::ImageSegment{c}}};
        } else if constexpr (std::is_same_v<T, chat::ModelEndSampling>) {
          // render_message handles ModelEndSampling before calling frame_of, and it is the only
          // caller in this file.
          druvo::panic("a ModelEndSampling message has no frame");
        } else if constexpr (std::is_same_v<T, chat::Thinking>) {
          return Frame{"thinking", {chat::TextSegment{c.text}}};
        } else if constexpr (std::is_same_v<T, chat::ToolError>) {
          return Frame{"tool_error", {chat::TextSegment{c.text}}};
        } else if constexpr (std::is_same_v<T, chat::InvokeTool>) {
          if (auto err = chat::invoke_tool_representation_error(c)) {
            return std::unexpected(RenderError::encoding(err->to_text()));
          }
          if (c.text) return Frame{"invoke_tool_text", {chat::TextSegment{*c.text}}};
          auto payload = write_invoke_tool_payload(c);
          if (!payload) return std::unexpected(std::move(payload.error()));
          return Frame{"invoke_tool_json", {chat::TextSegment{std::move(*payload)}}};
        } else if constexpr (std::is_same_v<T, chat::ToolDeclareJson>) {
          auto body = write_tool_declarations(c);
          if (!body) return std::unexpected(std::move(body.error()));
          return Frame{"xml", {chat::TextSegment{std::move(*body)}}};
        } else {
          // Adding a Content alternative fails this assertion until it gets its own branch above.
          static_assert(std::is_same_v<T, chat::ThinkingEffort>);
          if (!effort_prefix) {
            return std::unexpected(RenderError::unsupported_content_type(
                "ThinkingEffort: renderer has no thinking_effort_prefix configured"));
          }
          return Frame{"text", {chat::TextSegment{chat::format_thinking_effort(c.millieffort, *effort_prefix)}}};
        }
      },
      content);
}

}  // namespace

V0Renderer::V0Renderer(tokenizers::SharedTokenizer tokenizer)
    : render::ChatRenderer("druvo_v0::renderer::V0Renderer"),
      thinking_effort_prefix_(std::string(kDefaultThinkingEffortPrefix)),
      tokenizer_(std::move(tokenizer)),
      // The shared instance lives as long as the process; the handle does not own it.
      truncation_(SharedTruncationStrategy(std::shared_ptr<void>(), &chat::TruncateFromEnd::instance())) {}

// The builders take and return ownership, so calls can be chained on a freshly made renderer.
std::unique_ptr<V0Renderer> V0Renderer::with_audio_tokenizer(std::unique_ptr<V0Renderer> renderer,
                                                             chat::SharedAudioTokenizer audio) {
  renderer->audio_ = std::move(audio);
  return renderer;
}

std::unique_ptr<V0Renderer> V0Renderer::with_image_tokenizer(std::unique_ptr<V0Renderer> renderer,
                                                             chat::SharedImageTokenizer image) {
  renderer->image_ = std::move(image);
  return renderer;
}

RenderResult<void> V0Renderer::render_message(const Message& message, std::vector<TokenSpan>& out) const {
  const chat::Content& content = *message.content;
  std::vector<RenderSegment> segments;
  if (std::holds_alternative<chat::ModelEndSampling>(content)) {
    segments.push_back(chat::SpecialTokenSegment{std::string(kModelEndSampling)});
  } else {
    // Audio is rejected before frame_of runs, so no frame is built for a non-User audio message.
    if (std::holds_alternative<chat::AudioPointer>(content) && message.author.kind != chat::AuthorKind::User) {
      return std::unexpected(
          RenderError::unsupported_content_type("AudioPointer only renders as user input audio in druvo-v0"));
    }
    auto frame = frame_of(content, thinking_effort_prefix_);
    if (!frame) return std::unexpected(std::move(frame.error()));
    const auto* call = std::get_if<chat::InvokeTool>(&content);
    // Only an InvokeTool can be headerless. Example: a Model text "hi" by an author named "bob"
    // gives message_model, "bob", content_text, "hi", end_message, which is five segments and five
    // spans.
    if (call == nullptr || !call->headerless) {
      segments.push_back(chat::SpecialTokenSegment{std::string(header_token(message.author.kind))});
      if (message.author.name) segments.push_back(chat::TextSegment{*message.author.name});
    }
    segments.push_back(chat::SpecialTokenSegment{fmt::format("content_{}", frame->kind)});
    for (auto& piece : frame->body) segments.push_back(std::move(piece));
    segments.push_back(chat::SpecialTokenSegment{std::string(kEndMessage)});
  }
  // Every piece on its own: neighbouring texts (the name and a body) are not joined.
  const chat::MediaEncoders media{image_.get(), audio_.get()};
  for (const auto& segment : segments) {
    // On failure, spans already pushed for earlier segments of this message stay in `out`. render
    // returns its own `out` only on success.
    auto span = chat::encode_content_part_to_spans(*tokenizer_, media, segment);
    if (!span) return std::unexpected(std::move(span.error()));
    out.push_back(TokenSpan{std::move(*span)});
  }
  return {};
}

RenderResult<std::vector<TokenSpan>> V0Renderer::render(std::span<const Message> messages) const {
  std::vector<TokenSpan> out;
  for (const auto& message : messages) {
    if (auto ok = render_message(message, out); !ok) return std::unexpected(std::move(ok.error()));
  }
  return out;
}

// The parser shares this renderer's tokenizer handle, so both resolve special names the same way.
RenderResult<render::ChatParser> V0Renderer::new_parser() const {
  return render::ChatParser(std::make_unique<V0StreamingParser>(tokenizer_));
}

render::StopCondition V0Renderer::stop() const {
  // A tokenizer without this token panics rather than returning a RenderError.
  auto id = tokenizer_->encode_special(kModelEndSampling);
  if (!id) {
    druvo::panic(fmt::format("content_model_end_sampling is a required DRUVOv0 special token: {}", id.error().debug()));
  }
  return render::StopCondition::token_ids({*id});
}

RenderResult<std::vector<TokenSpan>> V0Renderer::render_for_completion_with_effort(std::span<const Message> messages,
                                                                                   double effort) const {
  // Tool calls are validated and the effort value is turned into its message before any copying. A
  // bad effort value becomes an Other render error.
  if (auto ok = chat::validate_invoke_tools(messages); !ok) return std::unexpected(std::move(ok.error()));
  auto effort_message = chat::check_thinking_effort(effort);
  if (!effort_message) return std::unexpected(RenderError::other(std::move(effort_message.error())));

  std::vector<Message> with_effort;
  with_effort.reserve(messages.size() + 1);
  // Example: [System, User, Model] becomes [System, Effort, User, Model]; [System] becomes
  // [System, Effort]; an empty list becomes [Effort]. System messages that come after the first
  // non-System message stay where they are.
  bool placed = false;
  for (const auto& message : messages) {
    // Every input message is checked, including those after the point of insertion.
    if (std::holds_alternative<chat::ThinkingEffort>(*message.content)) {
      return std::unexpected(
          RenderError::other("render_for_completion_with_effort received messages that already contain "
                             "ThinkingEffort; pass plain messages list to render with effort."));
    }
    if (!placed && message.author.kind != chat::AuthorKind::System) {
      with_effort.push_back(*effort_message);
      placed = true;
    }
    with_effort.push_back(message);
  }
  if (!placed) with_effort.push_back(std::move(*effort_message));
  return render_for_completion(with_effort);
}

// One weight per token. Example spans: text (3 tokens), audio features (10), text audio_end (1),
// text (2) give 1,1,1, then ten 0s, 0, 1,1. after_audio reflects only the previous span, so just
// one span after audio is zeroed, and an image span zeroes nothing after it.
std::vector<float> V0Renderer::token_loss_weights(const std::vector<TokenSpan>& spans) const {
  std::vector<float> weights;
  weights.reserve(chat::token_spans_count(spans));
  bool after_audio = false;
  for (const auto& ts : spans) {
    const bool audio = std::holds_alternative<chat::DmelTokenSpan>(ts.span);
    const bool image = std::holds_alternative<chat::ImageAssetPointerTokenSpan>(ts.span);
    const float w = (audio || image || after_audio) ? 0.0f : 1.0f;
    weights.insert(weights.end(), chat::span_token_count(ts.span), w);
    after_audio = audio;
  }
  return weights;
}

}  // namespace druvo::formats::v0
