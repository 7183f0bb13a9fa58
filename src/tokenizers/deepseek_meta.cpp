/*
 * Parses the two DeepSeek metadata JSON documents with the base JSON record reader. Each record
 * names its fields in a kFields table, and read_json_record calls back with the field's index in
 * that table and a cursor at its value, so each callback picks its destination by that index.
 * Every reader returns the first JsonError unchanged, and a failed document yields no partial
 * metadata.
 */
#include "tokenizers/deepseek_meta.h"

#include <utility>

#include "base/json_record.h"

namespace druvo::tokenizers {

namespace {

using base::JsonCursor;
using base::JsonError;
using base::JsonRecordField;

// On failure out is left untouched and the reader's error is moved out.
std::expected<void, JsonError> read_string_into(JsonCursor& cursor, std::string& out) {
  auto s = cursor.read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  out = std::move(*s);
  return {};
}

std::expected<void, JsonError> read_added_token(JsonCursor& cursor, AddedToken& out) {
  // Index 0 is "id" and 1 is "content"; the callback reads any index other than 1 as the id.
  static constexpr JsonRecordField kFields[] = {{"id"}, {"content"}};
  return base::read_json_record(cursor, {"struct AddedToken", kFields},
                                [&out](std::size_t field, JsonCursor& value) -> std::expected<void, JsonError> {
                                  if (field == 1) return read_string_into(value, out.content);
                                  // The id must fit in 32 bits.
                                  auto id = base::read_json_u32(value);
                                  if (!id) return std::unexpected(std::move(id.error()));
                                  out.id = *id;
                                  return {};
                                });
}

std::expected<void, JsonError> read_token_list(JsonCursor& cursor, std::vector<AddedToken>& out) {
  return base::read_json_sequence(cursor,
                                  [&out](JsonCursor& element) { return read_added_token(element, out.emplace_back()); });
}

}  // namespace

std::expected<SpecialTokenMetadata, JsonError> read_deepseek_special_tokens(std::string_view text) {
  static constexpr JsonRecordField kFields[] = {{"v3"}, {"r1"}, {"v3_1"}, {"v4"}, {"v41"}};
  SpecialTokenMetadata meta;
  // The pointers follow kFields in order, so lists[field] picks the vector for that key;
  // reordering one array without the other files tokens under the wrong variant.
  std::vector<AddedToken>* lists[] = {&meta.v3, &meta.r1, &meta.v3_1, &meta.v4, &meta.v41};
  auto read = base::read_json_document(text, [&lists](JsonCursor& cursor) {
    return base::read_json_record(cursor, {"struct SpecialTokenMetadata", kFields},
                                  [&lists](std::size_t field, JsonCursor& value) {
                                    return read_token_list(value, *lists[field]);
                                  });
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return meta;
}

std::expected<SplitPatternMetadata, JsonError> read_deepseek_split_patterns(std::string_view text) {
  // With a single field the callback ignores the index: every value read is the v3 list.
  static constexpr JsonRecordField kFields[] = {{"v3"}};
  SplitPatternMetadata meta;
  auto read = base::read_json_document(text, [&meta](JsonCursor& cursor) {
    return base::read_json_record(cursor, {"struct SplitPatternMetadata", kFields},
                                  [&meta](std::size_t, JsonCursor& value) {
                                    return base::read_json_sequence(value, [&meta](JsonCursor& element) {
                                      // Patterns are appended in document order, which is the
                                      // order the stages run in.
                                      return read_string_into(element, meta.v3.emplace_back());
                                    });
                                  });
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return meta;
}

}  // namespace druvo::tokenizers
