/*
 * Reads the Kimi special-token metadata document into a Config. The top-level record's eos_token
 * and bos_token are read as strings, and its variants record is read as three maps from numeric id
 * keys to spellings. Each record field is matched by its index in a static field table, and those
 * indices must stay in the same order as the lambdas that dispatch on them.
 */
#include "tokenizers/kimi_meta.h"

#include <utility>

#include "base/json_record.h"

namespace druvo::tokenizers {

namespace {

using base::JsonCursor;
using base::JsonError;
using base::JsonRecordField;

std::expected<void, JsonError> read_string_into(JsonCursor& cursor, std::string& out) {
  auto s = cursor.read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  // out is written only after the string has been read, so a failed read leaves the previous value
  // in place.
  out = std::move(*s);
  return {};
}

std::expected<void, JsonError> read_id_map(JsonCursor& cursor, KimiIdMap& out) {
  // out[id] creates the entry before the value is read; a failure then aborts the whole document,
  // so that empty entry is never returned.
  return base::read_json_u32_key_map(
      cursor, [&out](std::uint32_t id, JsonCursor& value) { return read_string_into(value, out[id]); });
}

std::expected<void, JsonError> read_variants(JsonCursor& cursor, VariantConfigs& out) {
  static constexpr JsonRecordField kFields[] = {{"k2_base"}, {"k2_thinking"}, {"k2_5"}};
  return base::read_json_record(cursor, {"struct VariantConfigs", kFields},
                                [&out](std::size_t field, JsonCursor& value) {
                                  // Indices follow kFields: 0 is k2_base, 1 is k2_thinking, and
                                  // any other index is k2_5. Reordering kFields without changing
                                  // this line would put the maps in the wrong fields.
                                  KimiIdMap& map = field == 0 ? out.k2_base : field == 1 ? out.k2_thinking : out.k2_5;
                                  return read_id_map(value, map);
                                });
}

}  // namespace

std::expected<Config, JsonError> read_kimi_config(std::string_view text) {
  static constexpr JsonRecordField kFields[] = {{"eos_token"}, {"bos_token"}, {"variants"}};
  Config config;
  auto read = base::read_json_document(text, [&config](JsonCursor& cursor) {
    return base::read_json_record(cursor, {"struct Config", kFields},
                                  [&config](std::size_t field, JsonCursor& value) -> std::expected<void, JsonError> {
                                    if (field == 0) return read_string_into(value, config.eos_token);
                                    if (field == 1) return read_string_into(value, config.bos_token);
                                    return read_variants(value, config.variants);
                                  });
  });
  // Config is returned only when the whole document was read; on any error the partly filled
  // config is discarded.
  if (!read) return std::unexpected(std::move(read.error()));
  return config;
}

}  // namespace druvo::tokenizers
