/*
 * Builds supervised training examples from a conversation. Runs of trained messages are found
 * first; for each run, the hooks render the messages before it as context and the run as the
 * action, and the action tokens get loss weights. Context and action are each cut to the token
 * limits, then joined with zero weights on the context tokens, and the per-run examples go to
 * sft_merge_examples. Any error stops the whole build and ends up as a RenderError.
 */
#include "chat/sft.h"

// g++ 12 at -O3 reports the variant copies of a dmel span's fields as maybe
// uninitialised; every span is constructed whole, so the warning is a false alarm.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "chat/sft_merge.h"

namespace druvo::chat {

namespace {

// Round to nearest from 64 to 32 bits, with the out-of-range values going to the
// infinities as the rounding rule says (a plain cast of such a value is undefined).
float f64_to_f32(double v) {
  // The smallest magnitude that rounds to infinity: FLT_MAX plus half of its last step.
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  // NaN stays NaN rather than falling into any branch below.
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  if (v >= kOverflow) return std::numeric_limits<float>::infinity();
  if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
  constexpr double kMax = std::numeric_limits<float>::max();
  // Values between the largest float and the overflow point round down to the largest float, not
  // to infinity.
  if (v > kMax) return std::numeric_limits<float>::max();
  if (v < -kMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(v);
}

}  // namespace

float loss_weight(const Message& message) {
  // A message with no training metadata trains at full weight.
  if (message.message_metadata && message.message_metadata->training_metadata) {
    return f64_to_f32(message.message_metadata->training_metadata->weight);
  }
  return 1.0f;
}

std::optional<float> is_model_end_sampling(const Message* message) {
  // Null or any content other than the end marker gives no weight; the marker gives its message's
  // loss weight.
  if (message == nullptr || !std::holds_alternative<ModelEndSampling>(*message->content)) return std::nullopt;
  return loss_weight(*message);
}

// --- Truncation ---------------------------------------------------------------------

const TruncateFromEnd& TruncateFromEnd::instance() {
  // One shared instance, built on first use.
  static const TruncateFromEnd kInstance;
  return kInstance;
}

RenderResult<std::uint64_t> TruncateFromEnd::truncated_len(std::uint64_t total,
                                                           std::optional<std::uint64_t> limit) const {
  // Truncating from the end keeps the first `limit` tokens; with no limit, all of them.
  return limit ? std::min(total, *limit) : total;
}

RenderResult<bool> TruncateFromEnd::fits(std::uint64_t total, std::optional<std::uint64_t> limit) const {
  // Fits only when strictly below the limit, so a total equal to the limit still goes through
  // truncation.
  return !limit || total < *limit;
}

bool truncate(TokenSpan& span, std::uint64_t n) {
  // Only encoded text can be cut; any other span returns false and is left as it is.
  auto* text = std::get_if<EncodedTextTokenSpan>(&span.span);
  if (text == nullptr) return false;
  // A count at or above the length changes nothing but still counts as cut.
  if (n < text->tokens->size()) {
    const auto keep = static_cast<std::ptrdiff_t>(n);
    // The only holder can shrink the list in place.
    if (text->tokens.use_count() == 1) {
      // The count is read without ordering: this fence orders the change below after
      // the reads of holders on other threads that have just let go of the list.
      std::atomic_thread_fence(std::memory_order_acquire);
      text->tokens->resize(static_cast<std::size_t>(n));
    } else {
      // A shared list is copied up to the cut, so other holders keep the full tokens.
      text->tokens = std::make_shared<TokenIds>(text->tokens->begin(), text->tokens->begin() + keep);
    }
  }
  return true;
}

// Keeps whole spans while they stay under the budget. Example: text spans of 3, 4 and 5 tokens
// with budget 6: the first stays (3); the second would reach 7, so it is cut to 3, and the third
// is dropped, leaving 6.
std::uint64_t truncate_spans_to_token_budget(std::vector<TokenSpan>& spans, std::uint64_t budget) {
  std::uint64_t kept = 0;
  std::size_t i = 0;
  while (i < spans.size()) {
    const std::uint64_t count = span_token_count(spans[i].span);
    if (kept + count >= budget) break;
    kept += count;
    ++i;
  }
  // All spans fit under the budget, so nothing is removed.
  if (i == spans.size()) return kept;
  // If the span at the boundary cannot be cut (not text) or no budget is left, it is dropped along
  // with every later span.
  if (budget > kept && truncate(spans[i], budget - kept)) {
    kept += span_token_count(spans[i].span);
    ++i;
  }
  spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(i), spans.end());
  return kept;
}

// --- Hooks --------------------------------------------------------------------------

std::vector<float> span_loss_weights(const std::vector<TokenSpan>& spans) {
  std::vector<float> out;
  // One weight per token, in span order.
  out.reserve(token_spans_count(spans));
  for (const auto& ts : spans) {
    // Image asset tokens are never trained; every other token gets weight 1.
    const float w = std::holds_alternative<ImageAssetPointerTokenSpan>(ts.span) ? 0.0f : 1.0f;
    out.insert(out.end(), span_token_count(ts.span), w);
  }
  return out;
}

// By default there is no extra factor, so the per-token weights stand as they are.
RenderResult<std::optional<float>> SftHooks::action_weight(std::span<const Message>) const { return std::nullopt; }

std::vector<float> SftHooks::action_token_weights(const std::vector<TokenSpan>& action) const {
  return span_loss_weights(action);
}

// --- Building -----------------------------------------------------------------------

std::vector<TrainedRun> find_trained_runs(const SftHooks& hooks, std::span<const Message> messages) {
  std::vector<TrainedRun> runs;
  std::optional<std::size_t> open;
  // Records the open index and `end`, then clears the open run.
  auto close = [&](std::size_t end) {
    runs.push_back(TrainedRun{*open, end, *open});
    open.reset();
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // An end marker closes an open run and is included in it, whether or not it is trained itself.
    if (open && std::holds_alternative<ModelEndSampling>(*messages[i].content)) {
      close(i + 1);
    } else if (hooks.is_trained(messages[i])) {
      if (!open) open = i;
    } else if (open) {
      close(i);
    }
  }
  // A run still open at the end takes in the rest of the messages.
  if (open) close(messages.size());
  return runs;
}

SftResult<SftCandidate> build_sft_candidate(const SftHooks& hooks, std::span<const Message> messages,
                                            const TrainedRun& run) {
  // Context is every message before the run's context end; the action is the run itself.
  const auto context_messages = messages.first(run.context_end);
  const auto run_messages = messages.subspan(run.start, run.end - run.start);

  SftCandidate candidate;
  auto context = hooks.render_context(context_messages);
  if (!context) return std::unexpected(SftError{std::move(context.error())});
  candidate.context = std::move(*context);

  auto action = hooks.render_action(context_messages, run_messages);
  if (!action) return std::unexpected(SftError{std::move(action.error())});
  candidate.action = std::move(*action);

  // A hook error at any of the three steps aborts the candidate.
  auto factor = hooks.action_weight(run_messages);
  if (!factor) return std::unexpected(SftError{std::move(factor.error())});
  candidate.action_weights = hooks.action_token_weights(candidate.action);
  // An absent factor leaves the hook's weights as they are.
  if (*factor) {
    // A token that carries no weight of its own (an image token) stays untrained
    // whatever the factor: an infinite factor would otherwise make it NaN.
    for (float& w : candidate.action_weights) {
      if (w != 0.0f) w *= **factor;
    }
  }

  // A closing stop token is trained no more strongly than its end-sampling message asks.
  if (const auto end_weight = is_model_end_sampling(run_messages.empty() ? nullptr : &run_messages.back())) {
    // Applies only when the run ends in a marker, the hooks know stop tokens, and the last action
    // span is text ending in one of them.
    const auto stops = hooks.stop_token_ids();
    if (stops && !candidate.action.empty() && !candidate.action_weights.empty()) {
      const auto* last = std::get_if<EncodedTextTokenSpan>(&candidate.action.back().span);
      if (last != nullptr && !last->tokens->empty() &&
          std::find(stops->begin(), stops->end(), last->tokens->back()) != stops->end()) {
        float& w = candidate.action_weights.back();
        // A NaN weight takes the marker's weight; a NaN marker weight leaves it alone. Example:
        // weight 2.0 after the factor and marker weight 0.5 gives 0.5.
        if (std::isnan(w)) {
          w = *end_weight;
        } else if (!std::isnan(*end_weight)) {
          w = std::min(w, *end_weight);
        }
      }
    }
  }
  return candidate;
}

namespace {

// Cuts `spans` to the strategy's length for `limit` unless they fit; the kept count.
SftResult<std::uint64_t> fit_spans(std::vector<TokenSpan>& spans, std::optional<std::size_t> limit,
                                   const TruncationStrategy& strategy) {
  const std::uint64_t total = token_spans_count(spans);
  // Widens the limit for the strategy.
  const std::optional<std::uint64_t> lim = limit ? std::optional<std::uint64_t>(*limit) : std::nullopt;
  auto fits = strategy.fits(total, lim);
  if (!fits) return std::unexpected(SftError{std::move(fits.error())});
  // Spans that fit are untouched, and their full total is the kept count.
  if (*fits) return total;
  auto len = strategy.truncated_len(total, lim);
  if (!len) return std::unexpected(SftError{std::move(len.error())});
  // Example: 10 context tokens with limit 8 do not fit, the length is min(10, 8) = 8, and the
  // spans are cut to 8.
  return truncate_spans_to_token_budget(spans, *len);
}

}  // namespace

SftResult<TrainingExample> fit_sft_candidate(const SftTokenLimits& limits, const TruncationStrategy& strategy,
                                             SftCandidate candidate) {
  // Context is cut first; its weights are all zero, so no weight count has to match.
  auto context_kept = fit_spans(candidate.context, limits.context_limit, strategy);
  if (!context_kept) return std::unexpected(std::move(context_kept.error()));

  const std::uint64_t tokens = token_spans_count(candidate.action);
  // The weight count is checked before the action is cut, against its full token count.
  if (tokens != candidate.action_weights.size()) {
    return std::unexpected(
        SftError{WeightCountMismatch{static_cast<std::size_t>(tokens), candidate.action_weights.size()}});
  }
  auto action_kept = fit_spans(candidate.action, limits.action_limit, strategy);
  if (!action_kept) return std::unexpected(std::move(action_kept.error()));

  TrainingExample example;
  const std::uint64_t context_tokens = token_spans_count(candidate.context);
  // Weights beyond the tokens kept after truncation are dropped.
  const std::size_t kept_weights =
      static_cast<std::size_t>(std::min<std::uint64_t>(*action_kept, candidate.action_weights.size()));
  example.per_token_loss_weight_unshifted.reserve(context_tokens + kept_weights);
  // Context tokens are never trained: one zero for each, ahead of the action weights.
  example.per_token_loss_weight_unshifted.assign(context_tokens, 0.0f);
  example.per_token_loss_weight_unshifted.insert(example.per_token_loss_weight_unshifted.end(),
                                                 candidate.action_weights.begin(),
                                                 candidate.action_weights.begin() +
                                                     static_cast<std::ptrdiff_t>(kept_weights));
  // Spans follow the same order as the weights: context, then action.
  example.input_token_spans = std::move(candidate.context);
  example.input_token_spans.insert(example.input_token_spans.end(), std::make_move_iterator(candidate.action.begin()),
                                   std::make_move_iterator(candidate.action.end()));
  return example;
}

RenderError sft_error_into_render_error(SftError error) {
  // A count mismatch becomes an Other error with both counts.
  if (auto* mismatch = std::get_if<WeightCountMismatch>(&error)) {
    return RenderError::other(
        fmt::format("SFT action has {} loss weights for {} tokens", mismatch->weights, mismatch->tokens));
  }
  // Any other error is taken as the RenderError it holds.
  return std::get<RenderError>(std::move(error));
}

RenderResult<std::vector<TrainingExample>> sft_result_into_render_result(
    SftResult<std::vector<TrainingExample>> result) {
  if (result) return std::move(*result);
  return std::unexpected(sft_error_into_render_error(std::move(result.error())));
}

namespace {

SftResult<std::vector<TrainingExample>> build_sft_examples_inner(const SftHooks& hooks,
                                                                 std::span<const Message> messages) {
  // Tool calls are validated before any rendering.
  if (auto ok = validate_invoke_tools(messages); !ok) return std::unexpected(SftError{std::move(ok.error())});
  const std::vector<TrainedRun> runs = find_trained_runs(hooks, messages);
  // With no trained messages, the result is an empty list and nothing is rendered.
  if (runs.empty()) return std::vector<TrainingExample>{};

  // Every candidate is built before any is fitted, so a render error stops the build before
  // truncation starts.
  std::vector<SftCandidate> candidates;
  candidates.reserve(runs.size());
  for (const auto& run : runs) {
    auto candidate = build_sft_candidate(hooks, messages, run);
    if (!candidate) return std::unexpected(std::move(candidate.error()));
    candidates.push_back(std::move(*candidate));
  }

  // Limits and strategy are read once and shared by every candidate.
  const SftTokenLimits limits = hooks.sft_token_limits();
  const TruncationStrategy& strategy = hooks.truncation_strategy();
  std::vector<TrainingExample> examples;
  examples.reserve(candidates.size());
  for (auto& candidate : candidates) {
    auto example = fit_sft_candidate(limits, strategy, std::move(candidate));
    if (!example) return std::unexpected(std::move(example.error()));
    examples.push_back(std::move(*example));
  }
  return sft_merge_examples(std::move(examples));
}

}  // namespace

RenderResult<std::vector<TrainingExample>> build_sft_examples(const SftHooks& hooks,
                                                              std::span<const Message> messages) {
  // Same result as the inner build, with its error turned into a RenderError.
  return sft_result_into_render_result(build_sft_examples_inner(hooks, messages));
}

}  // namespace druvo::chat
