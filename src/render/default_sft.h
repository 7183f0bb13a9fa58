#pragma once
// The SFT rendering of a renderer that brings no SFT code of its own: every message
// rendered alone, trained messages chosen by message_loss_weight and weighted by
// token_loss_weights, lengths limited by the renderer's truncation strategy and limits.
#include <span>
#include <vector>

#include "render/chat_renderer.h"

namespace druvo::render {

// With the conversation before the last trained group under the conversation limit,
// one example holding everything up to the last trained group; otherwise one example
// per trained group with the (cut) conversation before it as context, merged where one
// extends another. An empty list when no message is trained on.
RenderResult<std::vector<TrainingExample>> default_render_for_sft(const ChatRenderer& renderer,
                                                                  std::span<const Message> messages);

}  // namespace druvo::render
