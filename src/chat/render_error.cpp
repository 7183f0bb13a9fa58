/*
 * Turns a RenderError kind and its payload into text: a user-facing sentence in to_text and a
 * Kind("payload") form in debug.
 */
#include "chat/render_error.h"

#include <fmt/format.h>

#include "base/debug_text.h"

namespace druvo::chat {

std::string RenderError::to_text() const {
  switch (kind_) {
    case Kind::UnsupportedContentType: return fmt::format("Unsupported content type: {}", payload_);
    case Kind::UnsupportedMediaType:
      return fmt::format("Unsupported media type: {}. Configure a MediaHandler to handle this type.", payload_);
    case Kind::EncodingError: return fmt::format("Tokenizer encoding failed: {}", payload_);
    case Kind::JsonError: return fmt::format("JSON serialization failed: {}", payload_);
    case Kind::MediaError: return fmt::format("Media handler error: {}", payload_);
    case Kind::Other: return payload_;
  }
  // Reached only by a kind value outside the enum, which then shows its bare payload.
  return payload_;
}

std::string RenderError::debug() const {
  // Listed in the enum's value order (0 to 5), because the cast indexes into them.
  static constexpr const char* kNames[] = {"UnsupportedContentType", "UnsupportedMediaType", "EncodingError",
                                           "JsonError",              "MediaError",           "Other"};
  std::string out = kNames[static_cast<int>(kind_)];
  out += '(';
  base::append_debug_quoted(out, payload_);
  out += ')';
  return out;
}

}  // namespace druvo::chat
