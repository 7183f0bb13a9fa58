/*
 * Tests the span helpers from chat/token_span.h: pairwise merging with try_merge, folding lists
 * with coalesce_token_spans, splitting into unit spans and atoms, dropping empty spans, equality,
 * token counts and debug text. try_merge returns an empty optional when the right span was
 * absorbed into the left one, and returns the right span unchanged when the pair stays apart. Text
 * spans hold their ids behind a shared pointer, so several tests check that copies made before a
 * merge keep their old ids. The Dmel tests build tensors through libtorch, so their fixture
 * requires the library to be loaded before each test runs.
 */
#include "chat/token_span.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/libtorch_loader.h"
#include "torch/ops.h"

namespace druvo::chat {
namespace {

// Builders used throughout: text wraps a list of ids, pad makes padding of n tokens, and img makes
// a 640x480 PNG pointer that counts n tokens and has an optional virtual height.
Span text(TokenIds ids) { return EncodedTextTokenSpan::from_ids(std::move(ids)); }
Span pad(std::uint32_t n) { return PaddingTokenSpan{n}; }
Span img(std::uint32_t n, std::optional<std::uint32_t> vh = {}) {
  return ImageAssetPointerTokenSpan{"image", ImageFormat::Png, 640, 480, n, std::nullopt, vh};
}
// std::get throws std::bad_variant_access when the span is not text, so a wrong kind fails the
// test instead of being read as ids.
const TokenIds& ids(const Span& s) { return *std::get<EncodedTextTokenSpan>(s).tokens; }

class DmelSpans : public ::testing::Test {
 protected:
  // ensure_libtorch returns an empty string on success, so any other text is the load error and it
  // stops the test.
  void SetUp() override { ASSERT_EQ(druvo::testing::ensure_libtorch(), ""); }

  // Fills a frames x width tensor with `fill`; for example, dmel(2, 8, 7) gives 16 ones shaped {2,
  // 8} with target audio token 7.
  static DmelTokenSpan dmel(std::int64_t frames, std::int64_t width, std::uint32_t target, float fill = 1.0f) {
    std::vector<float> data(static_cast<std::size_t>(frames * width), fill);
    std::vector<std::int64_t> shape = {frames, width};
    return DmelTokenSpan{torch::ConcurrentTensor(torch::compat::from_slice(std::span<const float>(data), shape).value()),
                         target};
  }
  // Accepts any rank; the element count is the product of the dimensions, so a shape of {2, 0}
  // gives a tensor with no elements.
  static DmelTokenSpan dmel_shaped(std::vector<std::int64_t> shape, std::uint32_t target) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    std::vector<float> data(static_cast<std::size_t>(n), 0.25f);
    return DmelTokenSpan{torch::ConcurrentTensor(torch::compat::from_slice(std::span<const float>(data), shape).value()),
                         target};
  }
  static DmelTokenSpan dmel_1d(std::int64_t frames, std::uint32_t target) {
    std::vector<float> data(static_cast<std::size_t>(frames), 0.5f);
    std::vector<std::int64_t> shape = {frames};
    return DmelTokenSpan{torch::ConcurrentTensor(torch::compat::from_slice(std::span<const float>(data), shape).value()),
                         target};
  }
};

TEST(TokenSpans, TextMergeIsCopyOnWrite) {
  Span a = text({1, 2});
  Span third = a;  // shares the list
  // An empty optional means the right span was absorbed, so `a` now holds all three ids.
  ASSERT_FALSE(try_merge(a, text({3})).has_value());
  EXPECT_EQ(ids(a), (TokenIds{1, 2, 3}));
  // The copy still sees {1, 2}, so a merge into a shared list must not write through the shared
  // pointer.
  EXPECT_EQ(ids(third), (TokenIds{1, 2}));

  // A span merged with a copy of itself holds its ids twice, without aliasing.
  Span b = text({7, 8});
  Span copy = b;
  ASSERT_FALSE(try_merge(b, copy).has_value());
  EXPECT_EQ(ids(b), (TokenIds{7, 8, 7, 8}));
  EXPECT_EQ(ids(copy), (TokenIds{7, 8}));

  // A sole holder appends in place.
  Span c = text({1});
  // The address of the list before the merge; with no other holder, the merge is expected to reuse
  // the same list.
  const TokenIds* before = std::get<EncodedTextTokenSpan>(c).tokens.get();
  ASSERT_FALSE(try_merge(c, text({2})).has_value());
  EXPECT_EQ(std::get<EncodedTextTokenSpan>(c).tokens.get(), before);
}

TEST(TokenSpans, PaddingAndMixedPairs) {
  Span p = pad(2);
  ASSERT_FALSE(try_merge(p, pad(3)).has_value());
  EXPECT_EQ(std::get<PaddingTokenSpan>(p).num_tokens, 5u);
  Span t = text({1});
  // A text span after padding is handed back, and the padding count stays 5, as the check below
  // confirms.
  EXPECT_TRUE(try_merge(p, text({1})).has_value());
  EXPECT_TRUE(try_merge(t, pad(1)).has_value());
  Span i = img(3);
  EXPECT_TRUE(try_merge(i, img(3)).has_value());  // images never merge, even equal ones
  EXPECT_EQ(std::get<PaddingTokenSpan>(p).num_tokens, 5u);
}

TEST(TokenSpans, PaddingSumBeyondThirtyTwoBitsStaysApart) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  Span p = pad(max - 1);
  ASSERT_FALSE(try_merge(p, pad(1)).has_value());
  EXPECT_EQ(std::get<PaddingTokenSpan>(p).num_tokens, max);
  // The sum would be 2^32, which does not fit in 32 bits, so the right span comes back with its 1
  // and p keeps max.
  auto rejected = try_merge(p, pad(1));
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(std::get<PaddingTokenSpan>(*rejected).num_tokens, 1u);
  EXPECT_EQ(std::get<PaddingTokenSpan>(p).num_tokens, max);
  // pad(max) cannot take pad(5), so pad(5) starts a second span and absorbs pad(6); the total max
  // + 11 only fits because token_spans_count returns a 64-bit count.
  auto spans = coalesce_token_spans({{pad(max)}, {pad(5)}, {pad(6)}});
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(token_spans_count(spans), std::uint64_t{max} + 11);
}

TEST(TokenSpans, CoalesceGreedyFold) {
  // Each span tries to merge into the last output span: text 1+2 joins, padding 2+3 joins, the
  // image stands alone, and text 5 cannot join the image, which gives 4 spans.
  auto out = coalesce_token_spans({{text({1})}, {text({2})}, {pad(2)}, {pad(3)}, {img(4)}, {text({5})}});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(ids(out[0].span), (TokenIds{1, 2}));
  EXPECT_EQ(std::get<PaddingTokenSpan>(out[1].span).num_tokens, 5u);
  EXPECT_TRUE(std::holds_alternative<ImageAssetPointerTokenSpan>(out[2].span));
  EXPECT_EQ(ids(out[3].span), (TokenIds{5}));
  EXPECT_TRUE(coalesce_token_spans({}).empty());
}

TEST(TokenSpans, CoalescingManySpansKeepsEveryIdAndNoSpareRoom) {
  std::vector<TokenSpan> spans;
  TokenIds want;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    spans.push_back({text({i, i + 1})});
    want.insert(want.end(), {i, i + 1});
  }
  auto out = coalesce_token_spans(std::move(spans));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(ids(out[0].span), want);
  // Capacity equal to size means the folded list of 2000 ids has no spare room reserved.
  EXPECT_EQ(ids(out[0].span).capacity(), want.size());
}

TEST(TokenSpans, UnitSplitAndAtoms) {
  auto units = split_into_unit_spans(text({4, 5, 6}));
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(ids(units[1]), (TokenIds{5}));
  // Each unit span owns its own list instead of sharing one.
  EXPECT_NE(std::get<EncodedTextTokenSpan>(units[0]).tokens, std::get<EncodedTextTokenSpan>(units[1]).tokens);
  EXPECT_TRUE(split_into_unit_spans(pad(0)).empty());
  EXPECT_TRUE(split_into_unit_spans(text({})).empty());
  EXPECT_EQ(split_into_unit_spans(pad(3)).size(), 3u);
  // An image stays one unit even with zero tokens, while text and padding split one span per
  // token, so empty ones give no units.
  auto image_units = split_into_unit_spans(img(0));
  ASSERT_EQ(image_units.size(), 1u);
  EXPECT_TRUE(spans_equal(image_units[0], img(0)));
  auto atoms = split_spans_into_atoms({{text({1, 2})}, {img(9)}, {pad(2)}});
  EXPECT_EQ(atoms.size(), 5u);
  // Text of 2 ids gives 2 atoms, the image gives 1 and the padding gives 2, for 5 atoms; the token
  // count is still 2 + 9 + 2 = 13 because the image counts its 9 tokens.
  EXPECT_EQ(token_spans_count(atoms), 2u + 9u + 2u);
}

TEST(TokenSpans, RetainNonempty) {
  // Empty text and zero padding are dropped, but the zero-token image is kept, as in the unit
  // split.
  std::vector<TokenSpan> spans = {{text({})}, {pad(0)}, {img(0)}, {text({1, 2})}};
  retain_nonempty_spans(spans);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ImageAssetPointerTokenSpan>(spans[0].span));
  EXPECT_EQ(ids(spans[1].span), (TokenIds{1, 2}));
}

TEST(TokenSpans, Equality) {
  // The virtual height takes part in equality: none and 240 differ.
  EXPECT_FALSE(token_spans_equal({{img(3)}}, {{img(3, 240)}}));
  EXPECT_TRUE(token_spans_equal({{img(3, 240)}}, {{img(3, 240)}}));
  Span a = text({1, 2});
  Span b = a;
  EXPECT_TRUE(spans_equal(a, b));
  EXPECT_TRUE(spans_equal(a, text({1, 2})));
  EXPECT_FALSE(spans_equal(a, text({1})));
  EXPECT_FALSE(spans_equal(pad(1), text({1})));
  // Lists of different length are unequal even when the shorter one is a prefix of the longer.
  EXPECT_FALSE(token_spans_equal({{pad(1)}}, {{pad(1)}, {pad(1)}}));
}

TEST(TokenSpans, DebugText) {
  // A span prints as its alternative name wrapping the struct's own `Name { field: value }` form.
  EXPECT_EQ(debug_text(text({1, 2, 3})), "EncodedTextTokenSpan(EncodedTextTokenSpan { tokens: [1, 2, 3] })");
  EXPECT_EQ(debug_text(TokenSpan{pad(4)}), "TokenSpan { span: PaddingTokenSpan(PaddingTokenSpan { num_tokens: 4 }) }");
  EXPECT_EQ(debug_text(std::get<ImageAssetPointerTokenSpan>(img(300))),
            "ImageAssetPointerTokenSpan { location: \"image\", format: Png, width: 640, height: 480, num_tokens: 300, "
            "virtual_width: None, virtual_height: None }");
  TrainingExample ex{{{text({1})}}, {1.0f, 0.1f, 0.0f}};
  EXPECT_EQ(debug_text(ex),
            "TrainingExample { input_token_spans: [TokenSpan { span: EncodedTextTokenSpan(EncodedTextTokenSpan { "
            "tokens: [1] }) }], per_token_loss_weight_unshifted: [1.0, 0.1, 0.0] }");
}

TEST(TokenSpans, ShortRepr) {
  // Up to 3 ids are printed whole; with 5 ids only the first two, "..." and the last one appear.
  EXPECT_EQ(short_repr(EncodedTextTokenSpan::from_ids({})), "EncodedTextTokenSpan(Tokens:0 [])");
  EXPECT_EQ(short_repr(EncodedTextTokenSpan::from_ids({1, 2, 3})), "EncodedTextTokenSpan(Tokens:3 [1, 2, 3])");
  EXPECT_EQ(short_repr(EncodedTextTokenSpan::from_ids({1, 2, 3, 4, 9})),
            "EncodedTextTokenSpan(Tokens:5 [1, 2, ..., 9])");
}

TEST_F(DmelSpans, MergeRules) {
  // Spans join along dimension 0: 2 + 3 frames give 5 tokens, and the width stays 8.
  Span a = dmel(2, 8, 7);
  ASSERT_FALSE(try_merge(a, dmel(3, 8, 7, 2.0f)).has_value());
  EXPECT_EQ(span_token_count(a), 5u);
  EXPECT_EQ(torch::concurrent_tensor_dim_size(std::get<DmelTokenSpan>(a).dmel, 1), 8);

  Span wide = dmel(2, 8, 7);
  // Dimension 1 must match, so widths 8 and 16 stay apart, and so do different targets.
  EXPECT_TRUE(try_merge(wide, dmel(2, 16, 7)).has_value());  // widths differ
  Span target = dmel(2, 8, 7);
  EXPECT_TRUE(try_merge(target, dmel(2, 8, 9)).has_value());  // targets differ
  Span one_d = dmel_1d(3, 7);
  // Rank-1 tensors have no dimension 1 to compare, so they join: 3 + 4 = 7 tokens.
  ASSERT_FALSE(try_merge(one_d, dmel_1d(4, 7)).has_value());  // no dimension 1 on either side
  EXPECT_EQ(span_token_count(one_d), 7u);
}

TEST_F(DmelSpans, TensorsThatCannotBeJoinedStayApart) {
  // No dimension at all (the default tensor): nothing to join, and no failure.
  Span empty = DmelTokenSpan{};
  // The default span has a zero-dimensional tensor, so the right span is handed back and the left
  // one counts 0 tokens.
  auto rejected = try_merge(empty, DmelTokenSpan{});
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(span_token_count(empty), 0u);
  // No pair here can join: two default tensors cannot, and a rank-1 tensor cannot join a default
  // one, so all 3 spans remain.
  auto coalesced = coalesce_token_spans({{DmelTokenSpan{}}, {DmelTokenSpan{}}, {dmel_1d(2, 0)}});
  ASSERT_EQ(coalesced.size(), 3u);
  EXPECT_TRUE(spans_equal(coalesced[0].span, DmelTokenSpan{}));  // the tensors stay usable

  // Ranks 1 and 2 with dimension 1 of size 0 on both sides (missing, and empty frames).
  Span one_d = dmel_1d(3, 7);
  // Rank 1 against rank 2 is rejected even though neither side has a nonzero dimension 1, so one_d
  // keeps 3 frames.
  ASSERT_TRUE(try_merge(one_d, dmel_shaped({2, 0}, 7)).has_value());
  EXPECT_EQ(span_token_count(one_d), 3u);

  // Equal dimension 1, different dimension 2.
  Span deep = dmel_shaped({2, 4, 3}, 7);
  // Dimension 2 differs (3 vs 5), so the pair stays apart with 2 tokens; {1, 4, 3} matches every
  // dimension past 0 and joins to give 3.
  ASSERT_TRUE(try_merge(deep, dmel_shaped({1, 4, 5}, 7)).has_value());
  EXPECT_EQ(span_token_count(deep), 2u);
  ASSERT_FALSE(try_merge(deep, dmel_shaped({1, 4, 3}, 7)).has_value());
  EXPECT_EQ(span_token_count(deep), 3u);
}

TEST_F(DmelSpans, MergeLeavesOldCopiesAndEquality) {
  Span a = dmel(2, 4, 1);
  Span old = a;
  ASSERT_FALSE(try_merge(a, dmel(1, 4, 1)).has_value());
  // The copy keeps 2 frames, so the merge gives `a` a new tensor and does not change the one the
  // copy shares.
  EXPECT_EQ(span_token_count(old), 2u);
  EXPECT_EQ(span_token_count(a), 3u);
  EXPECT_TRUE(spans_equal(dmel(2, 4, 1), dmel(2, 4, 1)));
  EXPECT_FALSE(spans_equal(dmel(2, 4, 1), dmel(2, 4, 2)));
  // Equality compares tensor values as well as shape and target, so fills of 1.0 and 3.0 differ.
  EXPECT_FALSE(spans_equal(dmel(2, 4, 1), dmel(2, 4, 1, 3.0f)));
  // A default span has a zero-dimensional tensor: no tokens, but it is kept.
  std::vector<TokenSpan> spans = {{DmelTokenSpan{}}};
  EXPECT_EQ(span_token_count(spans[0].span), 0u);
  // Unlike empty text or zero padding, a zero-token Dmel span survives retain_nonempty_spans.
  retain_nonempty_spans(spans);
  EXPECT_EQ(spans.size(), 1u);
  std::string text = debug_text(DmelTokenSpan{});
  // Only the prefix and suffix are checked, leaving the tensor's own text in between unchecked.
  EXPECT_TRUE(text.starts_with("DmelTokenSpan { dmel: ConcurrentTensor(")) << text;
  EXPECT_TRUE(text.ends_with(", target_audio_token: 0 }")) << text;
}

}  // namespace
}  // namespace druvo::chat
