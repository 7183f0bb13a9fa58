/*
 * Provides the default bodies of ChatRenderer's non-pure operations, plus the free
 * trained_by_loss_weight rule. Completion and next-message rendering both check tool invocations,
 * call the format's own render, append generation_prefix and pass the result through
 * coalesce_token_spans. Next-message rendering also strips the empty-conversation envelope by
 * comparing atoms. The SFT path hands the renderer to default_render_for_sft, which calls back
 * into render, message_loss_weight, token_loss_weights, truncation_strategy and the two SFT
 * limits, so overriding any of these changes the SFT output.
 */
#include "render/chat_renderer.h"

#include <fmt/format.h>

#include <utility>

#include "render/default_sft.h"

namespace druvo::render {

bool trained_by_loss_weight(const Message& message) {
  // Dereferences message.content, so content must hold a value. The float comparison is false for
  // NaN.
  return message.author.kind == chat::AuthorKind::Model &&
         !std::holds_alternative<chat::ModelEndSampling>(*message.content) && chat::loss_weight(message) > 0.0f;
}

RenderResult<ChatParser> ChatRenderer::new_parser_for_messages(std::span<const Message> messages) const {
  auto parser = new_parser();
  // On failure the error is returned unchanged; seeding happens only on a parser that was built.
  if (!parser) return parser;
  parser->seed_tool_call_ids(messages);
  return parser;
}

// The kind is ignored, so every kind gets the same stop, always as a success.
RenderResult<StopCondition> ChatRenderer::stop_for_content_kind(std::optional<std::string_view>) const {
  return stop();
}

RenderResult<std::vector<TokenSpan>> ChatRenderer::render_for_completion(std::span<const Message> messages) const {
  // Validation runs before render, so a conversation with bad tool invocations is refused without
  // being rendered, and its error is passed on as is.
  if (auto ok = chat::validate_invoke_tools(messages); !ok) return std::unexpected(std::move(ok.error()));
  auto spans = render(messages);
  if (!spans) return spans;
  auto prefix = generation_prefix();
  if (!prefix) return prefix;
  spans->insert(spans->end(), std::make_move_iterator(prefix->begin()), std::make_move_iterator(prefix->end()));
  // Coalescing runs after the prefix is appended, so spans from render and from the prefix are
  // coalesced together.
  return chat::coalesce_token_spans(std::move(*spans));
}

RenderResult<std::vector<TokenSpan>> ChatRenderer::render_next_message(std::span<const Message> history,
                                                                       std::span<const Message> new_messages) const {
  if (auto ok = chat::validate_invoke_tools(history); !ok) return std::unexpected(std::move(ok.error()));
  // History is only validated, never rendered; the output depends on new_messages alone.
  if (auto ok = chat::validate_invoke_tools(new_messages); !ok) return std::unexpected(std::move(ok.error()));

  auto envelope = render(std::span<const Message>{});
  if (!envelope) return envelope;
  // Comparing atoms rather than spans lets the envelope match however render groups its tokens.
  // For example, envelope atoms [A] and new-message atoms [A, B, C] leave [B, C]; atoms [X, B]
  // fail.
  const std::vector<TokenSpan> envelope_atoms = chat::split_spans_into_atoms(std::move(*envelope));

  auto rendered = render(new_messages);
  if (!rendered) return rendered;
  std::vector<TokenSpan> atoms = chat::split_spans_into_atoms(std::move(*rendered));

  // The size test comes first so the loop never indexes past the end of atoms.
  bool begins_with_envelope = atoms.size() >= envelope_atoms.size();
  for (std::size_t k = 0; begins_with_envelope && k < envelope_atoms.size(); ++k) {
    begins_with_envelope = chat::spans_equal(atoms[k].span, envelope_atoms[k].span);
  }
  if (!begins_with_envelope) {
    return std::unexpected(
        RenderError::other("next-message rendering does not begin with the empty-conversation envelope"));
  }
  atoms.erase(atoms.begin(), atoms.begin() + static_cast<std::ptrdiff_t>(envelope_atoms.size()));

  auto prefix = generation_prefix();
  if (!prefix) return prefix;
  atoms.insert(atoms.end(), std::make_move_iterator(prefix->begin()), std::make_move_iterator(prefix->end()));
  return chat::coalesce_token_spans(std::move(atoms));
}

RenderResult<std::vector<TokenSpan>> ChatRenderer::render_for_completion_with_effort(std::span<const Message>,
                                                                                     double) const {
  // Refuses for any messages and effort, naming the type given to the protected constructor.
  return std::unexpected(RenderError::other(fmt::format("thinking effort is not supported by {}", type_name_)));
}

RenderResult<std::vector<TrainingExample>> ChatRenderer::render_for_sft(std::span<const Message> messages) const {
  return default_render_for_sft(*this, messages);
}

RenderResult<std::vector<TokenSpan>> ChatRenderer::generation_prefix() const { return std::vector<TokenSpan>{}; }

const chat::TruncationStrategy& ChatRenderer::truncation_strategy() const { return chat::TruncateFromEnd::instance(); }

// An absent limit stays absent after default_sft's widen.
std::optional<std::uint32_t> ChatRenderer::sft_conversation_token_limit() const { return std::nullopt; }

std::optional<std::uint32_t> ChatRenderer::sft_example_token_limit() const { return std::nullopt; }

std::vector<float> ChatRenderer::token_loss_weights(const std::vector<TokenSpan>& spans) const {
  return chat::span_loss_weights(spans);
}

// The weight is compared as a double, so 0.0 and NaN give false and 0.5 gives true. Unlike
// trained_by_loss_weight, ModelEndSampling content is not excluded, and only
// training_metadata->weight is read.
bool ChatRenderer::message_loss_weight(const Message& message) const {
  if (message.author.kind != chat::AuthorKind::Model) return false;
  if (!message.message_metadata || !message.message_metadata->training_metadata) return true;
  return message.message_metadata->training_metadata->weight > 0.0;
}

}  // namespace druvo::render
