#pragma once
// Lookups over a tokenizer's special-token tables: the aliases (every spelling and every
// bare name to its id), and the names and the spellings by id. The DeepSeek and Kimi
// tokenizers keep such tables and answer their special-token methods through these.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizers/chat_tokenizer.h"

namespace druvo::tokenizers {

// The id of a spelling or bare name; special_token_not_found naming it when the aliases
// do not hold it.
template <class TextIdMap>
TokResult<TokenId> special_id(const TextIdMap& aliases, std::string_view name) {
  auto it = aliases.find(name);
  if (it == aliases.end()) return std::unexpected(TokenizerError::special_token_not_found(std::string(name)));
  return it->second;
}

// The text (name or spelling) an id table holds for `id`; nothing when it holds none.
template <class IdTextMap>
std::optional<std::string_view> special_text(const IdTextMap& table, TokenId id) {
  auto it = table.find(id);
  if (it == table.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Every name of the table, in the table's order.
template <class IdTextMap>
std::vector<std::string> special_names(const IdTextMap& names_by_id) {
  std::vector<std::string> names;
  names.reserve(names_by_id.size());
  for (const auto& [id, name] : names_by_id) names.push_back(name);
  return names;
}

}  // namespace druvo::tokenizers
