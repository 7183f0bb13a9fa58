#pragma once
// The DeepSeek V4 and V4.1 chat formats. A prompt opens with "begin_of_sentence" (and in
// V4.1 thinking mode "System" and a reasoning-effort preamble); system texts, user turns
// after "User", model turns after "Assistant" with a think marker, tool calls in the DSML
// markup (<｜DSML｜tool_calls> ... in V4, <｜DSML｜ calls> ... in V4.1) and
// "end_of_sentence" after every model turn. Declared tools become a "## Tools" section.
// Token ids are written piece by piece and every stretch between two special tokens is
// tokenized again as one text at the end.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/content_encoding.h"
#include "chat/message.h"
#include "formats/deepseek/v4_markup.h"
#include "formats/deepseek/v4_turns.h"
#include "render/chat_renderer.h"
#include "render/sft_hooks.h"
#include "tokenizers/chat_tokenizer.h"

namespace druvo::formats::deepseek {

using chat::TokenSpan;
using tokenizers::TokenId;

// --- Reasoning effort ---------------------------------------------------------------

// How the effort level selects the preamble: Preview (odd level: "Absolute maximum"),
// Official (0: none, 1: "Absolute maximum", above: "Beyond maximum"), Numeric (the level
// written into the numeric preamble).
enum class DeepSeekV4EffortKind : std::uint8_t { Preview = 0, Official = 1, Numeric = 2 };

// The two fixed preambles: three lines and an empty one.
extern const std::string_view kV4AbsoluteMaximumPreamble;  // 476 bytes
extern const std::string_view kV4BeyondMaximumPreamble;    // 528 bytes

// The preamble of a kind and level; empty when there is none.
std::string v4_effort_preamble(DeepSeekV4EffortKind kind, std::uint8_t level);

// The V4.1 reasoning effort as a caller gives it: absent, a text, an integer, or any
// other value (which is refused).
struct V41EffortOther {
  bool operator==(const V41EffortOther&) const = default;
};
using V41ReasoningEffort = std::variant<std::monostate, std::string_view, std::int64_t, V41EffortOther>;

// "low" 50, "high" 75, "max" 100 (exact), an integer from 1 to 100 itself, absent 75;
// anything else fails with "reasoning_effort must be an int in 1..=100 or one of
// low/high/max".
std::expected<std::uint8_t, std::string> parse_v41_reasoning_effort(const V41ReasoningEffort& effort);

// --- Renderer -----------------------------------------------------------------------

// The "## Tools" instructions with the version's tag names.
std::string v4_tools_instructions(DeepSeekV4Version version);

class DeepSeekV4Renderer final : public render::ChatRenderer {
 public:
  static constexpr std::string_view kTypeName = "druvo_deepseek::v4::DeepSeekV4Renderer";

  // Never fails. The Python classes pass kind Preview or Official (V4) and Numeric with
  // the level of parse_v41_reasoning_effort (V4.1).
  DeepSeekV4Renderer(tokenizers::SharedTokenizer tokenizer, DeepSeekV4Version version, bool thinking,
                     DeepSeekV4EffortKind effort_kind, std::uint8_t effort_level);
  static std::unique_ptr<DeepSeekV4Renderer> create(tokenizers::SharedTokenizer tokenizer, DeepSeekV4Version version,
                                                    bool thinking, DeepSeekV4EffortKind effort_kind,
                                                    std::uint8_t effort_level);
  // create with version V4.
  static std::unique_ptr<DeepSeekV4Renderer> new_v4(tokenizers::SharedTokenizer tokenizer, bool thinking,
                                                    DeepSeekV4EffortKind effort_kind, std::uint8_t effort_level);

  const std::string& effort_preamble() const { return effort_preamble_; }
  const std::string& tools_instructions() const { return tools_instructions_; }
  DeepSeekV4Version version() const { return version_; }
  bool thinking() const { return thinking_; }

  // The whole conversation (no BOS, no preamble, no opening of a model turn).
  RenderResult<std::vector<TokenId>> render_deepseek_v4_conversation(std::span<const Message> messages,
                                                                     bool system_opened) const;
  // The conversation and the opening of the model turn that follows a last user turn
  // (or, in V4.1, a last system turn after other turns).
  RenderResult<std::vector<TokenId>> render_v4_completion_tail(std::span<const Message> messages,
                                                               bool system_opened) const;
  // Every run of ordinary ids between special ids decoded and encoded again as one text.
  RenderResult<std::vector<TokenId>> retokenize_v4_text_runs(std::span<const TokenId> ids) const;

  RenderResult<std::vector<TokenSpan>> render(std::span<const Message> messages) const override;
  RenderResult<chat::ChatParser> new_parser() const override;
  RenderResult<chat::ChatParser> new_parser_for_messages(std::span<const Message> messages) const override;
  // [id of "end_of_sentence"].
  render::StopCondition stop() const override;
  tokenizers::SharedTokenizer tokenizer() const override { return tokenizer_; }
  RenderResult<std::vector<TokenSpan>> render_for_completion(std::span<const Message> messages) const override;
  RenderResult<std::vector<TokenSpan>> render_next_message(std::span<const Message> history,
                                                           std::span<const Message> new_messages) const override;
  RenderResult<std::vector<chat::TrainingExample>> render_for_sft(std::span<const Message> messages) const override;

 private:
  class Writer;

  // Writes the conversation and returns its turns (none after a failure).
  std::vector<DeepSeekV4Turn> write_conversation(Writer& out, std::span<const Message> messages,
                                                 bool system_opened) const;
  void write_completion_tail(Writer& out, std::span<const Message> messages, bool system_opened) const;
  void write_tools_section(Writer& out, const std::vector<DeepSeekV4ToolSpec>& tools) const;
  void write_tool_calls(Writer& out, const std::vector<DeepSeekV4ToolCall>& calls) const;
  void write_opening(Writer& out, bool think) const;

  std::string effort_preamble_;
  std::string tools_instructions_;
  tokenizers::SharedTokenizer tokenizer_;
  DeepSeekV4Version version_;
  bool thinking_;
};

// The SFT builder's hooks: a run is rendered as the conversation of its messages.
class DeepSeekV4SftHooks final : public render::RendererSftHooks {
 public:
  explicit DeepSeekV4SftHooks(const DeepSeekV4Renderer& renderer) : RendererSftHooks(renderer), v4_(renderer) {}

  RenderResult<std::vector<TokenSpan>> render_action(std::span<const Message> context,
                                                     std::span<const Message> run) const override;

 private:
  const DeepSeekV4Renderer& v4_;
};

}  // namespace druvo::formats::deepseek
