#pragma once
// V0Renderer: conversations in DRUVOv0, the system's own chat format. Every message is a
// frame of special tokens addressed by bare name: "message_" + role, the author's name as
// ordinary text (when it has one), "content_" + kind, the body, "end_message". A
// ModelEndSampling message is the lone "content_model_end_sampling", and a headerless
// tool call leaves out the role and the name. Every piece is encoded on its own into
// one span; spans are not merged.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chat/media_encoders.h"
#include "chat/sft.h"
#include "render/chat_renderer.h"

namespace druvo::formats::v0 {

using chat::Message;
using chat::RenderError;
using chat::RenderResult;
using chat::TokenSpan;

using SharedTruncationStrategy = std::shared_ptr<const chat::TruncationStrategy>;

class V0Renderer final : public render::ChatRenderer {
 public:
  // The prefix of the ThinkingEffort text a new renderer has.
  static constexpr std::string_view kDefaultThinkingEffortPrefix = "Thinking effort level:";

  // A renderer on `tokenizer`: the default effort prefix, no SFT limits, TruncateFromEnd,
  // no image and no audio tokenizer.
  explicit V0Renderer(tokenizers::SharedTokenizer tokenizer);

  // The renderer with one field replaced (a previous tokenizer there is released).
  static std::unique_ptr<V0Renderer> with_audio_tokenizer(std::unique_ptr<V0Renderer> renderer,
                                                          chat::SharedAudioTokenizer audio);
  static std::unique_ptr<V0Renderer> with_image_tokenizer(std::unique_ptr<V0Renderer> renderer,
                                                          chat::SharedImageTokenizer image);

  const std::optional<std::string>& thinking_effort_prefix() const { return thinking_effort_prefix_; }
  void set_thinking_effort_prefix(std::optional<std::string> prefix) { thinking_effort_prefix_ = std::move(prefix); }
  void set_sft_token_limits(std::optional<std::uint32_t> conversation, std::optional<std::uint32_t> example) {
    sft_conversation_limit_ = conversation;
    sft_example_limit_ = example;
  }
  void set_truncation_strategy(SharedTruncationStrategy strategy) { truncation_ = std::move(strategy); }
  const chat::SharedImageTokenizer& image_tokenizer() const { return image_; }
  const chat::SharedAudioTokenizer& audio_tokenizer() const { return audio_; }

  // Each message framed in turn; the spans of all messages in order, unmerged.
  RenderResult<std::vector<TokenSpan>> render(std::span<const Message> messages) const override;
  // A ChatParser around a new V0StreamingParser sharing this tokenizer.
  RenderResult<render::ChatParser> new_parser() const override;
  // The id of "content_model_end_sampling"; stops when the tokenizer lacks it.
  render::StopCondition stop() const override;
  tokenizers::SharedTokenizer tokenizer() const override { return tokenizer_; }
  // The completion prompt with a System ThinkingEffort message placed before the first
  // message that is not a System message (at the end when there is none).
  RenderResult<std::vector<TokenSpan>> render_for_completion_with_effort(std::span<const Message> messages,
                                                                         double effort) const override;
  const chat::TruncationStrategy& truncation_strategy() const override { return *truncation_; }
  std::optional<std::uint32_t> sft_conversation_token_limit() const override { return sft_conversation_limit_; }
  std::optional<std::uint32_t> sft_example_token_limit() const override { return sft_example_limit_; }
  // 0.0 for image and audio-feature tokens and for the text or padding span right after
  // an audio-feature span (the "audio_end" that closes audio input); 1.0 otherwise.
  std::vector<float> token_loss_weights(const std::vector<TokenSpan>& spans) const override;

  // The spans of one message, appended to `out`.
  RenderResult<void> render_message(const Message& message, std::vector<TokenSpan>& out) const;

 private:
  std::optional<std::string> thinking_effort_prefix_;
  std::optional<std::uint32_t> sft_conversation_limit_;
  std::optional<std::uint32_t> sft_example_limit_;
  tokenizers::SharedTokenizer tokenizer_;
  SharedTruncationStrategy truncation_;
  chat::SharedImageTokenizer image_;
  chat::SharedAudioTokenizer audio_;
};

}  // namespace druvo::formats::v0
