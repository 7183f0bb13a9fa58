#pragma once
// Inline base64 data URIs: "data:<media type>[;<parameter>]*,<payload>".
#include <optional>
#include <string_view>

namespace druvo::media {

// The payload of an inline base64 data URI, as a slice of `text`; none for anything else.
// The text must begin with exactly "data:" (lower case) and hold a comma; the metadata
// before the first comma is split at ';', its first piece (the media type, possibly
// empty) is skipped, and one of the later pieces must equal "base64" in any letter case.
// The payload is everything after the first comma and is not checked.
std::optional<std::string_view> data_uri_base64_payload(std::string_view text);

}  // namespace druvo::media
