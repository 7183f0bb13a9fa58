#pragma once
// MessagePack writing into one growing byte buffer.
//
// Every form is the shortest the format allows for its kind: unsigned integers as
// positive fixint, uint 8, 16, 32 or 64; strings as fixstr, str 8, 16 or 32; byte strings
// as bin 8, 16 or 32; arrays and maps with fix, 16- or 32-bit headers. Floats keep their
// width: f32 is always float 32 (0xca), f64 always float 64 (0xcb), NaN and infinities
// bit for bit. Signed markers are never written.
//
// Records are written as maps keyed by field name (or, with the array form, as arrays of
// their field values). A unit variant is its name as a string; a data variant is a
// one-entry map from its name to its payload, whatever the record form.
//
// A length above 4294967295 has no MessagePack form: the writer then fails (the first
// failure is kept, later writes are ignored) and finish() returns the error instead of
// bytes. Callers with failures of their own (a tensor that cannot be encoded) report
// them with fail().
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace druvo::base {

struct MsgpackWriteError {
  std::string message;
  const std::string& to_text() const { return message; }
  friend bool operator==(const MsgpackWriteError&, const MsgpackWriteError&) = default;
};

enum class MsgpackRecordForm : std::uint8_t { Map, Array };

class MsgpackWriter {
 public:
  static constexpr std::uint64_t kMaxLength = 0xFFFFFFFFu;

  explicit MsgpackWriter(MsgpackRecordForm form = MsgpackRecordForm::Map) : form_(form) {}

  void write_nil();
  void write_bool(bool value);
  void write_uint(std::uint64_t value);
  void write_f32(float value);
  void write_f64(double value);
  void write_str(std::string_view text);
  void write_bin(std::string_view bytes);

  // Headers alone; the caller writes the payload or the elements that follow.
  void write_str_header(std::size_t length);
  void write_bin_header(std::size_t length);
  void write_array_header(std::size_t count);
  void write_map_header(std::size_t count);

  // A record of `field_count` fields: the map header (map form) or the array header.
  void begin_record(std::size_t field_count);
  // The key of the next field, in the map form; nothing in the array form.
  void write_field_name(std::string_view name);
  MsgpackRecordForm record_form() const { return form_; }

  // A variant without payload: its name.
  void write_unit_variant(std::string_view name) { write_str(name); }
  // A variant with a payload: 0x81 and its name; the payload is written next.
  void begin_data_variant(std::string_view name);

  // Marks the write as failed (the first failure is kept).
  void fail(std::string message);
  bool failed() const { return error_.has_value(); }
  const std::optional<MsgpackWriteError>& error() const { return error_; }

  // The bytes written so far (meaningless after a failure).
  std::string_view bytes() const { return out_; }
  // The bytes, or the first failure.
  std::expected<std::string, MsgpackWriteError> finish() &&;

 private:
  void put(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void put_be(std::uint64_t v, std::size_t width);
  // Writes the header for `length` with the fix form (below `fix_limit`, marker
  // `fix_base` | length, when fix_base is set) or the 8-, 16- and 32-bit forms; false
  // (and the write failed) when `length` has no form. `what` names the value, with {}
  // for the length ("a string of {} bytes").
  bool header(std::size_t length, std::uint8_t fix_base, std::size_t fix_limit, std::uint8_t m8, std::uint8_t m16,
              std::uint8_t m32, std::string_view what);

  MsgpackRecordForm form_;
  std::string out_;
  std::optional<MsgpackWriteError> error_;
};

}  // namespace druvo::base
