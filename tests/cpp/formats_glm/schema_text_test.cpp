/*
 * Tests the GLM schema writer, which prints JSON with ", " and ": " separators and orders object
 * keys by glm_schema_key_rank, then by bytes among keys of equal rank. The rank table pins the
 * eleven known keys to 0 through 10 and every other key, including near misses in case or
 * spelling, to 11. Parameterized cases run each input through read_json and write_glm_schema_text,
 * and the last test checks write_glm_schema_object, which writes entries for a given key list.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "formats/glm/schema_text.h"

namespace druvo::formats::glm {
namespace {

// A parse failure is reported and a default JsonValue is returned, so the case fails in its own
// comparison.
base::JsonValue parse(std::string_view text) {
  auto v = base::read_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(base::JsonValue{});
}

TEST(GlmSchemaKeyRank, RankTable) {
  const std::pair<std::string_view, int> cases[] = {
      {"type", 0},  {"description", 1}, {"properties", 2}, {"required", 3}, {"items", 4},
      {"enum", 5},  {"additionalProperties", 6}, {"default", 7}, {"anyOf", 8}, {"oneOf", 9},
      {"allOf", 10}, {"Type", 11}, {"TYPE", 11}, {"types", 11}, {"typ", 11}, {"", 11},
      {"title", 11}, {"defaults", 11}, {"anyof", 11}, {"additionalproperties", 11}, {"descriptionX", 11},
  };
  for (const auto& [key, rank] : cases) EXPECT_EQ(glm_schema_key_rank(key), rank) << key;
}

struct SchemaCase {
  const char* name;
  const char* input;
  const char* expected;
};

// The lambda at the end of the instantiation turns each SchemaCase name into its test name.
class GlmSchemaText : public ::testing::TestWithParam<SchemaCase> {};

TEST_P(GlmSchemaText, WritesSortedCompactText) {
  EXPECT_EQ(write_glm_schema_text(parse(GetParam().input)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GlmSchemaText,
    ::testing::Values(
        SchemaCase{"ranked_first", R"({"properties":{},"type":"object","required":[]})",
                   R"({"type": "object", "properties": {}, "required": []})"},
        SchemaCase{"unknown_after_ranked_in_byte_order",
                   R"({"title":"t","format":"f","$schema":"s","type":"x"})",
                   R"({"type": "x", "$schema": "s", "format": "f", "title": "t"})"},
        SchemaCase{"case_sensitive", R"({"type":1,"TYPE":2,"Type":3,"a":4})",
                   R"({"type": 1, "TYPE": 2, "Type": 3, "a": 4})"},
        SchemaCase{"all_ranks_reversed",
                   R"({"zz":0,"allOf":[],"oneOf":[],"anyOf":[],"default":null,"additionalProperties":false,)"
                   R"("enum":[1],"items":{},"required":[],"properties":{},"description":"d","type":"t"})",
                   R"({"type": "t", "description": "d", "properties": {}, "required": [], "items": {}, "enum": [1], )"
                   R"("additionalProperties": false, "default": null, "anyOf": [], "oneOf": [], "allOf": [], "zz": 0})"},
        SchemaCase{"prefix_before_longer_key", R"({"ab":1,"a":2,"b":3})", R"({"a": 2, "ab": 1, "b": 3})"},
        SchemaCase{"one_key", R"({"z":1})", R"({"z": 1})"},
        SchemaCase{"empty_object", R"({})", R"({})"},
        SchemaCase{"empty_array", R"([])", R"([])"},
        SchemaCase{"escaped_quote", R"({"description":"say \"hi\"\n"})", R"({"description": "say \"hi\"\n"})"},
        SchemaCase{"non_ascii_key", "{\"caf\\u00e9\":1,\"b\":2}", "{\"b\": 2, \"caf\xc3\xa9\": 1}"},
        SchemaCase{"nested_properties",
                   R"({"type":"object","properties":{"zeta":{"type":"string","description":"z"},)"
                   R"("alpha":{"description":"a","type":"integer"},"description":{"type":"string"},"type":{"enum":["a"]}}})",
                   R"({"type": "object", "properties": {"type": {"enum": ["a"]}, "description": {"type": "string"}, )"
                   R"("alpha": {"type": "integer", "description": "a"}, "zeta": {"type": "string", "description": "z"}}})"},
        SchemaCase{"array_of_objects", R"([{"b":1,"a":2},{"type":"x","items":1}])",
                   R"([{"a": 2, "b": 1}, {"type": "x", "items": 1}])"},
        SchemaCase{"objects_inside_default_and_enum", R"({"default":{"y":1,"x":2},"enum":[{"q":1,"p":2}]})",
                   R"({"enum": [{"p": 2, "q": 1}], "default": {"x": 2, "y": 1}})"},
        SchemaCase{"scalars", R"([true,false,null,-3,18446744073709551615,1.5,1e20,"s"])",
                   R"([true, false, null, -3, 18446744073709551615, 1.5, 1e20, "s"])"}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes one "key": value entry per listed key, in the listed order; nested objects are still
// sorted, as x before y shows.
TEST(GlmSchemaObject, EntriesFollowTheGivenKeys) {
  const auto value = parse(R"({"b":{"y":1,"x":[2]},"a":"q\""})");
  // as_object() is dereferenced, so the parsed value must be an object.
  const auto entries = write_glm_schema_object(*value.as_object(), {"a", "b"});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], R"("a": "q\"")");
  EXPECT_EQ(entries[1], R"("b": {"x": [2], "y": 1})");
}

}  // namespace
}  // namespace druvo::formats::glm
