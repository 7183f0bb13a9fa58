#pragma once
// The image encoders' size and token-count rules. They work on width and height alone,
// never on pixels, and are immutable values that any thread may share.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "chat/media_encoders.h"

namespace druvo::media {

// Converts a 64-bit float to unsigned 32-bit: truncation toward zero, saturating at both
// ends, NaN to 0.
std::uint32_t saturating_u32(double value);

// The image tokenizer of the Kimi K2.5 renderer: images keep their size and are counted
// after shrinking them into the patch budget, in merged patches of
// patch_size x merge_kernel_size pixels.
class NavitImageTokenizer final : public chat::ImageTokenizer {
 public:
  std::uint32_t patch_size = 14;
  std::uint32_t merge_kernel_size = 2;
  std::uint32_t in_patch_limit = 16384;
  std::uint32_t patch_limit_on_one_side = 512;
  std::optional<std::uint32_t> fixed_output_tokens;

  std::string fmt() const override;
  // The size unchanged: the resizing happens inside the count.
  std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t width, std::uint32_t height) const override;
  // The count on signed sizes: a width or height below 1 counts 0 tokens. A
  // configuration whose merged patch (patch_size x merge_kernel_size, 32-bit) is 0
  // counts 0 tokens as well.
  std::uint32_t num_tokens(std::int32_t width, std::int32_t height) const;
  // The interface form reads its sizes as signed 32-bit values (a width of 2^31 or
  // more is negative and counts 0).
  std::uint32_t num_tokens(std::uint32_t width, std::uint32_t height) const override;
};

// The image tokenizer of the DRUVOv0 renderer: images are counted in patch_size squares,
// padded with black, with one extra column when configured.
class BlackPaddedImageTokenizer final : public chat::ImageTokenizer {
 public:
  std::uint32_t patch_size = 40;
  bool include_extra_column = true;
  std::optional<double> rescale_image_frac;
  std::optional<std::uint32_t> rescale_image_max_upscaled_long_edge;
  // Carried and shown, but read by neither target_size nor num_tokens.
  bool stretch_to_padded_grid = false;
  bool overlay_rgba_images_on_checkerboard = false;

  std::string fmt() const override;
  std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t width, std::uint32_t height) const override;
  // A width or height of 0 or below, or a patch size of 0, counts 0 tokens.
  std::uint32_t num_tokens(std::int32_t width, std::int32_t height) const;
  // The interface form reads its sizes as signed 32-bit values.
  std::uint32_t num_tokens(std::uint32_t width, std::uint32_t height) const override;
};

}  // namespace druvo::media
