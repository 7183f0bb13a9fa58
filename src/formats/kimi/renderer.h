#pragma once
// The Kimi K2 and K2.5 chat format. A conversation is the tool declarations turn (when
// tools are declared), then one turn per group of messages: a header (special
// "im_system", "im_user" or "im_assistant", a role text, special "im_middle"), the body
// and special "im_end", with nothing between turns. Model turns frame their reasoning
// in "<think>" ... "</think>" and their tool calls in a "tool_calls_section_begin" ...
// "tool_calls_section_end" section; tool results are system turns headed by the tool's
// name whose body starts with "## Return of {call id}".
//
// The two renderers share all of their markup. K2 adds a default system turn and
// refuses images; K2.5 writes images as media blocks and can switch reasoning off.
// Every rendering is one segment list encoded in one pass, adjacent spans joined.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/content_encoding.h"
#include "chat/media_encoders.h"
#include "chat/message.h"
#include "render/chat_renderer.h"
#include "render/sft_hooks.h"

namespace druvo::formats::kimi {

using chat::Message;
using chat::RenderError;
using chat::RenderResult;
using chat::RenderSegment;
using chat::TokenSpan;

// One turn: consecutive messages of one author kind, viewed in the list they were
// grouped from.
using KimiTurn = std::vector<const Message*>;

// Groups messages into turns. Tool declarations are left out (the declarations turn
// writes them). A message starts a new turn when there is none yet, when its author
// kind differs from that of the turn's first message, or when it is a tool message
// without a product message id; otherwise it joins the turn when it is ModelEndSampling
// or carries the same product message id as the turn's first message (both absent
// counts as the same), and starts a new turn when not.
std::vector<KimiTurn> group_kimi_turns(std::span<const Message> messages);

// A model turn without tool calls.
bool is_plain_model_turn(const KimiTurn& turn);

// The header of a turn by its first message's author kind. A tool turn is a system turn
// headed by the tool author's name ("tool" without one).
void push_kimi_turn_header(std::vector<RenderSegment>& segments, const Message& first);

// The visible contents of a turn's messages: texts and tool errors as text, images as
// media blocks when `images_allowed` (an error under `label` otherwise); reasoning,
// tool calls and end-of-turn markers write nothing; audio and thinking effort fail.
std::expected<void, RenderError> push_kimi_visible_content(std::vector<RenderSegment>& segments, const KimiTurn& turn,
                                                           std::string_view label, bool images_allowed);

// The body of a user, system or tool turn; a tool turn starts with "## Return of {id}\n",
// the tool_call_id of its first message.
std::expected<void, RenderError> push_kimi_other_turn_body(std::vector<RenderSegment>& segments, const KimiTurn& turn,
                                                           std::string_view label, bool images_allowed);

// The tool-call section of a model turn; nothing when the turn calls no tool.
std::expected<void, RenderError> push_kimi_tool_calls(std::vector<RenderSegment>& segments, const KimiTurn& turn,
                                                      std::string_view label);

// The arguments of a call as one object text: names as JSON strings, values as the
// caller wrote them re-spaced by the stable JSON writer ({"city": "Paris", "days": 3}).
// A value that is not one JSON value fails.
RenderResult<std::string> kimi_tool_arguments_text(const chat::InvokeTool& call);

// What both Kimi renderers share: the conversation and action renderings, the encoding
// pass, the stop token, the parser and the SFT path. The two renderers supply the points
// where they differ.
class KimiRenderer : public render::ChatRenderer {
 public:
  static constexpr std::string_view kDefaultSystemText = "You are Kimi, an AI assistant created by Moonshot AI.";

  // "Kimi K2" or "Kimi K2.5", as error texts name the format.
  std::string_view kimi_model_label() const { return label_; }
  bool strip_thinking_from_history() const { return strip_thinking_from_history_; }

  // The segments of a whole conversation.
  RenderResult<std::vector<RenderSegment>> render_segments(std::span<const Message> messages) const;
  // The segments of one trained run as the model writes it after the generation prefix:
  // model turns only, the first without a header, reasoning always kept.
  RenderResult<std::vector<RenderSegment>> render_action(std::span<const Message> run) const;
  // The segments encoded through the tokenizer (and the image tokenizer, when held),
  // adjacent spans joined.
  RenderResult<std::vector<TokenSpan>> encode_segments(const std::vector<RenderSegment>& segments) const;
  // The id of a special token by bare name; a missing one is an EncodingError.
  RenderResult<tokenizers::TokenId> encode_kimi_special(std::string_view name) const;

  RenderResult<std::vector<TokenSpan>> render(std::span<const Message> messages) const override;
  RenderResult<chat::ChatParser> new_parser() const override;
  // The id of "im_end"; a tokenizer without it stops with "Kimi tokenizer has im_end".
  render::StopCondition stop() const override;
  tokenizers::SharedTokenizer tokenizer() const override { return tokenizer_; }
  RenderResult<std::vector<chat::TrainingExample>> render_for_sft(std::span<const Message> messages) const override;
  RenderResult<std::vector<TokenSpan>> generation_prefix() const override;
  // A Model message that is not ModelEndSampling with a loss weight above 0.0.
  bool message_loss_weight(const Message& message) const override;

 protected:
  KimiRenderer(std::string type_name, std::string_view label, tokenizers::SharedTokenizer tokenizer,
               bool strip_thinking_from_history);

 private:
  virtual bool writes_default_system_turn() const = 0;
  virtual bool images_allowed() const = 0;
  // The `thinking` flag of the parser: replies start inside a reasoning block.
  virtual bool parser_thinking() const = 0;
  virtual std::vector<RenderSegment> generation_prefix_segments() const = 0;
  // The body of a model turn: reasoning (when `keep`), visible content and tool calls.
  // `open_think` off leaves out the "<think>" that the generation prefix already wrote.
  virtual std::expected<void, RenderError> push_model_body(std::vector<RenderSegment>& segments, const KimiTurn& turn,
                                                           bool open_think, bool keep) const = 0;
  virtual const chat::ImageTokenizer* image_encoder() const { return nullptr; }

  std::string_view label_;
  tokenizers::SharedTokenizer tokenizer_;
  bool strip_thinking_from_history_ = true;
};

// Kimi K2 on the K2 Thinking vocabulary: a default system turn when the conversation
// does not start with one, no images, reasoning always opened.
class KimiK2Renderer final : public KimiRenderer {
 public:
  static constexpr std::string_view kTypeName = "druvo_kimi::k2::KimiK2Renderer";

  KimiK2Renderer(tokenizers::SharedTokenizer tokenizer, bool strip_thinking_from_history);

  // "thinking" (exactly) gives the id of "</think>"; any other kind or none stop().
  RenderResult<render::StopCondition> stop_for_content_kind(std::optional<std::string_view> kind) const override;
  // An empty list unless the last message is a model message.
  RenderResult<std::vector<chat::TrainingExample>> render_for_sft(std::span<const Message> messages) const override;

 private:
  bool writes_default_system_turn() const override { return true; }
  bool images_allowed() const override { return false; }
  bool parser_thinking() const override { return true; }
  std::vector<RenderSegment> generation_prefix_segments() const override;
  std::expected<void, RenderError> push_model_body(std::vector<RenderSegment>& segments, const KimiTurn& turn,
                                                   bool open_think, bool keep) const override;
};

// Kimi K2.5: images as media blocks through the image tokenizer, reasoning that
// `support_thinking` can switch off (the reply prompt then closes an empty block).
class KimiK25Renderer final : public KimiRenderer {
 public:
  static constexpr std::string_view kTypeName = "druvo_kimi::k2::KimiK25Renderer";

  KimiK25Renderer(tokenizers::SharedTokenizer tokenizer, bool support_thinking, bool strip_thinking_from_history);
  // Installs the image tokenizer, releasing a previous one.
  KimiK25Renderer& with_image_tokenizer(chat::SharedImageTokenizer image_tokenizer);

  bool support_thinking() const { return support_thinking_; }
  const chat::SharedImageTokenizer& image_tokenizer() const { return image_tokenizer_; }

 private:
  bool writes_default_system_turn() const override { return false; }
  bool images_allowed() const override { return true; }
  bool parser_thinking() const override { return support_thinking_; }
  std::vector<RenderSegment> generation_prefix_segments() const override;
  std::expected<void, RenderError> push_model_body(std::vector<RenderSegment>& segments, const KimiTurn& turn,
                                                   bool open_think, bool keep) const override;
  const chat::ImageTokenizer* image_encoder() const override { return image_tokenizer_.get(); }

  chat::SharedImageTokenizer image_tokenizer_;
  bool support_thinking_ = true;
};

// The SFT builder's hooks of the Kimi renderers: the action is the run's render_action,
// encoded and joined; every action token is weighed by the run's first message.
class KimiSftHooks final : public render::RendererSftHooks {
 public:
  explicit KimiSftHooks(const KimiRenderer& renderer) : RendererSftHooks(renderer), kimi_(renderer) {}

  RenderResult<std::vector<TokenSpan>> render_action(std::span<const Message> context,
                                                     std::span<const Message> run) const override;
  RenderResult<std::optional<float>> action_weight(std::span<const Message> run) const override;

 private:
  const KimiRenderer& kimi_;
};

}  // namespace druvo::formats::kimi
