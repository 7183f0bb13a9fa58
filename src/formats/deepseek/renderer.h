#pragma once
// The DeepSeek V3-family chat format (DeepSeek V3, R1 and V3.1 in its chat and thinking
// modes, plus a plain "User: " / "Assistant: " framing). A prompt opens with
// "begin_of_sentence"; a user turn is "User" and the text; a model turn is
// "Assistant", the reply and "end_of_sentence"; tool calls are a group
// "tool_calls_begin" ... "tool_calls_end" of "tool_call_begin" ... "tool_call_end"
// calls, tool results "tool_output_begin" ... "tool_output_end". One renderer serves
// every variant; the variant picks the markup. Every piece is appended as token ids,
// text pieces encoded one by one (never re-tokenized across piece boundaries).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "chat/message.h"
#include "render/chat_renderer.h"
#include "render/sft_hooks.h"

namespace druvo::formats::deepseek {

using chat::Message;
using chat::RenderError;
using chat::RenderResult;
using chat::TokenSpan;
using tokenizers::TokenId;

enum class DeepSeekVariant : std::uint8_t {
  V2 = 0,              // plain text framing, no tool calls, no reasoning grammar
  V3 = 1,              // reasoning written as plain "<think>" text
  R1 = 2,              // reasoning between the "<think>" and "</think>" tokens; replies open in reasoning
  V31NonThinking = 3,  // V3.1 markup; replies open with "</think>"
  V31Thinking = 4,     // V3.1 markup; replies open with "<think>"
};

class DeepSeekRenderer final : public render::ChatRenderer {
 public:
  static constexpr std::string_view kTypeName = "druvo_deepseek::renderer::DeepSeekRenderer";

  DeepSeekRenderer(tokenizers::SharedTokenizer tokenizer, DeepSeekVariant variant);

  DeepSeekVariant variant() const { return variant_; }
  bool is_v31() const {
    return variant_ == DeepSeekVariant::V31NonThinking || variant_ == DeepSeekVariant::V31Thinking;
  }

  // The conversation in the variant's markup: one span per message that wrote ids
  // (V2, V3, R1) or one merged span (V3.1).
  RenderResult<std::vector<TokenSpan>> render_v3_messages(std::span<const Message> messages) const;
  // The ids that open the model's turn.
  RenderResult<std::vector<TokenId>> deepseek_generation_prefix_ids() const;
  // A trained run rendered as the model's output after a context that ends with the
  // generation prefix; `thinking_opened` when that prefix already opened the reasoning.
  RenderResult<std::vector<TokenSpan>> render_sft_conversation(std::span<const Message> run,
                                                               bool thinking_opened) const;
  // Whether the completion prompt of `context` leaves the model inside its reasoning:
  // always for R1; for V3.1 thinking when the last relevant message is a user message.
  bool sft_thinking_opened(std::span<const Message> context) const;

  RenderResult<std::vector<TokenSpan>> render(std::span<const Message> messages) const override;
  RenderResult<chat::ChatParser> new_parser() const override;
  // The id of "end_of_sentence"; a tokenizer without it stops the operation.
  render::StopCondition stop() const override;
  tokenizers::SharedTokenizer tokenizer() const override { return tokenizer_; }
  RenderResult<std::vector<TokenSpan>> render_for_completion(std::span<const Message> messages) const override;
  RenderResult<std::vector<TokenSpan>> render_next_message(std::span<const Message> history,
                                                           std::span<const Message> new_messages) const override;
  RenderResult<std::vector<chat::TrainingExample>> render_for_sft(std::span<const Message> messages) const override;
  RenderResult<std::vector<TokenSpan>> generation_prefix() const override;

 private:
  // The walks of render_v3_messages: the plain framing, the V3.1 markup (system texts
  // first, merged into one span) and the V3 / R1 markup (one span per message).
  RenderResult<std::vector<TokenSpan>> render_plain_messages(std::span<const Message> messages) const;
  RenderResult<std::vector<TokenSpan>> render_v31_messages(std::span<const Message> messages) const;
  RenderResult<std::vector<TokenSpan>> render_v3_r1_messages(std::span<const Message> messages) const;
  // Whether the generation prefix follows a conversation whose last relevant message
  // is `last`: always, except for V3.1 after anything but a user message.
  bool wants_generation_prefix(const Message* last) const;

  tokenizers::SharedTokenizer tokenizer_;
  DeepSeekVariant variant_;
};

// The SFT builder's hooks: the context is the renderer's completion prompt, the action
// the run rendered by render_sft_conversation.
class DeepSeekSftHooks final : public render::RendererSftHooks {
 public:
  explicit DeepSeekSftHooks(const DeepSeekRenderer& renderer) : RendererSftHooks(renderer), deepseek_(renderer) {}

  RenderResult<std::vector<TokenSpan>> render_action(std::span<const Message> context,
                                                     std::span<const Message> run) const override;

 private:
  const DeepSeekRenderer& deepseek_;
};

// The last message that is not System-authored and whose content is neither
// ModelEndSampling nor Thinking; nullptr when there is none.
const Message* last_relevant_message(std::span<const Message> messages);

}  // namespace druvo::formats::deepseek
