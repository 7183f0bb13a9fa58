/*
 * Checks the JSON writer's text against fixed tables: doubles in two exponent layouts, single
 * floats, string escaping, member order of objects and sorted maps, read-then-write round trips,
 * the rewrite into spaced separator text, and escaping at every byte offset. Most rows go through
 * several entry points at once, so the free layout functions, stable_json_to_string and
 * compact_json_text must keep agreeing. Finite numbers and escaped strings are also read back with
 * read_json, which ties the writer's output to the reader's parsing of the same text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json.h"
#include "base/json_write.h"

namespace druvo::base {
namespace {

TEST(JsonFloat, BothLayouts) {
  struct Row {
    double value;
    const char* plain;
    const char* signed_exponent;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 1234567890123456.7 shows that the shortest digits that read back are kept, ending in .8.
  // 9007199254740993.0 is 2^53 + 1, which has no exact double, so the literal is already 2^53 and
  // prints as ...992.0.
  const Row rows[] = {
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {1.0, "1.0", "1.0"},
      {100.0, "100.0", "100.0"},
      {-1.5, "-1.5", "-1.5"},
      {12.34, "12.34", "12.34"},
      {12.5, "12.5", "12.5"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e16", "1e+16"},
      {1.5e16, "1.5e16", "1.5e+16"},
      {1234567890123456.7, "1234567890123456.8", "1234567890123456.8"},
      {9007199254740993.0, "9007199254740992.0", "9007199254740992.0"},
      {1e20, "1e20", "1e+20"},
      {1.5e20, "1.5e20", "1.5e+20"},
      {1.234e33, "1.234e33", "1.234e+33"},
      {0.1, "0.1", "0.1"},
      {0.001234, "0.001234", "0.001234"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "0.00001"},
      {0.000012, "0.000012", "0.000012"},
      {0.000001, "1e-6", "1e-6"},
      {1e-7, "1e-7", "1e-7"},
      {2.5e-7, "2.5e-7", "2.5e-7"},
      {-2.5e-7, "-2.5e-7", "-2.5e-7"},
      {5e-324, "5e-324", "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e+308"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
      {nan, "null", "null"},
      {inf, "null", "null"},
      {-inf, "null", "null"},
  };
  for (const Row& row : rows) {
    std::string plain;
    std::string signed_exponent;
    append_float_plain_exponent(plain, row.value);
    append_float_signed_exponent(signed_exponent, row.value);
    EXPECT_EQ(plain, row.plain) << row.plain;
    EXPECT_EQ(signed_exponent, row.signed_exponent) << row.plain;
    // The value-level writers must match the free functions: stable text uses the plain layout and
    // compact text uses the signed one.
    EXPECT_EQ(stable_json_to_string(JsonValue(row.value)), row.plain);
    EXPECT_EQ(compact_json_text(JsonValue(row.value)), row.signed_exponent);
    // Every finite layout reads back to the same double.
    if (std::isfinite(row.value)) {
      // Only the plain text is read back. Comparing signbit as well catches -0.0, which compares
      // equal to 0.0.
      auto back = read_json(plain);
      ASSERT_TRUE(back.has_value()) << plain;
      ASSERT_NE(back->as_float(), nullptr) << plain;
      EXPECT_EQ(*back->as_float(), row.value) << plain;
      EXPECT_EQ(std::signbit(*back->as_float()), std::signbit(row.value)) << plain;
    }
  }
}

TEST(JsonFloat, Binary32SignedLayout) {
  struct Row {
    float value;
    const char* text;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Row rows[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},  // its own shortest digits, not those of the binary64 widening
      {-2.5f, "-2.5"},
      {0.00001f, "0.00001"},
      {0.000001f, "0.000001"},
      {0.0000015f, "0.0000015"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {123456.79f, "123456.79"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1.5e12f, "1500000000000.0"},
      {1e13f, "1e+13"},
      {2.5e13f, "2.5e+13"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {nan, "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const Row& row : rows) {
    std::string text;
    append_float32_signed_exponent(text, row.value);
    EXPECT_EQ(text, row.text) << row.text;
    if (std::isfinite(row.value)) {
      auto back = read_json(text);
      ASSERT_TRUE(back.has_value()) << text;
      ASSERT_NE(back->as_float(), nullptr) << text;
      // The reader yields a double. Narrowing it back to float must give the original, so the
      // shorter float digits still pick out the float exactly.
      EXPECT_EQ(static_cast<float>(*back->as_float()), row.value) << text;
    }
  }
}

TEST(JsonWrite, StringsEscapeOnlyWhatJsonRequires) {
  struct Row {
    std::string text;
    const char* literal;
  };
  const Row rows[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1b\x1f", 5), R"("\u0000\u0001\u000b\u001b\u001f")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"", R"("")"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(json_string_literal(row.text), row.literal);
    EXPECT_EQ(stable_json_to_string(JsonValue(row.text)), row.literal);
  }
}

// Objects keep insertion order instead of sorting keys, and integers keep their full signed and
// unsigned 64-bit range. A whole double still gets its .0, so 2.0 stays apart from an integer 2.
TEST(JsonWrite, CompactValuesKeepMemberOrder) {
  JsonObject inner;
  inner.insert_or_assign("y", JsonValue(1));
  inner.insert_or_assign("x", JsonValue("s"));
  JsonObject o;
  o.insert_or_assign("z", JsonValue(nullptr));
  o.insert_or_assign("a", JsonValue(JsonArray{JsonValue(true), JsonValue(false), JsonValue(inner)}));
  o.insert_or_assign("min", JsonValue(std::numeric_limits<std::int64_t>::min()));
  o.insert_or_assign("max", JsonValue(std::numeric_limits<std::uint64_t>::max()));
  o.insert_or_assign("f", JsonValue(2.0));
  o.insert_or_assign("e", JsonValue(JsonObject()));
  o.insert_or_assign("l", JsonValue(JsonArray()));
  const char* expected =
      R"({"z":null,"a":[true,false,{"y":1,"x":"s"}],"min":-9223372036854775808,)"
      R"("max":18446744073709551615,"f":2.0,"e":{},"l":[]})";
  // Both writers give the same text here because no value in the object has a positive exponent,
  // which is the only place the two layouts differ.
  EXPECT_EQ(to_compact_json(JsonValue(o)), expected);
  EXPECT_EQ(stable_json_to_string(JsonValue(o)), expected);
}

// SortedJsonMap writes keys in byte order. Uppercase B comes before lowercase a, the prefix a
// comes before aa, and the key with the high UTF-8 lead byte comes last. An empty map writes {}.
TEST(JsonWrite, SortedMapsWriteKeysInByteOrder) {
  SortedJsonMap map;
  map["b"] = JsonValue(1);
  map["B"] = JsonValue(2);
  map["a"] = JsonValue(1e16);
  map["\xC3\xA9"] = JsonValue("x");
  map["aa"] = JsonValue(JsonArray{JsonValue(0.5)});
  EXPECT_EQ(stable_json_to_string(map), "{\"B\":2,\"a\":1e16,\"aa\":[0.5],\"b\":1,\"\xC3\xA9\":\"x\"}");
  EXPECT_EQ(stable_json_to_string(SortedJsonMap()), "{}");
}

TEST(JsonWrite, ReadWriteRoundTripIsCompact) {
  const char* text = R"( { "b" : 1 , "a" : [ 1.50 , "x\/y" , "\u00e9" , -0 , 1e2 , {} ] } )";
  auto v = read_json(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_compact_json(*v), "{\"b\":1,\"a\":[1.5,\"x/y\",\"\xC3\xA9\",-0.0,100.0,{}]}");
  // The second list shows that the reader keeps integer 1 apart from float 1.0, and that the
  // signed layout writes 1e20 as 1e+20 while 1e-5 stays plain as 0.00001.
  EXPECT_EQ(compact_json_text(*read_json("[1e20, 1, 1.0, 1e-5, 100.0, 1e2, 1e-6, \"\u00e9\"]")),
            "[1e+20,1,1.0,0.00001,100.0,100.0,1e-6,\"\xC3\xA9\"]");
}

TEST(PythonJsonText, RewritesCompactText) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"", ""},
      {"[1,2,[true,null]]", "[1, 2, [true, null]]"},
      {R"({"a":1})", R"({"a": 1})"},
      {R"({"a":1,"b":2})", R"({"a": 1, "b": 2})"},
      // White space outside strings: dropped, except the vertical tab.
      {"[1,\t2,\n3,\f4,\r5, 6]", "[1, 2, 3, 4, 5, 6]"},
      {"[1,\v2]", "[1, \v2]"},
      // Inside strings separators and spaces stay.
      {R"(["a, b: c"])", R"(["a, b: c"])"},
      {R"(["\/"])", R"(["/"])"},
      {R"(["\u00e9"])", "[\"\xC3\xA9\"]"},
      {R"(["\u00E9"])", "[\"\xC3\xA9\"]"},
      {R"(["\u000a"])", R"(["\u000a"])"},
      {R"(["\u001f\u0020"])", R"(["\u001f "])"},
      {R"(["\u0022"])", R"(["\u0022"])"},
      {R"(["\u005c"])", R"(["\u005c"])"},
      {R"(["\"\\\b\f\n\r\t"])", R"(["\"\\\b\f\n\r\t"])"},
      {R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]"},
      {R"(["\uD83D\uDE00"])", "[\"\xF0\x9F\x98\x80\"]"},
      // A three-digit escape before the end of the string is copied.
      {R"(["\u00e"])", R"(["\u00e"])"},
      // A high surrogate followed by a plain character keeps its six characters.
      {R"(["\ud83dx"])", R"(["\ud83dx"])"},
      // ... followed by an escaped non-surrogate: the first stays, the second decodes.
      {R"(["\ud83d\u0041"])", R"(["\ud83dA"])"},
      {R"(["\ud83d\ud83d\ude00"])", "[\"\\ud83d\xF0\x9F\x98\x80\"]"},
      // Lone low surrogate stays.
      {R"(["\ude00"])", R"(["\ude00"])"},
      // An escaped backslash followed by u0041 stays as written.
      {R"(["\\u0041"])", R"(["\\u0041"])"},
      // A backslash as the last character.
      {"\"a\\", "\"a\\"},
      {"\"\xC3\xA9\",1", "\"\xC3\xA9\", 1"},
  };
  for (const Row& row : rows) EXPECT_EQ(to_python_json_text(row.in), row.out) << row.in;
}

// read_json keeps the member order of the input, so the stable text run through the rewrite gives
// the same layout with spaced separators, while the colon and slash inside the description string
// stay as they were.
TEST(PythonJsonText, OfStableTextOfAToolSchema) {
  auto v = read_json(R"({"type":"object","properties":{"path":{"type":"string","description":"a/b: c"}}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_python_json_text(stable_json_to_string(*v)),
            R"({"type": "object", "properties": {"path": {"type": "string", "description": "a/b: c"}}})");
}


// Special bytes at every offset of longer strings, so that both the word-at-a-time scan
// and the byte loop see them, in the reader and in the writer.
TEST(JsonWrite, SpecialBytesAtEveryOffsetRoundTrip) {
  struct Special {
    std::string text;
    std::size_t extra;  // bytes the escape adds
  };
  const Special specials[] = {{"\"", 1}, {"\\", 1}, {std::string(1, '\0'), 5}, {"\x1f", 5},
                              {"\n", 1}, {"\xC3\xA9", 0}, {"\x7f", 0}, {" ", 0}};
  for (const auto& [special, extra] : specials) {
    // The special moves through offsets 0 to 19 while the filler always totals 19 bytes, so only
    // its position changes from one run to the next.
    for (std::size_t offset = 0; offset < 20; ++offset) {
      std::string text(offset, 'a');
      text += special;
      text += std::string(19 - offset, 'b');
      const std::string literal = json_string_literal(text);
      auto back = read_json(literal);
      ASSERT_TRUE(back.has_value()) << literal;
      EXPECT_EQ(*back->as_string(), text) << literal;
      // The length is the text plus two quotes plus the escape's extra bytes, so a byte escaped
      // twice or left raw would change it.
      EXPECT_EQ(literal.size(), text.size() + 2 + extra) << literal;
    }
  }
  // A control byte or bad UTF-8 deep inside a long string is found by the reader.
  auto control = read_json("\"aaaaaaaaaaaaaaaa\x01\"");
  ASSERT_FALSE(control.has_value());
  EXPECT_EQ(control.error().column, 18u);
  // The lead byte \xC3 is followed by a quote instead of a continuation byte, so the error points
  // at the lead byte's column, 18.
  auto bad = read_json("\"aaaaaaaaaaaaaaaa\xC3\"");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_text(), "invalid unicode code point at line 1 column 18");
}

}  // namespace
}  // namespace druvo::base
