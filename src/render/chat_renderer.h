#pragma once
// The renderer interface every chat format implements. Four operations (render,
// new_parser, stop, tokenizer) are the format's own; the other twelve have default
// bodies written only in terms of the renderer's other operations and the chat core, so
// that a new format gets completion prompts, next-message rendering, parser seeding and
// an SFT path by writing the four.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/chat_parser.h"
#include "chat/content_encoding.h"
#include "chat/message.h"
#include "chat/render_error.h"
#include "chat/sft.h"
#include "chat/token_span.h"
#include "tokenizers/chat_tokenizer.h"

namespace druvo::render {

using chat::ChatParser;
using chat::Message;
using chat::RenderError;
using chat::RenderResult;
using chat::TokenSpan;
using chat::TrainingExample;

// What sampling must stop on.
struct StopCondition {
  struct TokenIds {
    std::vector<std::uint32_t> ids;
    bool operator==(const TokenIds&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Texts {
    std::vector<std::string> texts;
    bool operator==(const Texts&) const = default;
  };
  struct None {
    bool operator==(const None&) const = default;
  };
  // The variants in tag order.
  std::variant<TokenIds, Text, Texts, None> value = None{};

  static StopCondition token_ids(std::vector<std::uint32_t> ids) { return {TokenIds{std::move(ids)}}; }
  // The ids when the condition is a token-id list.
  const std::vector<std::uint32_t>* ids() const {
    const auto* t = std::get_if<TokenIds>(&value);
    return t == nullptr ? nullptr : &t->ids;
  }
  bool operator==(const StopCondition&) const = default;
};

// The trained rule of the formats that weigh messages by their loss weight: a Model
// message whose content is not ModelEndSampling and whose 32-bit loss weight is above
// 0.0 (so NaN and weights that round to 0.0 are not trained on).
bool trained_by_loss_weight(const Message& message);

class ChatRenderer {
 public:
  virtual ~ChatRenderer() = default;
  ChatRenderer(const ChatRenderer&) = delete;
  ChatRenderer& operator=(const ChatRenderer&) = delete;

  // The type name quoted by the refusal of thinking effort, e.g.
  // "druvo_qwen::renderer::QwenRenderer".
  const std::string& type_name() const { return type_name_; }

  // 1. The spans of the whole conversation.
  virtual RenderResult<std::vector<TokenSpan>> render(std::span<const Message> messages) const = 0;
  // 2. A parser of the format, inside a new ChatParser.
  virtual RenderResult<ChatParser> new_parser() const = 0;
  // 3. new_parser, seeded with the tool-call ids already used in `messages`.
  virtual RenderResult<ChatParser> new_parser_for_messages(std::span<const Message> messages) const;
  // 4.
  virtual StopCondition stop() const = 0;
  // 5. stop(), whatever the kind.
  virtual RenderResult<StopCondition> stop_for_content_kind(std::optional<std::string_view> kind) const;
  // 6.
  virtual tokenizers::SharedTokenizer tokenizer() const = 0;
  // 7. The tool-call check, render, the generation prefix appended, coalesced.
  virtual RenderResult<std::vector<TokenSpan>> render_for_completion(std::span<const Message> messages) const;
  // 8. What follows the history for the new messages: their rendering without the
  // empty-conversation envelope, then the generation prefix, coalesced.
  virtual RenderResult<std::vector<TokenSpan>> render_next_message(std::span<const Message> history,
                                                                   std::span<const Message> new_messages) const;
  // 9. Refuses: "thinking effort is not supported by " and the type name.
  virtual RenderResult<std::vector<TokenSpan>> render_for_completion_with_effort(std::span<const Message> messages,
                                                                                 double effort) const;
  // 10. The default SFT path (default_render_for_sft).
  virtual RenderResult<std::vector<TrainingExample>> render_for_sft(std::span<const Message> messages) const;
  // 11. The spans that open the model's reply; empty.
  virtual RenderResult<std::vector<TokenSpan>> generation_prefix() const;
  // 12. The shared TruncateFromEnd.
  virtual const chat::TruncationStrategy& truncation_strategy() const;
  // 13, 14. Absent.
  virtual std::optional<std::uint32_t> sft_conversation_token_limit() const;
  virtual std::optional<std::uint32_t> sft_example_token_limit() const;
  // 15. One weight per token: 0.0 for image tokens, 1.0 for all others.
  virtual std::vector<float> token_loss_weights(const std::vector<TokenSpan>& spans) const;
  // 16. Whether the message is trained on: a Model message without training metadata,
  // or with a training weight above 0.0.
  virtual bool message_loss_weight(const Message& message) const;

 protected:
  explicit ChatRenderer(std::string type_name) : type_name_(std::move(type_name)) {}

 private:
  std::string type_name_;
};

}  // namespace druvo::render
