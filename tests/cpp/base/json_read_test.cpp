/*
 * Tests the JSON reader and value types by parsing text and checking one of three things: the
 * resulting kind, the value written back by to_compact_json, or the exact error text, position and
 * category. read_ok wraps read_json so that a failed parse fails the test with its error text but
 * still returns a value, which lets the table-driven loops carry on to the next row. nested builds
 * deeply bracketed inputs for the recursion-limit checks. Later tests cover JsonObject lookup and
 * member order, value equality, JSON Pointer resolution, and the pull-style JsonCursor, whose type
 * errors name the value they found.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_write.h"

namespace druvo::base {
namespace {

JsonValue read_ok(std::string_view text) {
  auto r = read_json(text);
  // The ternary calls error() only on a failed result, and a default-constructed JsonValue is
  // returned so the calling loop can keep checking the remaining rows.
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().to_text());
  return r ? std::move(*r) : JsonValue();
}

// Wraps inner in levels copies of open and close; for example nested(2, "[", "]", "1") gives
// "[[1]]". With open set to "{\"a\":" each level adds five characters, which the recursion test
// uses to compute an error column.
std::string nested(int levels, std::string_view open, std::string_view close,
                   std::string_view inner = "") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += inner;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(JsonRead, NumbersKeepTheirKind) {
  struct Row {
    const char* text;
    JsonKind kind;
    const char* written;
  };
  // Non-negative integers that fit 64 bits read as UInt and negatives that fit int64 read as Int.
  // Values beyond those ranges, any fraction or exponent, and "-0" read as Float. For example 2^64
  // = 18446744073709551616 overflows UInt and is written back as 1.8446744073709552e19. Exponents
  // that underflow, such as 1e-400, round to a signed zero instead of failing.
  const Row rows[] = {
      {"0", JsonKind::UInt, "0"},
      {"42", JsonKind::UInt, "42"},
      {"18446744073709551615", JsonKind::UInt, "18446744073709551615"},
      {"18446744073709551616", JsonKind::Float, "1.8446744073709552e19"},
      {"-5", JsonKind::Int, "-5"},
      {"-9223372036854775808", JsonKind::Int, "-9223372036854775808"},
      {"-9223372036854775809", JsonKind::Float, "-9.223372036854776e18"},
      {"123456789012345678901234567890", JsonKind::Float, "1.2345678901234568e29"},
      {"-0", JsonKind::Float, "-0.0"},
      {"1.0", JsonKind::Float, "1.0"},
      {"1.50", JsonKind::Float, "1.5"},
      {"1e2", JsonKind::Float, "100.0"},
      {"1E+2", JsonKind::Float, "100.0"},
      {"2.5e-7", JsonKind::Float, "2.5e-7"},
      {"1e-400", JsonKind::Float, "0.0"},
      {"-1e-400", JsonKind::Float, "-0.0"},
      {"0.000000000000000000000000000000000000000000001e-300", JsonKind::Float, "0.0"},
  };
  for (const Row& row : rows) {
    const JsonValue v = read_ok(row.text);
    EXPECT_EQ(v.kind(), row.kind) << row.text;
    // Writing the value back checks the stored number and not only its kind: "1.50" comes back as
    // 1.5, and every float row here prints with a fraction or an exponent.
    EXPECT_EQ(to_compact_json(v), row.written) << row.text;
  }
}

TEST(JsonRead, NegativeZeroIsTheIntegerZeroWhenAskedFor) {
  JsonReadOptions options;
  options.negative_zero_integer = true;
  struct Row {
    const char* text;
    JsonKind kind;
    const char* written;
  };
  // Only a "-0" without fraction or exponent changes kind; every other number reads as
  // it does without the option.
  const Row rows[] = {
      {"-0", JsonKind::UInt, "0"},
      {"0", JsonKind::UInt, "0"},
      {"-0.0", JsonKind::Float, "-0.0"},
      {"-0e0", JsonKind::Float, "-0.0"},
      {"-0E+3", JsonKind::Float, "-0.0"},
      {"-1e-400", JsonKind::Float, "-0.0"},
      {"-5", JsonKind::Int, "-5"},
      {"-9223372036854775809", JsonKind::Float, "-9.223372036854776e18"},
  };
  for (const Row& row : rows) {
    auto r = read_json(row.text, options);
    ASSERT_TRUE(r.has_value()) << row.text;
    EXPECT_EQ(r->kind(), row.kind) << row.text;
    EXPECT_EQ(to_compact_json(*r), row.written) << row.text;
  }
  // The option also applies to "-0" nested inside arrays and objects, not only at the top level.
  auto nested_zero = read_json(R"({"a":[-0,{"b":-0}]})", options);
  ASSERT_TRUE(nested_zero.has_value());
  EXPECT_EQ(to_compact_json(*nested_zero), R"({"a":[0,{"b":0}]})");
  // Without the option "-0" stays the float negative zero.
  EXPECT_EQ(read_ok("-0").kind(), JsonKind::Float);
  // A malformed number is refused the same way with the option.
  EXPECT_FALSE(read_json("-00", options).has_value());
  EXPECT_FALSE(read_json("-", options).has_value());
}

TEST(JsonRead, StringsDecodeEscapesAndKeepUtf8) {
  struct Row {
    const char* text;
    std::string value;
  };
  const Row rows[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"\"\x7F\"", "\x7F"},
  };
  for (const Row& row : rows) {
    const JsonValue v = read_ok(row.text);
    ASSERT_TRUE(v.is_string()) << row.text;
    EXPECT_EQ(*v.as_string(), row.value) << row.text;
  }
}

TEST(JsonRead, ObjectsKeepOrderAndTheLastValueOfARepeatedKey) {
  // A member keeps the position of its first appearance. "b" stays at index 0 even though its
  // second value replaces the first, and the repeat adds no member, so the size is 2. The
  // whitespace around the object is accepted.
  const JsonValue v = read_ok(R"( {"b": 1, "a": [true, false, null], "b": {"c": "d"}} )");
  const JsonObject& o = *v.as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.at_index(0).key, "b");
  EXPECT_EQ(to_compact_json(o.at_index(0).value), R"({"c":"d"})");
  EXPECT_EQ(o.at_index(1).key, "a");
  EXPECT_EQ(to_compact_json(v), R"({"b":{"c":"d"},"a":[true,false,null]})");
}

// Errors: the message, the position where reading stopped, and EOF vs syntax.
TEST(JsonRead, ErrorsCarryTheirPosition) {
  using C = JsonError::Category;
  struct Row {
    std::string text;
    const char* error;
    C category;
  };
  const Row rows[] = {
      {"", "EOF while parsing a value at line 1 column 0", C::Eof},
      {"   \n ", "EOF while parsing a value at line 2 column 1", C::Eof},
      {"[1,2", "EOF while parsing a list at line 1 column 4", C::Eof},
      {"[1,", "EOF while parsing a value at line 1 column 3", C::Eof},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6", C::Eof},
      {R"({"a":1,)", "EOF while parsing an object at line 1 column 7", C::Eof},
      {R"({"a")", "EOF while parsing an object at line 1 column 4", C::Eof},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5", C::Eof},
      {R"("abc)", "EOF while parsing a string at line 1 column 4", C::Eof},
      {R"("ab\)", "EOF while parsing a string at line 1 column 4", C::Eof},
      {R"("\u00)", "EOF while parsing a string at line 1 column 5", C::Eof},
      {R"("\ud800)", "EOF while parsing a string at line 1 column 7", C::Eof},
      {"tru", "EOF while parsing a value at line 1 column 3", C::Eof},
      {"-", "EOF while parsing a value at line 1 column 1", C::Eof},
      {"1.", "EOF while parsing a value at line 1 column 2", C::Eof},
      {"1e+", "EOF while parsing a value at line 1 column 3", C::Eof},
      {"[1] x", "trailing characters at line 1 column 5", C::Syntax},
      {"[1]\n\n  }", "trailing characters at line 3 column 3", C::Syntax},
      {"[1,]", "trailing comma at line 1 column 4", C::Syntax},
      {R"({"a":1,})", "trailing comma at line 1 column 8", C::Syntax},
      {"{\n  \"a\" 1}", "expected `:` at line 2 column 7", C::Syntax},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", C::Syntax},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8", C::Syntax},
      {"{1:2}", "key must be a string at line 1 column 2", C::Syntax},
      {"trux", "expected ident at line 1 column 4", C::Syntax},
      {"nul1", "expected ident at line 1 column 4", C::Syntax},
      {"@", "expected value at line 1 column 1", C::Syntax},
      {"[,1]", "expected value at line 1 column 2", C::Syntax},
      {"'a'", "expected value at line 1 column 1", C::Syntax},
      {"01", "invalid number at line 1 column 2", C::Syntax},
      {"-a", "invalid number at line 1 column 2", C::Syntax},
      {"1.e5", "invalid number at line 1 column 3", C::Syntax},
      {"1e400", "number out of range at line 1 column 5", C::Syntax},
      {"-1.5e309", "number out of range at line 1 column 8", C::Syntax},
      {R"("\x")", "invalid escape at line 1 column 3", C::Syntax},
      {R"("\u12g4")", "invalid escape at line 1 column 6", C::Syntax},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3",
       C::Syntax},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 7", C::Syntax},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13", C::Syntax},
      {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7", C::Syntax},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2", C::Syntax},
      {"\"a\xC0\x80\"", "invalid unicode code point at line 1 column 3", C::Syntax},   // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2", C::Syntax},  // surrogate
      {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 2", C::Syntax},     // truncated
      {"\xC3\xA9", "expected value at line 1 column 1", C::Syntax},
  };
  for (const Row& row : rows) {
    auto r = read_json(row.text);
    ASSERT_FALSE(r.has_value()) << row.text;
    EXPECT_EQ(r.error().to_text(), row.error) << row.text;
    EXPECT_EQ(r.error().category, row.category) << row.text;
    // is_eof() must agree with the message prefix, which keeps the category and the text
    // consistent for every row.
    EXPECT_EQ(r.error().is_eof(), r.error().message.find("EOF while parsing") == 0) << row.text;
  }
}

TEST(JsonRead, ErrorsBecomeStatusValues) {
  auto r = read_json("{\"bos_token\":1,}");
  ASSERT_FALSE(r.has_value());
  // to_status takes its canonical code from the caller. The position travels inside the message,
  // which here ends at column 16, the closing brace, and adds no status context.
  const Status s = r.error().to_status(CanonicalCode::DataLoss);
  EXPECT_EQ(s.to_text(), "DATA_LOSS: trailing comma at line 1 column 16");
  EXPECT_TRUE(s.contexts().empty());
}

TEST(JsonRead, NestingStopsAtTheHundredTwentyEighthLevel) {
  EXPECT_TRUE(read_json(nested(127, "[", "]")).has_value());
  EXPECT_TRUE(read_json(nested(127, "{\"a\":", "}", "1")).has_value());
  // Each repetition of "[{\"k\":" opens two levels, so 63 repetitions plus the innermost [] make
  // 127 levels.
  EXPECT_TRUE(read_json(nested(63, "[{\"k\":", "}]", "[]")).has_value());  // 127 levels

  auto arrays = read_json(nested(128, "[", "]"));
  ASSERT_FALSE(arrays.has_value());
  // The 128th "[" is the one refused, so the column equals the nesting depth.
  EXPECT_EQ(arrays.error().to_text(), "recursion limit exceeded at line 1 column 128");

  auto objects = read_json(nested(128, "{\"a\":", "}", "1"));
  ASSERT_FALSE(objects.has_value());
  // Each "{\"a\":" prefix is five bytes, so the 128th "{" follows 127 prefixes and sits at column
  // 5*127+1 = 636.
  EXPECT_EQ(objects.error().to_text(),
            fmt::format("recursion limit exceeded at line 1 column {}", 5 * 127 + 1));

  // Closing a container gives its level back: siblings may each go 126 levels deeper.
  const std::string siblings = fmt::format("[{},{}]", nested(126, "[", "]"), nested(126, "[", "]"));
  EXPECT_TRUE(read_json(siblings).has_value());

  // Far deeper input fails at the limit instead of exhausting the stack.
  auto deep = read_json(nested(1'000'000, "[", "]"));
  ASSERT_FALSE(deep.has_value());
  // Only the message is compared here; the exact position is already covered by the 128-level
  // cases above.
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(JsonRead, DuplicateKeysReachTheHookWithTheirPath) {
  std::vector<std::string> seen;
  JsonReadOptions options;
  // Builds a path string from the segments, with object keys as .key and array positions as
  // [index], followed by ':' and the repeated key.
  options.on_duplicate_key = [&seen](const JsonDuplicateKey& dup) -> std::expected<void, std::string> {
    std::string path;
    for (const JsonPathSegment& seg : dup.path) {
      if (seg.is_key) {
        path.push_back('.');
        path.append(seg.key);
      } else {
        path.append(fmt::format("[{}]", seg.index));
      }
    }
    path.push_back(':');
    path.append(dup.key);
    seen.push_back(path);
    return {};
  };
  auto r = read_json(R"({"x":{"a":1,"a":2},"args":[{"b":1},{"b":2,"b":3}],"x":0})", options);
  ASSERT_TRUE(r.has_value());
  // The path names the containers that enclose the repeat, so the top-level repeat of "x" has an
  // empty path and gives ":x". Returning success lets reading continue: the last value wins while
  // the member keeps its first place, as the compact text shows.
  EXPECT_EQ(seen, (std::vector<std::string>{".x:a", ".args[1]:b", ":x"}));
  EXPECT_EQ(to_compact_json(*r), R"({"x":0,"args":[{"b":1},{"b":3}]})");
}

TEST(JsonRead, AHookMayRefuseARepeatedKey) {
  JsonReadOptions options;
  options.on_duplicate_key = [](const JsonDuplicateKey& dup) -> std::expected<void, std::string> {
    return std::unexpected("duplicate key `" + std::string(dup.key) + "`");
  };
  auto r = read_json("{\"a\":1,\n\"a\":2}", options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_text(), "duplicate key `a` at line 2 column 3");
  EXPECT_EQ(r.error().category, JsonError::Category::Data);
}

TEST(JsonValueTest, LargeObjectsFindReplaceAndEraseInOrder) {
  JsonObject o;
  // 1000 members check that find, replacement and erase stay correct and in order beyond a handful
  // of keys.
  for (int i = 0; i < 1000; ++i) o.insert_or_assign(fmt::format("k{}", i), JsonValue(i));
  EXPECT_EQ(o.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    const JsonValue* v = o.find(fmt::format("k{}", i));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, JsonValue(i));
  }
  EXPECT_EQ(o.find("k1000"), nullptr);
  // insert_or_assign returns false when the key already existed and replaces the value in place,
  // so k500 stays at index 500.
  EXPECT_FALSE(o.insert_or_assign("k500", JsonValue("x")));
  EXPECT_EQ(o.at_index(500).value, JsonValue("x"));
  // erase reports whether a key was removed; later members shift down one place, so k1 becomes
  // index 0 while find still resolves k999.
  EXPECT_TRUE(o.erase("k0"));
  EXPECT_FALSE(o.erase("k0"));
  EXPECT_EQ(o.at_index(0).key, "k1");
  EXPECT_EQ(*o.find("k999"), JsonValue(999));
  // operator[] with a missing key appends the new member at the end.
  o["new"] = JsonValue(true);
  EXPECT_EQ(o.at_index(o.size() - 1).key, "new");

  // A read document with many members and repeats keeps the first places.
  std::string text = "{";
  // Keys m0..m99 each appear twice with values 0..199. For example m7 is written first with 7 and
  // later with 107, keeps index 7 and ends with 107.
  for (int i = 0; i < 200; ++i) text += fmt::format("\"m{}\":{},", i % 100, i);
  // Overwrites the final comma with the closing brace.
  text.back() = '}';
  const JsonValue v = read_ok(text);
  ASSERT_EQ(v.as_object()->size(), 100u);
  EXPECT_EQ(v.as_object()->at_index(7).key, "m7");
  EXPECT_EQ(v.as_object()->at_index(7).value, JsonValue(107));
}

TEST(JsonValueTest, EqualityComparesNumbersByValueAndObjectsAsMaps) {
  // Integers compare by numeric value across Int and UInt, so 5 equals 5u, while -1 differs from
  // the all-ones unsigned value. An integer and a float of equal value compare unequal.
  EXPECT_EQ(JsonValue(5), JsonValue(5u));
  EXPECT_NE(JsonValue(-1), JsonValue(static_cast<unsigned long long>(-1)));
  EXPECT_NE(JsonValue(1), JsonValue(1.0));
  // Objects compare as maps, ignoring member order but requiring the same key set and values.
  // Arrays compare element by element in order.
  EXPECT_EQ(read_ok(R"({"a":1,"b":[2]})"), read_ok(R"({"b":[2],"a":1})"));
  EXPECT_NE(read_ok(R"({"a":1,"b":[2]})"), read_ok(R"({"a":1,"b":[3]})"));
  EXPECT_NE(read_ok(R"({"a":1})"), read_ok(R"({"a":1,"b":1})"));
  EXPECT_NE(read_ok("[1,2]"), read_ok("[2,1]"));
}

TEST(JsonValueTest, PointersResolveAsJsonPointer) {
  const JsonValue doc =
      read_ok(R"({"definitions":{"Name":{"type":"string"},"a/b":1,"m~n":2,"":3},"list":[10,11]})");
  struct Row {
    const char* pointer;
    const char* expected;  // compact text, or nullptr for no target
  };
  // Segments are unescaped with ~1 as / and ~0 as ~, and "/definitions/" selects the empty key.
  // Array indexes must be plain decimal, without a leading zero or a sign. "-" and out-of-range
  // indexes resolve to no target, and so does a pointer without a leading slash.
  const Row rows[] = {
      {"", nullptr},  // checked separately: the document itself
      {"/definitions/Name/type", R"("string")"},
      {"/definitions/a~1b", "1"},
      {"/definitions/m~0n", "2"},
      {"/definitions/", "3"},
      {"/list/1", "11"},
      {"/list/0", "10"},
      {"/list/2", nullptr},
      {"/list/01", nullptr},
      {"/list/-", nullptr},
      {"/list/+1", nullptr},
      {"/definitions/Missing", nullptr},
      {"/definitions/Name/type/x", nullptr},
      {"definitions", nullptr},
  };
  // The empty pointer yields the document's own address, so it is checked by identity rather than
  // through the table.
  EXPECT_EQ(doc.pointer(""), &doc);
  for (const Row& row : rows) {
    if (std::string_view(row.pointer).empty()) continue;
    const JsonValue* target = doc.pointer(row.pointer);
    if (row.expected == nullptr) {
      EXPECT_EQ(target, nullptr) << row.pointer;
    } else {
      ASSERT_NE(target, nullptr) << row.pointer;
      EXPECT_EQ(to_compact_json(*target), row.expected) << row.pointer;
    }
  }
}

TEST(JsonCursorTest, PullsValuesAndReportsTypes) {
  JsonCursor c(R"( [ "a", 7, {"k": null} ] )");
  ASSERT_TRUE(c.begin_array());
  // next_element returns true while another element follows, and each read consumes one value at
  // the cursor.
  ASSERT_EQ(c.next_element(), true);
  EXPECT_EQ(c.read_string(), "a");
  ASSERT_EQ(c.next_element(), true);
  auto bad = c.read_string();
  ASSERT_FALSE(bad.has_value());
  // A read of the wrong type fails and names the value it found, positioned after it: column 9 is
  // the 7.
  EXPECT_EQ(bad.error().to_text(), "invalid type: integer `7`, expected a string at line 1 column 9");
}

TEST(JsonCursorTest, InvalidTypeNamesTheValue) {
  struct Row {
    const char* text;
    const char* error;
  };
  // Scalars are consumed before the error, so the column is their last byte, while arrays and
  // objects fail at their opening character.
  const Row rows[] = {
      {"null", "invalid type: null, expected a string at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {"-3", "invalid type: integer `-3`, expected a string at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected a string at line 1 column 3"},
      {"[1]", "invalid type: sequence, expected a string at line 1 column 1"},
      {"{}", "invalid type: map, expected a string at line 1 column 1"},
  };
  for (const Row& row : rows) {
    JsonCursor c(row.text);
    auto r = c.read_string();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_text(), row.error);
  }
  JsonCursor c(R"("x\"y")");
  auto r = c.begin_array();
  ASSERT_FALSE(r.has_value());
  // The string is quoted with its escape in the message, and column 6 is its closing quote.
  EXPECT_EQ(r.error().to_text(), R"(invalid type: string "x\"y", expected a sequence at line 1 column 6)");
}

}  // namespace
}  // namespace druvo::base
