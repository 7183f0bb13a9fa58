/*
 * Inflates one gzip member held in memory into a string, checking UTF-8 as output arrives.
 * read_gzip_text owns a zlib stream through Inflater and feeds it the input in
 * kGzipInputBufferSize slices. It grows the output by doubling from a guess taken from the
 * member's trailer, and maps each zlib result to a GzipReadError kind, which to_status turns into
 * a base::Status.
 */
#include "tokenizers/vocab_gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.h"

namespace druvo::tokenizers {

namespace {

using base::IoErrorKind;

GzipReadError io_error(IoErrorKind kind, std::string message) {
  return GzipReadError{kind, std::move(message)};
}

class Inflater {
 public:
  // 16 + MAX_WBITS accepts gzip framing only, with the largest window. A failed init leaves ok_
  // false, so the destructor skips inflateEnd.
  Inflater() { ok_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok_) {
      inflateEnd(&stream_);
    }
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ok() const { return ok_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

// The size the trailer announces (the content length modulo 2^32), bounded by what
// deflate can expand to, as a first guess for the output buffer.
std::size_t output_size_hint(std::string_view member) {
  constexpr std::size_t kMinimum = 64 * 1024;
  // Fewer than 18 bytes cannot hold a 10-byte header plus an 8-byte trailer, so the trailer is not
  // read.
  if (member.size() < 18) {
    return kMinimum;
  }
  std::uint32_t isize = 0;
  // The trailer's last four bytes are little-endian; for example, bytes 00 10 00 00 give 4096.
  for (std::size_t k = 0; k < 4; ++k) {
    isize |= static_cast<std::uint32_t>(static_cast<unsigned char>(member[member.size() - 4 + k]))
             << (8 * k);
  }
  // The trailer size is capped at 1032 times the member size and at 1 GiB, so a wrong size cannot
  // ask for a huge buffer. The result is only a first size, and the output still doubles when
  // full.
  const std::size_t bound = std::min<std::size_t>(member.size() * 1032, std::size_t{1} << 30);
  return std::max<std::size_t>(kMinimum, std::min<std::size_t>(isize, bound) + 1);
}

}  // namespace

base::Status GzipReadError::to_status() const {
  return base::Status::from_io_error(kind, message);
}

std::expected<std::string, GzipReadError> read_gzip_text(std::string_view member) {
  Inflater inflater;
  if (!inflater.ok()) {
    return std::unexpected(io_error(IoErrorKind::Other, "could not start the gzip inflater"));
  }
  z_stream& zs = inflater.stream();
  gz_header header{};
  inflateGetHeader(&zs, &header);

  std::string out(output_size_hint(member), '\0');
  std::size_t produced = 0;
  std::size_t validated = 0;
  std::size_t fed = 0;
  for (;;) {
    // New input is handed over only once zlib has consumed the previous slice, so fed counts bytes
    // given, not bytes used.
    if (zs.avail_in == 0 && fed < member.size()) {
      const std::size_t chunk = std::min(kGzipInputBufferSize, member.size() - fed);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data() + fed));
      zs.avail_in = static_cast<uInt>(chunk);
      fed += chunk;
    }
    if (produced == out.size()) {
      out.resize(out.size() * 2);
    }
    const std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(room);
    const int ret = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;

    // Validate what arrived; a sequence cut at the end of the output waits for the rest.
    if (auto checked =
            base::validate_utf8(std::string_view(out).substr(validated, produced - validated));
        checked) {
      validated = produced;
    } else if (checked.error().incomplete()) {
      // A sequence cut at the end only advances validated to its start, and those bytes are
      // checked again with the next output. For example, a 3-byte character split 2+1 across two
      // rounds passes on the second round.
      validated += checked.error().valid_up_to();
    } else {
      return std::unexpected(
          io_error(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    }

    if (ret == Z_STREAM_END) {
      break;
    }
    if (ret == Z_OK) {
      continue;
    }
    // If there is no progress while every input byte has been given and consumed, the member ended
    // before its stream end.
    if (ret == Z_BUF_ERROR && zs.avail_in == 0 && fed == member.size()) {
      return std::unexpected(io_error(IoErrorKind::UnexpectedEof, "unexpected end of file"));
    }
    if (ret == Z_BUF_ERROR) {
      continue;  // no progress this round; more room or input comes with the next
    }
    if (ret == Z_DATA_ERROR) {
      const char* detail = zs.msg != nullptr ? zs.msg : "unknown error";
      // header.done is 1 only after zlib has read a complete header, so a data error before that
      // is reported as a header fault.
      if (header.done != 1) {
        return std::unexpected(
            io_error(IoErrorKind::InvalidData, fmt::format("invalid gzip header: {}", detail)));
      }
      return std::unexpected(
          io_error(IoErrorKind::InvalidData, fmt::format("corrupt deflate stream: {}", detail)));
    }
    if (ret == Z_MEM_ERROR) {
      return std::unexpected(io_error(IoErrorKind::Other, "out of memory while inflating"));
    }
    return std::unexpected(
        io_error(IoErrorKind::Other, fmt::format("inflate failed with code {}", ret)));
  }
  if (validated != produced) {
    // The content ends inside a multi-byte sequence.
    return std::unexpected(
        io_error(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  // Z_STREAM_END stops at the member's end, so any leftover input, whether given or not, means
  // bytes follow the member.
  if (zs.avail_in != 0 || fed != member.size()) {
    return std::unexpected(
        io_error(IoErrorKind::InvalidData, "unexpected bytes after the gzip member"));
  }
  out.resize(produced);
  return out;
}

}  // namespace druvo::tokenizers
