/*
 * Prints a JSON schema value as compact text with ", " and ": " separators, reordering object keys
 * at every depth. glm_schema_key_rank gives eleven known keys a fixed rank and every other key the
 * next rank after them. append_sorted_object sorts the keys by bytes and then stably by rank,
 * while append_schema_text recurses through arrays and objects and hands scalars to
 * base::append_json. write_glm_schema_object prints chosen members in the caller's order instead.
 */
#include "formats/glm/schema_text.h"

#include <algorithm>

#include "base/json_write.h"
#include "base/panic.h"

namespace druvo::formats::glm {

namespace {

// One above the largest listed rank, so unknown keys sort after every known key.
constexpr std::uint8_t kOtherRank = 11;

struct RankedKey {
  std::string_view name;
  std::uint8_t rank;
};

// The ranked names grouped by length, so that a key is compared only against the
// names of its own length.
constexpr RankedKey kLen4[] = {{"type", 0}, {"enum", 5}};
constexpr RankedKey kLen5[] = {{"items", 4}, {"anyOf", 8}, {"oneOf", 9}, {"allOf", 10}};
constexpr RankedKey kLen7[] = {{"default", 7}};
constexpr RankedKey kLen8[] = {{"required", 3}};
constexpr RankedKey kLen10[] = {{"properties", 2}};
constexpr RankedKey kLen11[] = {{"description", 1}};
constexpr RankedKey kLen20[] = {{"additionalProperties", 6}};

template <std::size_t N>
std::uint8_t rank_in(const RankedKey (&names)[N], std::string_view key) {
  for (const auto& n : names) {
    if (n.name == key) return n.rank;
  }
  return kOtherRank;
}

void append_schema_text(std::string& out, const base::JsonValue& value);

void append_sorted_object(std::string& out, const base::JsonObject& object) {
  std::vector<std::string_view> keys;
  keys.reserve(object.size());
  for (const auto& member : object) keys.push_back(member.key);
  // Byte order comes first, and the stable sort by rank keeps it among equal ranks. Example: z,
  // type, a, description becomes type, description, a, z.
  if (keys.size() >= 2) {
    std::stable_sort(keys.begin(), keys.end());
    std::stable_sort(keys.begin(), keys.end(), [](std::string_view a, std::string_view b) {
      return glm_schema_key_rank(a) < glm_schema_key_rank(b);
    });
  }
  out.push_back('{');
  bool first = true;
  for (std::string_view key : keys) {
    if (!first) out += ", ";
    first = false;
    base::append_json_string(out, key);
    out += ": ";
    append_schema_text(out, *object.find(key));
  }
  out.push_back('}');
}

void append_schema_text(std::string& out, const base::JsonValue& value) {
  if (const auto* array = value.as_array()) {
    out.push_back('[');
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i != 0) out += ", ";
      append_schema_text(out, (*array)[i]);
    }
    out.push_back(']');
    return;
  }
  if (const auto* object = value.as_object()) {
    append_sorted_object(out, *object);
    return;
  }
  base::append_json(out, value);
}

}  // namespace

std::uint8_t glm_schema_key_rank(std::string_view key) {
  // Switching on length means most unknown keys are rejected without any string comparison.
  switch (key.size()) {
    case 4:
      return rank_in(kLen4, key);
    case 5:
      return rank_in(kLen5, key);
    case 7:
      return rank_in(kLen7, key);
    case 8:
      return rank_in(kLen8, key);
    case 10:
      return rank_in(kLen10, key);
    case 11:
      return rank_in(kLen11, key);
    case 20:
      return rank_in(kLen20, key);
    default:
      return kOtherRank;
  }
}

std::string write_glm_schema_text(const base::JsonValue& value) {
  std::string out;
  append_schema_text(out, value);
  return out;
}

std::vector<std::string> write_glm_schema_object(const base::JsonObject& object,
                                                 const std::vector<std::string_view>& keys) {
  std::vector<std::string> entries;
  entries.reserve(keys.size());
  for (std::string_view key : keys) {
    const base::JsonValue* value = object.find(key);
    // A key absent from the object panics instead of returning an error.
    if (value == nullptr) panic("GLM schema key is not a member of the object");
    std::string entry;
    base::append_json_string(entry, key);
    entry += ": ";
    append_schema_text(entry, *value);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace druvo::formats::glm
