/*
 * Computes the size an image is resized to and how many tokens it costs. target_size snaps each
 * side to a multiple of factor() with half-to-even rounding, then scales both sides by one common
 * ratio when the area falls outside [min_pixels, max_pixels]; num_tokens divides each side by
 * factor(). The two helpers keep the rounding independent of the floating-point mode and bring the
 * double results back to 32-bit sides.
 */
#include "formats/qwen/image.h"

#include <fmt/format.h>

#include <cmath>

#include "base/panic.h"

namespace druvo::formats::qwen {

namespace {

// Nearest integer, halves to the even neighbour (independent of the rounding mode).
double round_half_even(double x) {
  const double lower = std::floor(x);
  const double diff = x - lower;
  if (diff < 0.5) return lower;
  if (diff > 0.5) return lower + 1.0;
  // An exact half picks the even neighbour: 2.5 gives 2 (fmod is 0), 3.5 gives 4.
  return std::fmod(lower, 2.0) == 0.0 ? lower : lower + 1.0;
}

// Clamped to 0 .. 2^32 - 1 and truncated; NaN gives 0.
std::uint32_t clamp_to_u32(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(x);
}

}  // namespace

std::string QwenVlImageTokenizer::fmt() const {
  return fmt::format("QwenVlImageTokenizer {{ patch_size: {}, merge_size: {}, min_pixels: {}, max_pixels: {} }}",
                     patch_size_, merge_size_, min_pixels_, max_pixels_);
}

std::pair<std::uint32_t, std::uint32_t> QwenVlImageTokenizer::target_size(std::uint32_t width,
                                                                          std::uint32_t height) const {
  if (width == 0 || height == 0) return {width, height};
  const double f = static_cast<double>(factor());
  const double wd = static_cast<double>(width);
  const double hd = static_cast<double>(height);
  // With the defaults the factor is 32: a width of 1000 gives 31.25, rounded to 31, so 992.
  double w = round_half_even(wd / f) * f;
  double h = round_half_even(hd / f) * f;
  if (w * h > static_cast<double>(max_pixels_)) {
    const double beta = std::sqrt(wd * hd / static_cast<double>(max_pixels_));
    // Dividing by beta brings the unrounded area to max_pixels, and flooring each side keeps it at
    // or below that.
    w = std::floor(wd / beta / f) * f;
    h = std::floor(hd / beta / f) * f;
  } else if (w * h < static_cast<double>(min_pixels_)) {
    const double beta = std::sqrt(static_cast<double>(min_pixels_) / (wd * hd));
    w = std::ceil(wd * beta / f) * f;
    h = std::ceil(hd * beta / f) * f;
  }
  return {clamp_to_u32(w), clamp_to_u32(h)};
}

std::uint32_t QwenVlImageTokenizer::num_tokens(std::uint32_t width, std::uint32_t height) const {
  // Sides of 2^31 or more read as negative here, so they count as zero tokens.
  if (static_cast<std::int32_t>(width) <= 0 || static_cast<std::int32_t>(height) <= 0) return 0;
  const std::uint32_t f = factor();
  if (f == 0) druvo::panic("attempt to divide by zero");
  return (width / f) * (height / f);
}

}  // namespace druvo::formats::qwen
