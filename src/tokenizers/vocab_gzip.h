#pragma once
// Reading a compressed rank text: one gzip member (RFC 1952, deflate) inflated by
// zlib through a 32 KiB input buffer into one text, validated as UTF-8 while it is
// read.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/status.h"

namespace druvo::tokenizers {

// The reader's failure: an input/output error kind and its text.
struct GzipReadError {
  base::IoErrorKind kind;
  std::string message;

  // The status of this error: code by kind, message = the error's text, no contexts.
  base::Status to_status() const;
  bool operator==(const GzipReadError&) const = default;
};

// Input is handed to the inflater at most this many bytes at a time.
inline constexpr std::size_t kGzipInputBufferSize = 32 * 1024;

// Reads the single gzip member `member` to its end. Fails on a bad header, corrupt
// deflate data, a checksum or length mismatch, a truncated member, bytes after the
// member, or content that is not UTF-8.
std::expected<std::string, GzipReadError> read_gzip_text(std::string_view member);

}  // namespace druvo::tokenizers
