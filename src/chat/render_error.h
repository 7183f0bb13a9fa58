#pragma once
// The error of every render operation, with its display texts.
#include <cstdint>
#include <string>

#include "base/json.h"

namespace druvo::chat {

class RenderError {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedContentType = 0,
    UnsupportedMediaType = 1,
    EncodingError = 2,
    JsonError = 3,
    MediaError = 4,
    Other = 5,
  };

  static RenderError unsupported_content_type(std::string s) { return {Kind::UnsupportedContentType, std::move(s)}; }
  // `media` is "image" or "audio".
  static RenderError unsupported_media_type(std::string media) { return {Kind::UnsupportedMediaType, std::move(media)}; }
  static RenderError encoding(std::string s) { return {Kind::EncodingError, std::move(s)}; }
  static RenderError json(std::string s) { return {Kind::JsonError, std::move(s)}; }
  // A JSON reader failure: its display text names the problem with line and column.
  static RenderError from_json_error(const base::JsonError& e) { return json(e.to_text()); }
  static RenderError media(std::string s) { return {Kind::MediaError, std::move(s)}; }
  static RenderError other(std::string s) { return {Kind::Other, std::move(s)}; }

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }

  // "Unsupported content type: {}", "Tokenizer encoding failed: {}", ...
  std::string to_text() const;
  // UnsupportedMediaType("image"), ...
  std::string debug() const;

  bool operator==(const RenderError&) const = default;

 private:
  RenderError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

}  // namespace druvo::chat
