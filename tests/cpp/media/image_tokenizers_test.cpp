/*
 * Pins the token counts, target sizes and debug texts of NavitImageTokenizer and
 * BlackPaddedImageTokenizer, with default settings and with single fields changed, and checks
 * saturating_u32. Navit counts merged cells after shrinking the image into its patch budget, and
 * keeps the image size as its target. The padded tokenizer counts patch columns and rows, and its
 * target size carries the rescaling. Non-positive sizes count zero tokens, and counts are 32-bit
 * products that wrap.
 */
#include "media/image_tokenizers.h"

#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

namespace druvo::media {
namespace {

// Width and height are signed so that zero and negative sizes can be listed.
struct CountCase {
  std::int32_t width;
  std::int32_t height;
  std::uint32_t tokens;
};

TEST(NavitImageTokenizer, CountsMergedPatchesAfterShrinkingIntoTheBudget) {
  const NavitImageTokenizer navit;
  // With the defaults a merged cell is 14 * 2 = 28 pixels, and the count multiplies the cells
  // needed to cover each side: 1920 x 1080 gives ceil(1920 / 28) = 69 by ceil(1080 / 28) = 39, and
  // 29 x 29 gives 2 by 2. 7168 x 7168 is 512 x 512 patches, 16 times the 16384 budget, so both
  // sides shrink by sqrt(1/16) = 0.25 first.
  const CountCase cases[] = {
      {1920, 1080, 69 * 39},  // no scaling
      {640, 480, 23 * 18},
      {7168, 7168, 64 * 64},  // s = 0.25 from the patch budget: 1792 x 1792
      {10000, 100, 256 * 3},  // the side limit: 7168 x 71
      {100000, 10, 256},      // 7167.99.. truncates to 7167; the short side 0 becomes 1
      {1, 1, 1},
      {28, 28, 1},
      {14, 14, 1},
      {29, 29, 4},
      {2, 2, 1},
      {0, 100, 0},
      {100, 0, 0},
      {-5, 100, 0},
      {100, -1, 0},
      {std::numeric_limits<std::int32_t>::min(), 10, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navit.num_tokens(c.width, c.height), c.tokens) << c.width << " x " << c.height;
  }
}

TEST(NavitImageTokenizer, TargetSizeIsTheImageSize) {
  const NavitImageTokenizer navit;
  // Even past the side limit that num_tokens applies, and at 0 x 0, the target is the given size.
  EXPECT_EQ(navit.target_size(100000, 10), (std::pair<std::uint32_t, std::uint32_t>{100000, 10}));
  EXPECT_EQ(navit.target_size(0, 0), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
}

TEST(NavitImageTokenizer, FixedOutputTokensWinWhateverTheSize) {
  NavitImageTokenizer navit;
  // The fixed count is given before the size matters, so zero and negative sizes get it too.
  navit.fixed_output_tokens = 7;
  EXPECT_EQ(navit.num_tokens(0, 0), 7U);
  EXPECT_EQ(navit.num_tokens(-3, 5), 7U);
  EXPECT_EQ(navit.num_tokens(1920, 1080), 7U);
}

TEST(NavitImageTokenizer, InterfaceSizesAreReadAsSigned) {
  const NavitImageTokenizer navit;
  const chat::ImageTokenizer& as_interface = navit;
  // 2691 is the 69 x 39 of the 1920 x 1080 row above.
  EXPECT_EQ(as_interface.num_tokens(1920U, 1080U), 2691U);
  // 2^31 and above are negative as signed 32-bit sizes.
  EXPECT_EQ(as_interface.num_tokens(0x80000000U, 10U), 0U);
  EXPECT_EQ(as_interface.num_tokens(10U, 0xFFFFFFFFU), 0U);
}

TEST(NavitImageTokenizer, AZeroMergedPatchCountsNothing) {
  NavitImageTokenizer navit;
  // A merge kernel of 0 makes the merged cell 0 pixels wide, and such a cell counts no tokens.
  navit.merge_kernel_size = 0;
  EXPECT_EQ(navit.num_tokens(640, 480), 0U);
  navit.merge_kernel_size = 65536;
  navit.patch_size = 65536;  // the 32-bit product wraps to 0
  EXPECT_EQ(navit.num_tokens(640, 480), 0U);
}

TEST(NavitImageTokenizer, DebugText) {
  NavitImageTokenizer navit;
  EXPECT_EQ(navit.fmt(),
            "NavitImageTokenizer { patch_size: 14, merge_kernel_size: 2, in_patch_limit: 16384, "
            "patch_limit_on_one_side: 512, fixed_output_tokens: None }");
  navit.fixed_output_tokens = 3;
  EXPECT_NE(navit.fmt().find("fixed_output_tokens: Some(3) }"), std::string::npos);
}

TEST(BlackPaddedImageTokenizer, CountsPatchColumnsWithTheExtraColumn) {
  const BlackPaddedImageTokenizer padded;
  // With the extra column, columns are the whole patches plus one, while rows round up: 39 x 41
  // gives 0 + 1 columns and 2 rows, so 2 tokens, and 80 x 80 gives 3 columns by 2 rows.
  const CountCase cases[] = {
      {1920, 1080, 49 * 27},  // 48 + 1 columns, 27 rows
      {40, 40, 2},
      {39, 41, 2},
      {1, 1, 1},
      {41, 40, 2},
      {80, 80, 6},
      {0, 10, 0},
      {10, 0, 0},
      {-1, 10, 0},
      {10, -40, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(padded.num_tokens(c.width, c.height), c.tokens) << c.width << " x " << c.height;
  }
}

TEST(BlackPaddedImageTokenizer, WithoutTheExtraColumnOnlyPartialColumnsAddOne) {
  BlackPaddedImageTokenizer padded;
  // Without it, columns round up like rows: 81 / 40 is 2.025, so 3 columns.
  padded.include_extra_column = false;
  EXPECT_EQ(padded.num_tokens(80, 40), 2U);
  EXPECT_EQ(padded.num_tokens(81, 40), 3U);
  EXPECT_EQ(padded.num_tokens(40, 41), 2U);
}

TEST(BlackPaddedImageTokenizer, ZeroPatchSizeCountsNothing) {
  BlackPaddedImageTokenizer padded;
  padded.patch_size = 0;
  EXPECT_EQ(padded.num_tokens(100, 100), 0U);
}

TEST(BlackPaddedImageTokenizer, CountsWrapIn32Bits) {
  BlackPaddedImageTokenizer padded;
  padded.patch_size = 1;
  padded.include_extra_column = false;
  // 65536 x 65536 = 2^32 wraps to 0.
  EXPECT_EQ(padded.num_tokens(65536, 65536), 0U);
}

struct TargetCase {
  std::optional<double> frac;
  std::optional<std::uint32_t> cap;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t target_width;
  std::uint32_t target_height;
};

TEST(BlackPaddedImageTokenizer, TargetSizeRescalesTheLongSide) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The scale is the fraction, bounded by max(1, cap / long side) when a cap is set; sides are
  // then rounded and kept at least 1. For 2.0 with cap 1500 on 1000 x 500, min(2, 1.5) = 1.5 gives
  // 1500 x 750. With cap 2000 on 640 x 480, 2000 / 640 = 3.125 gives 2000 x 1500.
  const TargetCase cases[] = {
      {std::nullopt, std::nullopt, 1000, 500, 1000, 500},
      {std::nullopt, std::nullopt, 0, 0, 0, 0},
      {0.5, std::nullopt, 1000, 500, 500, 250},
      {2.0, 1500, 1000, 500, 1500, 750},
      {2.0, 800, 1000, 500, 1000, 500},  // the cap never shrinks: ratio 1
      {0.5, std::nullopt, 3, 1, 2, 1},   // 1.5 rounds to 2, 0.5 to 1
      {0.5, std::nullopt, 0, 0, 0, 0},
      {0.001, std::nullopt, 1000, 10, 1, 1},  // sides never drop below 1
      {1.0, std::nullopt, 7, 3, 7, 3},
      {nan, std::nullopt, 640, 480, 1, 1},
      {nan, 2000, 640, 480, 2000, 1500},  // min ignores the NaN target: the cap applies
  };
  for (const auto& c : cases) {
    // A fresh tokenizer per row keeps the previous row's fraction and cap from carrying over.
    BlackPaddedImageTokenizer padded;
    padded.rescale_image_frac = c.frac;
    padded.rescale_image_max_upscaled_long_edge = c.cap;
    EXPECT_EQ(padded.target_size(c.width, c.height),
              (std::pair<std::uint32_t, std::uint32_t>{c.target_width, c.target_height}))
        << (c.frac ? *c.frac : -1.0) << " " << c.width << " x " << c.height;
  }
}

TEST(BlackPaddedImageTokenizer, DebugText) {
  BlackPaddedImageTokenizer padded;
  EXPECT_EQ(padded.fmt(),
            "BlackPaddedImageTokenizer { patch_size: 40, include_extra_column: true, rescale_image_frac: None, "
            "rescale_image_max_upscaled_long_edge: None, stretch_to_padded_grid: false, "
            "overlay_rgba_images_on_checkerboard: false }");
  padded.rescale_image_frac = 0.5;
  padded.rescale_image_max_upscaled_long_edge = 1500;
  EXPECT_NE(padded.fmt().find("rescale_image_frac: Some(0.5), rescale_image_max_upscaled_long_edge: Some(1500)"),
            std::string::npos);
}

TEST(ImageTokenizers, SaturatingConversion) {
  // Values below 0 and NaN clamp to 0, values past the 32-bit range and infinity clamp to
  // 4294967295, and in-range values truncate toward zero.
  EXPECT_EQ(saturating_u32(-1.5), 0U);
  EXPECT_EQ(saturating_u32(std::numeric_limits<double>::quiet_NaN()), 0U);
  EXPECT_EQ(saturating_u32(1e300), 4294967295U);
  EXPECT_EQ(saturating_u32(std::numeric_limits<double>::infinity()), 4294967295U);
  EXPECT_EQ(saturating_u32(7167.999999), 7167U);
}

}  // namespace
}  // namespace druvo::media
