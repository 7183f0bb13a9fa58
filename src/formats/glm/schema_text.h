#pragma once
// The text form of a tool's parameter schema in the GLM tool list: compact JSON with
// ", " and ": " separators whose object members are printed in a fixed key order
// (type, description, properties, required, items, enum, additionalProperties,
// default, anyOf, oneOf, allOf, then every other key in byte order), at every depth,
// so that the order of keys in the caller's schema does not change the prompt.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace druvo::formats::glm {

// 0 for "type" up to 10 for "allOf"; 11 for any other key (exact bytes, case-sensitive).
std::uint8_t glm_schema_key_rank(std::string_view key);

// The schema text of any JSON value.
std::string write_glm_schema_text(const base::JsonValue& value);

// One entry per key in the given order: the key as a JSON string literal, ": ", and
// the schema text of its value. Every key must be a member of `object`.
std::vector<std::string> write_glm_schema_object(const base::JsonObject& object,
                                                 const std::vector<std::string_view>& keys);

}  // namespace druvo::formats::glm
