#pragma once
// The GPT-OSS Harmony chat format: a system message (identity, knowledge cutoff, date,
// reasoning effort, valid channels), a developer message (instructions and the tool
// namespace), then one Harmony message per user turn, tool result and model part.
// Everything written is a render segment (literal text or a special token by bare name),
// encoded in one pass through the tokenizer. In SFT every token of a trained run carries
// the weight of the run's first model turn: the largest loss weight of that turn's
// messages that carry content. A ModelEndSampling message closing the run does not count
// there; its weight only caps the weight of the stop token that ends the run.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/content_encoding.h"
#include "chat/message.h"
#include "render/chat_renderer.h"
#include "render/sft_hooks.h"

namespace druvo::formats::harmony {

using chat::Message;
using chat::RenderError;
using chat::RenderResult;
using chat::RenderSegment;
using chat::TokenSpan;

// --- Reasoning effort ---------------------------------------------------------------

enum class HarmonyReasoningEffort : std::uint8_t { Low = 0, Medium = 1, High = 2 };

// "low", "medium", "high".
constexpr std::string_view as_str(HarmonyReasoningEffort effort) {
  switch (effort) {
    case HarmonyReasoningEffort::Low:
      return "low";
    case HarmonyReasoningEffort::Medium:
      return "medium";
    case HarmonyReasoningEffort::High:
      return "high";
  }
  return "medium";
}

// Exactly "low", "medium" or "high" (case-sensitive, untrimmed); any other text fails
// with Other "Harmony reasoning effort must be low, medium, or high; got " and the text
// in its quoted form.
RenderResult<HarmonyReasoningEffort> parse_harmony_reasoning_effort(std::string_view text);

// The date printed after "Current date: " may be any text but the empty one, which fails
// with Other "Harmony current_date must not be empty".
RenderResult<void> check_harmony_current_date(std::string_view date);

// --- Intermediate records of one rendering ----------------------------------------

struct AnalysisText {
  std::string text;
  bool operator==(const AnalysisText&) const = default;
};
struct FinalText {
  std::string text;
  bool operator==(const FinalText&) const = default;
};
struct CommentaryText {
  std::string text;
  bool operator==(const CommentaryText&) const = default;
};
struct ToolCall {
  std::string name;
  std::string arguments;  // JSON text
  bool operator==(const ToolCall&) const = default;
};
using HarmonyPart = std::variant<AnalysisText, FinalText, CommentaryText, ToolCall>;

// A group of consecutive user messages.
struct UserText {
  std::string text;
  bool operator==(const UserText&) const = default;
};
// One tool message with its resolved tool name.
struct ToolResult {
  std::string name;
  std::string text;
  bool operator==(const ToolResult&) const = default;
};
// A group of consecutive model messages. `weight` is the largest loss weight of the
// group's messages that carry content, at least 0.0 (a NaN weight is ignored): a
// ModelEndSampling message adds no part and no weight, since in SFT its weight only caps
// the stop token that closes the run.
struct ModelTurn {
  std::vector<HarmonyPart> parts;
  float weight = 0.0f;
  bool operator==(const ModelTurn&) const = default;
};
using HarmonyItem = std::variant<UserText, ToolResult, ModelTurn>;

struct HarmonyMessages {
  std::vector<HarmonyItem> items;
  std::optional<std::string> instructions;  // the leading system group's text
};

// The pre-pass: messages grouped by author into items; tool declarations set aside.
RenderResult<HarmonyMessages> render_harmony_messages(std::span<const Message> messages);

// The texts of Text and ToolError contents, concatenated; any other content fails with
// UnsupportedContentType "Harmony cannot render {content} as {context}".
RenderResult<std::string> join_harmony_texts(std::span<const Message* const> messages, std::string_view context);

// A part as the history keeps it: thinking only when `keep_thinking`, a final text on
// the commentary channel in a turn with tool calls. Nothing when the part is dropped.
std::optional<HarmonyPart> harmony_filter_message_part(HarmonyPart part, bool keep_thinking, bool has_call);

// --- Renderer -------------------------------------------------------------------------

class GptOssRenderer final : public render::ChatRenderer {
 public:
  static constexpr std::string_view kDefaultIdentity = "You are ChatGPT, a large language model trained by OpenAI.";

  GptOssRenderer(tokenizers::SharedTokenizer tokenizer, HarmonyReasoningEffort reasoning_effort,
                 std::string current_date, std::optional<std::string> model_identity = std::nullopt);

  const std::string& current_date() const { return current_date_; }
  const std::optional<std::string>& model_identity() const { return model_identity_; }
  HarmonyReasoningEffort reasoning_effort() const { return reasoning_effort_; }

  // The segments of a whole conversation as a prompt, or, with `continuation`, of the
  // messages as what follows a prompt that already ends with the generation prefix.
  RenderResult<std::vector<RenderSegment>> render_harmony_conversation(std::span<const Message> messages,
                                                                       bool continuation) const;
  // The segments encoded through the tokenizer, adjacent spans joined.
  RenderResult<std::vector<TokenSpan>> encode_segments(const std::vector<RenderSegment>& segments) const;

  // The ids of special tokens by bare name; a missing one stops the operation.
  std::vector<std::uint32_t> special_token_ids(std::span<const std::string_view> names) const;

  RenderResult<std::vector<TokenSpan>> render(std::span<const Message> messages) const override;
  RenderResult<render::ChatParser> new_parser() const override;
  render::StopCondition stop() const override;
  tokenizers::SharedTokenizer tokenizer() const override { return tokenizer_; }
  RenderResult<std::vector<chat::TrainingExample>> render_for_sft(std::span<const Message> messages) const override;
  RenderResult<std::vector<TokenSpan>> generation_prefix() const override;
  // A Model message that is not ModelEndSampling with a loss weight above 0.0.
  bool message_loss_weight(const Message& message) const override;

 private:
  tokenizers::SharedTokenizer tokenizer_;
  HarmonyReasoningEffort reasoning_effort_;
  std::string current_date_;
  std::optional<std::string> model_identity_;
};

// The SFT builder's hooks of the Harmony renderer.
class HarmonySftHooks final : public render::RendererSftHooks {
 public:
  explicit HarmonySftHooks(const GptOssRenderer& renderer) : RendererSftHooks(renderer), harmony_(renderer) {}

  // The run rendered in continuation mode, encoded and joined.
  RenderResult<std::vector<TokenSpan>> render_action(std::span<const Message> context,
                                                     std::span<const Message> run) const override;
  // The weight of the run's first model turn (ModelEndSampling messages left out); 0.0
  // without one.
  RenderResult<std::optional<float>> action_weight(std::span<const Message> run) const override;
  // 1.0 for every token, so that each carries the model-turn weight.
  std::vector<float> action_token_weights(const std::vector<TokenSpan>& action) const override;
  // The ids of "return", "call" and "endoftext".
  std::optional<std::vector<std::uint32_t>> stop_token_ids() const override;

 private:
  const GptOssRenderer& harmony_;
};

}  // namespace druvo::formats::harmony
