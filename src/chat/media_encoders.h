#pragma once
// The interfaces of the optional image and audio encoders a renderer may hold.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "chat/message.h"
#include "chat/token_span.h"
#include "tokenizers/chat_tokenizer.h"

namespace druvo::chat {

class ImageTokenizer {
 public:
  virtual ~ImageTokenizer() = default;
  virtual std::string fmt() const = 0;
  // The size at which the encoder presents an image of the given size.
  virtual std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t width, std::uint32_t height) const = 0;
  // Model positions of an image of that size.
  virtual std::uint32_t num_tokens(std::uint32_t width, std::uint32_t height) const = 0;
};

class AudioTokenizer {
 public:
  virtual ~AudioTokenizer() = default;
  virtual std::string fmt() const = 0;
  virtual tokenizers::TokResult<DmelTokenSpan> tokenize(const tokenizers::ChatTokenizer& tokenizer,
                                                        const AudioPointer& audio) const = 0;
};

using SharedImageTokenizer = std::shared_ptr<const ImageTokenizer>;
using SharedAudioTokenizer = std::shared_ptr<const AudioTokenizer>;

}  // namespace druvo::chat
