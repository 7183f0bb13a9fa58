/*
 * Tests sft_merge_examples, which folds an example whose tokens form a prefix of another's into
 * that example and adds their weights position by position. It also joins adjacent spans that can
 * join, keeps disagreeing examples apart in input order, and panics when an example breaks its
 * invariants. The helpers build spans and examples, and panic_text turns a PanicError into its
 * message. expand_span_weights and dmel spans are covered too; the dmel fixture needs libtorch
 * loaded before it builds any tensor.
 */
#include "chat/sft_merge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/panic.h"
#include "support/libtorch_loader.h"
#include "torch/ops.h"

namespace druvo::chat {
namespace {

Span text(TokenIds ids) { return EncodedTextTokenSpan::from_ids(std::move(ids)); }
// An image pointer span of n tokens; its location takes part in comparison, so images at different
// locations never share a prefix.
Span img(std::uint32_t n, std::string location = "img.png") {
  return ImageAssetPointerTokenSpan{std::move(location), ImageFormat::Png, 32, 32, n, std::nullopt, std::nullopt};
}
Span pad(std::uint32_t n) { return PaddingTokenSpan{n}; }

// Weights are per token, not per span: an image of n tokens needs n entries, and the merge panics
// when the totals differ.
TrainingExample ex(std::initializer_list<Span> spans, std::vector<float> weights) {
  TrainingExample e;
  for (const auto& s : spans) e.input_token_spans.push_back(TokenSpan{s});
  e.per_token_loss_weight_unshifted = std::move(weights);
  return e;
}

// Returns an empty string when f returns normally, so a missing panic shows as a failed comparison
// with the expected message.
std::string panic_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const PanicError& e) {
    return e.message();
  }
  return "";
}

// Compares spans (by variant and content) and weights.
void expect_example(const TrainingExample& got, const TrainingExample& want, const char* what) {
  EXPECT_TRUE(training_examples_equal(got, want)) << what << "\n got: " << debug_text(got)
                                                  << "\nwant: " << debug_text(want);
}

TEST(SftMerge, Table) {
  // Worked case "context + action": [1,2,3] with weights 0,0,1 is a prefix of [1,2,3,4,5] with
  // 0,0,0,0,1, so they fold into one five-token span weighted 0,0,1,0,1. In "the holder changes
  // several times" each example is a prefix of the next, so all three land on [1,2,3] as 1,2,4.
  struct Case {
    const char* name;
    std::vector<TrainingExample> in;
    std::vector<TrainingExample> out;
  } cases[] = {
      {"empty list", {}, {}},
      {"single example: spans coalesced, weights unchanged", {ex({text({1, 2}), text({3})}, {0, 1, 0.5f})},
       {ex({text({1, 2, 3})}, {0, 1, 0.5f})}},
      {"identical examples add their weights", {ex({text({1, 2})}, {0, 1}), ex({text({1, 2})}, {0.5f, 1})},
       {ex({text({1, 2})}, {0.5f, 2})}},
      {"context + action folds into the later run",
       {ex({text({1, 2}), text({3})}, {0, 0, 1}), ex({text({1, 2, 3, 4}), text({5})}, {0, 0, 0, 0, 1})},
       {ex({text({1, 2, 3, 4, 5})}, {0, 0, 1, 0, 1})}},
      {"worked shape: A absorbs C, B stays",
       {ex({text({10, 11})}, {0, 1}), ex({text({20})}, {1}), ex({text({10, 11, 12, 13})}, {0, 0, 0, 2})},
       {ex({text({10, 11, 12, 13})}, {0, 1, 0, 2}), ex({text({20})}, {1})}},
      {"the holder changes several times",
       {ex({text({1})}, {1}), ex({text({1, 2})}, {0, 2}), ex({text({1, 2, 3})}, {0, 0, 4})},
       {ex({text({1, 2, 3})}, {1, 2, 4})}},
      {"a later shorter example folds into a longer holder",
       {ex({text({1, 2, 3})}, {0, 0, 1}), ex({text({1, 2})}, {0.25f, 0.5f})},
       {ex({text({1, 2, 3})}, {0.25f, 0.5f, 1})}},
      {"disagreeing examples stay apart in input order",
       {ex({text({1, 2})}, {0, 1}), ex({text({1, 3})}, {0, 1})},
       {ex({text({1, 2})}, {0, 1}), ex({text({1, 3})}, {0, 1})}},
      {"an empty example hands over to the next one", {ex({}, {}), ex({text({4})}, {1})}, {ex({text({4})}, {1})}},
      {"empty examples alone end as one", {ex({}, {}), ex({}, {})}, {ex({}, {})}},
      {"an empty example disappears into the first group",
       {ex({text({1})}, {1}), ex({}, {}), ex({text({2})}, {1})}, {ex({text({1})}, {1}), ex({text({2})}, {1})}},
      {"paddings add up", {ex({pad(3), pad(2)}, {1, 1, 1, 0, 0})}, {ex({pad(5)}, {1, 1, 1, 0, 0})}},
      {"equal images are one atom", {ex({text({1}), img(2)}, {0, 0, 0}), ex({text({1}), img(2), text({5})}, {0, 1, 1, 1})},
       {ex({text({1}), img(2), text({5})}, {0, 1, 1, 1})}},
      {"an image at another location ends the common prefix",
       {ex({text({1}), img(2, "a.png")}, {0, 0, 0}), ex({text({1}), img(2, "b.png"), text({5})}, {0, 0, 0, 1})},
       {ex({text({1}), img(2, "a.png")}, {0, 0, 0}), ex({text({1}), img(2, "b.png"), text({5})}, {0, 0, 0, 1})}},
      {"images never join", {ex({img(1), img(1)}, {0, 0})}, {ex({img(1), img(1)}, {0, 0})}},
      {"a text token and a padding position differ", {ex({text({0})}, {1}), ex({pad(1)}, {1})},
       {ex({text({0})}, {1}), ex({pad(1)}, {1})}},
      {"an image without tokens weighs nothing and is kept",
       {ex({text({1}), img(0)}, {0}), ex({text({1}), img(0), text({2})}, {0, 1})},
       {ex({text({1}), img(0), text({2})}, {0, 1})}},
  };
  // Adjacent text spans and adjacent paddings join (pad(3) and pad(2) become pad(5)), adjacent
  // images stay separate, and an image of 0 tokens carries no weight yet stays in the output.
  for (auto& c : cases) {
    const auto got = sft_merge_examples(c.in);
    // The size is checked first so that indexing c.out stays in range.
    ASSERT_EQ(got.size(), c.out.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) expect_example(got[i], c.out[i], c.name);
  }
}

TEST(SftMerge, InputsSharingIdListsAreLeftAlone) {
  TrainingExample a = ex({text({1, 2})}, {0, 1});
  TrainingExample b = a;  // shares the id list
  b.per_token_loss_weight_unshifted = {0, 2};
  // The two copies fold into one with weights 0+0 and 1+2; the check after it shows that a's id
  // list is still [1,2], so the merge did not write through the shared list.
  const auto got = sft_merge_examples({a, b});
  ASSERT_EQ(got.size(), 1u);
  expect_example(got[0], ex({text({1, 2})}, {0, 3}), "sum");
  EXPECT_EQ(*std::get<EncodedTextTokenSpan>(a.input_token_spans[0].span).tokens, (TokenIds{1, 2}));
}

TEST(SftMerge, InvariantStops) {
  // The second example has 2 tokens but only 1 weight, so the count check fires.
  const std::string count = panic_text([] { sft_merge_examples({ex({text({1})}, {1}), ex({text({1, 2})}, {1})}); });
  EXPECT_TRUE(count.starts_with("token count must equal weight count before merge")) << count;
  EXPECT_NE(count.find('2'), std::string::npos) << count;  // the counts are reported

  const std::string kUniform = "non-atomic token spans must have a uniform weight across all tokens";
  // An image span weighted 0.5, 0.5, 0.25 is rejected with the uniform-weight message.
  EXPECT_EQ(panic_text([] { sft_merge_examples({ex({img(3)}, {0.5f, 0.5f, 0.25f})}); }), kUniform);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN never equals itself, so even a span whose weights are all NaN counts as non-uniform.
  EXPECT_EQ(panic_text([&] { sft_merge_examples({ex({text({1, 2})}, {0, nan})}); }), kUniform);
  EXPECT_EQ(panic_text([&] { sft_merge_examples({ex({img(2)}, {nan, nan})}); }), kUniform);
  // The count check comes first, over all examples.
  const std::string first = panic_text([] {
    // The first example breaks the uniform rule and the second the count rule; the count message
    // wins although it comes from the later example.
    sft_merge_examples({ex({img(2)}, {0, 1}), ex({text({1})}, {})});
  });
  EXPECT_TRUE(first.starts_with("token count must equal")) << first;
}

// One weight per span is spread over its tokens: text{1} gives 1, img(3) gives 0.5 three times,
// pad(1) gives 2, and img(0) gives nothing, so its 7 is dropped.
TEST(SftMerge, ExpandSpanWeights) {
  std::vector<TokenSpan> atoms = {{text({1})}, {img(3)}, {pad(1)}, {img(0)}};
  EXPECT_EQ(expand_span_weights(atoms, {1, 0.5f, 2, 7}), (std::vector<float>{1, 0.5f, 0.5f, 0.5f, 2}));
}

class SftMergeDmel : public ::testing::Test {
 protected:
  // Each test of this fixture stops unless ensure_libtorch returns an empty string, since dmel
  // spans are backed by libtorch tensors.
  void SetUp() override { ASSERT_EQ(druvo::testing::ensure_libtorch(), ""); }
  // Builds a frames-by-4 float tensor filled with fill; the span counts one token per frame, so
  // dmel(2, ...) has 2 tokens and dmel(3, ...) has 3.
  static Span dmel(std::int64_t frames, float fill, std::uint32_t target = 7) {
    std::vector<float> data(static_cast<std::size_t>(frames * 4), fill);
    std::vector<std::int64_t> shape = {frames, 4};
    return DmelTokenSpan{torch::ConcurrentTensor(torch::compat::from_slice(std::span<const float>(data), shape).value()),
                         target};
  }
};

TEST_F(SftMergeDmel, WholeAtomsCompareByContentAndRejoin) {
  // Worked numbers: the first example (1 text token, 2 frames, weights 0,1,1) is a prefix of the
  // second (1 text token, then 2 and 3 frames); the two dmel spans become one 5-token span, and
  // the weights add to 0,1,1,1,1,1.
  const Span a = dmel(2, 1.0f);
  const Span b = dmel(3, 2.0f);
  // Equal content in another tensor is the same atom; adjacent dmel spans rejoin.
  const auto got = sft_merge_examples({ex({text({1}), a}, {0, 1, 1}), ex({text({1}), dmel(2, 1.0f), b}, {0, 0, 0, 1, 1, 1})});
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].input_token_spans.size(), 2u);
  EXPECT_EQ(span_token_count(got[0].input_token_spans[1].span), 5u);
  EXPECT_EQ(got[0].per_token_loss_weight_unshifted, (std::vector<float>{0, 1, 1, 1, 1, 1}));
  // The inputs' tensors are unchanged.
  EXPECT_EQ(span_token_count(a), 2u);

  // Different features end the common prefix.
  const auto apart = sft_merge_examples({ex({a}, {1, 1}), ex({dmel(2, 3.0f)}, {1, 1})});
  // Features filled with 1.0 and 3.0 differ, so the two one-span examples stay separate.
  EXPECT_EQ(apart.size(), 2u);
  // Non-uniform weights inside a dmel span stop the merge.
  EXPECT_EQ(panic_text([&] { sft_merge_examples({ex({b}, {1, 1, 0})}); }),
            "non-atomic token spans must have a uniform weight across all tokens");
}

}  // namespace
}  // namespace druvo::chat
