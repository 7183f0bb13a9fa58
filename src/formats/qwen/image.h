#pragma once
// The image-size rule of the Qwen vision models: images are resized to multiples of
// patch_size * merge_size within an area range, and every merged patch is one token.
#include <cstdint>
#include <string>
#include <utility>

#include "chat/media_encoders.h"

namespace druvo::formats::qwen {

class QwenVlImageTokenizer final : public chat::ImageTokenizer {
 public:
  QwenVlImageTokenizer() = default;
  QwenVlImageTokenizer(std::uint32_t patch_size, std::uint32_t merge_size, std::uint32_t min_pixels,
                       std::uint32_t max_pixels)
      : patch_size_(patch_size), merge_size_(merge_size), min_pixels_(min_pixels), max_pixels_(max_pixels) {}

  std::uint32_t patch_size() const { return patch_size_; }
  std::uint32_t merge_size() const { return merge_size_; }
  std::uint32_t min_pixels() const { return min_pixels_; }
  std::uint32_t max_pixels() const { return max_pixels_; }
  // patch_size * merge_size, as a 32-bit product.
  std::uint32_t factor() const { return patch_size_ * merge_size_; }

  // QwenVlImageTokenizer { patch_size: 16, merge_size: 2, min_pixels: 65536, max_pixels: 16777216 }
  std::string fmt() const override;
  // Both sides rounded to multiples of the factor (halves to even), then scaled up or
  // down, keeping the aspect ratio, when the area falls outside [min_pixels, max_pixels].
  // A zero side leaves the size unchanged.
  std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t width, std::uint32_t height) const override;
  // (width / factor) * (height / factor), remainders dropped; 0 when a side read as a
  // signed 32-bit number is not positive.
  std::uint32_t num_tokens(std::uint32_t width, std::uint32_t height) const override;

 private:
  std::uint32_t patch_size_ = 16;
  std::uint32_t merge_size_ = 2;
  std::uint32_t min_pixels_ = 65536;
  std::uint32_t max_pixels_ = 16777216;
};

}  // namespace druvo::formats::qwen
