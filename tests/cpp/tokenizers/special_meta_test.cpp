/*
 * Tests the embedded Kimi and DeepSeek metadata documents and the JSON readers for them. The
 * read_* functions give a bare reader error whose text is a message with its line and column. The
 * parse_* functions turn that same message into a DataLoss Status that carries one context naming
 * the document. The first group pins the byte sizes, list sizes and chosen entries of the embedded
 * documents. The second group pins the reading rules: ignored extra keys, missing and duplicate
 * fields, the array form of records, text after the value, exact rejection messages with columns,
 * repeated id keys and the nesting limit.
 */
#include "tokenizers/special_meta.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>

namespace druvo::tokenizers {
namespace {

using base::CanonicalCode;

// "｜" (U+FF5C) and "▁" (U+2581) as they appear in the DeepSeek spellings.
#define BAR "\xEF\xBD\x9C"
#define LOW "\xE2\x96\x81"

// Replaces only the first occurrence of from. If from is missing, it records a failure and returns
// the text unchanged, so the test goes on reading the unedited document.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// ------------------------------------------------------------------------ the documents

TEST(EmbeddedSpecialMeta, DocumentSizes) {
  // Expected byte sizes of the embedded documents, so any edit to one of them changes its size and
  // fails here.
  const std::pair<std::string_view, std::size_t> docs[] = {
      {embedded_kimi_special_tokens(), 1'614},
      {embedded_deepseek_special_tokens(), 294'712},
      {embedded_deepseek_split_patterns(), 202},
  };
  for (const auto& [doc, size] : docs) {
    EXPECT_EQ(doc.size(), size);
    // Asserted before the index checks below, because doc[doc.size() - 2] needs at least two
    // bytes.
    ASSERT_GE(doc.size(), 2u);
    EXPECT_EQ(doc.back(), '\n');  // one line feed, nothing else outside the value
    EXPECT_EQ(doc.front(), '{');
    // Together with the line feed check, this shows the value is a single object that closes just
    // before the final line feed.
    EXPECT_EQ(doc[doc.size() - 2], '}');
  }
}

TEST(EmbeddedSpecialMeta, KimiTable) {
  auto config = parse_kimi_special_tokens(embedded_kimi_special_tokens());
  ASSERT_TRUE(config.has_value()) << config.error().to_text();
  EXPECT_EQ(config->eos_token, "[EOS]");
  EXPECT_EQ(config->bos_token, "[BOS]");
  const VariantConfigs& v = config->variants;
  // The nesting checks below mean that k2_thinking adds 2 ids to k2_base (17 to 19) and k2_5 adds
  // 4 more (19 to 23).
  EXPECT_EQ(v.k2_base.size(), 17u);
  EXPECT_EQ(v.k2_thinking.size(), 19u);
  EXPECT_EQ(v.k2_5.size(), 23u);
  EXPECT_EQ(v.k2_base.at(163584), "[BOS]");
  EXPECT_EQ(v.k2_base.at(163586), "<|im_end|>");
  EXPECT_EQ(v.k2_base.at(163601), "<|im_middle|>");
  EXPECT_EQ(v.k2_base.at(163839), "[PAD]");
  // Id 163606 first appears in k2_thinking, and 163602 first appears in k2_5, which shows which
  // variant adds which id.
  EXPECT_FALSE(v.k2_base.contains(163606));
  EXPECT_EQ(v.k2_thinking.at(163606), "<think>");
  EXPECT_EQ(v.k2_thinking.at(163607), "</think>");
  EXPECT_FALSE(v.k2_thinking.contains(163602));
  EXPECT_EQ(v.k2_5.at(163602), "<|media_begin|>");
  EXPECT_EQ(v.k2_5.at(163605), "<|media_pad|>");
  // Every map is contained in the next, with the same spellings.
  for (const auto& [id, spelling] : v.k2_base) EXPECT_EQ(v.k2_thinking.at(id), spelling);
  for (const auto& [id, spelling] : v.k2_thinking) EXPECT_EQ(v.k2_5.at(id), spelling);
  // Every k2_5 id, and so every id in the smaller maps, lies between 163584 and 163839, both ends
  // included. These are the lowest and highest ids pinned above.
  for (const auto& [id, spelling] : v.k2_5) {
    EXPECT_GE(id, 163584u);
    EXPECT_LE(id, 163839u);
  }
}

// Linear search that returns the first token with this id, or null if there is none.
const AddedToken* find_id(const std::vector<AddedToken>& list, std::uint32_t id) {
  for (const AddedToken& token : list) {
    if (token.id == id) return &token;
  }
  return nullptr;
}

// A missing id shows up as "<absent>", so a failed comparison prints something readable.
std::string spelling(const std::vector<AddedToken>& list, std::uint32_t id) {
  const AddedToken* token = find_id(list, id);
  return token != nullptr ? token->content : "<absent>";
}

TEST(EmbeddedSpecialMeta, DeepSeekLists) {
  auto meta = parse_deepseek_special_tokens(embedded_deepseek_special_tokens());
  ASSERT_TRUE(meta.has_value()) << meta.error().to_text();
  // v3, r1 and v3_1 have 818 entries each, and v4 and v41 have 1283 each.
  const std::pair<const std::vector<AddedToken>*, std::size_t> sizes[] = {
      {&meta->v3, 818}, {&meta->r1, 818}, {&meta->v3_1, 818}, {&meta->v4, 1283}, {&meta->v41, 1283}};
  for (const auto& [list, size] : sizes) {
    EXPECT_EQ(list->size(), size);
    for (std::size_t i = 1; i < list->size(); ++i) {
      // Strictly increasing ids show both that the list is sorted and that no id appears twice.
      EXPECT_LT((*list)[i - 1].id, (*list)[i].id) << "sorted, no id twice";
    }
    EXPECT_EQ(spelling(*list, 0), "<" BAR "begin" LOW "of" LOW "sentence" BAR ">");
    EXPECT_EQ(spelling(*list, 2), "<" BAR LOW "pad" LOW BAR ">");
    EXPECT_EQ(spelling(*list, 128000), "<" BAR "place" LOW "holder" LOW "no" LOW "0" BAR ">");
    EXPECT_EQ(spelling(*list, 128805), "<|EOT|>");
    EXPECT_EQ(spelling(*list, 128814), "<" BAR "tool" LOW "sep" BAR ">");
    // Id 3 is missing from every list, so ids do not run without gaps from 0.
    EXPECT_EQ(find_id(*list, 3), nullptr);
  }
  // Id 128799 has a different spelling in some lists: a placeholder in v3, "</think>" in r1 and
  // v3_1.
  EXPECT_EQ(spelling(meta->v3, 128799), "<" BAR "place" LOW "holder" LOW "no" LOW "799" BAR ">");
  EXPECT_EQ(spelling(meta->r1, 128798), "<think>");
  EXPECT_EQ(spelling(meta->r1, 128799), "</think>");
  EXPECT_EQ(spelling(meta->r1, 128797), "<" BAR "place" LOW "holder" LOW "no" LOW "797" BAR ">");
  EXPECT_EQ(spelling(meta->v3_1, 128796), "<" BAR "search" LOW "begin" BAR ">");
  EXPECT_EQ(spelling(meta->v3_1, 128797), "<" BAR "search" LOW "end" BAR ">");
  EXPECT_EQ(spelling(meta->v3_1, 128799), "</think>");

  EXPECT_EQ(spelling(meta->v4, 128799), "<" BAR "place" LOW "holder" LOW "no" LOW "799" BAR ">");
  EXPECT_EQ(spelling(meta->v4, 128825), BAR "DSML" BAR);
  EXPECT_EQ(spelling(meta->v4, 128841), "</dsml:");
  EXPECT_EQ(spelling(meta->v4, 128846), "<" BAR "end_of_query" BAR ">");
  EXPECT_EQ(spelling(meta->v4, 128847), "<|place_holder_mm_span_0021|>");
  EXPECT_EQ(spelling(meta->v4, 129261), "<|place_holder_mm_span_0435|>");
  EXPECT_EQ(spelling(meta->v4, 129264), "<" BAR "image2" BAR ">");
  EXPECT_EQ(spelling(meta->v4, 129265), "<" BAR "/table>" BAR);
  EXPECT_EQ(spelling(meta->v4, 129279), "<" BAR "image" BAR ">");

  // v41 has as many entries as v4 but differs from it at 128799 and from 129263 onward.
  EXPECT_EQ(spelling(meta->v41, 128799), "<" BAR "System" BAR ">");
  EXPECT_EQ(spelling(meta->v41, 129263), "<" BAR "rl_image_start" BAR ">");
  EXPECT_EQ(spelling(meta->v41, 129264), "<" BAR "deepseek_image" BAR ">");
  EXPECT_EQ(spelling(meta->v41, 129265), "<|place_holder_mm_span_0436|>");
  EXPECT_EQ(spelling(meta->v41, 129270), "<|place_holder_mm_span_0441|>");
  EXPECT_EQ(spelling(meta->v41, 129271), "<" BAR "/polygon" BAR ">");
  EXPECT_EQ(spelling(meta->v41, 129278), "<" BAR "ref" BAR ">");
  EXPECT_EQ(spelling(meta->v41, 129279), "<|place_holder_mm_span_0442|>");
}

TEST(EmbeddedSpecialMeta, DeepSeekSplitPatterns) {
  auto meta = parse_deepseek_split_patterns(embedded_deepseek_split_patterns());
  ASSERT_TRUE(meta.has_value()) << meta.error().to_text();
  // The third pattern is joined from raw and plain literals. The plain parts put real CR and LF
  // bytes inside the character classes, while the raw parts keep the backslashes literal.
  const std::vector<std::string> expected = {
      R"(\p{N}{1,3})",
      "[\xE4\xB8\x80-\xE9\xBE\xA5\xE3\x81\x80-\xE3\x82\x9F\xE3\x82\xA0-\xE3\x83\xBF]+",
      R"([!"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+)"
      "|[^\r\n"
      R"(\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+[)"
      "\r\n]*|"
      R"(\s*[)"
      "\r\n"
      R"(]+|\s+(?!\S)|\s+)",
  };
  EXPECT_EQ(meta->v3, expected);
}

// ------------------------------------------------------------------------ reading rules

TEST(SpecialMetaReading, ExtraRecordKeyIsIgnored) {
  // Uses the bare reader so that its results can be compared directly.
  const std::string doc(embedded_kimi_special_tokens());
  auto plain = read_kimi_special_tokens(doc);
  ASSERT_TRUE(plain.has_value());
  // The inner edit adds an unknown variant "k3" whose value mixes an id key with an array of
  // objects. The outer edit puts a "note" key holding null at the start of the record. Both must
  // be skipped, so the result equals the plain reading.
  const std::string extended = replace_once(
      replace_once(doc, "\"variants\":{", "\"variants\":{\"k3\":{\"1\":\"x\",\"y\":[{}]},"),
      "{\"eos_token\"", "{\"note\":null,\"eos_token\"");
  auto read = read_kimi_special_tokens(extended);
  ASSERT_TRUE(read.has_value()) << read.error().to_text();
  EXPECT_EQ(*read, *plain);
}

TEST(SpecialMetaReading, ExtraIdMapKeyIsOneMoreId) {
  // Inside an id map, an extra key is not skipped. It is read as id 5, so k2_base grows from 17 to
  // 18 entries.
  const std::string doc =
      replace_once(std::string(embedded_kimi_special_tokens()), "\"k2_base\":{", "\"k2_base\":{\"5\":\"x\",");
  auto read = read_kimi_special_tokens(doc);
  ASSERT_TRUE(read.has_value()) << read.error().to_text();
  EXPECT_EQ(read->variants.k2_base.size(), 18u);
  EXPECT_EQ(read->variants.k2_base.at(5), "x");
}

TEST(SpecialMetaReading, MissingBosTokenIsDataLossWithContext) {
  const std::string doc =
      replace_once(std::string(embedded_kimi_special_tokens()), "\"bos_token\":\"[BOS]\",", "");
  // The missing field is reported at the closing brace. The document is one line, so that brace at
  // zero-based index size - 2 sits at column size - 1.
  const std::string message =
      fmt::format("missing field `bos_token` at line 1 column {}", doc.size() - 1);
  auto read = read_kimi_special_tokens(doc);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().to_text(), message);

  // The parse_ form must carry the same message, with DataLoss and a single context whose location
  // points into special_meta.cpp.
  auto parsed = parse_kimi_special_tokens(doc);
  ASSERT_FALSE(parsed.has_value());
  const base::Status& status = parsed.error();
  EXPECT_EQ(status.canonical(), CanonicalCode::DataLoss);
  EXPECT_EQ(status.message(), message);
  ASSERT_EQ(status.contexts().size(), 1u);
  EXPECT_EQ(status.contexts()[0].message, "parsing embedded Kimi special-token metadata");
  EXPECT_TRUE(status.contexts()[0].location.starts_with("src/tokenizers/special_meta.cpp:"));
  // to_text writes the canonical name and the message first, then an indented "at" line for each
  // context.
  EXPECT_TRUE(status.to_text().starts_with("DATA_LOSS: " + message + "\n  at src/tokenizers/"));
}

TEST(SpecialMetaReading, EachDocumentHasItsContext) {
  auto deepseek = parse_deepseek_special_tokens("{}");
  ASSERT_FALSE(deepseek.has_value());
  EXPECT_EQ(deepseek.error().canonical(), CanonicalCode::DataLoss);
  // "{}" fails at its closing brace, column 2, and the first missing field it names is v3.
  EXPECT_EQ(deepseek.error().message(), "missing field `v3` at line 1 column 2");
  ASSERT_EQ(deepseek.error().contexts().size(), 1u);
  EXPECT_EQ(deepseek.error().contexts()[0].message,
            "parsing embedded DeepSeek special-token metadata");

  // The object is never closed. The error is placed at the end of the 11-byte text, so it reports
  // column 11.
  auto patterns = parse_deepseek_split_patterns("{\"v3\":[\"a\"]");
  ASSERT_FALSE(patterns.has_value());
  EXPECT_EQ(patterns.error().canonical(), CanonicalCode::DataLoss);
  EXPECT_EQ(patterns.error().message(), "EOF while parsing an object at line 1 column 11");
  ASSERT_EQ(patterns.error().contexts().size(), 1u);
  EXPECT_EQ(patterns.error().contexts()[0].message, "parsing embedded DeepSeek split patterns");
}

TEST(SpecialMetaReading, AddedTokenArrayForm) {
  const std::string object_form =
      R"({"v3":[{"id":0,"content":"<)" BAR "begin" LOW "of" LOW "sentence" BAR
      R"(>"}],"r1":[],"v3_1":[],"v4":[],"v41":[]})";
  // Holds the same token as the object form, written as an [id, content] pair, and both readings
  // must be equal.
  const std::string array_form =
      R"({"v3":[[0,"<)" BAR "begin" LOW "of" LOW "sentence" BAR R"(>"]],"r1":[],"v3_1":[],"v4":[],"v41":[]})";
  auto a = read_deepseek_special_tokens(object_form);
  auto b = read_deepseek_special_tokens(array_form);
  ASSERT_TRUE(a.has_value()) << a.error().to_text();
  ASSERT_TRUE(b.has_value()) << b.error().to_text();
  EXPECT_EQ(*a, *b);
  ASSERT_EQ(b->v3.size(), 1u);
  EXPECT_EQ(b->v3[0].id, 0u);

  // The whole record in array form, too.
  auto c = read_deepseek_special_tokens(R"([[[0,"x"]],[],[],[],[[7,"y"]]])");
  ASSERT_TRUE(c.has_value()) << c.error().to_text();
  EXPECT_EQ(c->v41, (std::vector<AddedToken>{{7, "y"}}));
}

TEST(SpecialMetaReading, DeepSeekDocumentFollowedByWhiteSpaceOrNot) {
  const std::string doc(embedded_deepseek_special_tokens());
  // White space after the value is accepted: a space, a tab, CR LF or an extra line feed.
  for (const char* tail : {"", " ", "\t", "\r\n", "\n\n"}) {
    auto read = read_deepseek_special_tokens(doc + tail);
    EXPECT_TRUE(read.has_value()) << "tail " << tail << ": " << read.error().to_text();
  }
  // Anything other than white space after the value is rejected, even after a line feed.
  for (const char* tail : {"x", "{}", "0", "\n,"}) {
    auto read = read_deepseek_special_tokens(doc + tail);
    ASSERT_FALSE(read.has_value()) << "tail " << tail;
    EXPECT_TRUE(read.error().message == "trailing characters") << read.error().to_text();
  }
}

struct RejectCase {
  std::string name;
  // Selects the reader that read_error calls.
  int document;  // 0 Kimi, 1 DeepSeek special tokens, 2 split patterns
  std::string text;
  std::string error;
};

// Returns "read" when the reader accepts the text, so a case that is wrongly accepted fails with a
// readable message.
std::string read_error(int document, const std::string& text) {
  switch (document) {
    case 0: {
      auto r = read_kimi_special_tokens(text);
      return r ? "read" : r.error().to_text();
    }
    case 1: {
      auto r = read_deepseek_special_tokens(text);
      return r ? "read" : r.error().to_text();
    }
    default: {
      auto r = read_deepseek_split_patterns(text);
      return r ? "read" : r.error().to_text();
    }
  }
}

// A 52-byte prefix, so in the Kimi rows a value placed right after it starts at column 53; "7}"
// fails at exactly that column.
const char* kKimiHead = R"({"eos_token":"[EOS]","bos_token":"[BOS]","variants":)";

class SpecialMetaRejects : public ::testing::TestWithParam<RejectCase> {};

// The whole error text, with its line and column, must match exactly.
TEST_P(SpecialMetaRejects, WithMessageAndPosition) {
  EXPECT_EQ(read_error(GetParam().document, GetParam().text), GetParam().error);
}

// The last argument names each test instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Documents, SpecialMetaRejects,
    ::testing::Values(
        RejectCase{"LetterKey", 0,
                   std::string(kKimiHead) + R"({"k2_base":{"abc":"x"},"k2_thinking":{},"k2_5":{}}})",
                   "invalid value: expected key to be a number in quotes at line 1 column 70"},
        RejectCase{"KeyTooLarge", 0,
                   std::string(kKimiHead) + R"({"k2_base":{"4294967296":"x"},"k2_thinking":{},"k2_5":{}}})",
                   "invalid value: integer `4294967296`, expected u32 at line 1 column 77"},
        RejectCase{"SpellingNotText", 0,
                   std::string(kKimiHead) + R"({"k2_base":{"1":2},"k2_thinking":{},"k2_5":{}}})",
                   "invalid type: integer `2`, expected a string at line 1 column 69"},
        RejectCase{"VariantsNotRecord", 0, std::string(kKimiHead) + "7}",
                   "invalid type: integer `7`, expected struct VariantConfigs at line 1 column 53"},
        RejectCase{"MapNotObject", 0,
                   std::string(kKimiHead) + R"({"k2_base":[],"k2_thinking":{},"k2_5":{}}})",
                   "invalid type: sequence, expected a map at line 1 column 64"},
        RejectCase{"MissingVariant", 0, std::string(kKimiHead) + R"({"k2_base":{},"k2_5":{}}})",
                   "missing field `k2_thinking` at line 1 column 76"},
        RejectCase{"DuplicateField", 0, R"({"eos_token":"a","eos_token":"b"})",
                   "duplicate field `eos_token` at line 1 column 29"},
        RejectCase{"TooFewInArray", 1, R"({"v3":[[0]],"r1":[],"v3_1":[],"v4":[],"v41":[]})",
                   "invalid length 1, expected struct AddedToken with 2 elements at line 1 column 10"},
        RejectCase{"TooManyInArray", 2, R"([[],[]])",
                   "invalid length 2, expected struct SplitPatternMetadata with 1 element at line 1 "
                   "column 7"},
        RejectCase{"RecordNotObject", 2, R"("x")",
                   "invalid type: string \"x\", expected struct SplitPatternMetadata at line 1 column 3"},
        RejectCase{"ListNotArray", 2, R"({"v3":"x"})",
                   "invalid type: string \"x\", expected a sequence at line 1 column 9"},
        RejectCase{"PatternNotText", 2, R"({"v3":[1]})",
                   "invalid type: integer `1`, expected a string at line 1 column 8"},
        RejectCase{"IdAsText", 1, R"({"v3":[{"id":"1","content":"a"}]})",
                   "invalid type: string \"1\", expected u32 at line 1 column 16"},
        RejectCase{"NegativeId", 1, R"({"v3":[{"id":-1,"content":"a"}]})",
                   "invalid value: integer `-1`, expected u32 at line 1 column 15"},
        RejectCase{"ListsNotObject", 1, R"({"v3":{}})",
                   "invalid type: map, expected a sequence at line 1 column 7"},
        RejectCase{"TrailingCharacters", 2, "{\"v3\":[]}\nx",
                   "trailing characters at line 2 column 1"}),
    [](const auto& info) { return info.param.name; });

// Repeating an id key inside a map is accepted, unlike a repeated record field, which
// DuplicateField rejects. Id 0 is accepted too.
TEST(SpecialMetaReading, IdMapKeys) {
  auto read = read_kimi_special_tokens(
      std::string(kKimiHead) +
      R"({"k2_base":{"163584":"[A]","163584":"[B]"},"k2_thinking":{"0":"z"},"k2_5":{}}})");
  ASSERT_TRUE(read.has_value()) << read.error().to_text();
  EXPECT_EQ(read->variants.k2_base, (SpecialIdMap{{163584, "[B]"}}));  // the last one wins
  EXPECT_EQ(read->variants.k2_thinking, (SpecialIdMap{{0, "z"}}));
  EXPECT_TRUE(read->variants.k2_5.empty());
}

TEST(SpecialMetaReading, NestingLimit) {
  // The record is the first level; a skipped value may take levels 2 to 127.
  auto nested = [](int levels) {
    return "{\"skip\":" + std::string(levels, '[') + std::string(levels, ']') + ",\"v3\":[]}";
  };
  // nested(126) makes the record plus 126 arrays, 127 levels in all, which fits. nested(127)
  // reaches 128 levels and is rejected.
  auto fits = read_deepseek_split_patterns(nested(126));
  EXPECT_TRUE(fits.has_value()) << fits.error().to_text();
  auto too_deep = read_deepseek_split_patterns(nested(127));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace druvo::tokenizers
