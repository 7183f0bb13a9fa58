/*
 * Decodes MessagePack from an in-memory byte string and builds the error values, with their texts,
 * for failed reads. MsgpackReader keeps a byte cursor and at most one put-back marker. A read
 * takes a marker, then reads the big-endian length, integer, float or payload bytes that marker
 * announces. The typed readers check the marker against the wanted type; on a mismatch,
 * unexpected() reads enough of the value to describe it in the error. Containers count against a
 * shared nesting budget through enter() and leave(), and skip_msgpack_value walks a whole value
 * with an explicit stack instead of recursion.
 */
#include "base/msgpack.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "base/debug_text.h"
#include "base/panic.h"

namespace druvo::base {
namespace {

// Running out of input while reading a marker or a fixed-width number reports the first cause; a
// payload shorter than its length reports the second.
constexpr std::string_view kCauseFill = "failed to fill whole buffer";
constexpr std::string_view kCauseEof = "unexpected end of file";

std::string_view cause_text(MsgpackIoCause cause) {
  return cause == MsgpackIoCause::FillWholeBuffer ? kCauseFill : kCauseEof;
}

// Names of Null..Map32 (the kinds read from 0xc0..0xdf), in byte order.
constexpr std::string_view kMiddleNames[] = {
    "Null",    "Reserved", "False",   "True",     "Bin8",    "Bin16",   "Bin32",   "Ext8",
    "Ext16",   "Ext32",    "F32",     "F64",      "U8",      "U16",     "U32",     "U64",
    "I8",      "I16",      "I32",     "I64",      "FixExt1", "FixExt2", "FixExt4", "FixExt8",
    "FixExt16", "Str8",    "Str16",   "Str32",    "Array16", "Array32", "Map16",   "Map32",
};

}  // namespace

// ---- markers and errors ----------------------------------------------------------

std::string MsgpackMarker::name() const {
  switch (kind_) {
    // These kinds carry their value in the marker byte: the low four bits for maps and arrays, the
    // low five for strings, and for FixNeg the byte read as a signed 8-bit number.
    case MsgpackMarkerKind::FixPos: return fmt::format("FixPos({})", byte_);
    case MsgpackMarkerKind::FixMap: return fmt::format("FixMap({})", byte_ & 0x0f);
    case MsgpackMarkerKind::FixArray: return fmt::format("FixArray({})", byte_ & 0x0f);
    case MsgpackMarkerKind::FixStr: return fmt::format("FixStr({})", byte_ & 0x1f);
    case MsgpackMarkerKind::FixNeg: return fmt::format("FixNeg({})", static_cast<std::int8_t>(byte_));
    // An offered byte stands for an unsigned integer of one byte.
    case MsgpackMarkerKind::SeqByte: return "U8";
    // Every other kind indexes kMiddleNames by its distance from Null, so that array must list the
    // kinds in the enum's order from Null on.
    default: return std::string(kMiddleNames[static_cast<std::size_t>(kind_) - static_cast<std::size_t>(MsgpackMarkerKind::Null)]);
  }
}

// Each factory sets only the member its kind's text reads; to_text depends on that pairing,
// dereferencing marker_ for a Marker error and utf8_ for a Utf8 error.
MsgpackReadError MsgpackReadError::marker_read(MsgpackIoCause cause) {
  MsgpackReadError e(Kind::MarkerRead);
  e.cause_ = cause;
  return e;
}

MsgpackReadError MsgpackReadError::data_read(MsgpackIoCause cause) {
  MsgpackReadError e(Kind::DataRead);
  e.cause_ = cause;
  return e;
}

MsgpackReadError MsgpackReadError::wrong_marker(MsgpackMarker marker) {
  MsgpackReadError e(Kind::Marker);
  e.marker_ = marker;
  return e;
}

MsgpackReadError MsgpackReadError::length(std::uint64_t expected) {
  MsgpackReadError e(Kind::Length);
  e.count_ = expected;
  return e;
}

MsgpackReadError MsgpackReadError::message(std::string text) {
  MsgpackReadError e(Kind::Message);
  e.text_ = std::move(text);
  return e;
}

MsgpackReadError MsgpackReadError::utf8(Utf8Error error) {
  MsgpackReadError e(Kind::Utf8);
  e.utf8_ = error;
  return e;
}

MsgpackReadError MsgpackReadError::depth() { return MsgpackReadError(Kind::Depth); }

// These go through the Message kind, so their text is fixed when the error is made:
// invalid_type("unit value", "u8") reads "invalid type: unit value, expected u8".
MsgpackReadError MsgpackReadError::invalid_type(std::string_view found, std::string_view expected) {
  return message(fmt::format("invalid type: {}, expected {}", found, expected));
}

MsgpackReadError MsgpackReadError::invalid_value(std::string_view found, std::string_view expected) {
  return message(fmt::format("invalid value: {}, expected {}", found, expected));
}

MsgpackReadError MsgpackReadError::duplicate_field(std::string_view name) {
  return message(fmt::format("duplicate field `{}`", name));
}

MsgpackReadError MsgpackReadError::unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return message(fmt::format("unknown variant `{}`, expected {}", name, msgpack_one_of_text(names)));
}

std::string MsgpackReadError::to_text() const {
  switch (kind_) {
    case Kind::MarkerRead: return fmt::format("IO error while reading marker: {}", cause_text(cause_));
    case Kind::DataRead: return fmt::format("IO error while reading data: {}", cause_text(cause_));
    case Kind::Marker: return "wrong msgpack marker " + marker_->name();
    case Kind::Length: return fmt::format("array had incorrect length, expected {}", count_);
    case Kind::Message: return text_;
    case Kind::Utf8: return "string found to be invalid utf8: " + utf8_->to_string();
    case Kind::Depth: return "depth limit exceeded";
  }
  return text_;
}

// When negative is set, bits holds a two's complement value and is printed through as_signed; -1
// is stored with all 64 bits set.
std::string MsgpackInteger::found_text() const {
  if (negative) return fmt::format("integer `{}`", as_signed());
  return fmt::format("integer `{}`", bits);
}

std::string msgpack_float_found_text(double value) {
  std::string out = "floating point `";
  // Non-finite values and zeros are spelled out before shortest_digits is called, so negative zero
  // keeps its sign.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
  } else {
    // Positional layout of the shortest digits d1.d2d3... x 10^exponent.
    const ShortestDigits d = shortest_digits(value);
    const std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
    if (d.negative) out.push_back('-');
    // This layout never switches to exponent form: 1e-7 is written 0.0000001, and 1e20 as a 1 with
    // twenty zeros and ".0".
    if (d.exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
      out += digits;
    } else if (static_cast<std::size_t>(d.exponent) + 1 >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(d.exponent) + 1 - digits.size(), '0');
      out += ".0";
    } else {
      const std::size_t integer_digits = static_cast<std::size_t>(d.exponent) + 1;
      out += digits.substr(0, integer_digits);
      out.push_back('.');
      out += digits.substr(integer_digits);
    }
  }
  out.push_back('`');
  return out;
}

std::string msgpack_one_of_text(std::span<const std::string_view> names) {
  // Two names are joined with "or"; three or more become "one of" followed by the names separated
  // by commas.
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string msgpack_variant_index_text(std::size_t count) {
  return fmt::format("variant index 0 <= i < {}", count);
}

// ---- the reader ------------------------------------------------------------------

std::expected<MsgpackMarker, MsgpackReadError> MsgpackReader::take_marker() {
  // A marker given to put_back is returned first and consumes no input.
  if (pending_) {
    const MsgpackMarker m = *pending_;
    pending_.reset();
    return m;
  }
  // Running out of input here is a marker read error; pos_ advances only when a byte is taken.
  if (pos_ >= input_.size()) return std::unexpected(MsgpackReadError::marker_read(MsgpackIoCause::FillWholeBuffer));
  return MsgpackMarker::from_byte(static_cast<std::uint8_t>(input_[pos_++]));
}

void MsgpackReader::put_back(MsgpackMarker marker) {
  // Only one marker can be held, so each put_back must be followed by a take_marker before the
  // next put_back.
  if (pending_) druvo::panic("MessagePack reader: a marker is already pending");
  pending_ = marker;
}

std::expected<std::uint64_t, MsgpackReadError> MsgpackReader::read_be(std::size_t width) {
  if (remaining() < width) {
    // The cursor stays where it was; the read ends anyway.
    return std::unexpected(MsgpackReadError::data_read(MsgpackIoCause::FillWholeBuffer));
  }
  std::uint64_t v = 0;
  // Big-endian: bytes 0x01 0x02 with width 2 give 0x0102, which is 258. Every caller here passes a
  // width of at most 8, so nothing shifts out of the 64 bits.
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<std::uint8_t>(input_[pos_ + i]);
  pos_ += width;
  return v;
}

std::expected<std::uint8_t, MsgpackReadError> MsgpackReader::read_byte() {
  auto v = read_be(1);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint8_t>(*v);
}

std::expected<std::uint32_t, MsgpackReadError> MsgpackReader::read_length(MsgpackMarker marker) {
  std::size_t width = 0;
  switch (marker.kind()) {
    case MsgpackMarkerKind::FixMap:
    // Fixed kinds take their length from the marker byte or from the kind itself and read nothing.
    // The others read a 1-, 2- or 4-byte length, which always fits the 32-bit result.
    case MsgpackMarkerKind::FixArray: return marker.byte() & 0x0fu;
    case MsgpackMarkerKind::FixStr: return marker.byte() & 0x1fu;
    case MsgpackMarkerKind::FixExt1: return 1;
    case MsgpackMarkerKind::FixExt2: return 2;
    case MsgpackMarkerKind::FixExt4: return 4;
    case MsgpackMarkerKind::FixExt8: return 8;
    case MsgpackMarkerKind::FixExt16: return 16;
    case MsgpackMarkerKind::Str8:
    case MsgpackMarkerKind::Bin8:
    case MsgpackMarkerKind::Ext8: width = 1; break;
    case MsgpackMarkerKind::Str16:
    case MsgpackMarkerKind::Bin16:
    case MsgpackMarkerKind::Ext16:
    case MsgpackMarkerKind::Array16:
    case MsgpackMarkerKind::Map16: width = 2; break;
    case MsgpackMarkerKind::Str32:
    case MsgpackMarkerKind::Bin32:
    case MsgpackMarkerKind::Ext32:
    case MsgpackMarkerKind::Array32:
    case MsgpackMarkerKind::Map32: width = 4; break;
    // Callers must classify the marker first; any other kind is a programming error, not bad
    // input.
    default: druvo::panic("MessagePack reader: read_length on a marker without a length");
  }
  auto v = read_be(width);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint32_t>(*v);
}

std::expected<std::string_view, MsgpackReadError> MsgpackReader::read_payload(std::size_t n) {
  // The view points into input_, so it stays valid only as long as the input the reader was given.
  if (remaining() < n) return std::unexpected(MsgpackReadError::data_read(MsgpackIoCause::UnexpectedEof));
  const std::string_view out = input_.substr(pos_, n);
  pos_ += n;
  return out;
}

std::expected<MsgpackInteger, MsgpackReadError> MsgpackReader::read_integer(MsgpackMarker marker) {
  std::size_t width = 0;
  bool is_signed = false;
  switch (marker.kind()) {
    case MsgpackMarkerKind::FixPos:
    // A FixPos or an offered byte holds its value in the marker byte and reads nothing more.
    case MsgpackMarkerKind::SeqByte: return MsgpackInteger{marker.byte(), false};
    case MsgpackMarkerKind::FixNeg: {
      const std::int64_t v = static_cast<std::int8_t>(marker.byte());
      return MsgpackInteger{static_cast<std::uint64_t>(v), true};
    }
    case MsgpackMarkerKind::U8: width = 1; break;
    case MsgpackMarkerKind::U16: width = 2; break;
    case MsgpackMarkerKind::U32: width = 4; break;
    case MsgpackMarkerKind::U64: width = 8; break;
    case MsgpackMarkerKind::I8: width = 1; is_signed = true; break;
    case MsgpackMarkerKind::I16: width = 2; is_signed = true; break;
    case MsgpackMarkerKind::I32: width = 4; is_signed = true; break;
    case MsgpackMarkerKind::I64: width = 8; is_signed = true; break;
    default: druvo::panic("MessagePack reader: read_integer on a marker that is no integer");
  }
  auto raw = read_be(width);
  if (!raw) return std::unexpected(std::move(raw.error()));
  // Unsigned kinds keep the raw value; a U64 above the int64 range stays non-negative.
  if (!is_signed) return MsgpackInteger{*raw, false};
  // Sign-extend from `width` bytes.
  const unsigned shift = static_cast<unsigned>(64 - 8 * width);
  const std::int64_t v = static_cast<std::int64_t>(*raw << shift) >> shift;
  return MsgpackInteger{static_cast<std::uint64_t>(v), v < 0};
}

std::expected<float, MsgpackReadError> MsgpackReader::read_f32_bits() {
  auto raw = read_be(4);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return std::bit_cast<float>(static_cast<std::uint32_t>(*raw));
}

std::expected<double, MsgpackReadError> MsgpackReader::read_float(MsgpackMarker marker) {
  if (marker.is(MsgpackMarkerKind::F32)) {
    auto f = read_f32_bits();
    if (!f) return std::unexpected(std::move(f.error()));
    // Widening binary32 to binary64 is exact, so F32 input loses nothing here.
    return static_cast<double>(*f);
  }
  if (!marker.is(MsgpackMarkerKind::F64)) druvo::panic("MessagePack reader: read_float on a marker that is no float");
  auto raw = read_be(8);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return std::bit_cast<double>(*raw);
}

// Takes one unit of the shared nesting budget for each container or ext opened; every successful
// enter needs one matching leave.
std::expected<void, MsgpackReadError> MsgpackReader::enter() {
  // The budget starts at 1024 and fails when a unit brings it to 0, so it never wraps.
  if (--budget_ == 0) return std::unexpected(MsgpackReadError::depth());
  return {};
}

void MsgpackReader::leave() {
  // Guards the pairing: a leave with nothing taken would raise the budget above its start.
  if (budget_ >= kDepthBudget) druvo::panic("MessagePack reader: nesting budget given back twice");
  ++budget_;
}

// Builds the type-mismatch error. To describe what was found, it consumes the rest of the value's
// head: the integer or float bytes, or a whole string or binary payload, but not the elements of a
// container. A failure while reading those bytes replaces the mismatch error.
MsgpackReadError MsgpackReader::unexpected(MsgpackMarker marker, std::string_view expected) {
  if (marker.is(MsgpackMarkerKind::Null)) return MsgpackReadError::invalid_type("unit value", expected);
  if (marker.is(MsgpackMarkerKind::False)) return MsgpackReadError::invalid_type("boolean `false`", expected);
  if (marker.is(MsgpackMarkerKind::True)) return MsgpackReadError::invalid_type("boolean `true`", expected);
  // Reserved has no value form, so it is reported as a wrong marker instead.
  if (marker.is(MsgpackMarkerKind::Reserved)) return MsgpackReadError::wrong_marker(marker);
  if (marker.is_int()) {
    auto v = read_integer(marker);
    if (!v) return std::move(v.error());
    return MsgpackReadError::invalid_type(v->found_text(), expected);
  }
  if (marker.is_float()) {
    auto v = read_float(marker);
    if (!v) return std::move(v.error());
    return MsgpackReadError::invalid_type(msgpack_float_found_text(*v), expected);
  }
  // Every kind left here has a length, so read_length cannot reach its panic; the checks above
  // must stay before it.
  auto n = read_length(marker);
  if (!n) return std::move(n.error());
  if (marker.is_str() || marker.is_bin()) {
    auto payload = read_payload(*n);
    if (!payload) return std::move(payload.error());
    if (marker.is_bin()) return MsgpackReadError::invalid_type("byte array", expected);
    // A str payload that is not UTF-8 is reported as a UTF-8 error rather than a type mismatch.
    if (auto valid = validate_utf8(*payload); !valid) return MsgpackReadError::utf8(valid.error());
    return MsgpackReadError::invalid_type("string " + debug_quoted(*payload), expected);
  }
  // An array, a map or an ext value: opened (one unit of budget) and refused whole.
  if (auto r = enter(); !r) return std::move(r.error());
  // Reached only when enter succeeds, so an exhausted budget reports the depth error instead of
  // the type error.
  if (marker.is_array()) return MsgpackReadError::invalid_type("sequence", expected);
  if (marker.is_map()) return MsgpackReadError::invalid_type("map", expected);
  return MsgpackReadError::invalid_type("newtype struct", expected);
}

// ---- single values ---------------------------------------------------------------

std::expected<std::string, MsgpackReadError> read_msgpack_string(MsgpackReader& reader) {
  static constexpr std::string_view kExpected = "a string";
  auto m = reader.take_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  // Both str and bin markers are read here; any other marker goes to unexpected() for its error
  // text.
  if (!m->is_str() && !m->is_bin()) return std::unexpected(reader.unexpected(*m, kExpected));
  auto n = reader.read_length(*m);
  if (!n) return std::unexpected(std::move(n.error()));
  auto payload = reader.read_payload(*n);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // Binary input passes as a string only when its bytes are valid UTF-8; otherwise it is an
  // invalid value, while a str marker with bad UTF-8 gives the UTF-8 error.
  if (auto valid = validate_utf8(*payload); !valid) {
    if (m->is_bin()) return std::unexpected(MsgpackReadError::invalid_value("byte array", kExpected));
    return std::unexpected(MsgpackReadError::utf8(valid.error()));
  }
  // Copies the payload, so the result does not depend on the input's lifetime.
  return std::string(*payload);
}

std::expected<std::string, MsgpackReadError> read_msgpack_byte_payload(MsgpackReader& reader) {
  static constexpr std::string_view kExpected = "a byte array";
  auto m = reader.take_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  // A str marker is taken as bytes only when its payload is not valid UTF-8; a valid string is a
  // type mismatch quoting the text.
  if (m->is_bin() || m->is_str()) {
    auto n = reader.read_length(*m);
    if (!n) return std::unexpected(std::move(n.error()));
    auto payload = reader.read_payload(*n);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (m->is_str() && is_valid_utf8(*payload)) {
      return std::unexpected(MsgpackReadError::invalid_type("string " + debug_quoted(*payload), kExpected));
    }
    return std::string(*payload);
  }
  // An array is read as a sequence of u8 values: FixArray(2) holding FixPos 7 and U8 200 yields
  // the bytes 7 and 200. Any element that is not an integer from 0 to 255 ends the read with its
  // error.
  if (!m->is_array()) return std::unexpected(reader.unexpected(*m, kExpected));
  auto n = reader.read_length(*m);
  if (!n) return std::unexpected(std::move(n.error()));
  if (auto r = reader.enter(); !r) return std::unexpected(std::move(r.error()));
  // Capping the reservation by remaining() keeps a large declared length in a short input from
  // reserving memory the input could never fill.
  std::string out;
  // Every element takes at least one input byte.
  out.reserve(std::min<std::size_t>(*n, reader.remaining()));
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto b = read_msgpack_u8(reader);
    if (!b) return std::unexpected(std::move(b.error()));
    out.push_back(static_cast<char>(*b));
  }
  // Gives back the unit taken for the array once every element has been read.
  reader.leave();
  return out;
}

namespace {

// The marker of a number or boolean reader: nil, booleans, integers and floats pass;
// anything else is the marker error, with nothing after the marker read.
std::expected<MsgpackMarker, MsgpackReadError> take_scalar_marker(MsgpackReader& reader) {
  auto m = reader.take_marker();
  if (!m) return m;
  // Unlike unexpected(), a string, binary, container or ext marker is refused here from the marker
  // alone, leaving its payload unread; nil and booleans pass so that the callers can name them.
  if (m->is(MsgpackMarkerKind::Null) || m->is_bool() || m->is_int() || m->is_float()) return m;
  return std::unexpected(MsgpackReadError::wrong_marker(*m));
}

template <class T>
std::expected<T, MsgpackReadError> read_unsigned(MsgpackReader& reader, std::string_view expected) {
  auto m = take_scalar_marker(reader);
  if (!m) return std::unexpected(std::move(m.error()));
  if (!m->is_int()) return std::unexpected(reader.unexpected(*m, expected));
  auto v = reader.read_integer(*m);
  if (!v) return std::unexpected(std::move(v.error()));
  // The negative flag is tested first, because a negative value's bits are its two's complement
  // and would compare as a huge unsigned number. U16 300 read as u8 gives "invalid value: integer
  // `300`, expected u8".
  if (v->negative || v->bits > std::numeric_limits<T>::max()) {
    return std::unexpected(MsgpackReadError::invalid_value(v->found_text(), expected));
  }
  return static_cast<T>(v->bits);
}

}  // namespace

std::expected<std::uint8_t, MsgpackReadError> read_msgpack_u8(MsgpackReader& reader) {
  return read_unsigned<std::uint8_t>(reader, "u8");
}

std::expected<std::uint32_t, MsgpackReadError> read_msgpack_u32(MsgpackReader& reader) {
  return read_unsigned<std::uint32_t>(reader, "u32");
}

std::expected<std::uint64_t, MsgpackReadError> read_msgpack_u64(MsgpackReader& reader) {
  return read_unsigned<std::uint64_t>(reader, "u64");
}

std::expected<float, MsgpackReadError> read_msgpack_f32(MsgpackReader& reader) {
  auto m = take_scalar_marker(reader);
  if (!m) return std::unexpected(std::move(m.error()));
  if (m->is(MsgpackMarkerKind::F32)) return reader.read_f32_bits();  // bit for bit
  if (m->is(MsgpackMarkerKind::F64)) {
    auto v = reader.read_float(*m);
    if (!v) return std::unexpected(std::move(v.error()));
    // An F64 is narrowed to float, so digits beyond float precision are lost.
    return static_cast<float>(*v);
  }
  if (!m->is_int()) return std::unexpected(reader.unexpected(*m, "f32"));
  auto v = reader.read_integer(*m);
  if (!v) return std::unexpected(std::move(v.error()));
  // Negative integers convert through as_signed, so -1 gives -1.0f rather than a value near
  // 1.8e19.
  return v->negative ? static_cast<float>(v->as_signed()) : static_cast<float>(v->bits);
}

std::expected<double, MsgpackReadError> read_msgpack_f64(MsgpackReader& reader) {
  auto m = take_scalar_marker(reader);
  if (!m) return std::unexpected(std::move(m.error()));
  // F32 and F64 both come through read_float, F32 widened exactly.
  if (m->is_float()) return reader.read_float(*m);
  if (!m->is_int()) return std::unexpected(reader.unexpected(*m, "f64"));
  auto v = reader.read_integer(*m);
  if (!v) return std::unexpected(std::move(v.error()));
  // The integer is converted to double, so one beyond 2^53 in magnitude may round.
  return v->negative ? static_cast<double>(v->as_signed()) : static_cast<double>(v->bits);
}

std::expected<bool, MsgpackReadError> read_msgpack_bool(MsgpackReader& reader) {
  auto m = take_scalar_marker(reader);
  if (!m) return std::unexpected(std::move(m.error()));
  // Only True and False pass; nil and numbers reach unexpected() and become type errors.
  if (m->is_bool()) return m->is(MsgpackMarkerKind::True);
  return std::unexpected(reader.unexpected(*m, "a boolean"));
}

std::expected<void, MsgpackReadError> skip_msgpack_value(MsgpackReader& reader) {
  // Iterative, so that nesting costs no stack: `open` holds, per open container, the
  // number of values still to skip in it (a map counts its keys and values).
  std::vector<std::uint64_t> open;
  while (true) {
    auto m = reader.take_marker();
    if (!m) return std::unexpected(std::move(m.error()));
    std::uint64_t count = 0;  // values of a container just opened
    bool opened = false;
    // Reserved ends the skip with the marker error.
    if (m->is(MsgpackMarkerKind::Reserved)) return std::unexpected(MsgpackReadError::wrong_marker(*m));
    // Numbers are read only to move the cursor past their bytes and to fail on truncated input.
    if (m->is_int() || m->is_float()) {
      if (m->is_float()) {
        auto v = reader.read_float(*m);
        if (!v) return std::unexpected(std::move(v.error()));
      } else {
        auto v = reader.read_integer(*m);
        if (!v) return std::unexpected(std::move(v.error()));
      }
    } else if (m->is_str() || m->is_bin()) {
      auto n = reader.read_length(*m);
      if (!n) return std::unexpected(std::move(n.error()));
      auto payload = reader.read_payload(*n);
      if (!payload) return std::unexpected(std::move(payload.error()));
    } else if (m->is_ext()) {
      auto n = reader.read_length(*m);
      if (!n) return std::unexpected(std::move(n.error()));
      // An ext takes one budget unit and returns it around its type byte and payload, so an ext at
      // the deepest allowed level still fails with the depth error.
      if (auto r = reader.enter(); !r) return std::unexpected(std::move(r.error()));
      auto type = reader.read_byte();
      if (!type) return std::unexpected(std::move(type.error()));
      auto payload = reader.read_payload(*n);
      if (!payload) return std::unexpected(std::move(payload.error()));
      reader.leave();
    } else if (m->is_array() || m->is_map()) {
      auto n = reader.read_length(*m);
      if (!n) return std::unexpected(std::move(n.error()));
      if (auto r = reader.enter(); !r) return std::unexpected(std::move(r.error()));
      // Counted in 64 bits so that a map of the largest 32-bit length, holding twice that many
      // keys and values, cannot overflow.
      count = m->is_map() ? 2 * static_cast<std::uint64_t>(*n) : *n;
      opened = true;
    }
    // Null, booleans and fixints carry nothing more.
    if (opened && count > 0) {
      // A non-empty container stays on the stack and keeps its budget unit until its last value is
      // skipped.
      open.push_back(count);
      continue;
    }
    if (opened) reader.leave();  // an empty container is complete at once
    // One value is complete; close every container it completes.
    while (!open.empty()) {
      // Example: a FixMap(1) whose value is an empty array pushes 2, and its key brings that to 1.
      // The empty array returns its unit at once and completes the map, which is popped and
      // returns its own unit, leaving the stack empty.
      if (--open.back() > 0) break;
      open.pop_back();
      reader.leave();
    }
    // An empty stack means the outermost value is complete; a top-level scalar returns on the
    // first pass.
    if (open.empty()) return {};
  }
}

}  // namespace druvo::base
