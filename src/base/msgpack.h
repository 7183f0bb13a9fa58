#pragma once
// MessagePack reading: the reader state, markers, read errors and the readers of single
// values (strings, byte payloads, integers, floats, booleans) and of skipped values.
// Records, lists, optional values and enums are read with msgpack_record.h on top.
//
// The reader is type-directed: each reader takes the next marker and decides from its
// kind alone what to do, reading only what that needs. Input is untrusted: every length
// is checked against the bytes left before anything is read or allocated, containers
// nest at most 1023 levels (the nesting budget), and skipping is iterative, so no input
// can overflow the stack or make the reader allocate more than a small multiple of the
// input's size.
//
// Byte strings (bin 8/16/32) have two readings. Where a string or a byte payload is
// expected they are bytes. Where a record or a list is expected they are a sequence of
// their bytes: the record and list readers offer each byte to the element's reader as a
// pending marker of kind SeqByte, which the readers below treat as an unsigned integer
// (the number readers take it; the others refuse it as "integer `b`").
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace druvo::base {

enum class MsgpackMarkerKind : std::uint8_t {
  FixPos,    // 0x00..0x7f
  FixMap,    // 0x80..0x8f
  FixArray,  // 0x90..0x9f
  FixStr,    // 0xa0..0xbf
  Null,      // 0xc0
  Reserved,  // 0xc1
  False,
  True,
  Bin8,
  Bin16,
  Bin32,
  Ext8,
  Ext16,
  Ext32,
  F32,
  F64,
  U8,
  U16,
  U32,
  U64,
  I8,
  I16,
  I32,
  I64,
  FixExt1,
  FixExt2,
  FixExt4,
  FixExt8,
  FixExt16,
  Str8,
  Str16,
  Str32,
  Array16,
  Array32,
  Map16,
  Map32,
  FixNeg,  // 0xe0..0xff
  // Not a MessagePack marker: one byte of a byte string read as a sequence, offered to
  // an element reader as an unsigned integer (see the file comment).
  SeqByte,
};

// The first byte of a value, classified. A fix form carries its small value.
class MsgpackMarker {
 public:
  static constexpr MsgpackMarker from_byte(std::uint8_t b) { return MsgpackMarker(classify(b), b); }
  static constexpr MsgpackMarker seq_byte(std::uint8_t b) { return MsgpackMarker(MsgpackMarkerKind::SeqByte, b); }

  constexpr MsgpackMarkerKind kind() const { return kind_; }
  // The byte the marker was read from (for SeqByte: the offered byte).
  constexpr std::uint8_t byte() const { return byte_; }

  // The name the marker error prints: "FixPos(5)", "FixMap(2)", "Null", "Str8",
  // "FixNeg(-3)", ...
  std::string name() const;

  constexpr bool is(MsgpackMarkerKind k) const { return kind_ == k; }
  constexpr bool is_map() const { return is_any(MsgpackMarkerKind::FixMap, MsgpackMarkerKind::Map16, MsgpackMarkerKind::Map32); }
  constexpr bool is_array() const {
    return is_any(MsgpackMarkerKind::FixArray, MsgpackMarkerKind::Array16, MsgpackMarkerKind::Array32);
  }
  constexpr bool is_str() const {
    return is_any(MsgpackMarkerKind::FixStr, MsgpackMarkerKind::Str8, MsgpackMarkerKind::Str16,
                  MsgpackMarkerKind::Str32);
  }
  constexpr bool is_bin() const { return is_any(MsgpackMarkerKind::Bin8, MsgpackMarkerKind::Bin16, MsgpackMarkerKind::Bin32); }
  constexpr bool is_ext() const {
    return is_any(MsgpackMarkerKind::Ext8, MsgpackMarkerKind::Ext16, MsgpackMarkerKind::Ext32) || is_fixext();
  }
  constexpr bool is_fixext() const {
    return is_any(MsgpackMarkerKind::FixExt1, MsgpackMarkerKind::FixExt2, MsgpackMarkerKind::FixExt4,
                  MsgpackMarkerKind::FixExt8, MsgpackMarkerKind::FixExt16);
  }
  // Positive fixint, uint 8..64 (and an offered sequence byte).
  constexpr bool is_unsigned_int() const {
    return is_any(MsgpackMarkerKind::FixPos, MsgpackMarkerKind::U8, MsgpackMarkerKind::U16, MsgpackMarkerKind::U32,
                  MsgpackMarkerKind::U64) ||
           kind_ == MsgpackMarkerKind::SeqByte;
  }
  // Negative fixint, int 8..64.
  constexpr bool is_signed_int() const {
    return is_any(MsgpackMarkerKind::FixNeg, MsgpackMarkerKind::I8, MsgpackMarkerKind::I16, MsgpackMarkerKind::I32,
                  MsgpackMarkerKind::I64);
  }
  constexpr bool is_int() const { return is_unsigned_int() || is_signed_int(); }
  constexpr bool is_float() const { return is_any(MsgpackMarkerKind::F32, MsgpackMarkerKind::F64); }
  constexpr bool is_bool() const { return is_any(MsgpackMarkerKind::False, MsgpackMarkerKind::True); }

  friend constexpr bool operator==(const MsgpackMarker&, const MsgpackMarker&) = default;

 private:
  constexpr MsgpackMarker(MsgpackMarkerKind kind, std::uint8_t b) : kind_(kind), byte_(b) {}
  template <class... K>
  constexpr bool is_any(K... k) const {
    return ((kind_ == k) || ...);
  }
  static constexpr MsgpackMarkerKind classify(std::uint8_t b) {
    if (b <= 0x7f) return MsgpackMarkerKind::FixPos;
    if (b <= 0x8f) return MsgpackMarkerKind::FixMap;
    if (b <= 0x9f) return MsgpackMarkerKind::FixArray;
    if (b <= 0xbf) return MsgpackMarkerKind::FixStr;
    if (b >= 0xe0) return MsgpackMarkerKind::FixNeg;
    // 0xc0..0xdf map one to one onto Null..Map32.
    return static_cast<MsgpackMarkerKind>(static_cast<std::uint8_t>(MsgpackMarkerKind::Null) + (b - 0xc0));
  }

  MsgpackMarkerKind kind_;
  std::uint8_t byte_;
};

// Why the input could not give what was needed.
enum class MsgpackIoCause : std::uint8_t {
  FillWholeBuffer,  // "failed to fill whole buffer": the input ends inside a fixed-size field
  UnexpectedEof,    // "unexpected end of file": a payload is declared longer than the input
};

// A failed read. The display text (to_text) is what reaches Python.
class MsgpackReadError {
 public:
  enum class Kind : std::uint8_t {
    MarkerRead,  // "IO error while reading marker: {cause}"
    DataRead,    // "IO error while reading data: {cause}"
    Marker,      // "wrong msgpack marker {name}"
    Length,      // "array had incorrect length, expected {n}"
    Message,     // the message alone
    Utf8,        // "string found to be invalid utf8: {detail}"
    Depth,       // "depth limit exceeded"
  };

  static MsgpackReadError marker_read(MsgpackIoCause cause);
  static MsgpackReadError data_read(MsgpackIoCause cause);
  static MsgpackReadError wrong_marker(MsgpackMarker marker);
  static MsgpackReadError length(std::uint64_t expected);
  static MsgpackReadError message(std::string text);
  static MsgpackReadError utf8(Utf8Error error);
  static MsgpackReadError depth();

  // Message errors: "invalid type: {found}, expected {expected}", "invalid value: ...",
  // "duplicate field `{name}`", "unknown variant `{name}`, expected {list}".
  static MsgpackReadError invalid_type(std::string_view found, std::string_view expected);
  static MsgpackReadError invalid_value(std::string_view found, std::string_view expected);
  static MsgpackReadError duplicate_field(std::string_view name);
  static MsgpackReadError unknown_variant(std::string_view name, std::span<const std::string_view> names);

  Kind kind() const { return kind_; }
  MsgpackIoCause cause() const { return cause_; }           // MarkerRead, DataRead
  const std::optional<MsgpackMarker>& marker() const { return marker_; }  // Marker
  std::uint64_t expected_length() const { return count_; }  // Length
  const std::string& text() const { return text_; }         // Message
  const std::optional<Utf8Error>& utf8_error() const { return utf8_; }

  std::string to_text() const;

  friend bool operator==(const MsgpackReadError&, const MsgpackReadError&) = default;

 private:
  explicit MsgpackReadError(Kind kind) : kind_(kind) {}

  Kind kind_;
  MsgpackIoCause cause_ = MsgpackIoCause::FillWholeBuffer;
  std::optional<MsgpackMarker> marker_;
  std::uint64_t count_ = 0;
  std::string text_;
  std::optional<Utf8Error> utf8_;
};

// The value of an integer marker of any width.
struct MsgpackInteger {
  std::uint64_t bits = 0;  // the value; two's complement when negative
  bool negative = false;

  std::int64_t as_signed() const { return static_cast<std::int64_t>(bits); }
  // How the message errors name it: "integer `5`", "integer `-1`".
  std::string found_text() const;
  friend bool operator==(const MsgpackInteger&, const MsgpackInteger&) = default;
};
// "floating point `2.0`": the shortest decimal that reads back to `value`, written
// without exponent and with ".0" when it has no point; "inf", "-inf", "NaN".
std::string msgpack_float_found_text(double value);
// "unknown variant" lists: "one of `A`, `B`, `C`"; "`A` or `B`"; "`A`";
// "there are no variants".
std::string msgpack_one_of_text(std::span<const std::string_view> names);
// The expected text of an index out of range: "variant index 0 <= i < {count}".
std::string msgpack_variant_index_text(std::size_t count);

// The state of one read: the input, the position, a pending marker and the nesting
// budget. Reading only moves forward.
class MsgpackReader {
 public:
  static constexpr std::uint16_t kDepthBudget = 1024;

  // Borrows `input` for the reader's lifetime.
  explicit MsgpackReader(std::string_view input) : input_(input) {}
  // A temporary string would be gone before the reader is done with it.
  template <class S>
    requires std::same_as<S, std::string>
  MsgpackReader(S&&) = delete;
  MsgpackReader(const MsgpackReader&) = delete;
  MsgpackReader& operator=(const MsgpackReader&) = delete;

  // The pending marker if there is one (which is then cleared), else the next byte.
  // No byte left: "IO error while reading marker: failed to fill whole buffer".
  std::expected<MsgpackMarker, MsgpackReadError> take_marker();
  // Makes `marker` the pending marker, for the next take_marker. There must be none.
  void put_back(MsgpackMarker marker);
  // Offers one byte of a byte string read as a sequence (a pending SeqByte marker).
  void offer_byte(std::uint8_t b) { put_back(MsgpackMarker::seq_byte(b)); }
  bool has_pending() const { return pending_.has_value(); }

  // After a marker: the count or length it carries or announces (fix forms from the
  // marker; str, bin, ext, array and map forms from their big-endian length field;
  // fixext kinds their fixed payload size). Any other marker is a caller's fault.
  std::expected<std::uint32_t, MsgpackReadError> read_length(MsgpackMarker marker);
  // `n` payload bytes, in place; fewer left: "unexpected end of file".
  std::expected<std::string_view, MsgpackReadError> read_payload(std::size_t n);
  // The value of an integer marker (a SeqByte is its byte).
  std::expected<MsgpackInteger, MsgpackReadError> read_integer(MsgpackMarker marker);
  // The value of a float marker, as a 64-bit float (float 32 widened exactly).
  std::expected<double, MsgpackReadError> read_float(MsgpackMarker marker);
  // The four bytes of a float 32, bit for bit.
  std::expected<float, MsgpackReadError> read_f32_bits();
  // One raw byte (the type byte of an ext value).
  std::expected<std::uint8_t, MsgpackReadError> read_byte();

  // Takes one unit of the nesting budget for a container being opened; the unit that
  // brings it to 0 fails with "depth limit exceeded". `leave` gives it back.
  std::expected<void, MsgpackReadError> enter();
  void leave();
  std::uint16_t depth_budget() const { return budget_; }

  // The error for a value that the current reader does not take, `marker` having been
  // taken: reads what is needed to name the value (a number's payload, a string's
  // payload, a container's or ext's length field, charging the budget for a container
  // or ext) and returns "invalid type: {found}, expected {expected}", or the error met
  // on the way (a str payload that is not UTF-8 gives the UTF-8 error, 0xc1 the marker
  // error).
  MsgpackReadError unexpected(MsgpackMarker marker, std::string_view expected);

  std::string_view input() const { return input_; }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return input_.size() - pos_; }

 private:
  std::expected<std::uint64_t, MsgpackReadError> read_be(std::size_t width);

  std::string_view input_;
  std::size_t pos_ = 0;
  std::optional<MsgpackMarker> pending_;
  std::uint16_t budget_ = kDepthBudget;
};

// A string (fixstr, str 8..32 with valid UTF-8; bin 8..32 holding valid UTF-8).
std::expected<std::string, MsgpackReadError> read_msgpack_string(MsgpackReader& reader);
// A byte payload: bin 8..32; a str whose payload is not valid UTF-8; an array of
// integers 0 to 255. Expected text "a byte array".
std::expected<std::string, MsgpackReadError> read_msgpack_byte_payload(MsgpackReader& reader);

// Numbers and booleans. Only nil, booleans, integers and floats are looked at; any
// other marker fails with the marker error before anything after it is read.
std::expected<std::uint8_t, MsgpackReadError> read_msgpack_u8(MsgpackReader& reader);
std::expected<std::uint32_t, MsgpackReadError> read_msgpack_u32(MsgpackReader& reader);
std::expected<std::uint64_t, MsgpackReadError> read_msgpack_u64(MsgpackReader& reader);
std::expected<float, MsgpackReadError> read_msgpack_f32(MsgpackReader& reader);
std::expected<double, MsgpackReadError> read_msgpack_f64(MsgpackReader& reader);
std::expected<bool, MsgpackReadError> read_msgpack_bool(MsgpackReader& reader);

// Consumes one whole well-formed value (ext values included) and drops it.
std::expected<void, MsgpackReadError> skip_msgpack_value(MsgpackReader& reader);

}  // namespace druvo::base
