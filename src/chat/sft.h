#pragma once
// Supervised-fine-tuning examples: the trained runs of a conversation, one candidate
// example per run (the prompt before the run, the run's own tokens and their loss
// weights), the token limits that cut candidates, and the hand-off to the merge.
//
// The builder is written once and asks the format for everything it needs through
// SftHooks; the renderer framework binds those hooks to a renderer's own operations.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "chat/content_encoding.h"
#include "chat/message.h"
#include "chat/render_error.h"
#include "chat/token_span.h"

namespace druvo::chat {

// --- Per-message values -------------------------------------------------------------

// The message's training weight as a 32-bit float (round to nearest); 1.0 when the
// message has no metadata or no training metadata.
float loss_weight(const Message& message);

// The end-sampling weight: the loss weight of a message whose content is
// ModelEndSampling; absent for any other content and for no message at all.
std::optional<float> is_model_end_sampling(const Message* message);


// --- Records ------------------------------------------------------------------------

// One run of trained messages: the half-open index range [start, end); the messages
// before context_end (always start) are its context.
struct TrainedRun {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t context_end = 0;
  bool operator==(const TrainedRun&) const = default;
};

struct SftCandidate {
  std::vector<TokenSpan> context;  // the prompt before the run
  std::vector<TokenSpan> action;   // the run's own tokens
  std::vector<float> action_weights;  // one per action token, in token order
};

struct SftTokenLimits {
  std::optional<std::size_t> context_limit;
  std::optional<std::size_t> action_limit;
  bool operator==(const SftTokenLimits&) const = default;
};

// The pairing of an action's spans and weights failed: `tokens` tokens, `weights` weights.
struct WeightCountMismatch {
  std::size_t tokens = 0;
  std::size_t weights = 0;
  bool operator==(const WeightCountMismatch&) const = default;
};

// The builder's own error: a render error, or a weight-count mismatch. It never leaves
// the builder; sft_result_into_render_result turns it into a RenderError.
using SftError = std::variant<RenderError, WeightCountMismatch>;
template <class T>
using SftResult = std::expected<T, SftError>;

// --- Truncation ---------------------------------------------------------------------

// How a span list is cut to a token limit. `total` is a token count; an absent limit
// means no limit.
class TruncationStrategy {
 public:
  virtual ~TruncationStrategy() = default;
  virtual std::string fmt() const = 0;
  // The number of tokens to keep.
  virtual RenderResult<std::uint64_t> truncated_len(std::uint64_t total, std::optional<std::uint64_t> limit) const = 0;
  // Whether `total` tokens fit under the limit without cutting.
  virtual RenderResult<bool> fits(std::uint64_t total, std::optional<std::uint64_t> limit) const = 0;
};

// Keeps the beginning of a span list and drops tokens from its end. Stateless: one
// instance serves everyone.
class TruncateFromEnd final : public TruncationStrategy {
 public:
  static const TruncateFromEnd& instance();

  std::string fmt() const override { return "TruncateFromEnd"; }
  // The smaller of total and limit; total without a limit. Never fails.
  RenderResult<std::uint64_t> truncated_len(std::uint64_t total, std::optional<std::uint64_t> limit) const override;
  // No limit, or total strictly below it. Never fails.
  RenderResult<bool> fits(std::uint64_t total, std::optional<std::uint64_t> limit) const override;
};

// Cuts one span to at most `n` tokens where it can. An encoded-text span keeps its first
// `n` ids (a list shared with other holders is copied first, so they keep all of it) and
// answers true, cut or not; any other span kind is left alone and answers false.
bool truncate(TokenSpan& span, std::uint64_t n);

// Cuts a span list in place to at most `budget` tokens, keeping its beginning, and
// returns the number of tokens kept. Spans are taken whole while the running count stays
// below the budget; the span that reaches or crosses it is cut to fill the budget when
// it is a text span and removed otherwise; everything after it is removed.
std::uint64_t truncate_spans_to_token_budget(std::vector<TokenSpan>& spans, std::uint64_t budget);

// --- Hooks --------------------------------------------------------------------------

// The default base weights of a span list, one per token in span order: 1.0 for text,
// dmel and padding tokens, 0.0 for image tokens.
std::vector<float> span_loss_weights(const std::vector<TokenSpan>& spans);

// What the builder needs of a format. The renderer framework supplies the defaults that
// are the renderer's own operations; a format supplies render_action and overrides what
// it renders differently.
class SftHooks {
 public:
  virtual ~SftHooks() = default;

  // Whether a message may belong to a trained run.
  virtual bool is_trained(const Message& message) const = 0;
  // The prompt that precedes a run, given the messages before it.
  virtual RenderResult<std::vector<TokenSpan>> render_context(std::span<const Message> context) const = 0;
  // The run rendered as the model's output.
  virtual RenderResult<std::vector<TokenSpan>> render_action(std::span<const Message> context,
                                                             std::span<const Message> run) const = 0;
  // A factor for every action token weight, or none (the default).
  virtual RenderResult<std::optional<float>> action_weight(std::span<const Message> run) const;
  // One base weight per action token; span_loss_weights by default.
  virtual std::vector<float> action_token_weights(const std::vector<TokenSpan>& action) const;
  // Token ids that close a model turn, when the format has them.
  virtual std::optional<std::vector<std::uint32_t>> stop_token_ids() const = 0;
  virtual SftTokenLimits sft_token_limits() const = 0;
  virtual const TruncationStrategy& truncation_strategy() const = 0;
};

// --- Building -----------------------------------------------------------------------

// The maximal runs of trained messages, each closed early by a ModelEndSampling message
// (which then belongs to it), in order.
std::vector<TrainedRun> find_trained_runs(const SftHooks& hooks, std::span<const Message> messages);

// The candidate of one run: its context, its action, and the action's weights with the
// factor applied and a closing stop token capped by the end-sampling weight.
SftResult<SftCandidate> build_sft_candidate(const SftHooks& hooks, std::span<const Message> messages,
                                            const TrainedRun& run);

// One candidate into one example under the limits: the context cut to its limit, the
// action cut to its limit, context tokens weighing 0.0.
SftResult<TrainingExample> fit_sft_candidate(const SftTokenLimits& limits, const TruncationStrategy& strategy,
                                             SftCandidate candidate);

// A weight-count mismatch becomes RenderError Other "SFT action has {weights} loss
// weights for {tokens} tokens"; examples and render errors pass unchanged.
RenderError sft_error_into_render_error(SftError error);
RenderResult<std::vector<TrainingExample>> sft_result_into_render_result(SftResult<std::vector<TrainingExample>> result);

// The whole SFT rendering of a conversation: the tool-call pre-check, the trained runs,
// one candidate and one fitted example per run, then the merge of examples that extend
// one another. The first error ends the call.
RenderResult<std::vector<TrainingExample>> build_sft_examples(const SftHooks& hooks, std::span<const Message> messages);

}  // namespace druvo::chat
