/*
 * Tests the SFT example builder step by step: per-message loss weights, truncation of spans to a
 * token budget, finding trained runs, building a candidate of context and weighted action for one
 * run, and fitting it to token limits. The last tests run build_sft_examples over whole
 * conversations. ScriptedHooks plays the renderer, and each test swaps in its own trained rule,
 * action rendering, factor, token weights or stop ids. FailingStrategy fails both truncation calls
 * so that the order of the fitting steps shows.
 */
#include "chat/sft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace druvo::chat {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

Span text(TokenIds ids) { return EncodedTextTokenSpan::from_ids(std::move(ids)); }
Span img(std::uint32_t n, std::string location = "img.png") {
  return ImageAssetPointerTokenSpan{std::move(location), ImageFormat::Png, 32, 32, n, std::nullopt, std::nullopt};
}
Span pad(std::uint32_t n) { return PaddingTokenSpan{n}; }
// Reads the ids of a text span; std::get throws bad_variant_access when the span holds another
// kind, which fails the test.
const TokenIds& ids(const TokenSpan& s) { return *std::get<EncodedTextTokenSpan>(s.span).tokens; }
std::vector<TokenSpan> spans(std::initializer_list<Span> list) {
  std::vector<TokenSpan> out;
  for (const auto& s : list) out.push_back(TokenSpan{s});
  return out;
}
// n consecutive ids starting at from, e.g. seq(100, 2) is {100, 101}.
TokenIds seq(std::uint32_t from, std::uint32_t n) {
  TokenIds out;
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(from + i);
  return out;
}

// Only a given weight creates metadata, as TrainingMetadata{weight, false}; without one the
// message has no metadata, which loss_weight reads as 1.0.
Message msg(AuthorKind kind, Content content, std::optional<double> weight = {}) {
  Message m;
  m.author.kind = kind;
  m.content = make_shared_content(std::move(content));
  if (weight) {
    m.message_metadata.emplace();
    m.message_metadata->training_metadata = TrainingMetadata{*weight, false};
  }
  return m;
}
Message user() { return msg(AuthorKind::User, Text{"u"}); }
Message model(std::optional<double> w = {}) { return msg(AuthorKind::Model, Text{"m"}, w); }
// An end-sampling message; the author defaults to the model but may be any kind.
Message mes(std::optional<double> w = {}, AuthorKind kind = AuthorKind::Model) {
  return msg(kind, ModelEndSampling{}, w);
}

// --- Per-message values --------------------------------------------------------------

TEST(SftMessageValues, LossWeightConversion) {
  // Float max is 2^128 - 2^104 and the next step up would be 2^128; adding 2^102 stays below the
  // halfway point 2^128 - 2^103, so round to nearest gives float max.
  const double above_max_below_overflow = static_cast<double>(std::numeric_limits<float>::max()) + std::ldexp(1.0, 102);
  // This is exactly that halfway point; a tie goes to the even neighbour, and max has an odd last
  // mantissa bit, so the value becomes 2^128.
  const double overflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);  // rounds to infinity
  struct Case {
    std::optional<double> weight;
    float expected;
  } cases[] = {
      {std::nullopt, 1.0f},
      {0.5, 0.5f},
      {0.0, 0.0f},
      {-2.0, -2.0f},
      {0.1, 0.1f},  // round to nearest
      {1e-50, 0.0f},
      {1e300, kInf},
      {-1e300, -kInf},
      {overflow, kInf},
      {above_max_below_overflow, std::numeric_limits<float>::max()},
  };
  for (const auto& c : cases) {
    // An absent weight is printed as -1 on failure.
    EXPECT_EQ(loss_weight(model(c.weight)), c.expected) << (c.weight ? *c.weight : -1);
  }
  // NaN passes through; EXPECT_EQ could not check it since NaN never equals itself.
  EXPECT_TRUE(std::isnan(loss_weight(model(std::nan("")))));

  Message no_training = model();
  no_training.message_metadata.emplace();
  no_training.message_metadata->tool_call_id = "call";
  // Metadata without training metadata also gives the default 1.0.
  EXPECT_EQ(loss_weight(no_training), 1.0f);
}

// is_model_end_sampling gives nullopt for a null pointer and for any content other than
// ModelEndSampling, and the message's weight (1.0 when absent) otherwise; the author is not
// checked.
TEST(SftMessageValues, EndSamplingWeight) {
  EXPECT_EQ(is_model_end_sampling(nullptr), std::nullopt);
  const Message text = model(0.25);
  EXPECT_EQ(is_model_end_sampling(&text), std::nullopt);
  const Message plain = mes();
  EXPECT_EQ(is_model_end_sampling(&plain), 1.0f);
  const Message zero = mes(0.0, AuthorKind::User);  // any author
  EXPECT_EQ(is_model_end_sampling(&zero), 0.0f);
}

// --- Truncation ------------------------------------------------------------------------

TEST(SftTruncation, TruncateFromEnd) {
  const TruncationStrategy& s = TruncateFromEnd::instance();
  // instance() hands back the same object each time.
  EXPECT_EQ(&s, &TruncateFromEnd::instance());
  EXPECT_EQ(s.fmt(), "TruncateFromEnd");
  // fits is true only when there is no limit or total is strictly below it, so {5, 5} does not fit
  // although truncated_len keeps all 5; truncated_len is the smaller of total and limit, or total
  // when there is no limit.
  struct Case {
    std::uint64_t total;
    std::optional<std::uint64_t> limit;
    bool fits;
    std::uint64_t len;
  } cases[] = {
      {5, 5, false, 5}, {5, std::nullopt, true, 5}, {7, 3, false, 3}, {2, 3, true, 2}, {0, 0, false, 0}, {0, 1, true, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.fits(c.total, c.limit).value(), c.fits) << c.total;
    EXPECT_EQ(s.truncated_len(c.total, c.limit).value(), c.len) << c.total;
  }
}

TEST(SftTruncation, TruncateOneSpan) {
  TokenSpan t{text({1, 2, 3, 4})};
  // A text span is cut to its first n ids, and truncate returns true even when nothing had to go.
  EXPECT_TRUE(truncate(t, 2));
  EXPECT_EQ(ids(t), (TokenIds{1, 2}));
  EXPECT_TRUE(truncate(t, 5));  // nothing to cut, still true
  EXPECT_EQ(ids(t), (TokenIds{1, 2}));

  TokenSpan image{img(4)};
  // Images and paddings cannot be cut: truncate returns false and leaves their token count as it
  // was.
  EXPECT_FALSE(truncate(image, 1));
  EXPECT_EQ(span_token_count(image.span), 4u);
  TokenSpan padding{pad(4)};
  EXPECT_FALSE(truncate(padding, 1));
  EXPECT_EQ(span_token_count(padding.span), 4u);

  // A list shared with another span is copied first: the other holder keeps all ids.
  TokenSpan original{text({5, 6, 7})};
  TokenSpan shared = original;
  EXPECT_TRUE(truncate(shared, 1));
  EXPECT_EQ(ids(shared), (TokenIds{5}));
  EXPECT_EQ(ids(original), (TokenIds{5, 6, 7}));
}

// From the cases: text is kept up to and including the budget and cut mid-span when it crosses it,
// images and paddings are dropped unless they end strictly before the budget, and once the budget
// is reached or a span is dropped every later span goes too. The return value is the number of
// tokens kept.
TEST(SftTruncation, SpansToBudget) {
  struct Case {
    const char* name;
    std::vector<TokenSpan> in;
    std::uint64_t budget;
    std::uint64_t kept;
    std::vector<std::uint64_t> counts;  // token count of every kept span
  } cases[] = {
      {"budget 0 removes everything", spans({text({1, 2}), img(2)}), 0, 0, {}},
      {"image after text is dropped at the budget", spans({text(seq(1, 5)), img(5)}), 10, 5, {5}},
      {"text ending on the budget is kept", spans({text(seq(1, 10))}), 10, 10, {10}},
      {"text crossing the budget is cut", spans({text({1, 2, 3}), text({4, 5, 6, 7})}), 5, 5, {3, 2}},
      {"image ending exactly on the budget is dropped", spans({img(4), text({1})}), 4, 0, {}},
      {"padding crossing the budget is dropped with the rest", spans({text({1, 2}), pad(3), text({9})}), 4, 2, {2}},
      {"a larger budget cuts nothing", spans({text({1}), img(3), pad(2)}), 100, 6, {1, 3, 2}},
      {"empty list", {}, 3, 0, {}},
      {"an empty span after the budget is reached goes", spans({text({1, 2}), text({})}), 2, 2, {2}},
  };
  for (auto& c : cases) {
    const std::uint64_t kept = truncate_spans_to_token_budget(c.in, c.budget);
    EXPECT_EQ(kept, c.kept) << c.name;
    std::vector<std::uint64_t> counts;
    // Counts are read back from c.in, which the call edits in place.
    for (const auto& s : c.in) counts.push_back(span_token_count(s.span));
    EXPECT_EQ(counts, c.counts) << c.name;
  }
  // The cut span keeps the first ids.
  auto two = spans({text({1, 2, 3}), text({4, 5, 6, 7})});
  truncate_spans_to_token_budget(two, 5);
  EXPECT_EQ(ids(two[1]), (TokenIds{4, 5}));
}

TEST(SftTruncation, SpanLossWeights) {
  // Image tokens weigh 0, text and padding tokens 1, e.g. text{1,2}, img(1), pad(1) gives 1, 1, 0,
  // 1.
  EXPECT_TRUE(span_loss_weights({}).empty());
  EXPECT_EQ(span_loss_weights(spans({img(64)})), std::vector<float>(64, 0.0f));
  EXPECT_EQ(span_loss_weights(spans({pad(3)})), std::vector<float>(3, 1.0f));
  EXPECT_EQ(span_loss_weights(spans({text({1, 2}), img(1), pad(1)})), (std::vector<float>{1, 1, 0, 1}));
}

// --- Hooks for the building steps ---------------------------------------------------

// Every message renders as one token (its index + 100) of context; the action is given
// by the test.
class ScriptedHooks final : public SftHooks {
 public:
  // The default rule, called rule M in the run cases: a model message that is not end sampling and
  // whose weight, once converted to float, is above 0; a weight of 1e-50 becomes 0, and NaN fails
  // the comparison.
  std::function<bool(const Message&)> trained = [](const Message& m) {
    return m.author.kind == AuthorKind::Model && !std::holds_alternative<ModelEndSampling>(*m.content) &&
           loss_weight(m) > 0.0f;
  };
  // Default action: one text span with ids 200, 201, ..., one per message of the run.
  std::function<RenderResult<std::vector<TokenSpan>>(std::span<const Message>)> action =
      [](std::span<const Message> run) -> RenderResult<std::vector<TokenSpan>> {
    TokenIds out;
    for (std::size_t i = 0; i < run.size(); ++i) out.push_back(static_cast<std::uint32_t>(200 + i));
    return spans({text(out)});
  };
  // Returned as is by action_weight; an empty optional means no factor, and tests also set a float
  // or an error.
  RenderResult<std::optional<float>> factor = std::optional<float>{};
  // Empty unless a test sets it; action_token_weights then falls back to the SftHooks default.
  std::function<std::vector<float>(const std::vector<TokenSpan>&)> token_weights;
  // nullopt means no stop ids, which turns the stop-token cap off.
  std::optional<std::vector<std::uint32_t>> stops;
  SftTokenLimits limits;

  bool is_trained(const Message& m) const override { return trained(m); }
  // Ignores message content: a context of k messages renders as the single text span seq(100, k).
  RenderResult<std::vector<TokenSpan>> render_context(std::span<const Message> context) const override {
    return spans({text(seq(100, static_cast<std::uint32_t>(context.size())))});
  }
  RenderResult<std::vector<TokenSpan>> render_action(std::span<const Message>,
                                                     std::span<const Message> run) const override {
    return action(run);
  }
  RenderResult<std::optional<float>> action_weight(std::span<const Message>) const override { return factor; }
  std::vector<float> action_token_weights(const std::vector<TokenSpan>& a) const override {
    return token_weights ? token_weights(a) : SftHooks::action_token_weights(a);
  }
  std::optional<std::vector<std::uint32_t>> stop_token_ids() const override { return stops; }
  SftTokenLimits sft_token_limits() const override { return limits; }
  const TruncationStrategy& truncation_strategy() const override { return TruncateFromEnd::instance(); }
};

// Rule D: each model message is trained, end sampling included, unless it carries a training
// weight that is not above 0; the weight is compared as a double, so 1e-50 counts and NaN does
// not.
bool rule_d(const Message& m) {
  if (m.author.kind != AuthorKind::Model) return false;
  if (!m.message_metadata || !m.message_metadata->training_metadata) return true;
  return m.message_metadata->training_metadata->weight > 0.0;
}

// The first two numbers of a TrainedRun are a half-open message range: {1, 3, 1} in "end sampling
// closes the run" covers the model message at 1 and the end sampling at 2.
TEST(SftRuns, TrainedRuns) {
  struct Case {
    const char* name;
    bool use_rule_d;
    std::vector<Message> messages;
    std::vector<TrainedRun> runs;
  } cases[] = {
      {"empty", false, {}, {}},
      {"no model message", false, {user(), user()}, {}},
      {"end sampling closes the run", false, {user(), model(0.5), mes()}, {{1, 3, 1}}},
      {"an untrained model message splits runs", false, {user(), model(1), model(0), model(1)}, {{1, 2, 1}, {3, 4, 3}}},
      {"a non-model message closes the run", false, {model(), user(), model()}, {{0, 1, 0}, {2, 3, 2}}},
      {"end sampling of another author still closes", false, {model(), mes({}, AuthorKind::User), model()},
       {{0, 2, 0}, {2, 3, 2}}},
      {"rule M: end sampling alone opens no run", false, {user(), mes()}, {}},
      {"rule D: a model end sampling opens a run", true, {user(), mes()}, {{1, 2, 1}}},
      {"rule D: a second end sampling opens its own run", true, {model(), mes(), mes()}, {{0, 2, 0}, {2, 3, 2}}},
      {"rule M: weight rounding to zero is untrained", false, {user(), model(1e-50)}, {}},
      {"rule D: the same weight is trained", true, {user(), model(1e-50)}, {{1, 2, 1}}},
      {"NaN is untrained under M", false, {model(std::nan(""))}, {}},
      {"NaN is untrained under D", true, {model(std::nan(""))}, {}},
      {"negative weight", true, {model(-1.0), model(1.0)}, {{1, 2, 1}}},
      {"run open at the end", false, {user(), model(), model(2.0)}, {{1, 3, 1}}},
  };
  for (const auto& c : cases) {
    ScriptedHooks hooks;
    // rule_d replaces the default rule only for the cases flagged use_rule_d.
    if (c.use_rule_d) hooks.trained = rule_d;
    EXPECT_EQ(find_trained_runs(hooks, c.messages), c.runs) << c.name;
  }
}

// --- Candidates: factor and stop-token cap ---------------------------------------------

TEST(SftCandidates, StopTokenCap) {
  constexpr std::uint32_t kStop = 9;
  // Builds an action hook that renders text{1, 2} followed by last, so that only the final span
  // differs between cases.
  auto ending_with = [](Span last) {
    return [last](std::span<const Message>) -> RenderResult<std::vector<TokenSpan>> {
      return spans({text({1, 2}), last});
    };
  };
  // The cap applies when the run ends in end sampling with a non-NaN weight, stop ids exist and
  // the action's last span is text ending in a stop id; that last token then takes the smaller of
  // its weight and the end-sampling weight. In "weight 0.0 leaves the stop untrained" the factor
  // 0.5 gives 0.5 to each token, and the end weight 0.0 lowers the stop to 0.
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::optional<std::vector<std::uint32_t>> stops;
    Span last;
    std::optional<float> factor;
    std::vector<float> weights;
  } cases[] = {
      {"capped by the end-sampling weight", {model(), mes(0.25)}, std::vector<std::uint32_t>{kStop}, text({kStop}), {},
       {1, 1, 0.25f}},
      {"weight 0.0 leaves the stop untrained", {model(0.5), mes(0.0)}, std::vector<std::uint32_t>{3, kStop},
       text({kStop}), 0.5f, {0.5f, 0.5f, 0.0f}},
      {"a larger end weight keeps the run weight", {model(0.5), mes(2.0)}, std::vector<std::uint32_t>{kStop},
       text({kStop}), 0.5f, {0.5f, 0.5f, 0.5f}},
      {"a NaN end weight is passed over", {model(), mes(std::nan(""))}, std::vector<std::uint32_t>{kStop},
       text({kStop}), {}, {1, 1, 1}},
      {"no end sampling: no cap", {model()}, std::vector<std::uint32_t>{kStop}, text({kStop}), {}, {1, 1, 1}},
      {"last id not a stop", {model(), mes(0.0)}, std::vector<std::uint32_t>{kStop}, text({8}), {}, {1, 1, 1}},
      {"no stop ids", {model(), mes(0.0)}, std::nullopt, text({kStop}), {}, {1, 1, 1}},
      {"last span an image", {model(), mes(0.0)}, std::vector<std::uint32_t>{kStop}, img(1), {}, {1, 1, 0}},
      {"last span empty text", {model(), mes(0.0)}, std::vector<std::uint32_t>{kStop}, text({}), {}, {1, 1}},
      {"the stop is the last id of a longer span", {model(), mes(0.0)}, std::vector<std::uint32_t>{kStop},
       text({5, kStop}), {}, {1, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    ScriptedHooks hooks;
    hooks.stops = c.stops;
    hooks.action = ending_with(c.last);
    hooks.factor = c.factor;
    // The run starts at message 0 and covers every message, so the context is empty.
    const TrainedRun run{0, c.messages.size(), 0};
    auto candidate = build_sft_candidate(hooks, c.messages, run);
    ASSERT_TRUE(candidate.has_value()) << c.name;
    EXPECT_EQ(candidate->action_weights, c.weights) << c.name;
  }

  // A NaN action weight at the stop takes the end-sampling weight.
  ScriptedHooks nan_weight;
  nan_weight.stops = std::vector<std::uint32_t>{kStop};
  nan_weight.action = ending_with(text({kStop}));
  nan_weight.token_weights = [](const std::vector<TokenSpan>&) { return std::vector<float>{1, 1, kNaN}; };
  const std::vector<Message> run_msgs = {model(), mes(0.5)};
  auto c = build_sft_candidate(nan_weight, run_msgs, TrainedRun{0, 2, 0});
  EXPECT_EQ(c->action_weights, (std::vector<float>{1, 1, 0.5f}));

  // An empty action is left alone.
  ScriptedHooks empty;
  empty.stops = std::vector<std::uint32_t>{kStop};
  // Returns no spans, so there is no last span to cap and the weights stay empty.
  empty.action = [](std::span<const Message>) -> RenderResult<std::vector<TokenSpan>> { return std::vector<TokenSpan>{}; };
  auto e = build_sft_candidate(empty, run_msgs, TrainedRun{0, 2, 0});
  EXPECT_TRUE(e->action.empty());
  EXPECT_TRUE(e->action_weights.empty());
}

TEST(SftCandidates, ContextAndFactor) {
  ScriptedHooks hooks;
  hooks.factor = 2.0f;
  hooks.action = [](std::span<const Message>) -> RenderResult<std::vector<TokenSpan>> {
    return spans({img(2), text({7})});
  };
  const std::vector<Message> messages = {user(), user(), model(), model()};
  // The run covers messages 2 and 3, so the context is the two user messages, rendered as seq(100,
  // 2).
  auto c = build_sft_candidate(hooks, messages, TrainedRun{2, 4, 2});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(ids(c->context[0]), (TokenIds{100, 101}));  // the two messages before the run
  // The image's two tokens weigh 0 and the text token 1, scaled by the factor 2.
  EXPECT_EQ(c->action_weights, (std::vector<float>{0, 0, 2}));

  // An infinite factor leaves image tokens at 0.0 instead of making them NaN.
  hooks.factor = kInf;
  auto inf = build_sft_candidate(hooks, messages, TrainedRun{2, 4, 2});
  EXPECT_EQ(inf->action_weights, (std::vector<float>{0, 0, kInf}));

  // Errors of the factor and the renderings end the candidate.
  hooks.factor = std::unexpected(RenderError::other("no factor"));
  // The factor's RenderError comes back wrapped in an SftError; the action rendering's error does
  // likewise.
  EXPECT_EQ(build_sft_candidate(hooks, messages, TrainedRun{2, 4, 2}).error(),
            SftError{RenderError::other("no factor")});
  hooks.factor = std::nullopt;
  hooks.action = [](std::span<const Message>) -> RenderResult<std::vector<TokenSpan>> {
    return std::unexpected(RenderError::media("bad"));
  };
  EXPECT_EQ(build_sft_candidate(hooks, messages, TrainedRun{2, 4, 2}).error(), SftError{RenderError::media("bad")});
}

// --- Fitting ---------------------------------------------------------------------------

// Fails every call, so that the order of the steps shows.
class FailingStrategy final : public TruncationStrategy {
 public:
  std::string fmt() const override { return "Failing"; }
  RenderResult<std::uint64_t> truncated_len(std::uint64_t, std::optional<std::uint64_t>) const override {
    return std::unexpected(RenderError::other("len failed"));
  }
  RenderResult<bool> fits(std::uint64_t, std::optional<std::uint64_t>) const override {
    return std::unexpected(RenderError::other("fits failed"));
  }
};

TEST(SftFit, LimitsAndWeights) {
  const auto& s = TruncateFromEnd::instance();
  // SftTokenLimits gives the context limit first and the action limit second; each side is cut to
  // its own limit by the budget rules above, and then context and action spans are appended as
  // they are, the context weighted 0. Example: action limit 3 keeps ids 5, 6, 7 with weights 1, 2,
  // 3 after the context's single 0.
  struct Case {
    const char* name;
    SftTokenLimits limits;
    std::vector<TokenSpan> context;
    std::vector<TokenSpan> action;
    std::vector<float> action_weights;
    std::vector<std::uint64_t> counts;  // token count of every span of the example
    std::vector<float> weights;
  } cases[] = {
      {"no limits: spans joined as they are, no coalescing", {}, spans({text({1, 2})}), spans({text({3}), text({4})}),
       {0.5f, 1}, {2, 1, 1}, {0, 0, 0.5f, 1}},
      {"context of text and image at limit 10 loses the image", {10, std::nullopt}, spans({text(seq(1, 5)), img(5)}),
       spans({text({9})}), {1}, {5, 1}, {0, 0, 0, 0, 0, 1}},
      {"context of exactly the limit is unchanged", {10, std::nullopt}, spans({text(seq(1, 10))}), spans({text({9})}),
       {1}, {10, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"action cut mid-span keeps the first weights", {std::nullopt, 3}, spans({text({1})}),
       spans({text({5, 6}), text({7, 8})}), {1, 2, 3, 4}, {1, 2, 1}, {0, 1, 2, 3}},
      {"limits larger than the counts cut nothing", {100, 100}, spans({text({1}), img(2)}), spans({text({5, 6})}),
       {1, 1}, {1, 2, 2}, {0, 0, 0, 1, 1}},
      {"context limit 0 empties the context", {0, std::nullopt}, spans({text({1, 2})}), spans({text({5})}), {1}, {1},
       {1}},
  };
  for (auto& c : cases) {
    // SftCandidate takes context, action and action weights in that order.
    auto ex = fit_sft_candidate(c.limits, s, SftCandidate{c.context, c.action, c.action_weights});
    ASSERT_TRUE(ex.has_value()) << c.name;
    std::vector<std::uint64_t> counts;
    for (const auto& sp : ex->input_token_spans) counts.push_back(span_token_count(sp.span));
    EXPECT_EQ(counts, c.counts) << c.name;
    EXPECT_EQ(ex->per_token_loss_weight_unshifted, c.weights) << c.name;
  }
}

TEST(SftFit, MismatchAndStrategyFailures) {
  auto mismatch = fit_sft_candidate({}, TruncateFromEnd::instance(),
                                    SftCandidate{spans({text({1})}), spans({text({2, 3})}), {1, 1, 1}});
  ASSERT_FALSE(mismatch.has_value());
  // WeightCountMismatch holds the token count first, then the weight count.
  EXPECT_EQ(mismatch.error(), (SftError{WeightCountMismatch{2, 3}}));
  EXPECT_EQ(sft_error_into_render_error(mismatch.error()), RenderError::other("SFT action has 3 loss weights for 2 tokens"));

  // The context is fitted before the weights are counted.
  FailingStrategy failing;
  auto failed = fit_sft_candidate({}, failing, SftCandidate{spans({text({1})}), spans({text({2, 3})}), {1}});
  // This candidate also has 2 action tokens for 1 weight, yet the error is the strategy's fits
  // failure, not a mismatch and not "len failed".
  EXPECT_EQ(failed.error(), SftError{RenderError::other("fits failed")});
}

TEST(SftFit, ResultMapping) {
  std::vector<TrainingExample> examples(2);
  examples[1].input_token_spans = spans({text({4})});
  examples[1].per_token_loss_weight_unshifted = {1};
  // Success passes the examples through, including a default-constructed first one.
  auto ok = sft_result_into_render_result(examples);
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_TRUE(training_examples_equal((*ok)[1], examples[1]));

  auto mismatch = sft_result_into_render_result(std::unexpected(SftError{WeightCountMismatch{10, 11}}));
  // A mismatch becomes an Other error carrying its text, while a wrapped RenderError comes back
  // unchanged.
  EXPECT_EQ(mismatch.error().kind(), RenderError::Kind::Other);
  EXPECT_EQ(mismatch.error().to_text(), "SFT action has 11 loss weights for 10 tokens");

  auto passed = sft_result_into_render_result(std::unexpected(SftError{RenderError::json("x")}));
  EXPECT_EQ(passed.error(), RenderError::json("x"));
}

// --- The whole builder on scripted hooks -----------------------------------------------

TEST(SftBuild, PreCheckRunsBeforeAnything) {
  ScriptedHooks hooks;
  int action_calls = 0;
  hooks.action = [&](std::span<const Message>) -> RenderResult<std::vector<TokenSpan>> {
    ++action_calls;
    return std::vector<TokenSpan>{};
  };
  // validate_invoke_tools rejects this InvokeTool message with an EncodingError, and the builder
  // returns that same error before rendering any action.
  InvokeTool bad;
  bad.name = "f";
  bad.text = "raw";
  const std::vector<Message> messages = {model(), msg(AuthorKind::Model, bad)};
  auto r = build_sft_examples(hooks, messages);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), validate_invoke_tools(messages).error());
  EXPECT_EQ(r.error().kind(), RenderError::Kind::EncodingError);
  EXPECT_EQ(action_calls, 0);

  // No trained run, since the model message weighs 0: the result is an empty list and the action
  // hook is never called.
  const std::vector<Message> none = {user(), model(0.0)};
  auto empty = build_sft_examples(hooks, none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(action_calls, 0);
}

TEST(SftBuild, FirstErrorEndsTheCall) {
  ScriptedHooks hooks;
  int calls = 0;
  hooks.action = [&](std::span<const Message>) -> RenderResult<std::vector<TokenSpan>> {
    if (++calls == 2) return std::unexpected(RenderError::other("second run"));
    return spans({text({1})});
  };
  // Three runs, one per model message; the action fails on its second call, and calls stays at 2,
  // so the third run is never rendered.
  const std::vector<Message> messages = {user(), model(), user(), model(), user(), model()};
  auto r = build_sft_examples(hooks, messages);
  EXPECT_EQ(r.error(), RenderError::other("second run"));
  EXPECT_EQ(calls, 2);

  // A weight-count mismatch becomes its render error.
  ScriptedHooks short_weights;
  // The default action has one token, so zero weights give "0 loss weights for 1 tokens".
  short_weights.token_weights = [](const std::vector<TokenSpan>&) { return std::vector<float>{}; };
  auto m = build_sft_examples(short_weights, messages);
  EXPECT_EQ(m.error().to_text(), "SFT action has 0 loss weights for 1 tokens");
}

}  // namespace
}  // namespace druvo::chat
