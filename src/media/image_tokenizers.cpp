/*
 * Computes, from width and height alone, the size an image is resized to and how many tokens it
 * costs, under two schemes. NavitImageTokenizer leaves the size unchanged and does its shrinking
 * inside num_tokens: one scale factor fits both a total patch budget and a per-side limit, then
 * each side is padded to the merged-patch step and the merged cells are counted.
 * BlackPaddedImageTokenizer may rescale the long side by a fraction in target_size, then counts
 * patch_size tiles, rounding partial tiles up. Each unsigned num_tokens overload forwards to its
 * signed form, and float results become integers through saturating_u32.
 */
#include "media/image_tokenizers.h"

#include <algorithm>
#include <cmath>

#include "base/debug_text.h"

namespace druvo::media {
namespace {

// Rounds `value` up to a multiple of `step` (step > 0), in 32-bit arithmetic.
std::uint32_t pad_to_multiple(std::uint32_t value, std::uint32_t step) {
  // Ceiling division, then back to a multiple: value 30 with step 28 gives quotient 2 and returns
  // 56, while 28 stays 28.
  const std::uint32_t quotient = value / step + (value % step != 0 ? 1U : 0U);
  return quotient * step;
}

}  // namespace

std::uint32_t saturating_u32(double value) {
  // NaN, zero and negative values all give 0, so a negative scaled side can never wrap around to a
  // huge unsigned value.
  if (std::isnan(value) || value <= 0.0) {
    return 0;
  }
  // 4294967295 is the largest uint32, so the cast below is only reached for values strictly
  // between 0 and that limit, where truncation toward zero is well defined.
  if (value >= 4294967295.0) {
    return 4294967295U;
  }
  return static_cast<std::uint32_t>(value);
}

std::string NavitImageTokenizer::fmt() const {
  std::string out;
  base::debug::record(out, "NavitImageTokenizer", "patch_size", patch_size, "merge_kernel_size", merge_kernel_size,
                      "in_patch_limit", in_patch_limit, "patch_limit_on_one_side", patch_limit_on_one_side,
                      "fixed_output_tokens", fixed_output_tokens);
  return out;
}

std::pair<std::uint32_t, std::uint32_t> NavitImageTokenizer::target_size(std::uint32_t width,
                                                                         std::uint32_t height) const {
  return {width, height};
}

std::uint32_t NavitImageTokenizer::num_tokens(std::int32_t width, std::int32_t height) const {
  // A fixed count overrides everything, even a zero or negative size.
  if (fixed_output_tokens.has_value()) {
    return *fixed_output_tokens;
  }
  if (width < 1 || height < 1) {
    return 0;
  }
  // The side of one merged cell in pixels: 14 x 2 = 28 with the defaults.
  const std::uint32_t step = patch_size * merge_kernel_size;
  if (step == 0) {
    return 0;
  }
  const double w = width;
  const double h = height;
  const double p = patch_size;
  // Whole patches per side, floored but at least 1, so the product in s0 is never zero.
  const double nw = std::fmax(std::floor(w / p), 1.0);
  const double nh = std::fmax(std::floor(h / p), 1.0);
  // s0 is the area scale that brings nw x nh patches down to in_patch_limit, capped at 1 so images
  // are never enlarged; 1000x1000 at p = 14 has 71 x 71 = 5041 patches, under 16384, so s0 = 1.
  const double s0 = std::fmin(std::sqrt(static_cast<double>(in_patch_limit) / (nh * nw)), 1.0);
  const double side_limit = static_cast<double>(patch_limit_on_one_side) * p;
  // The final scale is the smallest of the area scale and the two per-side scales; side_limit is
  // 512 x 14 = 7168 pixels by default.
  const double s = std::fmin(side_limit / h, std::fmin(side_limit / w, s0));
  const std::uint32_t side_cap = patch_limit_on_one_side * patch_size;
  // A scaled side is truncated, raised to 1 when it comes out as 0 or 1, and capped at side_cap
  // pixels.
  auto scaled = [&](double side) {
    std::uint32_t v = saturating_u32(side * s);
    if (v < 2) {
      v = 1;
    }
    return std::min(v, side_cap);
  };
  // Worked through for 1000x1000 with defaults: s = 1, each side stays 1000 and pads to 1008 (36 x
  // 28), giving 36 x 36 = 1296 tokens.
  const std::uint32_t pw = pad_to_multiple(scaled(w), step);
  const std::uint32_t ph = pad_to_multiple(scaled(h), step);
  return (pw / step) * (ph / step);
}

std::uint32_t NavitImageTokenizer::num_tokens(std::uint32_t width, std::uint32_t height) const {
  return num_tokens(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
}

std::string BlackPaddedImageTokenizer::fmt() const {
  std::string out;
  base::debug::record(out, "BlackPaddedImageTokenizer", "patch_size", patch_size, "include_extra_column",
                      include_extra_column, "rescale_image_frac", rescale_image_frac,
                      "rescale_image_max_upscaled_long_edge", rescale_image_max_upscaled_long_edge,
                      "stretch_to_padded_grid", stretch_to_padded_grid, "overlay_rgba_images_on_checkerboard",
                      overlay_rgba_images_on_checkerboard);
  return out;
}

std::pair<std::uint32_t, std::uint32_t> BlackPaddedImageTokenizer::target_size(std::uint32_t width,
                                                                               std::uint32_t height) const {
  // Without a rescale fraction the size passes through unchanged.
  if (!rescale_image_frac.has_value()) {
    return {width, height};
  }
  const std::uint32_t long_side = std::max(width, height);
  // Both sides zero: returned unchanged, which also keeps long_f out of the division below.
  if (long_side == 0) {
    return {width, height};
  }
  const double long_f = long_side;
  double target = *rescale_image_frac * long_f;
  if (rescale_image_max_upscaled_long_edge.has_value()) {
    // The cap limits enlargement only: it never shrinks a side already beyond it.
    target = std::fmin(target, static_cast<double>(std::max(*rescale_image_max_upscaled_long_edge, long_side)));
  }
  // Example: 800x600 with frac 1.5 and cap 1000 gives target 1200, capped to max(1000, 800) =
  // 1000, so ratio 1.25 and the result is 1000x750.
  const double ratio = target / long_f;
  // An exact ratio of 1 returns the input untouched, skipping the rounding below.
  if (ratio == 1.0) {
    return {width, height};
  }
  // Each side is rounded to the nearest pixel and kept at least 1.
  auto side = [&](std::uint32_t v) { return saturating_u32(std::fmax(std::round(v * ratio), 1.0)); };
  return {side(width), side(height)};
}

std::uint32_t BlackPaddedImageTokenizer::num_tokens(std::int32_t width, std::int32_t height) const {
  if (width <= 0 || height <= 0 || patch_size == 0) {
    return 0;
  }
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);
  // The extra column adds at most one: with patch 40, width 80 gives 3 columns when
  // include_extra_column is set and 2 otherwise, while width 100 gives 3 either way.
  const std::uint32_t columns = w / patch_size + ((include_extra_column || w % patch_size != 0) ? 1U : 0U);
  // Rows are a plain ceiling: height 100 at patch 40 gives 3 rows.
  const std::uint32_t rows = h / patch_size + (h % patch_size != 0 ? 1U : 0U);
  return columns * rows;
}

std::uint32_t BlackPaddedImageTokenizer::num_tokens(std::uint32_t width, std::uint32_t height) const {
  return num_tokens(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
}

}  // namespace druvo::media
