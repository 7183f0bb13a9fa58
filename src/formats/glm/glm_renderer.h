#pragma once
// The GLM 5.x chat format (GLM-5.2, GLM-5.3, GLM-5.3 Flash). A conversation opens with
// "[gMASK]" "<sop>" and a system block carrying the reasoning-effort line and, when
// tools are declared, a "# Tools" section with one JSON line per tool; each turn starts
// with its role special ("system", "user", "assistant"; a run of tool results with
// "observation"); an assistant turn always carries "<think>" ... "</think>"; tool calls
// are "<tool_call>" name, "<arg_key>"/"<arg_value>" pairs and "</tool_call>".
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/content_encoding.h"
#include "chat/message.h"
#include "render/chat_renderer.h"

namespace druvo::formats::glm {

using chat::Message;
using chat::RenderError;
using chat::RenderResult;
using chat::TokenSpan;

enum class GlmVariant : std::uint8_t { Glm52 = 0, Glm53 = 1, Glm53Flash = 2 };

// The effort line of a variant and effort index: GLM-5.2 offers High (even index) and
// Max (odd index); GLM-5.3 and its Flash variant Low, High and Max (0, 1, 2). Absent
// for an index a variant does not offer.
std::optional<std::string_view> glm_effort_text(GlmVariant variant, std::uint32_t effort_index);

// One turn of the conversation after grouping.
struct GlmSystemTurn {
  std::string text;
};
struct GlmUserTurn {
  std::string text;
};
struct GlmToolTurn {
  std::string text;
};
struct GlmModelTurn {
  std::string reasoning;
  std::string content;
  std::vector<chat::InvokeTool> tool_calls;
  std::optional<float> end_weight;
  float reasoning_weight = 0.0f;
  float content_weight = 0.0f;
};
using GlmTurn = std::variant<GlmSystemTurn, GlmUserTurn, GlmToolTurn, GlmModelTurn>;

// A render segment with its loss weight.
struct WeightedSegment {
  chat::RenderSegment segment;
  float weight = 0.0f;
};

struct GlmConversation {
  std::vector<WeightedSegment> segments;
  // The weight of the token that closes a final assistant turn; absent otherwise.
  std::optional<float> closing_weight;
};

// Groups the messages into turns (tool declarations skipped).
RenderResult<std::vector<GlmTurn>> prepare_glm_turns(std::span<const Message> messages, bool clear_thinking,
                                                     bool is_flash);

// One tool's line of the tools section: {"name": ..., "description": ..., "parameters": ...}.
RenderResult<std::string> render_glm_tool_list(const chat::ToolSpecJson& tool);

class GlmRenderer final : public render::ChatRenderer {
 public:
  static constexpr std::string_view kTypeName = "druvo_glm::renderer::GlmRenderer";

  // Fails for an effort index the variant does not offer.
  static RenderResult<std::unique_ptr<GlmRenderer>> create(tokenizers::SharedTokenizer tokenizer, GlmVariant variant,
                                                           std::uint32_t effort_index, bool clear_thinking);

  std::string_view effort_text() const { return effort_text_; }
  bool clear_thinking() const { return clear_thinking_; }
  bool is_flash() const { return is_flash_; }

  // The weighted segments of the whole conversation.
  RenderResult<GlmConversation> render_glm_conversation(std::span<const Message> messages) const;
  // The ids of three specials; a name missing from the tokenizer stops the operation.
  std::array<tokenizers::TokenId, 3> glm_special_token_ids(const std::array<std::string_view, 3>& names) const;

  RenderResult<std::vector<TokenSpan>> render(std::span<const Message> messages) const override;
  RenderResult<chat::ChatParser> new_parser() const override;
  RenderResult<chat::ChatParser> new_parser_for_messages(std::span<const Message> messages) const override;
  render::StopCondition stop() const override;
  tokenizers::SharedTokenizer tokenizer() const override { return tokenizer_; }
  RenderResult<std::vector<TokenSpan>> render_for_completion(std::span<const Message> messages) const override;
  RenderResult<std::vector<chat::TrainingExample>> render_for_sft(std::span<const Message> messages) const override;
  RenderResult<std::vector<TokenSpan>> generation_prefix() const override;
  bool message_loss_weight(const Message& message) const override;

 private:
  GlmRenderer(tokenizers::SharedTokenizer tokenizer, std::string_view effort_text, bool clear_thinking, bool is_flash);

  tokenizers::SharedTokenizer tokenizer_;
  std::string_view effort_text_;
  bool clear_thinking_;
  bool is_flash_;
};

}  // namespace druvo::formats::glm
