#pragma once
// The GLM 5.x streaming parser. While tokens arrive it streams the reply as deltas:
// reasoning (content index 0) until the special "</think>", visible text (content
// index 1) after it. At finish it re-reads the whole reply and builds the structured
// messages: thinking, text, one InvokeTool per well-formed tool call and a closing
// ModelEndSampling. Specials are recognised by their bare names, never by id.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "chat/chat_parser.h"
#include "chat/streaming_utf8.h"
#include "chat/tool_schema.h"
#include "tokenizers/chat_tokenizer.h"

namespace druvo::formats::glm {

using chat::ParseError;
using chat::ParseResult;
using tokenizers::TokenId;

enum class GlmParsePhase : std::uint8_t { Opening = 0, Thinking = 1, Answer = 2, Ended = 3 };

// At most this many tool-call attempts per finish.
inline constexpr std::uint32_t kGlmToolCallAttemptBudget = 1024;

// The plain text form of an argument's JSON value: scalars compact, arrays and objects
// with ", " and ": " separators, object members in their own order.
std::string glm_argument_value_text(const base::JsonValue& value);

class GlmStreamingParser final : public chat::StreamingParser {
 public:
  GlmStreamingParser(tokenizers::SharedTokenizer tokenizer, std::optional<chat::ToolParamTable> string_params);

  ParseResult feed(TokenId token) override;
  ParseResult finish() override;
  bool is_idle() const override { return tokens_.empty() || phase_ == GlmParsePhase::Ended; }
  void reset() override;

  GlmParsePhase phase() const { return phase_; }
  const std::vector<TokenId>& tokens() const { return tokens_; }
  const std::optional<chat::ToolParamTable>& string_params() const { return string_params_; }

  // "endoftext", "user", "observation" or "assistant".
  bool is_glm_end_of_turn(TokenId token) const;
  // The token alone decodes (strictly) to nothing but white space.
  std::expected<bool, ParseError> is_blank_token(TokenId token) const;

 private:
  struct ToolCall {
    std::string name;
    std::vector<std::pair<std::string, base::JsonValue>> args;
  };
  enum class AttemptOutcome { Found, Drop, Next };

  bool is_special(TokenId token, std::string_view name) const;
  ParseError with_tokens(ParseError error) const;
  std::expected<std::string, ParseError> decode(std::span<const TokenId> ids) const;
  bool is_string_param(std::string_view tool, std::string_view key) const;
  std::expected<AttemptOutcome, ParseError> attempt_tool_call(std::span<const TokenId> inner, ToolCall& call) const;

  std::vector<TokenId> tokens_;
  chat::StreamingUtf8Decoder decoder_;
  tokenizers::SharedTokenizer tokenizer_;
  std::optional<chat::ToolParamTable> string_params_;
  bool header_sent_ = false;
  GlmParsePhase phase_ = GlmParsePhase::Opening;
};

}  // namespace druvo::formats::glm
