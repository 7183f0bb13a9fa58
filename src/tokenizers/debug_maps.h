#pragma once
// Debug forms of a tokenizer's name and spelling tables. The tables are hash maps, so
// their entries print sorted: the form never depends on hashing.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/debug_text.h"
#include "tokenizers/chat_tokenizer.h"

namespace druvo::tokenizers {

// {"text": id, ...}
template <class Map>
void append_sorted_text_id_map(std::string& out, const Map& map) {
  std::vector<std::pair<std::string_view, TokenId>> entries(map.begin(), map.end());
  std::sort(entries.begin(), entries.end());
  out += "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out += ", ";
    base::append_debug_quoted(out, entries[i].first);
    out += ": ";
    out += std::to_string(entries[i].second);
  }
  out += "}";
}

// {id: "text", ...}
template <class Map>
void append_sorted_id_text_map(std::string& out, const Map& map) {
  std::vector<std::pair<TokenId, std::string_view>> entries(map.begin(), map.end());
  std::sort(entries.begin(), entries.end());
  out += "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(entries[i].first);
    out += ": ";
    base::append_debug_quoted(out, entries[i].second);
  }
  out += "}";
}

}  // namespace druvo::tokenizers
