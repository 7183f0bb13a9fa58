/*
 * Picks the payload out of a base64 data URI: the metadata before the first comma is walked at
 * ';', each piece after the media type is compared with "base64", and the result views the
 * caller's text.
 */
#include "media/data_uri.h"

namespace druvo::media {
namespace {

bool equals_base64_ignoring_case(std::string_view piece) {
  constexpr std::string_view kWord = "base64";
  if (piece.size() != kWord.size()) {
    return false;
  }
  for (std::size_t i = 0; i < kWord.size(); ++i) {
    char c = piece[i];
    // Only ASCII capitals are folded, so "BASE64" and "Base64" both match.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != kWord[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string_view> data_uri_base64_payload(std::string_view text) {
  constexpr std::string_view kPrefix = "data:";
  if (!text.starts_with(kPrefix)) {
    return std::nullopt;
  }
  const std::string_view rest = text.substr(kPrefix.size());
  const std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view metadata = rest.substr(0, comma);
  // The first piece is the media type, whatever it says.
  std::size_t semicolon = metadata.find(';');
  while (semicolon != std::string_view::npos) {
    metadata.remove_prefix(semicolon + 1);
    semicolon = metadata.find(';');
    // With no further ';', substr takes the rest, so the last piece is tested too;
    // "audio/wav;base64" matches on its second piece.
    if (equals_base64_ignoring_case(metadata.substr(0, semicolon))) {
      return rest.substr(comma + 1);
    }
  }
  return std::nullopt;
}

}  // namespace druvo::media
