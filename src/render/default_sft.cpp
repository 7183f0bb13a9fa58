/*
 * Builds SFT examples for any renderer. Each message is rendered alone, and consecutive messages
 * with the same message_loss_weight verdict are joined into a Group. Groups after the last
 * trainable one are dropped. If the tokens before that group pass the strategy's fits test against
 * the conversation limit, single_example makes one example; otherwise per_group_examples makes one
 * example per trained group, with its preceding context, and merges them. Untrained tokens get
 * weight 0.0 and trained tokens get token_loss_weights, both cut by the example limit. Errors
 * travel as SftError and are converted back to RenderError at the entry point.
 */
#include "render/default_sft.h"

// g++ 12 at -O3 reports the variant copies of a dmel span's fields as maybe
// uninitialised; every span is constructed whole, so the warning is a false alarm.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include "chat/sft.h"
#include "chat/sft_merge.h"

namespace druvo::render {

namespace {

using chat::SftError;
using chat::SftResult;

// Consecutive messages with the same trainable flag, their spans joined in order.
struct Group {
  bool trainable = false;
  std::vector<TokenSpan> spans;
  // The sum of token_spans_count over the group's messages; group_weights requires exactly this
  // many weights.
  std::uint64_t tokens = 0;
};

std::optional<std::uint64_t> widen(std::optional<std::uint32_t> limit) {
  // Widening lets the limit be compared with 64-bit token totals; absent stays absent.
  return limit ? std::optional<std::uint64_t>(*limit) : std::nullopt;
}

template <class T>
SftResult<T> lift(RenderResult<T> r) {
  if (r) return std::move(*r);
  return std::unexpected(SftError{std::move(r.error())});
}

// Cuts `spans` to the strategy's length for `limit` unless they fit; the kept count.
SftResult<std::uint64_t> fit(std::vector<TokenSpan>& spans, std::uint64_t total, std::optional<std::uint64_t> limit,
                             const chat::TruncationStrategy& strategy) {
  // When the spans fit, they are left untouched and the full total is the kept count. Otherwise
  // they are cut in place to truncated_len, and truncate_spans_to_token_budget's result is the
  // kept count.
  auto fits = lift(strategy.fits(total, limit));
  if (!fits) return std::unexpected(std::move(fits.error()));
  if (*fits) return total;
  auto len = lift(strategy.truncated_len(total, limit));
  if (!len) return std::unexpected(std::move(len.error()));
  return chat::truncate_spans_to_token_budget(spans, *len);
}

// The token weights of a trainable group, which must be one per token.
SftResult<std::vector<float>> group_weights(const ChatRenderer& renderer, const Group& g) {
  std::vector<float> w = renderer.token_loss_weights(g.spans);
  if (w.size() != g.tokens) {
    // For example, a 12-token group with 11 weights gives WeightCountMismatch{12, 11}: the token
    // count first, then the weight count.
    return std::unexpected(SftError{chat::WeightCountMismatch{static_cast<std::size_t>(g.tokens), w.size()}});
  }
  return w;
}

// Takes the spans by value so callers can move them in without copying.
void append_spans(std::vector<TokenSpan>& into, std::vector<TokenSpan> spans) {
  into.insert(into.end(), std::make_move_iterator(spans.begin()), std::make_move_iterator(spans.end()));
}

void append_first(std::vector<float>& into, const std::vector<float>& w, std::uint64_t kept) {
  // The min guards against kept exceeding the weights. With kept 5 and 8 weights, the first 5 are
  // appended.
  const auto n = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(kept, w.size()));
  into.insert(into.end(), w.begin(), w.begin() + n);
}

// Everything up to the last trained group (index t) as one example.
SftResult<std::vector<TrainingExample>> single_example(const ChatRenderer& renderer, std::vector<Group>& groups,
                                                       std::size_t t, std::optional<std::uint64_t> example_limit,
                                                       const chat::TruncationStrategy& strategy) {
  TrainingExample example;
  auto& spans = example.input_token_spans;
  auto& weights = example.per_token_loss_weight_unshifted;
  // Only groups up to t are visited, so trailing untrained messages never reach the example.
  for (std::size_t i = 0; i <= t; ++i) {
    Group& g = groups[i];
    const std::uint64_t n = g.tokens;
    if (!g.trainable) {
      append_spans(spans, std::move(g.spans));
      weights.insert(weights.end(), n, 0.0f);
      continue;
    }
    auto w = group_weights(renderer, g);
    if (!w) return std::unexpected(std::move(w.error()));
    if (i < t) {
      // An earlier trained group keeps all its tokens; only its weights past the
      // example limit are dropped (to 0.0).
      std::vector<TokenSpan> copy = g.spans;
      // Cuts a copy only to learn the kept count; the uncut spans are what get appended.
      auto kept = fit(copy, n, example_limit, strategy);
      if (!kept) return std::unexpected(std::move(kept.error()));
      append_spans(spans, std::move(g.spans));
      append_first(weights, *w, *kept);
      // Pads with zeros so weights match tokens. With n 10 and kept 6: 6 real weights, then 4
      // zeros. The min keeps n minus kept from wrapping below zero.
      weights.insert(weights.end(), n - std::min<std::uint64_t>(*kept, n), 0.0f);
    } else {
      // The last trained group is really cut, so its spans and its weights both shrink to kept.
      auto kept = fit(g.spans, n, example_limit, strategy);
      if (!kept) return std::unexpected(std::move(kept.error()));
      append_spans(spans, std::move(g.spans));
      append_first(weights, *w, *kept);
    }
  }
  chat::retain_nonempty_spans(spans);
  spans = chat::coalesce_token_spans(std::move(spans));
  std::vector<TrainingExample> out;
  // This path always yields exactly one example.
  out.push_back(std::move(example));
  return out;
}

// One example per trained group, the conversation before it as context, then merged.
SftResult<std::vector<TrainingExample>> per_group_examples(const ChatRenderer& renderer, std::vector<Group>& groups,
                                                           std::size_t t,
                                                           std::optional<std::uint64_t> conversation_limit,
                                                           std::optional<std::uint64_t> example_limit,
                                                           const chat::TruncationStrategy& strategy) {
  std::vector<TokenSpan> history;
  std::vector<TrainingExample> actions;
  for (std::size_t i = 0; i <= t; ++i) {
    Group& g = groups[i];
    if (!g.trainable) {
      append_spans(history, std::move(g.spans));
      continue;
    }
    auto w = group_weights(renderer, g);
    if (!w) return std::unexpected(std::move(w.error()));

    TrainingExample action;
    // A copy, so later groups still see the uncut history; the conversation-limit cut applies only
    // to this action's context.
    action.input_token_spans = history;
    auto context_kept =
        fit(action.input_token_spans, chat::token_spans_count(action.input_token_spans), conversation_limit, strategy);
    if (!context_kept) return std::unexpected(std::move(context_kept.error()));
    // Recounted from the cut spans, so the zero prefix of the weights matches the context actually
    // kept.
    const std::uint64_t context_tokens = chat::token_spans_count(action.input_token_spans);

    std::vector<TokenSpan> group_copy = g.spans;
    // Only the copy is cut to the example limit; the whole group still goes into history for later
    // actions.
    auto kept = fit(group_copy, g.tokens, example_limit, strategy);
    if (!kept) return std::unexpected(std::move(kept.error()));

    append_spans(action.input_token_spans, std::move(group_copy));
    // For example, a context cut to 16 tokens and a group of 10 kept to 7 give 16 zeros and then 7
    // weights, 23 in all for 23 tokens.
    action.per_token_loss_weight_unshifted.assign(context_tokens, 0.0f);
    append_first(action.per_token_loss_weight_unshifted, *w, *kept);
    actions.push_back(std::move(action));
    append_spans(history, std::move(g.spans));
  }
  return chat::sft_merge_examples(std::move(actions));
}

SftResult<std::vector<TrainingExample>> render_for_sft_inner(const ChatRenderer& renderer,
                                                             std::span<const Message> messages) {
  if (auto ok = chat::validate_invoke_tools(messages); !ok) return std::unexpected(SftError{std::move(ok.error())});

  std::vector<Group> groups;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Each message is rendered as a one-message conversation, so whatever render puts around a
    // conversation appears in every message's spans.
    auto spans = renderer.render(messages.subspan(i, 1));
    if (!spans) return std::unexpected(SftError{std::move(spans.error())});
    const bool trainable = renderer.message_loss_weight(messages[i]);
    // A new group starts whenever the flag flips. Flags U, U, T, U, T, T give groups [U, U], [T],
    // [U], [T, T].
    if (groups.empty() || groups.back().trainable != trainable) groups.push_back(Group{trainable, {}, 0});
    Group& g = groups.back();
    g.tokens += chat::token_spans_count(*spans);
    append_spans(g.spans, std::move(*spans));
  }

  std::optional<std::size_t> last_trained;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].trainable) last_trained = i;
  }
  // Without a trained message the result is an empty list, not an error, and the limits and
  // strategy are never queried.
  if (!last_trained) return std::vector<TrainingExample>{};
  const std::size_t t = *last_trained;

  const std::optional<std::uint64_t> conversation_limit = widen(renderer.sft_conversation_token_limit());
  const std::optional<std::uint64_t> example_limit = widen(renderer.sft_example_token_limit());
  const chat::TruncationStrategy& strategy = renderer.truncation_strategy();

  std::uint64_t before = 0;
  // Sums only the groups before t; the last trained group itself is not counted.
  for (std::size_t i = 0; i < t; ++i) before += groups[i].tokens;
  // A failure of this one test is not an error: it selects the per-group path.
  const RenderResult<bool> whole_fits = strategy.fits(before, conversation_limit);
  if (whole_fits && *whole_fits) return single_example(renderer, groups, t, example_limit, strategy);
  return per_group_examples(renderer, groups, t, conversation_limit, example_limit, strategy);
}

}  // namespace

RenderResult<std::vector<TrainingExample>> default_render_for_sft(const ChatRenderer& renderer,
                                                                  std::span<const Message> messages) {
  // Converts the inner SftResult back to the renderer's RenderResult.
  return chat::sft_result_into_render_result(render_for_sft_inner(renderer, messages));
}

}  // namespace druvo::render
