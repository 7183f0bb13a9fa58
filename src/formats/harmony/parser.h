#pragma once
// The streaming parser of the Harmony format: sampled token ids back into messages.
// Special tokens are recognised by bare name ("start", "channel", "message", "end",
// "call", "return", "endoftext"); their ids are never needed.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/chat_parser.h"
#include "chat/parse.h"
#include "chat/streaming_utf8.h"
#include "tokenizers/chat_tokenizer.h"

namespace druvo::formats::harmony {

using chat::ParseError;
using chat::ParseResult;
using tokenizers::TokenId;

// What a message body holds: "text", "thinking" or "invoke_tool_json".
enum class HarmonyBodyKind : std::uint8_t { Text, Thinking, InvokeToolJson };
std::string_view harmony_body_kind_text(HarmonyBodyKind kind);

// Between [start] (or the previous message) and [channel].
struct HarmonyHeaderPhase {
  std::vector<TokenId> header_tokens;
};
// Between [channel] and [message].
struct HarmonyAfterChannelPhase {
  std::vector<TokenId> header_tokens;
  std::vector<TokenId> channel_tokens;
};
// Inside a message body.
struct HarmonyBodyPhase {
  HarmonyBodyKind kind = HarmonyBodyKind::Text;
  std::vector<TokenId> content_tokens;
  std::optional<std::string> recipient;
};
// After [return] or [endoftext].
struct HarmonyEndedPhase {};

using HarmonyParsePhase = std::variant<HarmonyHeaderPhase, HarmonyAfterChannelPhase, HarmonyBodyPhase, HarmonyEndedPhase>;

// The tool named by a header: the tokens decoded strictly and split at Unicode white
// space; the first word of at least 13 bytes that starts with "to=functions." names the
// tool by the rest of the word. An empty rest, or no such word, is no recipient.
std::expected<std::optional<std::string>, ParseError> find_harmony_recipient(
    const tokenizers::ChatTokenizer& tokenizer, std::span<const TokenId> tokens);

class HarmonyStreamingParser final : public chat::StreamingParser {
 public:
  explicit HarmonyStreamingParser(tokenizers::SharedTokenizer tokenizer);

  ParseResult feed(TokenId token) override;
  ParseResult finish() override;
  bool is_idle() const override { return idle_; }
  void reset() override;

  const HarmonyParsePhase& phase() const { return phase_; }
  const std::vector<TokenId>& tokens() const { return tokens_; }

 private:
  // The end of the current message; `turn_end` for [return] and [endoftext].
  std::expected<void, ParseError> end_message(bool turn_end, std::vector<chat::ParseUpdate>& updates);
  ParseResult fail(ParseError error) const;

  tokenizers::SharedTokenizer tokenizer_;
  std::vector<TokenId> tokens_;
  chat::StreamingUtf8Decoder decoder_;
  HarmonyParsePhase phase_ = HarmonyHeaderPhase{};
  bool idle_ = true;
};

}  // namespace druvo::formats::harmony
