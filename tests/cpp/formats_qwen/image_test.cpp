#include <gtest/gtest.h>

#include "base/panic.h"
#include "formats/qwen/image.h"

namespace druvo::formats::qwen {
namespace {

TEST(QwenVlImageTokenizer, DebugFormShowsTheDefaults) {
  EXPECT_EQ(QwenVlImageTokenizer().fmt(),
            "QwenVlImageTokenizer { patch_size: 16, merge_size: 2, min_pixels: 65536, max_pixels: 16777216 }");
  EXPECT_EQ(QwenVlImageTokenizer().factor(), 32u);
}

struct SizeCase {
  std::uint32_t w, h;
  std::uint32_t tw, th;
  std::uint32_t tokens;  // num_tokens of the target size
};

TEST(QwenVlImageTokenizer, TargetSizesAndTokenCounts) {
  const SizeCase cases[] = {
      {640, 480, 640, 480, 300},            // already multiples of 32, inside the bounds
      {100, 100, 256, 256, 64},             // rounds to 96 x 96, scaled up to the minimum area
      {8000, 6000, 4704, 3520, 16170},      // scaled down to the maximum area
      {0, 500, 0, 500, 0},                  // a zero side leaves the size alone
      {16, 5000, 32, 4544, 142},            // 16 rounds to 0 (half to even), then scaled up
      {48, 2000, 64, 1984, 124},            // 48 rounds up to 64 (1.5 -> 2)
      {40, 1000000, 0, 647616, 0},          // the thin side floors to 0 when scaled down
      {256, 256, 256, 256, 64},             // exactly the minimum area: unchanged
      {4096, 4096, 4096, 4096, 16384},      // exactly the maximum area: unchanged
  };
  const QwenVlImageTokenizer tok;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const auto [tw, th] = tok.target_size(c.w, c.h);
    EXPECT_EQ(tw, c.tw);
    EXPECT_EQ(th, c.th);
    EXPECT_EQ(tok.num_tokens(tw, th), c.tokens);
  }
}

TEST(QwenVlImageTokenizer, TokenCountsDropRemaindersAndRefuseNonPositiveSides) {
  const QwenVlImageTokenizer tok;
  EXPECT_EQ(tok.num_tokens(100, 100), 9u);
  EXPECT_EQ(tok.num_tokens(0, 500), 0u);
  EXPECT_EQ(tok.num_tokens(500, 0), 0u);
  // Sides at or above 2^31 read as negative signed numbers.
  EXPECT_EQ(tok.num_tokens(0x80000000u, 64), 0u);
  EXPECT_EQ(tok.num_tokens(31, 64), 0u);
}

TEST(QwenVlImageTokenizer, ZeroFactorStopsInsteadOfDividing) {
  const QwenVlImageTokenizer tok(0, 2, 65536, 16777216);
  EXPECT_THROW(tok.num_tokens(64, 64), druvo::PanicError);
  // target_size gives zeros rather than garbage from NaN arithmetic.
  const auto [w, h] = tok.target_size(64, 64);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(h, 0u);
}

}  // namespace
}  // namespace druvo::formats::qwen
