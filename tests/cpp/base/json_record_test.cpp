/*
 * Tests the record-reading helpers, which decode JSON straight from a JsonCursor into plain
 * structs. There are two shapes: a Config with nested maps keyed by u32 ids, and a list of
 * AddedToken records. Each reader passes read_json_record a type name and a field table, and its
 * callback gets the index of the matched field plus a cursor on that field's value. A record may
 * be written as an object keyed by field names or as an array of values in field order. The tests
 * check successful decoding and the exact error text and position for each kind of failure.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace druvo::base {
namespace {

// Records shaped like the special-token metadata documents.
struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
};

struct Variants {
  std::map<std::uint32_t, std::string> base;
  std::map<std::uint32_t, std::string> thinking;
};

struct Config {
  std::string eos_token;
  std::string bos_token;
  Variants variants;
};

// Moves the read string into out only on success and otherwise forwards the cursor's error
// unchanged.
std::expected<void, JsonError> read_string_into(JsonCursor& c, std::string& out) {
  auto s = c.read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  out = std::move(*s);
  return {};
}

std::expected<void, JsonError> read_id_map(JsonCursor& c, std::map<std::uint32_t, std::string>& out) {
  // out[id] is looked up afresh for each key, so a repeated id overwrites the earlier string and
  // the last one is kept.
  return read_json_u32_key_map(c, [&out](std::uint32_t id, JsonCursor& v) {
    return read_string_into(v, out[id]);
  });
}

std::expected<void, JsonError> read_added_token(JsonCursor& c, AddedToken& out) {
  // Field indexes follow this table, with 0 as id and 1 as content, whether the record is written
  // as an object or as a two-element array.
  static constexpr JsonRecordField kFields[] = {{"id"}, {"content"}};
  return read_json_record(c, {"struct AddedToken", kFields},
                          [&out](std::size_t field, JsonCursor& v) -> std::expected<void, JsonError> {
                            if (field == 1) return read_string_into(v, out.content);
                            auto id = read_json_u32(v);
                            if (!id) return std::unexpected(std::move(id.error()));
                            out.id = *id;
                            return {};
                          });
}

std::expected<std::vector<AddedToken>, JsonError> read_token_list(std::string_view text) {
  std::vector<AddedToken> out;
  auto r = read_json_document(text, [&out](JsonCursor& c) {
    // emplace_back adds a default record before it is read, so each element is filled in place in
    // document order.
    return read_json_sequence(c, [&out](JsonCursor& e) { return read_added_token(e, out.emplace_back()); });
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<Config, JsonError> read_config(std::string_view text) {
  static constexpr JsonRecordField kConfig[] = {{"eos_token"}, {"bos_token"}, {"variants"}};
  static constexpr JsonRecordField kVariants[] = {{"base"}, {"thinking"}};
  Config config;
  auto r = read_json_document(text, [&config](JsonCursor& c) {
    return read_json_record(
        c, {"struct Config", kConfig}, [&config](std::size_t field, JsonCursor& v) -> std::expected<void, JsonError> {
          if (field == 0) return read_string_into(v, config.eos_token);
          if (field == 1) return read_string_into(v, config.bos_token);
          // Any index other than 0 or 1 is variants, whose value is itself a record where index 0
          // selects base and any other index selects thinking.
          return read_json_record(v, {"struct VariantConfigs", kVariants},
                                  [&config](std::size_t variant, JsonCursor& m) {
                                    return read_id_map(m, variant == 0 ? config.variants.base
                                                                       : config.variants.thinking);
                                  });
        });
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return config;
}

TEST(JsonRecord, ReadsObjectAndArrayForms) {
  // Members are matched by name in any order. Unknown members such as "extra" and "more" are
  // skipped along with their nested content.
  auto config = read_config(
      R"({"bos_token":"[BOS]","eos_token":"[EOS]","variants":{"base":{"163584":"[BOS]"},)"
      R"("extra":{"ignored":[1,{"x":2}]},"thinking":{"163606":"<think>","163606":"<Think>"}},"more":null})");
  ASSERT_TRUE(config.has_value()) << config.error().to_text();
  EXPECT_EQ(config->bos_token, "[BOS]");
  EXPECT_EQ(config->eos_token, "[EOS]");
  EXPECT_EQ(config->variants.base, (std::map<std::uint32_t, std::string>{{163584, "[BOS]"}}));
  // A repeated id keeps its last spelling.
  EXPECT_EQ(config->variants.thinking, (std::map<std::uint32_t, std::string>{{163606, "<Think>"}}));

  // The first token uses the array form [id, content] and the second the object form with its
  // fields reversed. 4294967295 is the largest u32 and is accepted.
  auto tokens = read_token_list(
      "[[0, \"<\xEF\xBD\x9C" "begin\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>\"], "
      "{\"content\": \"b\", \"id\": 4294967295}]\n");
  ASSERT_TRUE(tokens.has_value()) << tokens.error().to_text();
  ASSERT_EQ(tokens->size(), 2u);
  EXPECT_EQ((*tokens)[0].id, 0u);
  EXPECT_EQ((*tokens)[0].content,
            "<\xEF\xBD\x9C" "begin\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>");
  EXPECT_EQ((*tokens)[1].id, 4294967295u);
  EXPECT_EQ((*tokens)[1].content, "b");
}

TEST(JsonRecord, FailuresNameTheProblemAndPosition) {
  struct Row {
    const char* text;
    const char* error;
  };
  // A missing field is reported when the record closes, at column 58, the final brace. Map keys
  // must be digits only: "abc", "12a" and "12 " fail as non-numbers. "-1" and "4294967296" read as
  // integers but fall outside the u32 range. An array given where a record expects two fields
  // reports its length, 0.
  const Row rows[] = {
      {R"({"eos_token":"[EOS]","variants":{"base":{},"thinking":{}}})",
       "missing field `bos_token` at line 1 column 58"},
      {R"({"eos_token":"a","eos_token":"b"})", "duplicate field `eos_token` at line 1 column 29"},
      {R"({"eos_token":1})", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {R"("x")", R"(invalid type: string "x", expected struct Config at line 1 column 3)"},
      {R"({"eos_token":"a","bos_token":"b","variants":[]})",
       "invalid length 0, expected struct VariantConfigs with 2 elements at line 1 column 46"},
      {R"({"eos_token":"a","bos_token":"b","variants":{"base":{"abc":"x"},"thinking":{}}})",
       "invalid value: expected key to be a number in quotes at line 1 column 59"},
      {R"({"eos_token":"a","bos_token":"b","variants":{"base":{"12a":"x"},"thinking":{}}})",
       "invalid value: expected key to be a number in quotes at line 1 column 59"},
      {R"({"eos_token":"a","bos_token":"b","variants":{"base":{"12 ":"x"},"thinking":{}}})",
       "invalid value: expected key to be a number in quotes at line 1 column 59"},
      {R"({"eos_token":"a","bos_token":"b","variants":{"base":{"12\n":"x"},"thinking":{}}})",
       "invalid value: expected key to be a number in quotes at line 1 column 60"},
      {R"({"eos_token":"a","bos_token":"b","variants":{"base":{"-1":"x"},"thinking":{}}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 58"},
      {R"({"eos_token":"a","bos_token":"b","variants":{"base":{"4294967296":"x"},"thinking":{}}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 66"},
      {R"({"eos_token":"a","bos_token":"b","variants":{"base":[],"thinking":{}}})",
       "invalid type: sequence, expected a map at line 1 column 53"},
      {R"({"eos_token":"a","bos_token":"b","variants":{"base":{},"thinking":{}}} x)",
       "trailing characters at line 1 column 72"},
      {R"({"eos_token":"a","bos_token":"b","variants":{"base":{},"thinking":{})",
       "EOF while parsing an object at line 1 column 68"},
  };
  for (const Row& row : rows) {
    auto r = read_config(row.text);
    ASSERT_FALSE(r.has_value()) << row.text;
    EXPECT_EQ(r.error().to_text(), row.error) << row.text;
  }
}

TEST(JsonRecord, ArrayFormLengthAndIdChecks) {
  struct Row {
    const char* text;
    const char* error;
  };
  // The array form must have exactly as many elements as fields. The three-element case is
  // reported at the closing bracket, column 13. An id must be a non-negative integer, so floats
  // and quoted numbers are type errors. A top-level object is refused because the list reader
  // expects a sequence.
  const Row rows[] = {
      {"[[0]]", "invalid length 1, expected struct AddedToken with 2 elements at line 1 column 4"},
      {R"([[0,"a",true]])", "invalid length 3, expected struct AddedToken with 2 elements at line 1 column 13"},
      {R"([[-1,"a"]])", "invalid value: integer `-1`, expected u32 at line 1 column 4"},
      {R"([[1.5,"a"]])", "invalid type: floating point `1.5`, expected u32 at line 1 column 5"},
      {R"([["1","a"]])", R"(invalid type: string "1", expected u32 at line 1 column 5)"},
      {R"({"id":1})", "invalid type: map, expected a sequence at line 1 column 1"},
      {R"([{"id":1}])", "missing field `content` at line 1 column 9"},
  };
  for (const Row& row : rows) {
    auto r = read_token_list(row.text);
    ASSERT_FALSE(r.has_value()) << row.text;
    EXPECT_EQ(r.error().to_text(), row.error) << row.text;
  }
}

TEST(JsonRecord, SingleFieldLengthTextIsSingular) {
  // With a single field the length message uses the singular "element".
  static constexpr JsonRecordField kFields[] = {{"v3"}};
  auto r = read_json_document("[]", [](JsonCursor& c) {
    return read_json_record(c, {"struct SplitPatternMetadata", kFields},
                            [](std::size_t, JsonCursor& v) { return v.skip_value(); });
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_text(),
            "invalid length 0, expected struct SplitPatternMetadata with 1 element at line 1 column 2");
}

TEST(JsonRecord, NestingLimitAppliesToSkippedValues) {
  static constexpr JsonRecordField kFields[] = {{"a"}};
  std::string deep = "{\"a\":1,\"skip\":";
  for (int i = 0; i < 127; ++i) deep += "[";  // the record is level 1: 128 levels in all
  for (int i = 0; i < 127; ++i) deep += "]";
  deep += "}";
  auto r = read_json_document(deep, [](JsonCursor& c) {
    // The unknown member "skip" is passed over by the reader, yet its 127 arrays inside the
    // level-1 record still reach the recursion limit.
    return read_json_record(c, {"struct R", kFields}, [](std::size_t, JsonCursor& v) { return v.skip_value(); });
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace druvo::base
