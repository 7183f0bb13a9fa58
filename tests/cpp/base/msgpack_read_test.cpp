/*
 * Checks the msgpack reader: the names of all 256 marker bytes, the error texts, how found values
 * are described in errors, the typed readers for strings, byte payloads, integers, floats and
 * booleans, and the skipping of whole values. A MsgpackReader walks a byte view with a position,
 * one pending marker that can be put back, and a depth budget that starts at 1024 units.
 * Containers and ext values take a unit while open, and closed ones give it back. Many tests check
 * where the position stops and what the budget is afterwards, so a failing reader must not consume
 * more input than the rows expect. B, S, outcome and nested_arrays come from msgpack_test_util.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/msgpack.h"
#include "base/msgpack_test_util.h"

namespace druvo::base {
namespace {

using msgpack_test::B;
using msgpack_test::nested_arrays;
using msgpack_test::outcome;
using msgpack_test::S;

// kFill is expected when a fixed-width field such as a length or a number is cut short, kEof when
// a payload of known length runs out, and kNoMarker when no byte is left for the next marker.
constexpr std::string_view kFill = "IO error while reading data: failed to fill whole buffer";
constexpr std::string_view kEof = "IO error while reading data: unexpected end of file";
constexpr std::string_view kNoMarker = "IO error while reading marker: failed to fill whole buffer";

// Emits the low width bytes of v, most significant first: v 0x0102 with width 4 gives 00 00 01 02.
// Bits above width bytes are dropped.
std::string big_endian(std::uint64_t v, int width) {
  std::string s;
  for (int i = width - 1; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// These build values with the F32 and F64 markers from the raw IEEE bits, so any bit pattern, NaN
// payloads included, can be fed to the reader.
std::string f32_bytes(float f) { return B({0xca}) + big_endian(std::bit_cast<std::uint32_t>(f), 4); }
std::string f64_bytes(double d) { return B({0xcb}) + big_endian(std::bit_cast<std::uint64_t>(d), 8); }

// The fixed ranges carry a value in the byte. FixPos holds the byte itself, FixMap, FixArray and
// FixStr hold the offset from the start of their range, and FixNeg holds the byte minus 256, so
// 0xe0 is FixNeg(-32) and 0xff is FixNeg(-1). The 32 bytes from 0xc0 to 0xdf take their names from
// middle in order.
TEST(MsgpackMarker, EveryByteHasItsName) {
  const char* middle[] = {"Null",    "Reserved", "False",   "True",    "Bin8",     "Bin16",   "Bin32",   "Ext8",
                          "Ext16",   "Ext32",    "F32",     "F64",     "U8",       "U16",     "U32",     "U64",
                          "I8",      "I16",      "I32",     "I64",     "FixExt1",  "FixExt2", "FixExt4", "FixExt8",
                          "FixExt16", "Str8",    "Str16",   "Str32",   "Array16",  "Array32", "Map16",   "Map32"};
  for (int b = 0; b < 256; ++b) {
    std::string want;
    if (b <= 0x7f) want = fmt::format("FixPos({})", b);
    else if (b <= 0x8f) want = fmt::format("FixMap({})", b - 0x80);
    else if (b <= 0x9f) want = fmt::format("FixArray({})", b - 0x90);
    else if (b <= 0xbf) want = fmt::format("FixStr({})", b - 0xa0);
    else if (b <= 0xdf) want = middle[b - 0xc0];
    else want = fmt::format("FixNeg({})", b - 0x100);
    // The loop covers every byte, so a gap or an overlap between the ranges shows up as a wrong
    // name.
    EXPECT_EQ(MsgpackMarker::from_byte(static_cast<std::uint8_t>(b)).name(), want) << b;
  }
}

// unknown_variant puts each expected name in backticks, joins them with commas, and uses "or" when
// there are exactly two. A utf8 error with a length reads as an invalid sequence of that many
// bytes, and one without a length reads as incomplete.
TEST(MsgpackReadError, DisplayTexts) {
  const std::string_view names[] = {"User", "Model", "Tool", "System"};
  const std::string_view two[] = {"Text", "Thinking"};
  const std::pair<MsgpackReadError, std::string_view> rows[] = {
      {MsgpackReadError::marker_read(MsgpackIoCause::FillWholeBuffer), kNoMarker},
      {MsgpackReadError::data_read(MsgpackIoCause::FillWholeBuffer), kFill},
      {MsgpackReadError::data_read(MsgpackIoCause::UnexpectedEof), kEof},
      {MsgpackReadError::wrong_marker(MsgpackMarker::from_byte(0xa3)), "wrong msgpack marker FixStr(3)"},
      {MsgpackReadError::wrong_marker(MsgpackMarker::from_byte(0xfb)), "wrong msgpack marker FixNeg(-5)"},
      {MsgpackReadError::length(5), "array had incorrect length, expected 5"},
      {MsgpackReadError::utf8(Utf8Error(0, 1)),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {MsgpackReadError::utf8(Utf8Error(3, std::nullopt)),
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 3"},
      {MsgpackReadError::depth(), "depth limit exceeded"},
      {MsgpackReadError::invalid_type("unit value", "struct Text"), "invalid type: unit value, expected struct Text"},
      {MsgpackReadError::invalid_value("integer `9`", "u8"), "invalid value: integer `9`, expected u8"},
      {MsgpackReadError::duplicate_field("text"), "duplicate field `text`"},
      {MsgpackReadError::unknown_variant("model", names),
       "unknown variant `model`, expected one of `User`, `Model`, `Tool`, `System`"},
      {MsgpackReadError::unknown_variant("x", two), "unknown variant `x`, expected `Text` or `Thinking`"},
      {MsgpackReadError::message("failed to deserialize tensor: X"), "failed to deserialize tensor: X"},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(error.to_text(), text);
}

// Floats are written in plain decimal, never with an exponent, using the shortest digits that read
// back to the double. So 1e20 prints all twenty zeros and the smallest subnormal needs 323 zeros
// after the point. Infinities print as inf and -inf, NaN of either sign as NaN, and a widened
// float keeps the widened double's digits.
TEST(MsgpackFoundText, FloatsInShortestPlainDecimal) {
  const std::pair<double, std::string> rows[] = {
      {2.0, "2.0"},
      {0.5, "0.5"},
      {-3.25, "-3.25"},
      {123.456, "123.456"},
      {1e20, "100000000000000000000.0"},
      {1.5e-7, "0.00000015"},
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0') + ".0"},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& [value, text] : rows) {
    EXPECT_EQ(msgpack_float_found_text(value), "floating point `" + text + "`") << value;
  }
  // The flag says how to read the stored bits. The unsigned bits of -7 with true print as -7, and
  // the unsigned maximum with false prints unsigned.
  EXPECT_EQ((MsgpackInteger{static_cast<std::uint64_t>(-7), true}).found_text(), "integer `-7`");
  EXPECT_EQ((MsgpackInteger{std::numeric_limits<std::uint64_t>::max(), false}).found_text(),
            "integer `18446744073709551615`");
}

// A put-back marker is returned before any input byte is read. Once the one input byte is taken,
// the next take fails with the marker-read error.
TEST(MsgpackReader, TakeMarkerUsesThePendingMarkerFirst) {
  const std::string r_input = B({0x05});
  MsgpackReader r(r_input);
  EXPECT_EQ(r.depth_budget(), 1024);
  r.put_back(MsgpackMarker::from_byte(0xc0));
  EXPECT_TRUE(r.has_pending());
  EXPECT_EQ(r.take_marker().value(), MsgpackMarker::from_byte(0xc0));
  EXPECT_FALSE(r.has_pending());
  EXPECT_EQ(r.take_marker().value(), MsgpackMarker::from_byte(0x05));
  EXPECT_EQ(r.take_marker().error().to_text(), kNoMarker);

  // An empty view fails at the marker. The Reserved byte is refused by name instead of being read
  // as a type.
  MsgpackReader empty(std::string_view{});
  EXPECT_EQ(outcome(read_msgpack_string(empty)), kNoMarker);
  const std::string reserved_input = B({0xc1});
  MsgpackReader reserved(reserved_input);
  EXPECT_EQ(outcome(read_msgpack_string(reserved)), "wrong msgpack marker Reserved");
}

// Strings are accepted from the str forms, and from the bin forms when the payload is valid UTF-8;
// a bin payload that is not UTF-8 gives an invalid-value error instead. A UTF-8 error gives the
// offset within the payload. Each other marker is named by its found text without reading its
// contents, so array16 with length 0xffff and an ext16 missing its type byte still fail as type
// errors.
TEST(MsgpackReader, StringReader) {
  const std::pair<std::string, std::string_view> rows[] = {
      {S("hi"), "ok hi"},
      {S(""), "ok "},
      {B({0xd9, 2}) + "hi", "ok hi"},
      {B({0xda, 0, 2}) + "hi", "ok hi"},
      {B({0xdb, 0, 0, 0, 2}) + "hi", "ok hi"},
      {B({0xc4, 2}) + "hi", "ok hi"},  // a byte string holding UTF-8
      {B({0xc5, 0, 3}) + "\xc3\xa9!", "ok \xc3\xa9!"},
      {B({0xc4, 1, 0xff}), "invalid value: byte array, expected a string"},
      {B({0xa1, 0xff}), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {B({0xa1, 0xc3}), "string found to be invalid utf8: incomplete utf-8 byte sequence from index 0"},
      {B({0xa3, 'a', 0xe2, 0x82}), "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {B({0xa3, 'a', 0xed, 0xa0}), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {B({0xc0}), "invalid type: unit value, expected a string"},
      {B({0xc2}), "invalid type: boolean `false`, expected a string"},
      {B({0xc3}), "invalid type: boolean `true`, expected a string"},
      {B({0x05}), "invalid type: integer `5`, expected a string"},
      {B({0xff}), "invalid type: integer `-1`, expected a string"},
      {B({0xd0, 0x80}), "invalid type: integer `-128`, expected a string"},
      {B({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}), "invalid type: integer `-9223372036854775808`, expected a string"},
      {B({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       "invalid type: integer `18446744073709551615`, expected a string"},
      {f64_bytes(2.0), "invalid type: floating point `2.0`, expected a string"},
      {f32_bytes(0.1f), "invalid type: floating point `0.10000000149011612`, expected a string"},
      {B({0x92, 0x01, 0x02}), "invalid type: sequence, expected a string"},
      {B({0xdc, 0xff, 0xff}), "invalid type: sequence, expected a string"},
      {B({0x81}), "invalid type: map, expected a string"},
      {B({0xd4, 0x01}), "invalid type: newtype struct, expected a string"},
      {B({0xc7, 0x05}), "invalid type: newtype struct, expected a string"},
      {B({0xc1}), "wrong msgpack marker Reserved"},
      {B({0xa5, 'a'}), kEof},
      {B({0xc4, 9, 'a'}), kEof},
      {B({0xd9}), kFill},
      {B({0xda, 0}), kFill},
      {B({0xdc, 0}), kFill},
      {B({0xc8, 0}), kFill},
      {B({0xcb, 0, 0}), kFill},
      {B({0xd1, 0}), kFill},
  };
  for (const auto& [input, want] : rows) {
    MsgpackReader r(input);
    EXPECT_EQ(outcome(read_msgpack_string(r)), want) << testing::PrintToString(input);
  }
}

// A fixarray stops after its one byte, array16 and ext16 after the marker and a two-byte length,
// map32 after a four-byte length, and fixext after the marker alone, so the ext type byte is never
// read.
TEST(MsgpackReader, RefusedContainersAreNotEntered) {
  // Only the marker and the length field are read; the budget unit taken for the
  // refused container stays taken (the read ends).
  const std::pair<std::string, std::size_t> rows[] = {
      {B({0x92, 0x01, 0x02}), 1},
      {B({0xdc, 0, 2, 1, 2}), 3},
      {B({0xdf, 0, 0, 0, 1, 1, 2}), 5},
      {B({0xd6, 0x01, 0, 0, 0, 0}), 1},
      {B({0xc8, 0, 4, 1, 0, 0, 0, 0}), 3},
  };
  for (const auto& [input, position] : rows) {
    MsgpackReader r(input);
    EXPECT_FALSE(read_msgpack_string(r).has_value());
    EXPECT_EQ(r.position(), position);
    EXPECT_EQ(r.depth_budget(), 1023);
  }
}

// A found string is shown in quotes with the quote, backslash and newline escaped, so the error
// text stays on one line.
TEST(MsgpackReader, StringFoundTextIsEscaped) {
  const std::string r_input = S("a\"b\\c\n");
  MsgpackReader r(r_input);
  EXPECT_EQ(outcome(read_msgpack_byte_payload(r)), R"(invalid type: string "a\"b\\c\n", expected a byte array)");
}

// Byte payloads come from the bin forms, from str payloads that are not valid UTF-8, and from
// arrays whose elements each read as u8 from any integer width. A str that is valid UTF-8 is
// refused as a string. A str marker as an array element is a wrong marker rather than a type
// error, and a short array runs out of markers.
TEST(MsgpackReader, BytePayloadReader) {
  const std::string no_marker(kNoMarker);
  const std::string eof(kEof);
  const std::pair<std::string, std::string> rows[] = {
      {B({0xc4, 3, 1, 2, 3}), "ok " + B({1, 2, 3})},
      {B({0xc4, 0}), "ok "},
      {B({0xc5, 0, 2, 0xff, 0}), "ok " + B({0xff, 0})},
      {B({0xc6, 0, 0, 0, 1, 7}), "ok " + B({7})},
      {B({0xa2, 0xff, 0xfe}), "ok " + B({0xff, 0xfe})},  // a str payload that is not UTF-8
      {B({0xd9, 1, 0x80}), "ok " + B({0x80})},
      {S("hi"), "invalid type: string \"hi\", expected a byte array"},
      {S(""), "invalid type: string \"\", expected a byte array"},
      {B({0x90}), "ok "},
      {B({0x93, 0x01, 0xcc, 0xff, 0xd3, 0, 0, 0, 0, 0, 0, 0, 2}), "ok " + B({1, 0xff, 2})},
      {B({0x91, 0xcd, 0x01, 0x00}), "invalid value: integer `256`, expected u8"},
      {B({0x91, 0xff}), "invalid value: integer `-1`, expected u8"},
      {B({0x91, 0xa1, 'x'}), "wrong msgpack marker FixStr(1)"},
      {B({0x91, 0xc0}), "invalid type: unit value, expected u8"},
      {B({0x92, 0x01}), no_marker},
      {B({0x80}), "invalid type: map, expected a byte array"},
      {B({0xc0}), "invalid type: unit value, expected a byte array"},
      {B({0x07}), "invalid type: integer `7`, expected a byte array"},
      {f64_bytes(1.5), "invalid type: floating point `1.5`, expected a byte array"},
      {B({0xd5, 0, 0, 0}), "invalid type: newtype struct, expected a byte array"},
      {B({0xc1}), "wrong msgpack marker Reserved"},
      {B({0xc4, 4, 1}), eof},
  };
  for (const auto& [input, want] : rows) {
    MsgpackReader r(input);
    auto got = read_msgpack_byte_payload(r);
    EXPECT_EQ(outcome(got), want) << testing::PrintToString(input);
    // Position and budget are checked only on success: the whole input must be used and the unit
    // taken by an array must be back.
    if (got) {
      EXPECT_EQ(r.position(), input.size());
      EXPECT_EQ(r.depth_budget(), 1024);
    }
  }
}

// Rule table of the number and boolean readers: every target against every kind of
// scalar marker.
TEST(MsgpackReader, NumbersAndBooleans) {
  using Read = std::function<std::string(MsgpackReader&)>;
  // Each reader is wrapped to return its outcome text, so readers with different result types
  // share one table.
  const Read u8 = [](MsgpackReader& r) { return outcome(read_msgpack_u8(r)); };
  const Read u32 = [](MsgpackReader& r) { return outcome(read_msgpack_u32(r)); };
  const Read u64 = [](MsgpackReader& r) { return outcome(read_msgpack_u64(r)); };
  const Read f32 = [](MsgpackReader& r) { return outcome(read_msgpack_f32(r)); };
  const Read f64 = [](MsgpackReader& r) { return outcome(read_msgpack_f64(r)); };
  const Read boolean = [](MsgpackReader& r) { return outcome(read_msgpack_bool(r)); };
  // i64_7 and i64_minus5 use the 64-bit signed form, and u64_max and u64_2_32 the 64-bit unsigned
  // form, to show that wide encodings of small values are accepted.
  const std::string i64_7 = B({0xd3, 0, 0, 0, 0, 0, 0, 0, 7});
  const std::string i64_minus5 = B({0xd3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfb});
  const std::string u64_max = B({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  const std::string u64_2_32 = B({0xcf, 0, 0, 0, 1, 0, 0, 0, 0});
  struct Row {
    const Read* read;
    std::string input;
    std::string want;
  };
  // Integer targets accept any integer marker and check only the value's range. f32 rounds
  // integers and doubles to the nearest float, so 2^24 + 1 becomes 16777216 and 1e300 becomes inf,
  // while f64 widens a float exactly. Booleans, Null and floats are type errors for integers, and
  // a truncated number field gives kFill.
  const Row rows[] = {
      // Unsigned 8-bit.
      {&u8, B({0x00}), "ok 0"},
      {&u8, B({0xcc, 0xff}), "ok 255"},
      {&u8, B({0xd1, 0x00, 0xff}), "ok 255"},
      {&u8, B({0xcd, 0x01, 0x00}), "invalid value: integer `256`, expected u8"},
      {&u8, B({0xff}), "invalid value: integer `-1`, expected u8"},
      {&u8, f32_bytes(1.0f), "invalid type: floating point `1.0`, expected u8"},
      {&u8, B({0xc3}), "invalid type: boolean `true`, expected u8"},
      {&u8, B({0xc0}), "invalid type: unit value, expected u8"},
      // Unsigned 32-bit: the width in the input does not matter, only the value.
      {&u32, B({0x07}), "ok 7"},
      {&u32, i64_7, "ok 7"},
      {&u32, B({0xce, 0xff, 0xff, 0xff, 0xff}), "ok 4294967295"},
      {&u32, u64_2_32, "invalid value: integer `4294967296`, expected u32"},
      {&u32, B({0xd0, 0xff}), "invalid value: integer `-1`, expected u32"},
      {&u32, B({0xe0}), "invalid value: integer `-32`, expected u32"},
      {&u32, f64_bytes(2.0), "invalid type: floating point `2.0`, expected u32"},
      {&u32, B({0xc2}), "invalid type: boolean `false`, expected u32"},
      {&u32, B({0xc0}), "invalid type: unit value, expected u32"},
      {&u32, B({0xce, 0, 0}), std::string(kFill)},
      // Unsigned 64-bit.
      {&u64, u64_max, "ok 18446744073709551615"},
      {&u64, B({0xd2, 0, 0, 0, 9}), "ok 9"},
      {&u64, B({0xd3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "invalid value: integer `-1`, expected u64"},
      {&u64, f64_bytes(1.0), "invalid type: floating point `1.0`, expected u64"},
      {&u64, B({0xc0}), "invalid type: unit value, expected u64"},
      // 32-bit float: integers to the nearest float, float 32 as is, float 64 rounded.
      {&f32, B({0x01}), "ok 1"},
      {&f32, i64_minus5, "ok -5"},
      {&f32, u64_max, "ok 1.8446744e+19"},
      {&f32, B({0xce, 0x01, 0x00, 0x00, 0x01}), "ok 16777216"},  // 2^24 + 1 rounds to even
      {&f32, f32_bytes(0.1f), "ok 0.1"},
      {&f32, f64_bytes(0.1), "ok 0.1"},
      {&f32, f64_bytes(1e300), "ok inf"},
      {&f32, B({0xc2}), "invalid type: boolean `false`, expected f32"},
      {&f32, B({0xc0}), "invalid type: unit value, expected f32"},
      // 64-bit float: float 32 widened exactly, not the 64-bit 0.1.
      {&f64, B({0x01}), "ok 1"},
      {&f64, i64_minus5, "ok -5"},
      {&f64, f32_bytes(0.1f), "ok 0.10000000149011612"},
      {&f64, f64_bytes(0.1), "ok 0.1"},
      {&f64, f64_bytes(-std::numeric_limits<double>::infinity()), "ok -inf"},
      {&f64, B({0xc3}), "invalid type: boolean `true`, expected f64"},
      {&f64, B({0xc0}), "invalid type: unit value, expected f64"},
      {&f64, B({0xcb, 0, 0, 0}), std::string(kFill)},
      // Booleans: only false and true.
      {&boolean, B({0xc2}), "ok false"},
      {&boolean, B({0xc3}), "ok true"},
      {&boolean, B({0x01}), "invalid type: integer `1`, expected a boolean"},
      {&boolean, B({0x00}), "invalid type: integer `0`, expected a boolean"},
      {&boolean, f32_bytes(1.0f), "invalid type: floating point `1.0`, expected a boolean"},
      {&boolean, B({0xc0}), "invalid type: unit value, expected a boolean"},
      {&boolean, S("x"), "wrong msgpack marker FixStr(1)"},
  };
  for (const Row& row : rows) {
    MsgpackReader r(row.input);
    EXPECT_EQ((*row.read)(r), row.want) << testing::PrintToString(row.input);
  }
}

// Every marker that is not an integer, float, boolean or Null is refused right after its byte by
// all six readers, containers included, with the budget untouched.
TEST(MsgpackReader, NumberReadersRefuseOtherMarkersBeforeReadingOn) {
  const std::vector<std::function<std::string(MsgpackReader&)>> readers = {
      [](MsgpackReader& r) { return outcome(read_msgpack_u8(r)); },
      [](MsgpackReader& r) { return outcome(read_msgpack_u32(r)); },
      [](MsgpackReader& r) { return outcome(read_msgpack_u64(r)); },
      [](MsgpackReader& r) { return outcome(read_msgpack_f32(r)); },
      [](MsgpackReader& r) { return outcome(read_msgpack_f64(r)); },
      [](MsgpackReader& r) { return outcome(read_msgpack_bool(r)); },
  };
  // refused counts the bytes outside those kinds, so the final check pins down how many bytes each
  // refused group holds.
  int refused = 0;
  for (int b = 0; b < 256; ++b) {
    const MsgpackMarker m = MsgpackMarker::from_byte(static_cast<std::uint8_t>(b));
    if (m.is_int() || m.is_float() || m.is_bool() || m.is(MsgpackMarkerKind::Null)) continue;
    ++refused;
    for (const auto& read : readers) {
      // Whatever would follow the marker, nothing after it is read.
      const std::string r_input = B({b, 0xff, 0xff, 0xff, 0xff});
      MsgpackReader r(r_input);
      EXPECT_EQ(read(r), "wrong msgpack marker " + m.name());
      EXPECT_EQ(r.position(), 1u);
      EXPECT_EQ(r.depth_budget(), 1024);
    }
  }
  // 16 fixmap + 16 fixarray + 32 fixstr + reserved, bin, ext, fixext, str, array, map.
  EXPECT_EQ(refused, 16 + 16 + 32 + 1 + 3 + 3 + 5 + 3 + 2 + 2);
}

// The bits are compared rather than the values, because NaN never compares equal. The payloads
// 0x123 and 0xabc must come through the reader unchanged.
TEST(MsgpackReader, FloatsKeepTheirBits) {
  const float nan_payload = std::bit_cast<float>(std::uint32_t{0x7fc00123});
  const std::string r_input = f32_bytes(nan_payload);
  MsgpackReader r(r_input);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(read_msgpack_f32(r).value()), 0x7fc00123u);
  const double nan64 = std::bit_cast<double>(std::uint64_t{0x7ff8000000000abcu});
  const std::string r64_input = f64_bytes(nan64);
  MsgpackReader r64(r64_input);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(read_msgpack_f64(r64).value()), 0x7ff8000000000abcu);
}

// Each value must be skipped exactly, stopping before the Reserved byte appended after it, and the
// budget must be back at 1024. This covers every fixed and sized form, ext values, nested
// containers, and maps with container keys.
TEST(MsgpackReader, SkipsEveryWellFormedValue) {
  const std::string values[] = {
      B({0xc0}),
      B({0xc2}),
      B({0x7f}),
      B({0xe0}),
      B({0xcc, 1}),
      B({0xcd, 1, 2}),
      B({0xce, 1, 2, 3, 4}),
      B({0xcf, 1, 2, 3, 4, 5, 6, 7, 8}),
      B({0xd0, 1}),
      B({0xd1, 1, 2}),
      B({0xd2, 1, 2, 3, 4}),
      B({0xd3, 1, 2, 3, 4, 5, 6, 7, 8}),
      f32_bytes(1.0f),
      f64_bytes(1.0),
      S("text"),
      B({0xa2, 0xff, 0xfe}),  // strings are not checked as UTF-8
      B({0xd9, 1, 'x'}),
      B({0xda, 0, 1, 'x'}),
      B({0xdb, 0, 0, 0, 1, 'x'}),
      B({0xc4, 2, 0, 0}),
      B({0xc5, 0, 1, 0}),
      B({0xc6, 0, 0, 0, 1, 0}),
      B({0xd4, 5, 1}),
      B({0xd5, 5, 1, 2}),
      B({0xd6, 5, 1, 2, 3, 4}),
      B({0xd7, 5, 1, 2, 3, 4, 5, 6, 7, 8}),
      B({0xd8, 5}) + std::string(16, 'x'),
      B({0xc7, 3, 5, 1, 2, 3}),
      B({0xc8, 0, 0, 5}),
      B({0xc9, 0, 0, 0, 1, 5, 9}),
      B({0x90}),
      B({0x80}),
      B({0x93, 0x91, 0x80, 0x82, 0x01, 0x91, 0xc0, 0xa1, 'k', 0xd4, 1, 2, 0xa1, 0xff}),
      B({0xdc, 0, 2, 0xc3, 0xc2}),
      B({0xdd, 0, 0, 0, 1, 0x90}),
      B({0xde, 0, 1, 0x90, 0x80}),
      B({0xdf, 0, 0, 0, 1, 0xc4, 0, 0xc0}),
      B({0x81, 0x81, 0x01, 0x02, 0x91, 0x92, 0xc0, 0xc0}),  // a map as a key
  };
  for (const std::string& value : values) {
    // The trailing Reserved byte would fail the skip if it were read, so success plus the position
    // check shows that nothing past the value was consumed.
    const std::string input = value + B({0xc1});
    MsgpackReader r(input);
    EXPECT_EQ(outcome(skip_msgpack_value(r)), "ok") << testing::PrintToString(value);
    EXPECT_EQ(r.position(), value.size()) << testing::PrintToString(value);
    EXPECT_EQ(r.depth_budget(), 1024);
  }
}

// A Reserved marker anywhere inside a container is refused, and a container with fewer elements
// than declared fails at the next marker. array32 with count 0xffffffff also fails only when its
// second element is missing, not when the count is read. Cut-short fields and payloads give kFill
// or kEof as in the typed readers.
TEST(MsgpackReader, SkipErrors) {
  const std::pair<std::string, std::string_view> rows[] = {
      {B({0xc1}), "wrong msgpack marker Reserved"},
      {B({0x92, 0x01, 0xc1}), "wrong msgpack marker Reserved"},
      {B({0x81, 0xc1, 0x00}), "wrong msgpack marker Reserved"},
      {B({0x92, 0x01}), kNoMarker},
      {B({0x82, 0x01, 0x02, 0x03}), kNoMarker},
      {B({0xdd, 0xff, 0xff, 0xff, 0xff, 0x01}), kNoMarker},
      {B({0xd4}), kFill},           // fixext: the type byte is missing
      {B({0xd4, 1}), kEof},         // ... the payload
      {B({0xc7}), kFill},           // ext 8: the length field
      {B({0xc7, 5, 1, 'a'}), kEof},
      {B({0xc9, 0, 0}), kFill},
      {B({0xa5, 'a', 'b'}), kEof},
      {B({0xc6, 0xff, 0xff, 0xff, 0xff}), kEof},
      {B({0xdb, 0, 0}), kFill},
      {B({0xcd, 0}), kFill},
      {B({0xcb, 0, 0, 0, 0, 0, 0, 0}), kFill},
      {B({0xde, 0}), kFill},
  };
  for (const auto& [input, want] : rows) {
    MsgpackReader r(input);
    EXPECT_EQ(outcome(skip_msgpack_value(r)), want) << testing::PrintToString(input);
  }
}

TEST(MsgpackReader, NestingBudget) {
  // The top-level container is level 1; level 1023 is the deepest that opens.
  for (const bool maps : {false, true}) {
    // nest wraps a final Null in levels arrays, or in single-entry maps with key 0 whose value is
    // the next level, so both container kinds are measured the same way.
    auto nest = [maps](int levels) {
      std::string s;
      for (int i = 0; i < levels; ++i) {
        if (maps) {
          s += B({0x81, 0x00});  // a map whose one value is the next level
        } else {
          s += B({0x91});
        }
      }
      s += B({0xc0});
      return s;
    };
    // 1023 levels skip and return the whole budget, and 1024 levels fail.
    const std::string ok_input = nest(1023);
    MsgpackReader ok(ok_input);
    EXPECT_EQ(outcome(skip_msgpack_value(ok)), "ok");
    EXPECT_EQ(ok.depth_budget(), 1024);
    const std::string deep_input = nest(1024);
    MsgpackReader deep(deep_input);
    EXPECT_EQ(outcome(skip_msgpack_value(deep)), "depth limit exceeded");
  }
  // An ext value takes a unit too.
  const std::string ext_ok_input = nested_arrays(1022, B({0xd4, 0, 0}));
  MsgpackReader ext_ok(ext_ok_input);
  EXPECT_EQ(outcome(skip_msgpack_value(ext_ok)), "ok");
  const std::string ext_deep_input = nested_arrays(1023, B({0xd4, 0, 0}));
  MsgpackReader ext_deep(ext_deep_input);
  EXPECT_EQ(outcome(skip_msgpack_value(ext_deep)), "depth limit exceeded");
  // Empty containers count as well.
  const std::string empty_deep_input = nested_arrays(1024);
  MsgpackReader empty_deep(empty_deep_input);
  EXPECT_EQ(outcome(skip_msgpack_value(empty_deep)), "depth limit exceeded");
  const std::string empty_ok_input = nested_arrays(1023);
  MsgpackReader empty_ok(empty_ok_input);
  EXPECT_EQ(outcome(skip_msgpack_value(empty_ok)), "ok");
  // Units come back as containers close: many siblings at depth never add up.
  std::string wide = B({0xdc, 0x10, 0x00});
  for (int i = 0; i < 4096; ++i) wide += nested_arrays(1000);
  MsgpackReader siblings(wide);
  EXPECT_EQ(outcome(skip_msgpack_value(siblings)), "ok");
  EXPECT_EQ(siblings.position(), wide.size());
}

TEST(MsgpackReader, ReadersOnTruncatedInputNeverReadPastTheEnd) {
  // Every strict prefix of a well-formed nested value fails with an end-of-input error.
  // {"a": [258, 1.5f], bin [9, 9]: fixext 16, "key": ext 8}
  const std::string value = B({0x83, 0xa1, 'a', 0x92, 0xcd, 1, 2}) + f32_bytes(1.5f) + B({0xc4, 2, 9, 9}) +
                            B({0xd8, 1}) + std::string(16, 'z') + S("key") + B({0xc7, 2, 3, 'a', 'b'});
  // The whole value must skip cleanly first, so each failure below comes from truncation and not
  // from a bad byte.
  MsgpackReader whole(value);
  ASSERT_EQ(outcome(skip_msgpack_value(whole)), "ok");
  ASSERT_EQ(whole.position(), value.size());
  // Every length from 0 to one short of the whole is tried, so the cut falls inside each marker,
  // length field and payload.
  for (std::size_t n = 0; n < value.size(); ++n) {
    MsgpackReader r(std::string_view(value).substr(0, n));
    auto e = skip_msgpack_value(r);
    ASSERT_FALSE(e.has_value()) << n;
    // Any other error kind would mean that a truncated field was read as a value. A position
    // beyond n would mean that bytes past the view were counted.
    const auto kind = e.error().kind();
    EXPECT_TRUE(kind == MsgpackReadError::Kind::MarkerRead || kind == MsgpackReadError::Kind::DataRead) << n;
    EXPECT_LE(r.position(), n);
  }
}

}  // namespace
}  // namespace druvo::base
