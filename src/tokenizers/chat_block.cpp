/*
 * Names the 60 chat-block ids. A lazily built table gives every id the default "unused_<id>", then
 * overwrites the ids listed in kNamed and marks which ids kept the default. Lookup by id indexes
 * the table. Lookup by name scans kNamed first, then parses an "unused_" number and accepts it
 * only for an id that kept its default name.
 */
#include "tokenizers/chat_block.h"

#include <array>
#include <string>

#include "base/panic.h"

namespace druvo::tokenizers {

namespace {

struct NamedId {
  TokenId id;
  std::string_view name;
};

// The named ids of the block; every other id from 200000 up is "unused_{id}".
constexpr NamedId kNamed[] = {
    {199998, "unused"},
    {199999, "endoftext"},
    {200000, "message_user"},
    {200001, "message_model"},
    {200002, "message_system"},
    {200003, "message_tool"},
    {200004, "content_text"},
    {200005, "content_image"},
    {200006, "content_model_end_sampling"},
    {200008, "content_thinking"},
    {200010, "end_message"},
    {200020, "content_audio_input"},
    {200022, "content_tool_error"},
    {200023, "audio"},
    {200024, "content_xml"},
    {200028, "begin_of_text"},
    {200043, "audio_end"},
    {200049, "content_invoke_tool_json"},
    {200057, "content_invoke_tool_text"},
};

struct Block {
  std::array<std::string, kChatBlockSize> names;
  // True for ids that kept the generated "unused_<id>" name; name lookup uses it to reject
  // "unused_" forms of named ids.
  std::array<bool, kChatBlockSize> unnamed{};
};

const Block& block() {
  // A function-local static is initialised once, even with concurrent first calls. Its strings
  // live until exit, so the returned string_views stay valid.
  static const Block b = [] {
    Block out;
    for (TokenId id = kChatBlockFirstId; id <= kChatBlockLastId; ++id) {
      out.names[id - kChatBlockFirstId] = "unused_" + std::to_string(id);
      out.unnamed[id - kChatBlockFirstId] = true;
    }
    // Must run after the default loop, so listed names replace the generated ones.
    for (const auto& n : kNamed) {
      out.names[n.id - kChatBlockFirstId] = std::string(n.name);
      out.unnamed[n.id - kChatBlockFirstId] = false;
    }
    return out;
  }();
  return b;
}

// An unsigned 32-bit decimal: an optional "+", then one or more digits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // A lone "+" becomes empty and is refused. Leading zeros parse normally, so "0200007" gives
  // 200007.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Accumulating in 64 bits lets the check catch overflow one digit at a time, before the value
    // passes the 32-bit range.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::string_view> public_special_name_by_id(TokenId id) {
  if (id < kChatBlockFirstId || id > kChatBlockLastId) return std::nullopt;
  return block().names[id - kChatBlockFirstId];
}

std::optional<TokenId> public_special_id_by_name(std::string_view name) {
  for (const auto& n : kNamed) {
    if (n.name == name) return n.id;
  }
  constexpr std::string_view kUnused = "unused_";
  // The strict size test requires at least one character after "unused_".
  if (name.size() > kUnused.size() && name.starts_with(kUnused)) {
    const auto number = parse_u32(name.substr(kUnused.size()));
    // "unused_200007" gives 200007. "unused_200001" is refused because 200001 is named
    // "message_model", and anything past 200057 is refused.
    if (number && *number >= 200000 && *number <= kChatBlockLastId && block().unnamed[*number - kChatBlockFirstId]) {
      return *number;
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string_view, TokenId>> public_chat_block_specials() {
  std::vector<std::pair<std::string_view, TokenId>> out;
  out.reserve(kChatBlockSize);
  // Ids are walked in ascending order, so the entries come out in id order.
  for (TokenId id = kChatBlockFirstId; id <= kChatBlockLastId; ++id) {
    auto name = public_special_name_by_id(id);
    if (!name) panic("every id in the chat block is a public special token");
    out.emplace_back(*name, id);
  }
  return out;
}

}  // namespace druvo::tokenizers
