#pragma once
// The streaming parser of Kimi K2 / K2.5 replies. While a reply is sampled it streams
// reasoning (until "</think>") and answer text (until "tool_calls_section_begin") as
// deltas and records every token id; at "im_end" or at the end of the stream it builds
// the finished messages (reasoning, answer text, tool calls, end of turn) from the
// recorded ids. Special tokens are recognised by bare name through the tokenizer; the
// parser holds no ids of its own. Any number of replies may follow one another.
#include <cstdint>
#include <span>
#include <vector>

#include "chat/chat_parser.h"
#include "chat/streaming_utf8.h"
#include "tokenizers/chat_tokenizer.h"

namespace druvo::formats::kimi {

using chat::ParseResult;
using tokenizers::TokenId;

class KimiStreamingParser final : public chat::StreamingParser {
 public:
  static constexpr std::uint8_t kReasoning = 0;
  static constexpr std::uint8_t kAnswer = 1;
  static constexpr std::uint8_t kToolSection = 2;

  // `thinking`: every reply starts inside a reasoning block.
  KimiStreamingParser(tokenizers::SharedTokenizer tokenizer, bool thinking);

  ParseResult feed(TokenId token) override;
  ParseResult finish() override;
  bool is_idle() const override { return idle_ && tokens_.empty(); }
  void reset() override { reset_reply(); }

  // The finished messages of the recorded reply, ending with the end-of-turn message
  // (synthetic when `at_end`: the stream ended without "im_end").
  ParseResult parse_kimi_reply(bool at_end) const;

  bool thinking() const { return thinking_; }
  std::uint8_t phase() const { return phase_; }
  const std::vector<TokenId>& tokens() const { return tokens_; }

 private:
  bool is_special(TokenId token, std::string_view name) const;
  // The first recorded id in `ids` named `name`, or ids.size().
  std::size_t find_special(std::span<const TokenId> ids, std::string_view name) const;
  std::uint8_t start_phase() const { return thinking_ ? kReasoning : kAnswer; }
  void reset_reply();

  std::vector<TokenId> tokens_;
  chat::StreamingUtf8Decoder utf8_;
  tokenizers::SharedTokenizer tokenizer_;
  bool thinking_ = false;
  bool header_emitted_ = false;
  bool idle_ = true;
  std::uint8_t phase_ = kAnswer;
};

}  // namespace druvo::formats::kimi
