/*
 * Encodes MessagePack values into the writer's byte buffer, picking for each integer or length the
 * smallest marker it fits. Every writer goes through put and put_be, and header picks among the
 * fix, 8-, 16- and 32-bit length forms for strings, byte strings, arrays and maps. Each public
 * writer checks failed() first, so nothing is appended after the first failure, and finish()
 * returns either the buffer or that first error.
 */
#include "base/msgpack_write.h"

#include <fmt/format.h>

#include <bit>

namespace druvo::base {

// Writes the low `width` bytes of v, most significant first; v = 0x1234 with width 2 gives 0x12
// then 0x34.
void MsgpackWriter::put_be(std::uint64_t v, std::size_t width) {
  for (std::size_t i = width; i > 0; --i) put(static_cast<std::uint8_t>(v >> (8 * (i - 1))));
}

bool MsgpackWriter::header(std::size_t length, std::uint8_t fix_base, std::size_t fix_limit, std::uint8_t m8,
                           std::uint8_t m16, std::uint8_t m32, std::string_view what) {
  if (failed()) return false;
  // A zero fix_base means there is no fix form, as for bin. Otherwise a 5-byte string becomes 0xa5
  // (0xa0 | 5). Arrays and maps pass m8 = 0, so 20 elements take the 16-bit form: 0xdc 0x00 0x14.
  if (fix_base != 0 && length < fix_limit) {
    put(static_cast<std::uint8_t>(fix_base | length));
  } else if (m8 != 0 && length < 0x100) {
    put(m8);
    put_be(length, 1);
  } else if (length < 0x10000) {
    put(m16);
    put_be(length, 2);
  } else if (length <= kMaxLength) {
    put(m32);
    put_be(length, 4);
  } else {
    // `what` is a runtime format string whose one placeholder receives the length.
    fail(fmt::format(fmt::runtime(what), length) + fmt::format(" is too long for MessagePack (at most {})", kMaxLength));
    return false;
  }
  return true;
}

void MsgpackWriter::write_nil() {
  if (!failed()) put(0xc0);
}

void MsgpackWriter::write_bool(bool value) {
  if (!failed()) put(value ? 0xc3 : 0xc2);
}

void MsgpackWriter::write_uint(std::uint64_t value) {
  if (failed()) return;
  // Values below 0x80 are written as a single fixint byte; 200 becomes 0xcc 0xc8.
  if (value < 0x80) {
    put(static_cast<std::uint8_t>(value));
  } else if (value < 0x100) {
    put(0xcc);
    put_be(value, 1);
  } else if (value < 0x10000) {
    put(0xcd);
    put_be(value, 2);
  } else if (value <= 0xFFFFFFFFu) {
    put(0xce);
    put_be(value, 4);
  } else {
    put(0xcf);
    put_be(value, 8);
  }
}

void MsgpackWriter::write_f32(float value) {
  if (failed()) return;
  put(0xca);
  put_be(std::bit_cast<std::uint32_t>(value), 4);
}

void MsgpackWriter::write_f64(double value) {
  if (failed()) return;
  put(0xcb);
  put_be(std::bit_cast<std::uint64_t>(value), 8);
}

void MsgpackWriter::write_str_header(std::size_t length) {
  header(length, 0xa0, 32, 0xd9, 0xda, 0xdb, "a string of {} bytes");
}

void MsgpackWriter::write_bin_header(std::size_t length) {
  header(length, 0, 0, 0xc4, 0xc5, 0xc6, "a byte string of {} bytes");
}

void MsgpackWriter::write_array_header(std::size_t count) {
  header(count, 0x90, 16, 0, 0xdc, 0xdd, "a sequence of {} elements");
}

void MsgpackWriter::write_map_header(std::size_t count) {
  header(count, 0x80, 16, 0, 0xde, 0xdf, "a map of {} entries");
}

void MsgpackWriter::write_str(std::string_view text) {
  write_str_header(text.size());
  // The payload is appended only when the header was written, so a failed header adds nothing
  // after it.
  if (!failed()) out_.append(text);
}

void MsgpackWriter::write_bin(std::string_view bytes) {
  write_bin_header(bytes.size());
  if (!failed()) out_.append(bytes);
}

void MsgpackWriter::begin_record(std::size_t field_count) {
  if (form_ == MsgpackRecordForm::Map) {
    write_map_header(field_count);
  } else {
    write_array_header(field_count);
  }
}

void MsgpackWriter::write_field_name(std::string_view name) {
  // In the array form a field is known by its position, so no key is written.
  if (form_ == MsgpackRecordForm::Map) write_str(name);
}

void MsgpackWriter::begin_data_variant(std::string_view name) {
  write_map_header(1);
  write_str(name);
}

void MsgpackWriter::fail(std::string message) {
  // Only the first message is kept; later failures are dropped.
  if (!error_) error_ = MsgpackWriteError{std::move(message)};
}

// Rvalue-qualified: the buffer or error is moved out, leaving the writer spent.
std::expected<std::string, MsgpackWriteError> MsgpackWriter::finish() && {
  if (error_) return std::unexpected(std::move(*error_));
  return std::move(out_);
}

}  // namespace druvo::base
