/*
 * Checks the tensor container format with serialize_tensor and deserialize_tensor. The dense form
 * holds a dtype code, a varint dimension count, varint sizes and the raw element bytes. After the
 * marker FE, the constant form holds the dtype code, the dimension count and sizes, a value-type
 * byte and one value. Golden bytes fix both forms, and reader-only cases show the casts, rounding
 * and ignored trailing bytes. The error table and the mutation test show that bad input is refused
 * with INVALID_ARGUMENT. A random round trip checks that writing what was read gives the same
 * bytes again.
 */
#include "torch/container.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "libtorch_fixture.h"
#include "torch/ops.h"

namespace druvo::torch {
namespace {

using base::CanonicalCode;
using testing::tensor_of;
using Shape = std::vector<std::int64_t>;

// Two uppercase hex digits per byte, separated by single spaces, so failures print in the same
// form as the expected strings.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", c);
  }
  return out;
}

// Skips spaces and reads each following pair of characters as one hex byte; the text must hold
// complete pairs.
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The raw element bytes of a tensor, row-major.
std::string raw_bytes(const Tensor& t) {
  // Made contiguous first, so the bytes of a transposed view come out in row-major order of its
  // own shape.
  Tensor c = compat::contiguous(t);
  auto n = static_cast<std::size_t>(compat::numel(c));
  std::string out(n * element_size(compat::kind(c)), '\0');
  EXPECT_TRUE(compat::f_copy_data_u8(c, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()), n));
  return out;
}

Tensor tensor_from_bytes(Kind kind, std::string_view bytes, Shape shape) {
  return compat::f_from_data(std::as_bytes(std::span(bytes.data(), bytes.size())), shape, to_dtype(kind)).value();
}

void expect_same_tensor(const Tensor& actual, const Tensor& expected) {
  EXPECT_EQ(compat::kind(actual), compat::kind(expected));
  EXPECT_EQ(compat::size(actual), compat::size(expected));
  EXPECT_EQ(hex(raw_bytes(actual)), hex(raw_bytes(expected)));
}

TEST(Container, GoldenBytesWrittenAndReadBack) {
  const float minus_zero = -0.0f;
  std::string zero_pair(4, '\0');
  zero_pair.append(reinterpret_cast<const char*>(&minus_zero), 4);
  struct Case {
    const char* name;
    Tensor tensor;
    const char* bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"uint8 pair", tensor_of(Kind::Uint8, {7, 9}, {2}), "04 01 02 07 09"});
  cases.push_back({"uint8 never constant", tensor_of(Kind::Uint8, {5, 5, 5, 5}, {4}), "04 01 04 05 05 05 05"});
  // FE, Float code 00, one dimension of size 3, value type 00 (f32), then 1.5f as four
  // little-endian bytes.
  cases.push_back({"float constant", tensor_of(Kind::Float, {1.5, 1.5, 1.5}, {3}), "FE 00 01 03 00 00 00 C0 3F"});
  // A single element is written dense even though it trivially repeats.
  cases.push_back({"float single", tensor_of(Kind::Float, {1.5}, {1}), "00 01 01 00 00 C0 3F"});
  cases.push_back({"int64 constant", tensor_of(Kind::Int64, {7, 7, 7, 7, 7, 7}, {2, 3}),
                   "FE 03 02 02 03 03 07 00 00 00 00 00 00 00"});
  cases.push_back({"scalar zero", compat::zeros({}, {Kind::Float, Device::cpu()}), "00 00 00 00 00 00"});
  cases.push_back({"signed zeros dense", tensor_from_bytes(Kind::Float, zero_pair, {2}),
                   "00 01 02 00 00 00 00 00 00 00 80"});
  cases.push_back({"int16 constant", tensor_of(Kind::Int16, {-2, -2}, {2}), "FE 07 01 02 04 FE FF"});
  cases.push_back({"empty int16", tensor_of(Kind::Int16, {}, {0}), "07 01 00"});
  cases.push_back({"double constant", tensor_of(Kind::Double, {-1, -1}, {1, 2}),
                   "FE 01 02 01 02 01 00 00 00 00 00 00 F0 BF"});
  cases.push_back({"int constant", tensor_of(Kind::Int, {-3, -3, -3}, {3}), "FE 02 01 03 02 FD FF FF FF"});
  cases.push_back({"int dense", tensor_of(Kind::Int, {1, 2}, {2}), "02 01 02 01 00 00 00 02 00 00 00"});
  // Bool is written dense even when all elements repeat, as are Uint8 and BFloat16 in the cases
  // above.
  cases.push_back({"bool dense", tensor_of(Kind::Bool, {1, 1, 1}, {3}), "05 01 03 01 01 01"});
  cases.push_back({"bfloat16 dense", tensor_of(Kind::BFloat16, {1, 1}, {2}), "06 01 02 80 3F 80 3F"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = serialize_tensor(c.tensor);
    ASSERT_TRUE(written.has_value()) << written.error().to_text();
    EXPECT_EQ(hex(*written), c.bytes);
    auto read = deserialize_tensor(*written);
    ASSERT_TRUE(read.has_value()) << read.error().to_text();
    expect_same_tensor(*read, c.tensor);
  }
  // A size of 300 is the varint AC 02.
  std::string big(300, '\0');
  auto written = serialize_tensor(tensor_from_bytes(Kind::Uint8, big, {300})).value();
  // 300 splits into the low seven bits 0x2C, with the continuation bit set to give AC, and the
  // remaining 2.
  EXPECT_EQ(hex(written.substr(0, 4)), "04 01 AC 02");
  EXPECT_EQ(written.size(), 304u);
}

TEST(Container, ReaderOnlyForms) {
  // Trailing bytes after an empty dense tensor are ignored.
  Tensor empty = deserialize_tensor(unhex("04 01 00 AA BB")).value();
  EXPECT_EQ(compat::kind(empty), Kind::Uint8);
  EXPECT_EQ(compat::size(empty), Shape{0});
  // Any value type with any code: code 4 (Uint8) with an int64 42.
  Tensor u = deserialize_tensor(unhex("FE 04 01 02 03 2A 00 00 00 00 00 00 00")).value();
  EXPECT_EQ(compat::kind(u), Kind::Uint8);
  EXPECT_EQ(testing::values_of<std::uint8_t>(u), std::vector<std::uint8_t>({42, 42}));
  // Bytes after a constant value are ignored; a binary32 value widens exactly.
  Tensor d = deserialize_tensor(unhex("FE 01 01 02 00 00 00 C0 3F EE")).value();
  EXPECT_EQ(testing::values_of<double>(d), std::vector<double>({1.5, 1.5}));
  // A 64-bit constant beyond 2^53 passes through a binary64.
  Tensor big = deserialize_tensor(unhex("FE 03 00 03 01 00 00 00 00 00 20 00")).value();
  EXPECT_EQ(testing::values_of<std::int64_t>(big), std::vector<std::int64_t>({std::int64_t{1} << 53}));
  // 2^54 + 1 rounds down to 2^54, because doubles near 2^54 are spaced by 4.
  Tensor rounded = deserialize_tensor(unhex("FE 03 00 03 01 00 00 00 00 00 40 00")).value();
  EXPECT_EQ(testing::values_of<std::int64_t>(rounded), std::vector<std::int64_t>({(std::int64_t{1} << 54)}));
  // 2^53 + 3 lies halfway between 2^53 + 2 and 2^53 + 4, and rounding to even picks 2^53 + 4.
  Tensor odd = deserialize_tensor(unhex("FE 03 00 03 03 00 00 00 00 00 20 00")).value();
  EXPECT_EQ(testing::values_of<std::int64_t>(odd), std::vector<std::int64_t>({(std::int64_t{1} << 53) + 4}));
}

TEST(Container, Varints) {
  const struct {
    std::uint64_t value;
    const char* bytes;
  } cases[] = {{0, "00"}, {127, "7F"}, {128, "80 01"}, {300, "AC 02"}, {~std::uint64_t{0}, "FF FF FF FF FF FF FF FF FF 01"}};
  for (const auto& c : cases) {
    std::string out;
    write_varint(out, c.value);
    EXPECT_EQ(hex(out), c.bytes);
    ByteCursor cursor(out);
    EXPECT_EQ(read_varint(cursor).value(), c.value);
    EXPECT_EQ(cursor.remaining, 0u);
  }
  std::string ten = unhex("80 80 80 80 80 80 80 80 80 01");
  ByteCursor top(ten);
  EXPECT_EQ(read_varint(top).value(), std::uint64_t{1} << 63);
  // Ten bytes that all carry the continuation bit would need an eleventh byte, so they are
  // refused.
  std::string too_long = unhex("FF FF FF FF FF FF FF FF FF FF");
  ByteCursor bad(too_long);
  EXPECT_EQ(read_varint(bad).error().message(), "Varint is too long");
  std::string incomplete = unhex("80 80");
  ByteCursor cut(incomplete);
  EXPECT_EQ(read_varint(cut).error().message(), "Incomplete varint");
}

TEST(Container, ReaderErrors) {
  const struct {
    const char* bytes;
    std::string message;
  } cases[] = {
      {"", "Empty byte array"},
      {"FE", "Constant tensor buffer too short"},
      {"00", "Incomplete varint"},
      {"04 01", "Dimension count 1 exceeds the 0 bytes left for the sizes"},
      {"04 01 80", "Incomplete varint"},
      {"09 00", "Unknown dtype: 9"},
      {"FF", "Unknown dtype: 255"},
      {"FE 08 00", "Unknown dtype: 8"},
      {"00 FF FF FF FF FF FF FF FF FF FF", "Varint is too long"},
      {"04 01 03 01 02", "Buffer length 2 does not match expected 3 for Uint8 with numel 3"},
      {"04 01 01 07 09", "Buffer length 2 does not match expected 1 for Uint8 with numel 1"},
      {"03 02 02 02 01 02 03 04", "Buffer length 4 does not match expected 32 for Int64 with numel 4"},
      {"FE 00 00 05", "Unknown constant value type: 5"},
      {"FE 00 00", "Buffer too short for constant value type"},
      {"FE 00 00 00 01 02", "Buffer too short for f32"},
      {"FE 00 00 01 01 02 03 04 05 06 07", "Buffer too short for f64"},
      {"FE 00 00 02 01", "Buffer too short for i32"},
      {"FE 00 00 03", "Buffer too short for i64"},
      {"FE 00 00 04 01", "Buffer too short for i16"},
      // Refused instead of trusted:
      {"04 01 FF FF FF FF FF FF FF FF FF 01", "Negative size -1 for dimension 0"},
      {"04 02 01 80 80 80 80 80 80 80 80 80 01", "Negative size -9223372036854775808 for dimension 1"},
      {"04 02 80 80 80 80 80 80 01 80 80 80 80 80 80 01", "Overflow computing buffer size"},
      {"03 01 80 80 80 80 80 80 80 80 20", "Overflow computing buffer size"},
      {"04 03 00 80 80 80 80 80 80 01 80 80 80 80 80 80 01", "Overflow computing buffer size"},
      {"04 05 01", "Dimension count 5 exceeds the 1 bytes left for the sizes"},
      {"04 FF FF FF FF 0F 00", "Dimension count 4294967295 exceeds the 1 bytes left for the sizes"},
      {"05 01 02 01 02", "Invalid Bool value 2 at element 1"},
      {"FE 00 01 80 80 80 40 00 00 00 00 00", "Constant tensor of 134217728 elements exceeds the limit of 67108864 elements"},
      {"FE 00 02 80 80 80 80 08 80 80 80 80 08 00 00 00 00 00", "Overflow computing buffer size"},
      {"FE 00 01 FF FF FF FF FF FF FF FF FF 01 00 00 00 00 00", "Negative size -1 for dimension 0"},
      // The constant form reads its value before it looks at the sizes.
      {"FE 00 01 FF FF FF FF FF FF FF FF FF 01", "Buffer too short for constant value type"},
      {"FE 00 01 FF FF FF FF FF FF FF FF FF 01 07", "Unknown constant value type: 7"},
      {"FE 00 01 FF FF FF FF FF FF FF FF FF 01 00 01", "Buffer too short for f32"},
      {"FE 00 02 80 80 80 80 08 80 80 80 80 08", "Buffer too short for constant value type"},
      {"FE 03 02 80 80 80 80 08 80 80 80 80 08 03 2A", "Buffer too short for i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto read = deserialize_tensor(unhex(c.bytes));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().canonical(), CanonicalCode::InvalidArgument);
    EXPECT_EQ(read.error().message(), c.message);
    // Reader errors carry no added context lines.
    EXPECT_TRUE(read.error().contexts().empty());
  }
  EXPECT_EQ(deserialize_tensor("").error().to_text(), "INVALID_ARGUMENT: Empty byte array");
  // Bool bytes 0 and 1 are accepted.
  EXPECT_EQ(testing::values_of<std::uint8_t>(deserialize_tensor(unhex("05 01 02 01 00")).value()),
            std::vector<std::uint8_t>({1, 0}));
}

TEST(Container, WriterRefusesKindsWithoutACode) {
  for (Kind kind : {Kind::Int8, Kind::Half, Kind::ComplexFloat}) {
    Tensor t = tensor_of(kind, {1, 2}, {2});
    auto written = serialize_tensor(t);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().canonical(), CanonicalCode::InvalidArgument);
    EXPECT_EQ(written.error().message(), fmt::format("Unsupported dtype kind: {}", debug_name(kind)));
    // check_serializable returns the same error without writing anything.
    EXPECT_EQ(check_serializable(t).error(), written.error());
  }
}

TEST(Container, WriterReadsThroughViews) {
  Tensor m = tensor_of(Kind::Int, {1, 2, 3, 4, 5, 6}, {2, 3});
  Tensor mt = compat::transpose(m, 0, 1);
  Tensor back = deserialize_tensor(serialize_tensor(mt).value()).value();
  EXPECT_EQ(compat::size(back), Shape({3, 2}));
  // The 3 by 2 transpose reads back row by row as 1,4,2,5,3,6, which shows that the writer follows
  // the view and not the underlying storage.
  EXPECT_EQ(testing::values_of<std::int32_t>(back), std::vector<std::int32_t>({1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(serialize_tensor_entry(mt).value(), serialize_tensor(mt).value());
}

TEST(Container, RoundTripOfRandomTensors) {
  std::mt19937_64 rng(20240611);
  const Kind kinds[] = {Kind::Float, Kind::Double, Kind::Int,      Kind::Int64,
                        Kind::Uint8, Kind::Bool,   Kind::BFloat16, Kind::Int16};
  int constant_forms = 0, dense_forms = 0;
  for (int round = 0; round < 400; ++round) {
    const Kind kind = kinds[rng() % std::size(kinds)];
    // Up to four dimensions, each of size 0 to 4, so some tensors are empty and some are
    // zero-dimensional.
    Shape shape(rng() % 5);
    std::int64_t numel = 1;
    for (auto& s : shape) {
      s = static_cast<std::int64_t>(rng() % 5);
      numel *= s;
    }
    const std::size_t width = element_size(kind);
    // Element bytes: random, or one random element repeated; floats stay finite and Bool
    // stays 0 or 1.
    const bool repeated = rng() % 3 == 0;
    std::string element;
    std::string data;
    for (std::int64_t i = 0; i < numel; ++i) {
      if (i == 0 || !repeated) {
        element.clear();
        for (std::size_t b = 0; b < width; ++b) element.push_back(static_cast<char>(rng()));
        if (kind == Kind::Bool) element[0] = static_cast<char>(rng() % 2);
        if (kind == Kind::Float || kind == Kind::BFloat16) element[width - 1] &= 0x3F;  // exponent below max
        if (kind == Kind::Double) element[7] &= 0x3F;
        if (kind == Kind::Int64) element[6] = element[7] = 0;  // constants are exact within 2^53
      }
      data += element;
    }
    SCOPED_TRACE(fmt::format("round {} kind {} shape [{}]", round, debug_name(kind), fmt::join(shape, ", ")));
    Tensor t = tensor_from_bytes(kind, data, shape);
    std::string written = serialize_tensor(t).value();
    (static_cast<std::uint8_t>(written[0]) == kConstantMarker ? constant_forms : dense_forms)++;
    auto read = deserialize_tensor(written);
    ASSERT_TRUE(read.has_value()) << read.error().to_text();
    expect_same_tensor(*read, t);
    // Writing it again gives the same bytes.
    EXPECT_EQ(hex(serialize_tensor(*read).value()), hex(written));
  }
  // Both forms must appear more than 20 times in 400 rounds.
  EXPECT_GT(constant_forms, 20);
  EXPECT_GT(dense_forms, 20);
}

TEST(Container, ReaderNeverTrustsItsInput) {
  // Every prefix and every single-byte change of a valid container either reads or
  // fails with INVALID_ARGUMENT.
  const std::string valid[] = {
      serialize_tensor(tensor_of(Kind::Int16, {1, -2, 3, 4, 5, 6}, {2, 3})).value(),
      serialize_tensor(tensor_of(Kind::Double, {2.5, 2.5, 2.5, 2.5}, {2, 2})).value(),
      serialize_tensor(tensor_of(Kind::Bool, {1, 0, 1}, {3})).value(),
  };
  for (const std::string& bytes : valid) {
    // Cuts run from the empty input up to the full container.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      auto r = deserialize_tensor(std::string_view(bytes).substr(0, cut));
      if (!r) {
        // An input that still reads is allowed; only the error code of a failure is checked.
        EXPECT_EQ(r.error().canonical(), CanonicalCode::InvalidArgument);
      }
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      for (int v : {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF}) {
        std::string changed = bytes;
        changed[i] = static_cast<char>(v);
        auto r = deserialize_tensor(changed);
        if (!r) {
          EXPECT_EQ(r.error().canonical(), CanonicalCode::InvalidArgument) << hex(changed);
        }
      }
    }
  }
}

}  // namespace
}  // namespace druvo::torch
