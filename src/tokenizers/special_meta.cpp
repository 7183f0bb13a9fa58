/*
 * Reads the embedded JSON documents on special tokens and split patterns into typed records.
 * read_document hands the root cursor to one record reader. Each record reader calls
 * read_json_record with a fixed table of field names and gets back the index of the field it
 * meets, which picks a nested reader for a string, an id-keyed map or a sequence. The read_* entry
 * points return the raw JsonError. The parse_* ones turn it into a DATA_LOSS status with one
 * context line through as_status.
 */
#include "tokenizers/special_meta.h"

#include <utility>

#include "base/json_record.h"
#include "tokenizers/vocab_embed.h"

namespace druvo::tokenizers {

namespace {

using base::JsonCursor;
using base::JsonError;
using base::JsonRecordField;
using Read = std::expected<void, JsonError>;

Read read_text(JsonCursor& cursor, std::string& out) {
  auto text = cursor.read_string();
  if (!text) return std::unexpected(std::move(text.error()));
  out = std::move(*text);
  return {};
}

Read read_id_map(JsonCursor& cursor, SpecialIdMap& out) {
  // Keys come through read_json_u32_key_map as unsigned 32-bit ids, and each value must be a JSON
  // string.
  return base::read_json_u32_key_map(cursor, [&out](std::uint32_t id, JsonCursor& value) -> Read {
    auto text = value.read_string();
    if (!text) return std::unexpected(std::move(text.error()));
    out.insert_or_assign(id, std::move(*text));  // a repeated id keeps its last spelling
    return {};
  });
}

Read read_variant_configs(JsonCursor& cursor, VariantConfigs& out) {
  static constexpr JsonRecordField kFields[] = {{"k2_base"}, {"k2_thinking"}, {"k2_5"}};
  return base::read_json_record(cursor, {"struct VariantConfigs", kFields},
                                [&out](std::size_t field, JsonCursor& value) {
                                  // The field index picks the map, so this array must stay in the
                                  // order of kFields: 0 is k2_base, 1 is k2_thinking, 2 is k2_5.
                                  SpecialIdMap* maps[] = {&out.k2_base, &out.k2_thinking,
                                                          &out.k2_5};
                                  return read_id_map(value, *maps[field]);
                                });
}

Read read_config(JsonCursor& cursor, Config& out) {
  static constexpr JsonRecordField kFields[] = {{"eos_token"}, {"bos_token"}, {"variants"}};
  return base::read_json_record(cursor, {"struct Config", kFields},
                                [&out](std::size_t field, JsonCursor& value) -> Read {
                                  // Indexes 0 and 1 fill the two token strings, and the default
                                  // branch covers the third field, variants.
                                  switch (field) {
                                    case 0:
                                      return read_text(value, out.eos_token);
                                    case 1:
                                      return read_text(value, out.bos_token);
                                    default:
                                      return read_variant_configs(value, out.variants);
                                  }
                                });
}

Read read_added_token(JsonCursor& cursor, AddedToken& out) {
  static constexpr JsonRecordField kFields[] = {{"id"}, {"content"}};
  return base::read_json_record(cursor, {"struct AddedToken", kFields},
                                [&out](std::size_t field, JsonCursor& value) -> Read {
                                  // Index 1 is content, and the other index, 0, is read as an
                                  // unsigned 32-bit id.
                                  if (field == 1) return read_text(value, out.content);
                                  auto id = base::read_json_u32(value);
                                  if (!id) return std::unexpected(std::move(id.error()));
                                  out.id = *id;
                                  return {};
                                });
}

Read read_added_tokens(JsonCursor& cursor, std::vector<AddedToken>& out) {
  // Clearing first leaves only this sequence's elements in the list. emplace_back adds a default
  // AddedToken that the element reader fills in place, so after a failing element that partly
  // filled entry stays at the end.
  out.clear();
  return base::read_json_sequence(cursor, [&out](JsonCursor& element) {
    return read_added_token(element, out.emplace_back());
  });
}

Read read_special_token_metadata(JsonCursor& cursor, SpecialTokenMetadata& out) {
  static constexpr JsonRecordField kFields[] = {{"v3"}, {"r1"}, {"v3_1"}, {"v4"}, {"v41"}};
  return base::read_json_record(cursor, {"struct SpecialTokenMetadata", kFields},
                                [&out](std::size_t field, JsonCursor& value) {
                                  // Indexed by field position, in the same order as kFields: v3,
                                  // r1, v3_1, v4, v41.
                                  std::vector<AddedToken>* lists[] = {&out.v3, &out.r1, &out.v3_1,
                                                                      &out.v4, &out.v41};
                                  return read_added_tokens(value, *lists[field]);
                                });
}

Read read_split_pattern_metadata(JsonCursor& cursor, SplitPatternMetadata& out) {
  static constexpr JsonRecordField kFields[] = {{"v3"}};
  return base::read_json_record(
      cursor, {"struct SplitPatternMetadata", kFields}, [&out](std::size_t, JsonCursor& value) {
        // The table has one field, so the index is ignored; the list is cleared so that it holds
        // only this sequence's strings.
        out.v3.clear();
        return base::read_json_sequence(value, [&out](JsonCursor& element) {
          return read_text(element, out.v3.emplace_back());
        });
      });
}

// Reads a whole document into a record of type T with `read`.
template <class T, class ReadRecord>
std::expected<T, JsonError> read_document(std::string_view document, ReadRecord read) {
  // The record is filled in place through the reader's reference and returned only when the whole
  // document reads without error.
  T record;
  auto done = base::read_json_document(
      document, [&record, &read](JsonCursor& cursor) { return read(cursor, record); });
  if (!done) return std::unexpected(std::move(done.error()));
  return record;
}

// A reader's failure as a build reports it: DATA_LOSS, the reader's text, one context.
template <class T>
base::StatusOr<T> as_status(std::expected<T, JsonError> read, std::string_view context,
                            std::source_location where = std::source_location::current()) {
  if (read) return std::move(*read);
  // The error takes DATA_LOSS and a copy of the context. `where` defaults to the call site, which
  // is the parse_* function that called as_status.
  return std::unexpected(
      read.error().to_status(base::CanonicalCode::DataLoss).add_context(std::string(context), where));
}

}  // namespace

// Each read_* entry point pairs one record type with its record reader through read_document.
std::expected<Config, JsonError> read_kimi_special_tokens(std::string_view document) {
  return read_document<Config>(document, read_config);
}

std::expected<SpecialTokenMetadata, JsonError> read_deepseek_special_tokens(
    std::string_view document) {
  return read_document<SpecialTokenMetadata>(document, read_special_token_metadata);
}

std::expected<SplitPatternMetadata, JsonError> read_deepseek_split_patterns(
    std::string_view document) {
  return read_document<SplitPatternMetadata>(document, read_split_pattern_metadata);
}

base::StatusOr<Config> parse_kimi_special_tokens(std::string_view document) {
  return as_status(read_kimi_special_tokens(document),
                   "parsing embedded Kimi special-token metadata");
}

base::StatusOr<SpecialTokenMetadata> parse_deepseek_special_tokens(std::string_view document) {
  return as_status(read_deepseek_special_tokens(document),
                   "parsing embedded DeepSeek special-token metadata");
}

base::StatusOr<SplitPatternMetadata> parse_deepseek_split_patterns(std::string_view document) {
  return as_status(read_deepseek_split_patterns(document),
                   "parsing embedded DeepSeek split patterns");
}

// Each of the three returns a view of one embedded blob, chosen by its EmbeddedBlob kind.
std::string_view embedded_kimi_special_tokens() {
  return embedded_blob(EmbeddedBlob::KimiSpecialTokens);
}

std::string_view embedded_deepseek_special_tokens() {
  return embedded_blob(EmbeddedBlob::DeepSeekSpecialTokens);
}

std::string_view embedded_deepseek_split_patterns() {
  return embedded_blob(EmbeddedBlob::DeepSeekSplitPatterns);
}

}  // namespace druvo::tokenizers
