/*
 * Each hook forwards to the bound renderer, so a format's overrides of message_loss_weight,
 * render_for_completion, stop, the SFT limits or truncation_strategy reach the SFT builder.
 */
#include "render/sft_hooks.h"

namespace druvo::render {

bool RendererSftHooks::is_trained(const Message& message) const { return renderer_.message_loss_weight(message); }

RenderResult<std::vector<TokenSpan>> RendererSftHooks::render_context(std::span<const Message> context) const {
  // Uses render_for_completion, so the context includes the tool-call check and the generation
  // prefix.
  return renderer_.render_for_completion(context);
}

std::optional<std::vector<std::uint32_t>> RendererSftHooks::stop_token_ids() const {
  const StopCondition stop = renderer_.stop();
  // A Text, Texts or None stop gives no ids.
  if (const auto* ids = stop.ids()) return *ids;
  return std::nullopt;
}

chat::SftTokenLimits RendererSftHooks::sft_token_limits() const {
  chat::SftTokenLimits limits;
  // An absent limit leaves that field of SftTokenLimits at its default.
  if (auto c = renderer_.sft_conversation_token_limit()) limits.context_limit = *c;
  if (auto a = renderer_.sft_example_token_limit()) limits.action_limit = *a;
  return limits;
}

const chat::TruncationStrategy& RendererSftHooks::truncation_strategy() const {
  return renderer_.truncation_strategy();
}

}  // namespace druvo::render
