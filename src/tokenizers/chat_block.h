#pragma once
// The chat block of the public o200k chat tokenizer: 60 special ids from 199998 to
// 200057, each with one bare name; the spelling of each is "<|" + name + "|>".
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizers/chat_tokenizer.h"

namespace druvo::tokenizers {

inline constexpr TokenId kChatBlockFirstId = 199998;
inline constexpr TokenId kChatBlockLastId = 200057;
inline constexpr std::size_t kChatBlockSize = kChatBlockLastId - kChatBlockFirstId + 1;

// The bare name of a chat-block id ("message_user", "unused_200007", ...), or nothing for
// any other id. The text lives for the whole process.
std::optional<std::string_view> public_special_name_by_id(TokenId id);

// The inverse over the 60 names. "unused_" followed by a decimal number (an optional "+"
// and leading zeros allowed) names the unnamed ids of the block.
std::optional<TokenId> public_special_id_by_name(std::string_view name);

// The 60 entries (bare name, id) in id order.
std::vector<std::pair<std::string_view, TokenId>> public_chat_block_specials();

}  // namespace druvo::tokenizers
