#pragma once
// The renderer of the im_start / im_end chat format of Qwen 3, 3.5, 3.8 and Nemotron 3.
// One renderer type serves all of them; its configuration picks the dialect
// (QwenProtocol), how the reply prompt opens reasoning, whether reasoning is dropped
// from earlier assistant turns, and an optional reasoning-effort text.
//
// A conversation is rendered turn by turn: consecutive messages of one author kind form
// a turn, framed as "im_start", the role line, the body and "im_end", with one "\n"
// between turns. Turns are built as segment lists and encoded in passes; which segments
// share a pass decides how neighbouring text is tokenized.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chat/content_encoding.h"
#include "chat/media_encoders.h"
#include "chat/message.h"
#include "formats/qwen/protocol.h"
#include "render/chat_renderer.h"

namespace druvo::formats::qwen {

using chat::Message;
using chat::TokenSpan;

enum class ThinkingMode : std::uint8_t {
  Unsupported = 0,   // no reasoning support: markers of Thinking contents are text
  ModelDecides = 1,  // the prompt leaves the choice to the model
  Opened = 2,        // the prompt opens a reasoning block
  Disabled = 3,      // the prompt closes an empty reasoning block
};

struct QwenRendererConfig {
  QwenProtocol protocol = QwenProtocol::Qwen3;
  ThinkingMode thinking_mode = ThinkingMode::ModelDecides;
  bool strip_thinking_from_history = false;
  // A present but empty text counts as absent, except under protocol 0.
  std::optional<std::string> effort_text;
};

// One turn: consecutive messages, viewed in the list they were grouped from.
using Turn = std::vector<const Message*>;

// Spans and, in parallel, one weight per token.
struct WeightedSpans {
  std::vector<TokenSpan> spans;
  std::vector<float> weights;
};

// A piece of an assistant turn's body with one weight for all its tokens.
struct Block {
  std::vector<chat::RenderSegment> segments;
  float weight = 0.0f;
};

class QwenRenderer final : public render::ChatRenderer {
 public:
  static constexpr const char* kTypeName = "druvo_qwen::renderer::QwenRenderer";

  QwenRenderer(QwenRendererConfig config, tokenizers::SharedTokenizer tokenizer);
  // Installs the image tokenizer, releasing a previous one.
  QwenRenderer& with_image_tokenizer(chat::SharedImageTokenizer image_tokenizer);

  const QwenRendererConfig& config() const { return config_; }
  const chat::SharedImageTokenizer& image_tokenizer() const { return image_tokenizer_; }

  // --- Renderer operations ---
  RenderResult<std::vector<TokenSpan>> render(std::span<const Message> messages) const override;
  RenderResult<chat::ChatParser> new_parser() const override;
  RenderResult<chat::ChatParser> new_parser_for_messages(std::span<const Message> messages) const override;
  // The id of "im_end"; a tokenizer without it stops with "Qwen tokenizer must contain im_end".
  render::StopCondition stop() const override;
  tokenizers::SharedTokenizer tokenizer() const override { return tokenizer_; }
  RenderResult<std::vector<TokenSpan>> render_for_completion(std::span<const Message> messages) const override;
  RenderResult<std::vector<TokenSpan>> render_next_message(std::span<const Message> history,
                                                           std::span<const Message> new_messages) const override;
  RenderResult<std::vector<chat::TrainingExample>> render_for_sft(std::span<const Message> messages) const override;
  RenderResult<std::vector<TokenSpan>> generation_prefix() const override;

  // --- Steps of the rendering ---
  // A copy of the list with the protocol's leading system message adjusted or added.
  std::vector<Message> prepare_messages(std::span<const Message> messages) const;
  // A message joins the current turn when the turn's last message has the same author
  // kind and is not ModelEndSampling.
  static std::vector<Turn> group_turns(std::span<const Message> messages);
  // A turn of only tool declarations right after a turn that starts with a System
  // message joins that turn.
  static std::vector<Turn> attach_tool_declarations(std::vector<Turn> turns);
  // Every turn's passes; `weighted` for SFT, where `trained_turn` (when given) names the
  // one turn whose blocks carry weights.
  RenderResult<WeightedSpans> render_turns(std::vector<Turn> turns, bool weighted,
                                           std::optional<std::size_t> trained_turn) const;
  // The segments of one content in a user, system or tool turn (and of the non-tool
  // contents of assistant turns).
  RenderResult<std::vector<chat::RenderSegment>> render_content(const chat::Content& content) const;
  // "im_start", "assistant\n" and the opening the thinking mode gives the reply.
  std::vector<chat::RenderSegment> generation_prefix_segments() const;
  // The empty reasoning block of the protocol.
  std::vector<chat::RenderSegment> empty_reasoning_block(bool markers_special) const;

  // --- Assistant turns ---
  // The blocks of a turn whose reasoning is not kept (or every turn of protocol 0 and of
  // thinking mode 0): contents in order, tool calls last.
  RenderResult<std::vector<Block>> history_body(const Turn& turn, bool include_reasoning) const;
  // The blocks of a turn whose reasoning is kept, shaped by the thinking mode.
  RenderResult<std::vector<Block>> kept_body(const Turn& turn, bool produced) const;

 private:
  struct TurnContext {
    std::size_t cut = 0;
    bool has_user_turn = false;
    bool weighted = false;
    std::optional<std::size_t> trained_turn;
  };

  // Encodes one pass and appends it with weight `w` (0 for image tokens).
  std::expected<void, chat::RenderError> append_pass(WeightedSpans& out, const std::vector<chat::RenderSegment>& segments,
                                                     float w) const;
  std::expected<void, chat::RenderError> render_assistant_turn(WeightedSpans& out, const Turn& turn, std::size_t i,
                                                               const TurnContext& ctx) const;
  // The check shared by the completion prompt and SFT: thinking disabled under protocol
  // 1 with an assistant turn and no user turn.
  std::expected<void, chat::RenderError> check_framable(const std::vector<Turn>& turns) const;
  std::uint8_t p() const { return protocol_value(config_.protocol); }
  std::uint8_t m() const { return static_cast<std::uint8_t>(config_.thinking_mode); }
  bool thinking_markers_special() const;
  // The effort text when present and not empty.
  const std::string* effort() const;

  QwenRendererConfig config_;
  tokenizers::SharedTokenizer tokenizer_;
  chat::SharedImageTokenizer image_tokenizer_;
  // Never set: audio contents fail to encode.
  chat::SharedAudioTokenizer audio_tokenizer_;
};

}  // namespace druvo::formats::qwen
