/*
 * Checks the exact bytes MsgpackWriter produces. Each test drives a writer inside a lambda given
 * to `written`, which finishes it and returns the bytes; the result is compared with bytes built
 * by hand with B and S. The tests cover integers and headers at every form boundary, scalars and
 * floats, records and variants in both record forms, and failure handling, where the first error
 * is kept and the writer stops adding bytes.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "base/msgpack.h"
#include "base/msgpack_test_util.h"
#include "base/msgpack_write.h"

namespace druvo::base {
namespace {

using msgpack_test::B;
using msgpack_test::S;

// Runs `write` on a fresh writer in the default record form, then consumes it with finish. If
// finish reports an error, the test fails here and an empty string comes back, so the caller's
// byte comparison fails too.
template <class F>
std::string written(F&& write) {
  MsgpackWriter w;
  write(w);
  auto bytes = std::move(w).finish();
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : std::string();
}

// Rows sit on both sides of each form boundary: 127/128 leaves positive fixint for 0xcc, 255/256
// moves to 0xcd, 65535/65536 to 0xce, and 2^32-1/2^32 to 0xcf. For example, 300 is 0x012c, so it
// is written as 0xcd 0x01 0x2c, big-endian.
TEST(MsgpackWrite, UnsignedIntegersTakeTheShortestForm) {
  const std::pair<std::uint64_t, std::string> rows[] = {
      {0, B({0x00})},
      {127, B({0x7f})},
      {128, B({0xcc, 0x80})},
      {255, B({0xcc, 0xff})},
      {256, B({0xcd, 0x01, 0x00})},
      {300, B({0xcd, 0x01, 0x2c})},
      {65535, B({0xcd, 0xff, 0xff})},
      {65536, B({0xce, 0x00, 0x01, 0x00, 0x00})},
      {70000, B({0xce, 0x00, 0x01, 0x11, 0x70})},
      {4294967295u, B({0xce, 0xff, 0xff, 0xff, 0xff})},
      {4294967296u, B({0xcf, 0, 0, 0, 1, 0, 0, 0, 0})},
      {std::numeric_limits<std::uint64_t>::max(), B({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
  };
  // Each value is also read back with read_msgpack_u64, so writer and reader must agree; value()
  // throws if the read fails.
  for (const auto& [value, bytes] : rows) {
    EXPECT_EQ(written([&](MsgpackWriter& w) { w.write_uint(value); }), bytes) << value;
    // And they read back as the same value.
    MsgpackReader r(bytes);
    EXPECT_EQ(read_msgpack_u64(r).value(), value);
  }
}

// The expected header for one length in each of the four kinds. The cut-offs differ: fixstr
// reaches 31 but fixarray and fixmap only 15. bin has no fix form, so even length 0 is bin8
// (0xc4). Arrays and maps have no 8-bit form and jump straight to 16 bits at 16.
TEST(MsgpackWrite, HeadersByLength) {
  struct Row {
    std::size_t length;
    std::string str, bin, array, map;
  };
  const Row rows[] = {
      {0, B({0xa0}), B({0xc4, 0}), B({0x90}), B({0x80})},
      {15, B({0xaf}), B({0xc4, 15}), B({0x9f}), B({0x8f})},
      {16, B({0xb0}), B({0xc4, 16}), B({0xdc, 0, 16}), B({0xde, 0, 16})},
      {31, B({0xbf}), B({0xc4, 31}), B({0xdc, 0, 31}), B({0xde, 0, 31})},
      {32, B({0xd9, 32}), B({0xc4, 32}), B({0xdc, 0, 32}), B({0xde, 0, 32})},
      {255, B({0xd9, 255}), B({0xc4, 255}), B({0xdc, 0, 255}), B({0xde, 0, 255})},
      {256, B({0xda, 1, 0}), B({0xc5, 1, 0}), B({0xdc, 1, 0}), B({0xde, 1, 0})},
      {65535, B({0xda, 0xff, 0xff}), B({0xc5, 0xff, 0xff}), B({0xdc, 0xff, 0xff}), B({0xde, 0xff, 0xff})},
      {65536, B({0xdb, 0, 1, 0, 0}), B({0xc6, 0, 1, 0, 0}), B({0xdd, 0, 1, 0, 0}), B({0xdf, 0, 1, 0, 0})},
      {4294967295u, B({0xdb, 0xff, 0xff, 0xff, 0xff}), B({0xc6, 0xff, 0xff, 0xff, 0xff}),
       B({0xdd, 0xff, 0xff, 0xff, 0xff}), B({0xdf, 0xff, 0xff, 0xff, 0xff})},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(written([&](MsgpackWriter& w) { w.write_str_header(row.length); }), row.str) << row.length;
    EXPECT_EQ(written([&](MsgpackWriter& w) { w.write_bin_header(row.length); }), row.bin) << row.length;
    EXPECT_EQ(written([&](MsgpackWriter& w) { w.write_array_header(row.length); }), row.array) << row.length;
    EXPECT_EQ(written([&](MsgpackWriter& w) { w.write_map_header(row.length); }), row.map) << row.length;
  }
  // Whole strings and byte strings: the header, then the bytes as they are.
  const std::string s31(31, 'x');
  // 31 bytes still fits fixstr (0xa0|31 = 0xbf); 32 needs str8, which is 0xd9 followed by the
  // length 0x20.
  const std::string s32(32, 'x');
  EXPECT_EQ(written([&](MsgpackWriter& w) { w.write_str(s31); }), B({0xbf}) + s31);
  EXPECT_EQ(written([&](MsgpackWriter& w) { w.write_str(s32); }), B({0xd9, 0x20}) + s32);
  EXPECT_EQ(written([](MsgpackWriter& w) { w.write_str("Model"); }), B({0xa5, 0x4d, 0x6f, 0x64, 0x65, 0x6c}));
  const std::string payload(300, '\x01');
  // 300 bytes is past bin8's 255, so the header is bin16: 0xc5 then 0x01 0x2c.
  EXPECT_EQ(written([&](MsgpackWriter& w) { w.write_bin(payload); }), B({0xc5, 0x01, 0x2c}) + payload);
}

// f32 and f64 keep the width asked for and are written as the big-endian IEEE bits. For example,
// 1.0f is 0x3f800000 after the 0xca marker.
TEST(MsgpackWrite, ScalarsAndFloatsKeepTheirWidth) {
  EXPECT_EQ(written([](MsgpackWriter& w) { w.write_nil(); }), B({0xc0}));
  EXPECT_EQ(written([](MsgpackWriter& w) { w.write_bool(false); }), B({0xc2}));
  EXPECT_EQ(written([](MsgpackWriter& w) { w.write_bool(true); }), B({0xc3}));
  EXPECT_EQ(written([](MsgpackWriter& w) { w.write_f32(1.0f); }), B({0xca, 0x3f, 0x80, 0, 0}));
  EXPECT_EQ(written([](MsgpackWriter& w) { w.write_f32(0.0f); }), B({0xca, 0, 0, 0, 0}));
  EXPECT_EQ(written([](MsgpackWriter& w) { w.write_f32(0.5f); }), B({0xca, 0x3f, 0, 0, 0}));
  EXPECT_EQ(written([](MsgpackWriter& w) { w.write_f64(0.5); }), B({0xcb, 0x3f, 0xe0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(written([](MsgpackWriter& w) { w.write_f64(1.0); }), B({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}));
  // A NaN with a payload bit set; the expected bytes show its bit pattern is written unchanged.
  const float nan = std::bit_cast<float>(std::uint32_t{0x7fc00001});
  EXPECT_EQ(written([&](MsgpackWriter& w) { w.write_f32(nan); }), B({0xca, 0x7f, 0xc0, 0x00, 0x01}));
  EXPECT_EQ(written([](MsgpackWriter& w) { w.write_f64(-std::numeric_limits<double>::infinity()); }),
            B({0xcb, 0xff, 0xf0, 0, 0, 0, 0, 0, 0}));
}

// In the default form a record is a map from field name to value. In Array form the names are
// dropped and only the values are written, as an array of the same count: 0x91 followed by "hi".
TEST(MsgpackWrite, RecordsAndVariants) {
  auto text = [](MsgpackWriter& w) {
    w.begin_record(1);
    w.write_field_name("text");
    w.write_str("hi");
  };
  EXPECT_EQ(written(text), B({0x81, 0xa4, 't', 'e', 'x', 't', 0xa2, 'h', 'i'}));
  MsgpackWriter array_form(MsgpackRecordForm::Array);
  EXPECT_EQ(array_form.record_form(), MsgpackRecordForm::Array);
  text(array_form);
  EXPECT_EQ(std::move(array_form).finish().value(), B({0x91, 0xa2, 'h', 'i'}));

  // A unit variant is its name; a data variant a one-entry map in either record form.
  EXPECT_EQ(written([](MsgpackWriter& w) { w.write_unit_variant("Jpeg"); }), B({0xa4}) + "Jpeg");
  // A data variant is a one-entry map keyed by the variant name. 0xb0 is a fixstr of 16 bytes; the
  // value is the record, and an empty record is 0x80 in map form and 0x90 in array form.
  const std::string end_sampling = B({0x81, 0xb0}) + "ModelEndSampling" + B({0x80});
  EXPECT_EQ(written([](MsgpackWriter& w) {
              w.begin_data_variant("ModelEndSampling");
              w.begin_record(0);
            }),
            end_sampling);
  MsgpackWriter arrays(MsgpackRecordForm::Array);
  arrays.begin_data_variant("ModelEndSampling");
  arrays.begin_record(0);
  EXPECT_EQ(std::move(arrays).finish().value(), B({0x81, 0xb0}) + "ModelEndSampling" + B({0x90}));

  // A span holding padding of 5 tokens, nested variant and records.
  EXPECT_EQ(written([](MsgpackWriter& w) {
              w.begin_record(1);
              w.write_field_name("span");
              w.begin_data_variant("PaddingTokenSpan");
              w.begin_record(1);
              w.write_field_name("num_tokens");
              w.write_uint(5);
            }),
            B({0x81}) + S("span") + B({0x81, 0xb0}) + "PaddingTokenSpan" + B({0x81}) + S("num_tokens") + B({0x05}));
}

TEST(MsgpackWrite, LengthsWithoutAFormFailTheWrite) {
  // 2^32 is one more than the largest 32-bit length, so no header form can hold it.
  const std::size_t too_long = std::size_t{1} << 32;
  const std::pair<void (MsgpackWriter::*)(std::size_t), std::string> rows[] = {
      {&MsgpackWriter::write_str_header, "a string of 4294967296 bytes is too long for MessagePack (at most 4294967295)"},
      {&MsgpackWriter::write_bin_header,
       "a byte string of 4294967296 bytes is too long for MessagePack (at most 4294967295)"},
      {&MsgpackWriter::write_array_header,
       "a sequence of 4294967296 elements is too long for MessagePack (at most 4294967295)"},
      {&MsgpackWriter::write_map_header, "a map of 4294967296 entries is too long for MessagePack (at most 4294967295)"},
  };
  for (const auto& [write, message] : rows) {
    MsgpackWriter w;
    w.write_uint(1);
    (w.*write)(too_long);
    EXPECT_TRUE(w.failed());
    // Nothing of the failed header is written, and later writes are ignored.
    EXPECT_EQ(w.bytes(), B({0x01}));
    w.write_str("more");
    w.write_uint(7);
    w.write_nil();
    EXPECT_EQ(w.bytes(), B({0x01}));
    // finish hands back the failure, and its text names the kind and the length that could not be
    // written.
    EXPECT_EQ(std::move(w).finish().error().to_text(), message);
  }
}

TEST(MsgpackWrite, TheFirstFailureIsKept) {
  MsgpackWriter w;
  w.write_uint(1);
  // The second fail leaves the first message in place, and finish reports that same message.
  w.fail("failed to serialize tensor: INTERNAL: mutex poisoned");
  w.fail("second");
  w.write_bool(true);
  ASSERT_TRUE(w.error().has_value());
  EXPECT_EQ(w.error()->message, "failed to serialize tensor: INTERNAL: mutex poisoned");
  EXPECT_EQ(std::move(w).finish().error(), MsgpackWriteError{"failed to serialize tensor: INTERNAL: mutex poisoned"});
}

}  // namespace
}  // namespace druvo::base
