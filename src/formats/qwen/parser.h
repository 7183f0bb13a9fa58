#pragma once
// The streaming parser of the Qwen replies: reasoning between "<think>" and "</think>",
// answer text, tool calls between "<tool_call>" and "</tool_call>" (a JSON object under
// protocols 0 and 1, an XML function block under 2 to 5), and "im_end" at the end of
// the turn.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_parser.h"
#include "chat/streaming_utf8.h"
#include "chat/tool_schema.h"
#include "formats/qwen/protocol.h"
#include "tokenizers/chat_tokenizer.h"

namespace druvo::formats::qwen {

using chat::ParseErrorKind;
using chat::ParseResult;
using chat::TokenId;

// Reads one tool-call body (already trimmed by the caller). Every failure is the kind
// Other with a fixed text; string-typed parameters (per tool) keep their text as a
// JSON string under the XML protocols.
std::expected<chat::InvokeTool, ParseErrorKind> parse_qwen_tool_call(QwenProtocol protocol, std::string_view text,
                                                                     const chat::ToolParamTable& string_params);

class QwenStreamingParser final : public chat::StreamingParser {
 public:
  // Modes.
  static constexpr std::uint8_t kAnswer = 0;
  static constexpr std::uint8_t kReasoning = 1;
  static constexpr std::uint8_t kToolCall = 2;
  static constexpr std::uint8_t kBetween = 3;

  // "im_end" is required (its lookup error fails the construction with the kind Other
  // and the tokenizer's message); the four markers are optional, a missing one is
  // ordinary text.
  static std::expected<QwenStreamingParser, chat::ParseError> create(tokenizers::SharedTokenizer tokenizer,
                                                                     chat::ToolParamTable string_params,
                                                                     bool starts_in_thinking, QwenProtocol protocol);

  ParseResult feed(TokenId token) override;
  ParseResult finish() override;
  bool is_idle() const override { return finished_; }
  void reset() override;

  std::uint8_t mode() const { return mode_; }
  std::uint32_t completed() const { return completed_; }

 private:
  QwenStreamingParser() = default;

  enum class Marker { None, ThinkOpen, ThinkClose, ToolOpen, ToolClose, End };
  Marker classify(TokenId token) const;
  // Completes the answer or reasoning text held in the buffer.
  std::optional<chat::ParseUpdate> flush();
  chat::Message model_message(chat::Content content) const;

  std::string buffer_;
  std::string pending_newlines_;
  chat::StreamingUtf8Decoder utf8_;
  std::optional<TokenId> think_open_;
  std::optional<TokenId> think_close_;
  std::optional<TokenId> tool_call_open_;
  std::optional<TokenId> tool_call_close_;
  tokenizers::SharedTokenizer tokenizer_;
  chat::ToolParamTable string_params_;
  TokenId im_end_ = 0;
  std::uint32_t completed_ = 0;
  bool strip_leading_newlines_ = false;
  bool done_ = false;
  bool finished_ = false;
  bool starts_in_thinking_ = false;
  bool header_pending_ = false;
  bool token_seen_ = false;
  std::uint8_t mode_ = kBetween;
  QwenProtocol protocol_ = QwenProtocol::Qwen3;
};

}  // namespace druvo::formats::qwen
