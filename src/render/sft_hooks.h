#pragma once
// The SFT builder's hooks bound to a renderer: every hook a format does not supply is
// the renderer's own operation. A format derives from RendererSftHooks, supplies
// render_action and overrides the hooks it renders differently. The action's base
// weights stay span_loss_weights (the chat-core default) unless a format overrides them.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "chat/sft.h"
#include "render/chat_renderer.h"

namespace druvo::render {

class RendererSftHooks : public chat::SftHooks {
 public:
  explicit RendererSftHooks(const ChatRenderer& renderer) : renderer_(renderer) {}

  const ChatRenderer& renderer() const { return renderer_; }

  // The renderer's message_loss_weight.
  bool is_trained(const Message& message) const override;
  // The renderer's render_for_completion.
  RenderResult<std::vector<TokenSpan>> render_context(std::span<const Message> context) const override;
  // The ids of the renderer's stop when it is a token-id list; absent otherwise.
  std::optional<std::vector<std::uint32_t>> stop_token_ids() const override;
  // The renderer's sft_conversation_token_limit and sft_example_token_limit.
  chat::SftTokenLimits sft_token_limits() const override;
  // The renderer's truncation_strategy.
  const chat::TruncationStrategy& truncation_strategy() const override;

 private:
  const ChatRenderer& renderer_;
};

}  // namespace druvo::render
