/*
 * Tests the msgpack record, optional, list and enum readers by feeding hand-built msgpack bytes to
 * small test records and comparing the value or error text that comes back. The helpers store,
 * drop, shown and finish turn std::expected reads into the Result that record and variant
 * callbacks return. Each test record pairs a shape (a type name for error text plus field names
 * whose positions are the field indices) with a reader that dispatches on that index. Some records
 * also have a writer that emits the same fields in the same order. Later tests check depth
 * budgets, reservation limits, every truncation of a written Sample and thousands of random
 * mutations of it.
 */
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/msgpack.h"
#include "base/msgpack_record.h"
#include "base/msgpack_test_util.h"
#include "base/msgpack_write.h"

namespace druvo::base {
namespace {

using msgpack_test::B;
using msgpack_test::nested_arrays;
using msgpack_test::outcome;
using msgpack_test::S;
using Result = std::expected<void, MsgpackReadError>;

// Error text for input that ends where a marker byte is due; many rows of different tests expect
// it.
constexpr std::string_view kNoMarker = "IO error while reading marker: failed to fill whole buffer";

// store forwards a read error unchanged, otherwise moves the value into out; on failure out is
// left as it was.
template <class T, class U>
Result store(std::expected<T, MsgpackReadError> value, U& out) {
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

// The outcome of a read whose value is not needed.
template <class T>
Result drop(std::expected<T, MsgpackReadError> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return {};
}

// Stores the value's decimal text.
template <class T>
Result shown(std::expected<T, MsgpackReadError> value, std::string& out) {
  if (!value) return std::unexpected(std::move(value.error()));
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    out = fmt::format("{}", static_cast<unsigned>(*value));
  } else {
    out = fmt::format("{}", *value);
  }
  return {};
}

// finish drops the field set a record read returns and yields the value built by the callback; on
// error the partly filled value is thrown away.
template <class T>
std::expected<T, MsgpackReadError> finish(std::expected<MsgpackFieldSet, MsgpackReadError> seen, T value) {
  if (!seen) return std::unexpected(std::move(seen.error()));
  return value;
}

// ---- test records, shaped like the chat records the codec serves -------------------

// One string field.
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
// A field's index is its position here: "text" is index 0, and the record reader calls back with
// that index.
constexpr std::string_view kTextFields[] = {"text"};
// The shape's name is what error texts cite, as in "expected struct Text".
constexpr MsgpackRecordShape kTextShape{"struct Text", kTextFields};

// The callback ignores the index because the shape has a single field; keys that select no field
// are skipped by the record reader, as TextForms and FieldIdentifiers show.
std::expected<Text, MsgpackReadError> read_text(MsgpackReader& r) {
  Text out;
  auto seen = read_msgpack_record(r, kTextShape, [&out](std::size_t, MsgpackReader& v) {
    return store(read_msgpack_string(v), out.text);
  });
  return finish(std::move(seen), std::move(out));
}

// Writes a one-field record: the field count first, then the name and value for each field in
// shape order.
void write_text(MsgpackWriter& w, const Text& t) {
  w.begin_record(1);
  w.write_field_name("text");
  w.write_str(t.text);
}

// A unit enum and a data enum.
constexpr std::string_view kKindNames[] = {"User", "Model", "Tool", "System"};
// A unit variant reads back as its position in kKindNames, so "System" is 3 and "Model" is 1.
constexpr MsgpackEnumShape kKindShape{"enum AuthorKind", kKindNames};
constexpr std::string_view kBodyNames[] = {"Text", "Thinking"};
// Body::variant holds the position in kBodyNames; both variants here carry a Text payload.
constexpr MsgpackEnumShape kBodyShape{"enum Content", kBodyNames};

struct Body {
  // Index into kBodyNames; write_sample uses it to look up the name, so it must stay below 2.
  std::size_t variant = 0;
  Text payload;
  bool operator==(const Body&) const = default;
};

// The data-variant reader picks the variant and hands the payload reader to the callback;
// out.variant is set only once the whole variant, payload included, has been read.
std::expected<Body, MsgpackReadError> read_body(MsgpackReader& r) {
  Body out;
  auto variant = read_msgpack_data_variant(r, kBodyShape, [&out](std::size_t, MsgpackReader& v) {
    return store(read_text(v), out.payload);
  });
  if (!variant) return std::unexpected(std::move(variant.error()));
  out.variant = *variant;
  return out;
}

// A nested record with an optional field.
struct Inner {
  std::uint32_t count = 0;
  // nullopt when the label was nil on the wire, as OptionalValues expects with "3 absent".
  std::optional<std::string> label;
  bool operator==(const Inner&) const = default;
};
constexpr std::string_view kInnerFields[] = {"count", "label"};
constexpr MsgpackRecordShape kInnerShape{"struct Inner", kInnerFields};

std::expected<Inner, MsgpackReadError> read_inner(MsgpackReader& r) {
  Inner out;
  // Index 0 is count and every other index is label, which is enough for a two-field shape.
  auto seen = read_msgpack_record(r, kInnerShape, [&out](std::size_t field, MsgpackReader& v) -> Result {
    if (field == 0) return store(read_msgpack_u32(v), out.count);
    // read_msgpack_optional fills label from a string or leaves it empty for nil.
    return read_msgpack_optional(v, out.label, read_msgpack_string);
  });
  return finish(std::move(seen), std::move(out));
}

// A missing label is written as nil so that read_inner gives nullopt back and round trips compare
// equal.
void write_inner(MsgpackWriter& w, const Inner& x) {
  w.begin_record(2);
  w.write_field_name("count");
  w.write_uint(x.count);
  w.write_field_name("label");
  if (x.label) {
    w.write_str(*x.label);
  } else {
    w.write_nil();
  }
}

// A record with a field of every kind the chat records use.
struct Sample {
  std::uint32_t id = 0;
  double weight = 0;
  bool flag = false;
  std::string name;
  std::optional<std::uint64_t> big;
  // Index into kKindNames, read as a unit variant and written as its name.
  std::size_t kind = 0;
  std::vector<std::uint32_t> ids;
  std::vector<float> weights;
  // Raw bytes, written as a msgpack bin value and read by read_msgpack_byte_payload.
  std::string blob;
  std::vector<Inner> items;
  std::optional<Inner> inner;
  Body body;
  bool operator==(const Sample&) const = default;
};
// The order fixes the indices 0 to 11 that read_sample_field switches on and the bits of the field
// set; body is index 11, which gives bit 2048 in MissingFieldsKeepTheCallersDefaults.
constexpr std::string_view kSampleFields[] = {"id",      "weight", "flag",  "name",  "big",   "kind",
                                              "ids",     "weights", "blob", "items", "inner", "body"};
constexpr MsgpackRecordShape kSampleShape{"struct Sample", kSampleFields};

// Kept apart from read_sample so that MissingFieldsKeepTheCallersDefaults can fill a preset Sample
// through the same per-field logic. Cases 0 to 10 each name a field; every other index, which here
// is 11 for body, falls to the default.
Result read_sample_field(Sample& s, std::size_t field, MsgpackReader& v) {
  switch (field) {
    case 0: return store(read_msgpack_u32(v), s.id);
    case 1: return store(read_msgpack_f64(v), s.weight);
    case 2: return store(read_msgpack_bool(v), s.flag);
    case 3: return store(read_msgpack_string(v), s.name);
    case 4: return read_msgpack_optional(v, s.big, read_msgpack_u64);
    // The unit-variant reader returns the variant's position, which is stored directly as kind.
    case 5: return store(read_msgpack_unit_variant(v, kKindShape), s.kind);
    case 6: return read_msgpack_list(v, s.ids, read_msgpack_u32);
    case 7: return read_msgpack_list(v, s.weights, read_msgpack_f32);
    case 8: return store(read_msgpack_byte_payload(v), s.blob);
    case 9: return read_msgpack_list(v, s.items, read_inner);
    case 10: return read_msgpack_optional(v, s.inner, read_inner);
    default: return store(read_body(v), s.body);
  }
}

std::expected<Sample, MsgpackReadError> read_sample(MsgpackReader& r) {
  Sample out;
  // A Sample built by default: fields absent from the input keep their defaults.
  auto seen = read_msgpack_record(r, kSampleShape, [&out](std::size_t field, MsgpackReader& v) {
    return read_sample_field(out, field, v);
  });
  return finish(std::move(seen), std::move(out));
}

// Emits the twelve fields in kSampleShape order, so the array form lines up with the reader's
// field indices. kind and body.variant are used as array indices and must be in range.
void write_sample(MsgpackWriter& w, const Sample& s) {
  w.begin_record(12);
  w.write_field_name("id");
  w.write_uint(s.id);
  w.write_field_name("weight");
  w.write_f64(s.weight);
  w.write_field_name("flag");
  w.write_bool(s.flag);
  w.write_field_name("name");
  w.write_str(s.name);
  w.write_field_name("big");
  // An empty optional is written as nil, matching what read_msgpack_optional turns back into
  // nullopt.
  if (s.big) {
    w.write_uint(*s.big);
  } else {
    w.write_nil();
  }
  w.write_field_name("kind");
  // s.kind must be below 4, the size of kKindNames.
  w.write_unit_variant(kKindNames[s.kind]);
  w.write_field_name("ids");
  w.write_array_header(s.ids.size());
  for (std::uint32_t id : s.ids) w.write_uint(id);
  w.write_field_name("weights");
  w.write_array_header(s.weights.size());
  for (float f : s.weights) w.write_f32(f);
  w.write_field_name("blob");
  w.write_bin(s.blob);
  w.write_field_name("items");
  w.write_array_header(s.items.size());
  for (const Inner& x : s.items) write_inner(w, x);
  w.write_field_name("inner");
  if (s.inner) {
    write_inner(w, *s.inner);
  } else {
    w.write_nil();
  }
  w.write_field_name("body");
  // The data variant is opened with its name, and then its Text record follows as the payload.
  w.begin_data_variant(kBodyNames[s.body.variant]);
  write_text(w, s.body.payload);
}

// Values sit at the edges of msgpack integer encodings: 127 and 128 on either side of the positive
// fixint range, 65536 past 16 bits, and the largest u32 and u64. There are also non-ASCII UTF-8,
// bin bytes above 0x7f, a present and an absent label, and an empty-string label, all to exercise
// every path in the round trip.
Sample full_sample() {
  Sample s;
  s.id = 70000;
  s.weight = -0.25;
  s.flag = true;
  // Holds a two-byte UTF-8 sequence, so string validation is used on a real multi-byte character.
  s.name = "caf\xc3\xa9";
  s.big = 18446744073709551615u;
  s.kind = 3;
  s.ids = {0, 127, 128, 300, 65536, 4294967295u};
  s.weights = {1.0f, 0.1f, -2.5f};
  s.blob = B({0, 0xff, 0x80});
  s.items = {Inner{1, "one"}, Inner{2, std::nullopt}};
  s.inner = Inner{9, ""};
  s.body = Body{1, Text{"hmm"}};
  return s;
}

// Gives "ok " plus the text, or the error text, so a table row can be checked as a single string.
std::string text_outcome(std::string_view input) {
  MsgpackReader r(input);
  auto got = read_text(r);
  if (!got) return got.error().to_text();
  // After a success the budget must be back at its starting 1024, so a record read gives back
  // every depth unit it took.
  EXPECT_EQ(r.depth_budget(), 1024);
  return "ok " + got->text;
}

// ---- records ---------------------------------------------------------------------

TEST(MsgpackRecord, TextForms) {
  const std::string text_key = S("text");
  // A record is accepted as a map (fixmap, map16, map32), as an array of values by position, or as
  // a byte string; an empty map, array or byte string leaves the text empty. A byte string offers
  // each byte as an integer, so 0x41 reaches the string field as integer 65 and is refused.
  const std::pair<std::string, std::string> rows[] = {
      {B({0x81}) + text_key + S("hi"), "ok hi"},
      {B({0x80}), "ok "},
      {B({0x90}), "ok "},
      {B({0xc4, 0x00}), "ok "},
      {B({0x91}) + S("hi"), "ok hi"},
      {B({0xdc, 0, 1}) + S("hi"), "ok hi"},
      {B({0xde, 0, 1}) + text_key + S("hi"), "ok hi"},
      {B({0xdf, 0, 0, 0, 1}) + text_key + S("hi"), "ok hi"},
      {B({0xc4, 0x01, 0x41}), "invalid type: integer `65`, expected a string"},
      {B({0xc0}), "invalid type: unit value, expected struct Text"},
      {B({0xc3}), "invalid type: boolean `true`, expected struct Text"},
      {B({0x05}), "invalid type: integer `5`, expected struct Text"},
      {B({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}), "invalid type: floating point `1.5`, expected struct Text"},
      {S("hi"), "invalid type: string \"hi\", expected struct Text"},
      {B({0xa1, 0xff}), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {B({0xd4, 0x00, 0x00}), "invalid type: newtype struct, expected struct Text"},
      {B({0xc7, 0x01, 0x00, 0x00}), "invalid type: newtype struct, expected struct Text"},
      {B({0xc1}), "wrong msgpack marker Reserved"},
      {"", std::string(kNoMarker)},
      // More elements than fields: the fields are read, the surplus is not.
      {B({0x92}) + S("a") + B({0xc1}), "array had incorrect length, expected 1"},
      {B({0xdd, 0xff, 0xff, 0xff, 0xff}) + S("a"), "array had incorrect length, expected 1"},
      {B({0x92, 0xc0}), "invalid type: unit value, expected a string"},
      // Entries and elements are read until the count or the input runs out.
      {B({0x82}) + text_key + S("x"), std::string(kNoMarker)},
      {B({0x81}) + text_key, std::string(kNoMarker)},
      {B({0xc4, 0x03, 0x41}), "IO error while reading data: unexpected end of file"},
      {B({0xde, 0x00}), "IO error while reading data: failed to fill whole buffer"},
  };
  // PrintToString shows which input failed, since the rows share one loop.
  for (const auto& [input, want] : rows) EXPECT_EQ(text_outcome(input), want) << testing::PrintToString(input);
}

TEST(MsgpackRecord, BytesAfterTheValueAreIgnored) {
  // Each tail comes after a complete one-entry record, including a reserved marker and plain
  // ASCII; the root read must still succeed and give "hi".
  for (const std::string& tail : {B({0xc1}), B({0x00, 0x01}), std::string("garbage")}) {
    Text got;
    auto r = read_msgpack_root(B({0x81}) + S("text") + S("hi") + tail,
                               [&got](MsgpackReader& reader) { return store(read_text(reader), got); });
    ASSERT_TRUE(r.has_value()) << r.error().to_text();
    EXPECT_EQ(got.text, "hi");
  }
  // Empty input fails on the first marker read.
  EXPECT_EQ(outcome(read_msgpack_root("", [](MsgpackReader& reader) { return drop(read_text(reader)); })),
            kNoMarker);
}

TEST(MsgpackRecord, FieldIdentifiers) {
  const std::string value = S("v");
  // Each key goes into a one-entry map followed by the value "v". Keys that match no field (wrong
  // case, a trailing space, non-UTF-8 bytes, position 1, the largest u64) are skipped and give "ok
  // ". Signed integers fail even when they are 0.
  const std::pair<std::string, std::string> rows[] = {
      // Names, as str or bin, compared byte for byte.
      {S("text"), "ok v"},
      {B({0xd9, 4}) + "text", "ok v"},
      {B({0xda, 0, 4}) + "text", "ok v"},
      {B({0xc4, 4}) + "text", "ok v"},
      {B({0xc6, 0, 0, 0, 4}) + "text", "ok v"},
      {S("Text"), "ok "},
      {S("text "), "ok "},
      {B({0xa2, 0xff, 0xfe}), "ok "},  // not UTF-8: selects no field
      // Positions, as any unsigned marker.
      {B({0x00}), "ok v"},
      {B({0xcc, 0}), "ok v"},
      {B({0xcd, 0, 0}), "ok v"},
      {B({0xcf, 0, 0, 0, 0, 0, 0, 0, 0}), "ok v"},
      {B({0x01}), "ok "},
      {B({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "ok "},
      // Everything else fails.
      {B({0xd0, 0x00}), "invalid type: integer `0`, expected field identifier"},
      {B({0xd3, 0, 0, 0, 0, 0, 0, 0, 0}), "invalid type: integer `0`, expected field identifier"},
      {B({0xff}), "invalid type: integer `-1`, expected field identifier"},
      {B({0xc0}), "invalid type: unit value, expected field identifier"},
      {B({0xc2}), "invalid type: boolean `false`, expected field identifier"},
      {B({0xca, 0, 0, 0, 0}), "invalid type: floating point `0.0`, expected field identifier"},
      {B({0x90}), "invalid type: sequence, expected field identifier"},
      {B({0x91, 0x00}), "invalid type: sequence, expected field identifier"},
      {B({0x80}), "invalid type: map, expected field identifier"},
      {B({0xd4, 0x01, 0x02}), "invalid type: newtype struct, expected field identifier"},
      {B({0xc8, 0x00, 0x01, 0x01, 0x02}), "invalid type: newtype struct, expected field identifier"},
      {B({0xc1}), "wrong msgpack marker Reserved"},
      {B({0xa9}) + "text", "IO error while reading data: unexpected end of file"},
  };
  for (const auto& [key, want] : rows) {
    // 0x81 opens a one-entry map around each key and the value.
    EXPECT_EQ(text_outcome(B({0x81}) + key + value), want) << testing::PrintToString(key);
  }
  // A key cut short by the end of the input.
  EXPECT_EQ(text_outcome(B({0x81, 0xc8, 0x00})), "IO error while reading data: failed to fill whole buffer");
  // The uint16 marker 0xcd needs two more bytes, but only one is present.
  EXPECT_EQ(text_outcome(B({0x81, 0xcd, 0x00})), "IO error while reading data: failed to fill whole buffer");
}

TEST(MsgpackRecord, DuplicateFieldFailsBeforeItsValue) {
  // By name and by position, in any mix; the second value (0xc1) is never looked at.
  EXPECT_EQ(text_outcome(B({0x82}) + S("text") + S("a") + B({0x00, 0xc1})), "duplicate field `text`");
  // Here position 0 comes first and the name second; the reverse order on the previous line fails
  // the same way.
  EXPECT_EQ(text_outcome(B({0x82, 0x00}) + S("a") + S("text") + B({0xc1})), "duplicate field `text`");
  EXPECT_EQ(text_outcome(B({0x82, 0x00}) + S("a") + B({0xc4, 4}) + "text" + B({0xc1})), "duplicate field `text`");
  // A field whose value was nil has been given too.
  const std::string r_input = B({0x82}) + S("label") + B({0xc0}) + S("label") + S("x");
  // The label is nil the first time, then given again as "x".
  MsgpackReader r(r_input);
  EXPECT_EQ(read_inner(r).error().to_text(), "duplicate field `label`");
  // Keys that select no field may repeat.
  EXPECT_EQ(text_outcome(B({0x83, 0x05, 0x01, 0x05, 0x02}) + S("text") + S("z")), "ok z");
}

TEST(MsgpackRecord, SkippedValuesMayBeAnyWellFormedValue) {
  // Each value is well formed but has no matching field: nested arrays and maps, ext values, a
  // 16-byte fixext, a str with invalid UTF-8, and a map32 with a signed key and a float value.
  // Skipping must use up exactly the value's bytes so that the "text" entry after it is found.
  const std::string skipped[] = {
      B({0x93, 0x91, 0x90, 0x81, 0xa1, 'k', 0x92, 0xc0, 0xc3, 0xd4, 0x01, 0x02}),
      B({0xc7, 0x03, 0x05, 'a', 'b', 'c'}),
      B({0xd8, 0x01}) + std::string(16, 'q'),
      B({0xa2, 0xff, 0xfe}),
      B({0xdf, 0, 0, 0, 1, 0xd0, 0x01, 0xcb, 0, 0, 0, 0, 0, 0, 0, 0}),
      B({0x82, 0x90, 0x80, 0x80, 0x90}),  // containers as keys of a skipped map
  };
  for (const std::string& value : skipped) {
    // The value is skipped once under the unknown name "other" and once under the unknown position
    // 7.
    EXPECT_EQ(text_outcome(B({0x82}) + S("other") + value + S("text") + S("z")), "ok z")
        << testing::PrintToString(value);
    EXPECT_EQ(text_outcome(B({0x82, 0x07}) + value + S("text") + S("z")), "ok z");
  }
  // A skipped value is still checked: a reserved marker inside it fails the read.
  EXPECT_EQ(text_outcome(B({0x81}) + S("other") + B({0x92, 0xc1})), "wrong msgpack marker Reserved");
  // A fixext whose data is missing fails as an end of input while it is being skipped.
  EXPECT_EQ(text_outcome(B({0x81}) + S("other") + B({0xd5, 0x01})), "IO error while reading data: unexpected end of file");
}

TEST(MsgpackRecord, NestingLimitInsideARecord) {
  // The record's map is level 1; a skipped value nested 1022 arrays deep ends at level 1023.
  EXPECT_EQ(text_outcome(B({0x81}) + S("x") + nested_arrays(1022)), "ok ");
  EXPECT_EQ(text_outcome(B({0x81}) + S("x") + nested_arrays(1023)), "depth limit exceeded");
  EXPECT_EQ(text_outcome(B({0x82}) + S("x") + nested_arrays(1022) + S("text") + S("after")), "ok after");

  // Nested records take a unit each; so do refused containers. A reader whose budget is
  // already down to its last unit refuses any record, even an empty one.
  for (const auto& [input, want] : std::initializer_list<std::pair<std::string, std::string>>{
           {B({0x80}), "depth limit exceeded"},
           {B({0x90}), "depth limit exceeded"},
           {B({0xc4, 0x00}), "ok "},  // a byte string takes no unit
       }) {
    MsgpackReader r(input);
    // The budget starts at 1024 and each enter takes one unit, so 1023 calls leave exactly 1.
    for (int i = 0; i < 1023; ++i) ASSERT_TRUE(r.enter().has_value());
    EXPECT_EQ(r.depth_budget(), 1);
    auto got = read_text(r);
    EXPECT_EQ(got ? "ok " + got->text : got.error().to_text(), want);
  }
  // Two units left: the record opens, its key cannot.
  const std::string key_input = B({0x81, 0x90, 0x00});
  MsgpackReader key(key_input);
  // 1022 calls leave two units: one for the record's map and none for the array key.
  for (int i = 0; i < 1022; ++i) ASSERT_TRUE(key.enter().has_value());
  EXPECT_EQ(read_text(key).error().to_text(), "depth limit exceeded");
}

TEST(MsgpackRecord, EveryKindRoundTripsInBothRecordForms) {
  // Array form and map form must each read back to an equal Sample, for the edge-value sample and
  // for the default one.
  for (const MsgpackRecordForm form : {MsgpackRecordForm::Map, MsgpackRecordForm::Array}) {
    for (const Sample& sample : {full_sample(), Sample{}}) {
      MsgpackWriter w(form);
      write_sample(w, sample);
      // finish consumes the writer and returns the bytes, or an error that the assertion rules
      // out.
      auto bytes = std::move(w).finish();
      ASSERT_TRUE(bytes.has_value());
      Sample back;
      auto r = read_msgpack_root(*bytes, [&back](MsgpackReader& reader) { return store(read_sample(reader), back); });
      ASSERT_TRUE(r.has_value()) << r.error().to_text();
      EXPECT_EQ(back, sample);
    }
  }
}

TEST(MsgpackRecord, MissingFieldsKeepTheCallersDefaults) {
  Sample preset = full_sample();
  // A two-entry map: "name" set to "x", then key position 11 (body) holding a one-entry map
  // "Thinking" whose payload is an empty array. Only those two fields may change in preset.
  const std::string r_input = B({0x82}) + S("name") + S("x") + B({0x0b, 0x81, 0xa8}) + "Thinking" + B({0x90});
  MsgpackReader r(r_input);
  auto seen = read_msgpack_record(r, kSampleShape, [&preset](std::size_t field, MsgpackReader& v) {
    return read_sample_field(preset, field, v);
  });
  ASSERT_TRUE(seen.has_value()) << seen.error().to_text();
  // The field set has one bit per index seen: 1<<3 for name plus 1<<11 for body is 8 + 2048 =
  // 2056.
  EXPECT_EQ(seen->bits(), (1u << 3) | (1u << 11));
  EXPECT_TRUE(seen->contains(3));
  EXPECT_FALSE(seen->contains(0));
  Sample want = full_sample();
  want.name = "x";
  // read_body builds a fresh Body, so the payload text from full_sample is replaced by an empty
  // Text, not kept.
  want.body = Body{1, Text{}};
  EXPECT_EQ(preset, want);

  // The array form gives the first fields and leaves the rest.
  const std::string a_input = B({0x93, 0x05, 0x01, 0xc3});
  MsgpackReader a(a_input);
  auto s = read_sample(a);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->id, 5u);
  EXPECT_EQ(s->weight, 1.0);
  EXPECT_TRUE(s->flag);
  EXPECT_EQ(s->name, "");
  EXPECT_EQ(s->body, Body{});
  // Thirteen nils for twelve fields: the first nil already fails at the u32 id, before any count
  // mismatch is reported.
  const std::string over_input = B({0xdc, 0x00, 0x0d}) + std::string(12, '\xc0');
  MsgpackReader over(over_input);
  EXPECT_EQ(read_sample(over).error().to_text(), "invalid type: unit value, expected u32");
}

// What a field of each kind makes of a byte offered by a record read from a byte string,
// against what it makes of the same integer in an array.
TEST(MsgpackRecord, ByteStringElementsByFieldKind) {
  using Field = std::function<Result(MsgpackReader&, std::string&)>;
  // from_bytes is the expected outcome for the one-byte bin value 0xc4 0x01 0x01, and from_array
  // for the one-element array 0x91 0x01; each is the value shown as text or the error text.
  struct Row {
    const char* kind;
    Field read;
    std::string from_bytes;
    std::string from_array;
  };
  const std::string int1 = "invalid type: integer `1`, expected ";
  const Row rows[] = {
      {"u8", [](MsgpackReader& r, std::string& s) { return shown(read_msgpack_u8(r), s); },
       "1", "1"},
      {"u32", [](MsgpackReader& r, std::string& s) { return shown(read_msgpack_u32(r), s); }, "1", "1"},
      {"u64", [](MsgpackReader& r, std::string& s) { return shown(read_msgpack_u64(r), s); }, "1", "1"},
      {"f32", [](MsgpackReader& r, std::string& s) { return shown(read_msgpack_f32(r), s); }, "1", "1"},
      {"f64", [](MsgpackReader& r, std::string& s) { return shown(read_msgpack_f64(r), s); }, "1", "1"},
      {"bool", [](MsgpackReader& r, std::string& s) { return shown(read_msgpack_bool(r), s); },
       int1 + "a boolean", int1 + "a boolean"},
      {"string", [](MsgpackReader& r, std::string& s) { return store(read_msgpack_string(r), s); }, int1 + "a string",
       int1 + "a string"},
      {"bytes", [](MsgpackReader& r, std::string& s) { return store(read_msgpack_byte_payload(r), s); },
       int1 + "a byte array", int1 + "a byte array"},
      {"list", [](MsgpackReader& r, std::string&) {
         std::vector<std::uint32_t> ids;
         return read_msgpack_list(r, ids, read_msgpack_u32);
       },
       int1 + "a sequence", int1 + "a sequence"},
      {"optional u32", [](MsgpackReader& r, std::string& s) {
         std::optional<std::uint32_t> v;
         auto got = read_msgpack_optional(r, v, read_msgpack_u32);
         // s is set only when the optional came back filled, so the row shows "1" for the array
         // form.
         if (v) s = fmt::format("{}", *v);
         return got;
       },
       int1 + "option", "1"},
      {"optional string", [](MsgpackReader& r, std::string&) {
         std::optional<std::string> v;
         return read_msgpack_optional(r, v, read_msgpack_string);
       },
       int1 + "option", int1 + "a string"},
      {"record", [](MsgpackReader& r, std::string&) { return drop(read_inner(r)); },
       int1 + "struct Inner", int1 + "struct Inner"},
      {"unit enum", [](MsgpackReader& r, std::string& s) {
         return shown(read_msgpack_unit_variant(r, kKindShape), s);
       },
       int1 + "enum AuthorKind", "1"},
      {"data enum", [](MsgpackReader& r, std::string&) { return drop(read_body(r)); },
       int1 + "enum Content", "invalid type: unit variant, expected newtype variant"},
  };
  // The one-field shape "struct One" used for every row.
  static constexpr std::string_view kOne[] = {"value"};
  for (const Row& row : rows) {
    for (const bool bytes : {true, false}) {
      const std::string r_input = bytes ? B({0xc4, 0x01, 0x01}) : B({0x91, 0x01});
      MsgpackReader r(r_input);
      // The value stays "(absent)" when the callback leaves s untouched on success.
      std::string got = "(absent)";
      auto seen = read_msgpack_record(r, {"struct One", kOne},
                                      [&](std::size_t, MsgpackReader& v) { return row.read(v, got); });
      // The numeric kinds accept the byte as 1 in both forms. Optionals and enums refuse it from a
      // byte string but take the integer from an array, except the data enum, which reads a bare
      // integer as a unit variant.
      EXPECT_EQ(seen ? got : seen.error().to_text(), bytes ? row.from_bytes : row.from_array)
          << row.kind << (bytes ? " from bytes" : " from an array");
    }
  }
}

TEST(MsgpackRecord, ByteStringRecordsTakeTheirLeadingNumbers) {
  // weight (f64) and is_synthetic (bool).
  static constexpr std::string_view kMeta[] = {"weight", "is_synthetic"};
  auto meta = [](std::string_view input) {
    MsgpackReader r(input);
    double weight = 0;
    bool synthetic = false;
    auto seen = read_msgpack_record(r, {"struct TrainingMetadata", kMeta}, [&](std::size_t f, MsgpackReader& v) {
      return f == 0 ? store(read_msgpack_f64(v), weight) : store(read_msgpack_bool(v), synthetic);
    });
    return seen ? fmt::format("{} {}", weight, synthetic) : seen.error().to_text();
  };
  // Each byte is offered to the field at its position, so 3 becomes the f64 weight and
  // is_synthetic keeps its default.
  EXPECT_EQ(meta(B({0xc4, 0x01, 0x03})), "3 false");
  EXPECT_EQ(meta(B({0xc4, 0x01, 0xff})), "255 false");
  EXPECT_EQ(meta(B({0xc4, 0x00})), "0 false");
  // The second byte reaches the bool field as an integer and is refused.
  EXPECT_EQ(meta(B({0xc4, 0x02, 0x03, 0x01})), "invalid type: integer `1`, expected a boolean");
  // 0xc5 is bin16: the same rule holds for a two-byte length.
  EXPECT_EQ(meta(B({0xc5, 0x00, 0x02, 0x03, 0x00})), "invalid type: integer `0`, expected a boolean");

  // content_index (u32) and content (data enum).
  static constexpr std::string_view kContent[] = {"content_index", "content"};
  auto content = [](std::string_view input) {
    MsgpackReader r(input);
    std::uint32_t index = 0;
    Body body;
    auto seen = read_msgpack_record(r, {"struct StreamingContent", kContent}, [&](std::size_t f, MsgpackReader& v) {
      return f == 0 ? store(read_msgpack_u32(v), index) : store(read_body(v), body);
    });
    return seen ? fmt::format("{} {} {}", index, body.variant, body.payload.text) : seen.error().to_text();
  };
  // The byte 7 fills content_index; content is never reached and keeps the default variant 0 with
  // empty text.
  EXPECT_EQ(content(B({0xc4, 0x01, 0x07})), "7 0 ");
  EXPECT_EQ(content(B({0xc4, 0x02, 0x07, 0x01})), "invalid type: integer `1`, expected enum Content");

  // One numeric field: the bytes past it are ignored, never a length error.
  static constexpr std::string_view kPadding[] = {"num_tokens"};
  const std::string padding_input = B({0xc4, 0x02, 0x05, 0x09});
  MsgpackReader padding(padding_input);
  std::uint32_t tokens = 0;
  ASSERT_TRUE(read_msgpack_record(padding, {"struct PaddingTokenSpan", kPadding}, [&](std::size_t, MsgpackReader& v) {
                return store(read_msgpack_u32(v), tokens);
              }).has_value());
  EXPECT_EQ(tokens, 5u);
  // Position 4 is past the whole input (two header bytes plus two data bytes), so the unused byte
  // 0x09 is consumed without error.
  EXPECT_EQ(padding.position(), 4u);
}

TEST(MsgpackRecord, RecordWithoutFields) {
  auto read = [](std::string_view input) {
    MsgpackReader r(input);
    // With an empty field list the callback must never run; ADD_FAILURE reports it if it does.
    auto seen = read_msgpack_record(r, {"struct ModelEndSampling", {}}, [](std::size_t, MsgpackReader&) -> Result {
      ADD_FAILURE() << "no field to read";
      return {};
    });
    if (!seen) return seen.error().to_text();
    // Besides success, the whole input must be consumed, so skipped entries and byte payloads are
    // used up.
    return r.position() == input.size() ? std::string("ok") : fmt::format("stopped at {}", r.position());
  };
  EXPECT_EQ(read(B({0x80})), "ok");
  EXPECT_EQ(read(B({0x82}) + S("a") + B({0x91, 0x01, 0x00, 0xc0})), "ok");  // every key selects nothing
  EXPECT_EQ(read(B({0x81, 0xff, 0x00})), "invalid type: integer `-1`, expected field identifier");
  EXPECT_EQ(read(B({0x90})), "ok");
  // A non-empty array is refused outright, while the map and byte forms above just skip their
  // contents.
  EXPECT_EQ(read(B({0x91, 0x00})), "array had incorrect length, expected 0");
  EXPECT_EQ(read(B({0xc4, 0x03, 1, 2, 3})), "ok");
  EXPECT_EQ(read(S("x")), "invalid type: string \"x\", expected struct ModelEndSampling");
}

// ---- optional values -------------------------------------------------------------

TEST(MsgpackRecord, OptionalValues) {
  // Shows the count and the label, quoted, or "absent" for nullopt.
  auto inner = [](std::string_view input) -> std::string {
    MsgpackReader r(input);
    auto got = read_inner(r);
    if (!got) return got.error().to_text();
    return fmt::format("{} {}", got->count, got->label ? "\"" + *got->label + "\"" : "absent");
  };
  EXPECT_EQ(inner(B({0x82}) + S("count") + B({0x03}) + S("label") + B({0xc0})), "3 absent");
  EXPECT_EQ(inner(B({0x92, 0x03, 0xc0})), "3 absent");
  EXPECT_EQ(inner(B({0x92, 0x03}) + S("")), "3 \"\"");
  // count is missing and keeps its default 0.
  EXPECT_EQ(inner(B({0x81}) + S("label") + S("x")), "0 \"x\"");
  // Key position 1 selects label, so its value still goes through marker checks and string
  // validation.
  EXPECT_EQ(inner(B({0x81, 0x01, 0xc1})), "wrong msgpack marker Reserved");
  EXPECT_EQ(inner(B({0x81, 0x01, 0x05})), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(inner(B({0x81, 0x01})), kNoMarker);
  // nil is allowed only for an optional field; the u32 count refuses it.
  EXPECT_EQ(inner(B({0x81}) + S("count") + B({0xc0})), "invalid type: unit value, expected u32");
}

// ---- lists -----------------------------------------------------------------------

TEST(MsgpackRecord, ListForms) {
  // Reads a list of Text records and also checks that the budget comes back to 1024 after a
  // success.
  auto texts = [](std::string_view input) -> std::string {
    MsgpackReader r(input);
    std::vector<Text> out;
    auto got = read_msgpack_list(r, out, read_text);
    if (!got) return got.error().to_text();
    EXPECT_EQ(r.depth_budget(), 1024);
    std::string s = fmt::format("{}:", out.size());
    for (const Text& t : out) s += " " + t.text;
    return s;
  };
  EXPECT_EQ(texts(B({0x92, 0x81}) + S("text") + S("a") + B({0x91}) + S("b")), "2: a b");
  EXPECT_EQ(texts(B({0x90})), "0:");
  EXPECT_EQ(texts(B({0xdc, 0x00, 0x01, 0x80})), "1: ");
  // An empty byte string is an empty list.
  EXPECT_EQ(texts(B({0xc4, 0x00})), "0:");
  // A non-empty byte string offers integers, which a record element refuses.
  EXPECT_EQ(texts(B({0xc4, 0x02, 0x05, 0x06})), "invalid type: integer `5`, expected struct Text");
  EXPECT_EQ(texts(S("ab")), "invalid type: string \"ab\", expected a sequence");
  EXPECT_EQ(texts(B({0xa1, 0xff})), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(texts(B({0x80})), "invalid type: map, expected a sequence");
  // A map is refused as a list whatever it contains.
  EXPECT_EQ(texts(B({0x81, 0x00, 0x00})), "invalid type: map, expected a sequence");
  EXPECT_EQ(texts(B({0xc0})), "invalid type: unit value, expected a sequence");
  EXPECT_EQ(texts(B({0xc2})), "invalid type: boolean `false`, expected a sequence");
  EXPECT_EQ(texts(B({0x07})), "invalid type: integer `7`, expected a sequence");
  EXPECT_EQ(texts(B({0xca, 0x3f, 0x80, 0, 0})), "invalid type: floating point `1.0`, expected a sequence");
  EXPECT_EQ(texts(B({0xd4, 0x00, 0x00})), "invalid type: newtype struct, expected a sequence");
  EXPECT_EQ(texts(B({0xc1})), "wrong msgpack marker Reserved");
  EXPECT_EQ(texts(B({0x92, 0x80, 0xc0})), "invalid type: unit value, expected struct Text");

  auto ids = [](std::string_view input) -> std::string {
    MsgpackReader r(input);
    std::vector<std::uint32_t> out;
    auto got = read_msgpack_list(r, out, read_msgpack_u32);
    return got ? fmt::format("{}", fmt::join(out, ",")) : got.error().to_text();
  };
  // A byte string is read as a list of u32 values, one per byte.
  EXPECT_EQ(ids(B({0xc4, 0x03, 0x01, 0x02, 0x03})), "1,2,3");
  EXPECT_EQ(ids(B({0x93, 0x01, 0xcd, 0x01, 0x2c, 0xce, 0x00, 0x01, 0x11, 0x70})), "1,300,70000");
  // The uint64 value 2^32 is one past the u32 range.
  EXPECT_EQ(ids(B({0x91, 0xcf, 0, 0, 0, 1, 0, 0, 0, 0})), "invalid value: integer `4294967296`, expected u32");
  // A str element where a u32 is wanted fails at the marker, naming it as FixStr(1).
  EXPECT_EQ(ids(B({0x91, 0xa1, 'x'})), "wrong msgpack marker FixStr(1)");

  auto weights = [](std::string_view input) -> std::string {
    MsgpackReader r(input);
    std::vector<float> out;
    auto got = read_msgpack_list(r, out, read_msgpack_f32);
    return got ? fmt::format("{}", fmt::join(out, ",")) : got.error().to_text();
  };
  // Bytes become float elements, 0xff giving 255.
  EXPECT_EQ(weights(B({0xc4, 0x02, 0x01, 0xff})), "1,255");
  // The float32 0.1 and the float64 0.1 both print as 0.1 once stored as float; the last element
  // is the integer 2.
  EXPECT_EQ(weights(B({0x93, 0xca, 0x3d, 0xcc, 0xcc, 0xcd, 0xcb, 0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a, 0x02})),
            "0.1,0.1,2");
  EXPECT_EQ(weights(B({0x91, 0xc0})), "invalid type: unit value, expected f32");
}

TEST(MsgpackRecord, DeclaredCountsReserveBoundedRoom) {
  // A count far above the elements present: room for what the input can hold at most,
  // then the marker-read error when the input runs out.
  std::string input = B({0xdd, 0xff, 0xff, 0xff, 0xff}) + std::string(10, '\x80');
  MsgpackReader r(input);
  std::size_t reserved = 0;
  std::size_t read = 0;
  // The reserve callback receives the count the reader settles on before any element is read.
  auto got = read_msgpack_sequence(
      r, [&](std::size_t n) -> Result { reserved = n; return {}; },
      [&](MsgpackReader& v) -> Result {
        ++read;
        return drop(read_text(v));
      });
  EXPECT_EQ(got.error().to_text(), kNoMarker);
  // The declared count is 2^32 - 1, but only 10 bytes follow and each element needs at least one,
  // so the reservation is capped at 10.
  EXPECT_EQ(reserved, 10u);
  // Ten empty maps are read; the eleventh call finds no marker and fails.
  EXPECT_EQ(read, 11u);

  // Large elements: never more than 1 MiB of them ahead, whatever the input's size.
  struct Big {
    char bytes[4096];
  };
  std::string many = B({0xdd, 0xff, 0xff, 0xff, 0xff}) + std::string(100000, '\xc0');
  MsgpackReader m(many);
  std::vector<Big> out;
  std::size_t first_capacity = 0;
  auto big = read_msgpack_list(m, out, [&](MsgpackReader& v) -> std::expected<Big, MsgpackReadError> {
    // Capacity is captured on the first call, before any element has been added, so it shows the
    // reserve.
    if (first_capacity == 0) first_capacity = out.capacity();
    // Stops after three elements so the test never builds the huge list.
    if (out.size() == 3) return std::unexpected(MsgpackReadError::message("stop"));
    auto nil = v.take_marker();
    if (!nil) return std::unexpected(nil.error());
    return Big{};
  });
  EXPECT_EQ(big.error().to_text(), "stop");
  // For 4096-byte elements the cap is 1 MiB / 4096 = 256, even though 100000 bytes could hold
  // more.
  EXPECT_EQ(first_capacity, (std::size_t{1} << 20) / sizeof(Big));

  // Byte payloads from an array reserve no more than the input holds.
  std::string bytes = B({0xdd, 0xff, 0xff, 0xff, 0xff, 0x01, 0x02});
  MsgpackReader p(bytes);
  // An array count of 2^32 - 1 with two elements behind it reads those two and then fails on the
  // missing third marker.
  EXPECT_EQ(read_msgpack_byte_payload(p).error().to_text(), kNoMarker);
}

// ---- enums -----------------------------------------------------------------------

TEST(MsgpackRecord, UnitVariants) {
  const std::pair<std::string, std::string> rows[] = {
      {S("Model"), "ok 1"},
      {B({0xd9, 5}) + "Model", "ok 1"},
      {B({0xc4, 5}) + "Model", "ok 1"},
      {B({0x81}) + S("Model") + B({0xc0}), "ok 1"},
      {B({0xde, 0, 1}) + S("System") + B({0xc0}), "ok 3"},
      {B({0x81, 0x02, 0xc0}), "ok 2"},
      {B({0x01}), "ok 1"},
      {B({0xcc, 0x01}), "ok 1"},
      {B({0xcf, 0, 0, 0, 0, 0, 0, 0, 3}), "ok 3"},
      {B({0xd0, 0x01}), "invalid type: integer `1`, expected variant identifier"},
      {B({0xff}), "invalid type: integer `-1`, expected variant identifier"},
      {B({0x04}), "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {B({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       "invalid value: integer `18446744073709551615`, expected variant index 0 <= i < 4"},
      {S("model"), "unknown variant `model`, expected one of `User`, `Model`, `Tool`, `System`"},
      {B({0xc4, 0x03, 'M', 0xff, 'x'}), "unknown variant `M\xef\xbf\xbdx`, expected one of `User`, `Model`, `Tool`, `System`"},
      {B({0xa2, 'M', 0xff}), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {B({0xa9}) + "Mod", "IO error while reading data: unexpected end of file"},
      {B({0xc0}), "invalid type: unit value, expected variant identifier"},
      {B({0xc3}), "invalid type: boolean `true`, expected variant identifier"},
      {B({0xca, 0x40, 0, 0, 0}), "invalid type: floating point `2.0`, expected variant identifier"},
      {B({0x90}), "invalid type: sequence, expected variant identifier"},
      {B({0xd4, 0x00, 0x00}), "invalid type: newtype struct, expected variant identifier"},
      {B({0xc1}), "wrong msgpack marker Reserved"},
      // The entry form.
      {B({0x81}) + S("Model") + B({0x05}), "wrong msgpack marker FixPos(5)"},
      {B({0x81}) + S("Model") + S("x"), "wrong msgpack marker FixStr(1)"},
      {B({0x81}) + S("Model"), std::string(kNoMarker)},
      {B({0x81, 0x80, 0xc0}), "invalid type: map, expected variant identifier"},
      {B({0x81, 0xff, 0xc0}), "invalid type: integer `-1`, expected variant identifier"},
      {B({0x82}) + S("Model") + B({0xc0}), "array had incorrect length, expected 2"},
      {B({0x80}), "array had incorrect length, expected 0"},
      {B({0xdf, 0xff, 0xff, 0xff, 0xff}), "array had incorrect length, expected 4294967295"},
      {B({0xde, 0x00}), "IO error while reading data: failed to fill whole buffer"},
      {"", std::string(kNoMarker)},
  };
  for (const auto& [input, want] : rows) {
    MsgpackReader r(input);
    auto got = read_msgpack_unit_variant(r, kKindShape);
    EXPECT_EQ(outcome(got), want) << testing::PrintToString(input);
    // A successful read must consume the whole input and give back every depth unit it took.
    if (got) {
      EXPECT_EQ(r.position(), input.size());
      EXPECT_EQ(r.depth_budget(), 1024);
    }
  }
}

TEST(MsgpackRecord, DataVariants) {
  // Also checks that a successful read consumes all input and restores the budget.
  auto body = [](std::string_view input) -> std::string {
    MsgpackReader r(input);
    auto got = read_body(r);
    if (!got) return got.error().to_text();
    EXPECT_EQ(r.position(), input.size());
    EXPECT_EQ(r.depth_budget(), 1024);
    return fmt::format("{} {}", got->variant, got->payload.text);
  };
  EXPECT_EQ(body(B({0x81}) + S("Thinking") + B({0x81}) + S("text") + S("hi")), "1 hi");
  // Index 0 selects Text, and its payload is a one-element array holding the text by position.
  EXPECT_EQ(body(B({0x81, 0x00, 0x91}) + S("yo")), "0 yo");
  EXPECT_EQ(body(B({0x81, 0xc4, 0x04}) + "Text" + B({0x80})), "0 ");
  EXPECT_EQ(body(B({0x81}) + S("Text") + B({0xc4, 0x00})), "0 ");
  EXPECT_EQ(body(B({0x81}) + S("Text") + B({0xc4, 0x01, 0x41})), "invalid type: integer `65`, expected a string");
  EXPECT_EQ(body(B({0x81}) + S("Text") + B({0xc0})), "invalid type: unit value, expected struct Text");
  EXPECT_EQ(body(B({0x81}) + S("Text")), kNoMarker);
  // A bare name or index is the unit form, which a data variant refuses.
  EXPECT_EQ(body(S("Text")), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(body(B({0x00}) + B({0x80})), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(body(B({0x02})), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(body(B({0x81}) + S("Foo") + B({0x80})), "unknown variant `Foo`, expected `Text` or `Thinking`");
  // A two-entry map is refused with the length error, counting entries, not bytes.
  EXPECT_EQ(body(B({0x82}) + S("Text") + B({0x80}) + S("Thinking") + B({0x80})),
            "array had incorrect length, expected 2");
  EXPECT_EQ(body(B({0x80})), "array had incorrect length, expected 0");
  EXPECT_EQ(body(B({0xc0})), "invalid type: unit value, expected variant identifier");

  // The one-entry map takes no unit; the payload's record takes its own.
  const std::string r_input = B({0x81}) + S("Text") + B({0x80});
  MsgpackReader r(r_input);
  std::uint16_t budget_at_payload = 0;
  // The payload callback sees the budget still at 1024, so the variant's map took no unit.
  ASSERT_TRUE(read_msgpack_data_variant(r, kBodyShape, [&](std::size_t, MsgpackReader& v) {
                budget_at_payload = v.depth_budget();
                return drop(read_text(v));
              }).has_value());
  EXPECT_EQ(budget_at_payload, 1024);

  // With the budget at its last unit, an entry form whose key is a map fails on depth.
  for (const int units : {1022, 1023}) {
    const std::string k_input = B({0x81, 0x80, 0x80});
    MsgpackReader k(k_input);
    // 1023 calls leave one unit and 1022 leave two; only with one unit left does the map key fail
    // on depth, not on type.
    for (int i = 0; i < units; ++i) ASSERT_TRUE(k.enter().has_value());
    EXPECT_EQ(read_body(k).error().to_text(),
              units == 1023 ? "depth limit exceeded" : "invalid type: map, expected variant identifier");
  }
}

TEST(MsgpackRecord, OneOfTexts) {
  const std::string_view one[] = {"Only"};
  // Texts used in enum error messages: a lone name in backticks, and a fixed phrase for an empty
  // list.
  EXPECT_EQ(msgpack_one_of_text(one), "`Only`");
  EXPECT_EQ(msgpack_one_of_text({}), "there are no variants");
  EXPECT_EQ(msgpack_variant_index_text(9), "variant index 0 <= i < 9");
}

// ---- untrusted input -------------------------------------------------------------

TEST(MsgpackRecord, EveryTruncationFailsWithAnEndOfInputError) {
  MsgpackWriter w;
  write_sample(w, full_sample());
  // value() is safe to call here because writing a Sample to the default writer does not fail in
  // these tests.
  const std::string bytes = std::move(w).finish().value();
  // Every proper prefix, the empty one included, must fail, and only with a marker-read or
  // data-read error.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    MsgpackReader r(std::string_view(bytes).substr(0, n));
    auto got = read_sample(r);
    ASSERT_FALSE(got.has_value()) << n;
    const auto kind = got.error().kind();
    EXPECT_TRUE(kind == MsgpackReadError::Kind::MarkerRead || kind == MsgpackReadError::Kind::DataRead)
        << n << ": " << got.error().to_text();
  }
}

TEST(MsgpackRecord, MutatedInputsGiveValuesOrErrors) {
  MsgpackWriter w;
  write_sample(w, full_sample());
  const std::string bytes = std::move(w).finish().value();
  // A fixed seed makes the mutations the same on every run.
  std::mt19937 rng(20240611);
  int ok = 0;
  int failed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string input = bytes;
    // Between one and four edits per round.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // Picks a position inside the current input; the input is never empty here because of the
      // refill below.
      const std::size_t at = rng() % input.size();
      // An edit overwrites a byte, inserts one, erases one to three bytes, or writes a marker from
      // 0xc0 to 0xdf.
      switch (rng() % 4) {
        case 0: input[at] = static_cast<char>(rng()); break;
        case 1: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(rng())); break;
        case 2: input.erase(at, 1 + rng() % 3); break;
        default: input[at] = static_cast<char>(0xc0 + rng() % 32); break;  // a marker with a length field
      }
      // An erase can empty the input, and the next rng() % input.size() would then divide by zero,
      // so an empty map is put in its place.
      if (input.empty()) input = B({0x80});
    }
    Sample s;
    auto r = read_msgpack_root(input, [&s](MsgpackReader& reader) { return store(read_sample(reader), s); });
    if (r) {
      ++ok;
    } else {
      ++failed;
      // Each failure must carry an error text that is not empty.
      EXPECT_FALSE(r.error().to_text().empty());
    }
  }
  // Both outcomes must occur, showing that the mutations reach the error paths and also leave some
  // inputs readable.
  EXPECT_GT(failed, 0);
  EXPECT_GT(ok, 0);
}

}  // namespace
}  // namespace druvo::base
