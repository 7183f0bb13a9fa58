#pragma once
// The streaming parser of the DeepSeek V3-family markup. It buffers ordinary tokens and,
// at each structural special token, decodes the buffer into finished messages:
// reasoning, reply text and one InvokeTool per tool call. It emits no headers and no
// partial content. A parse starts inside the model's turn (the prompt ended with the
// generation prefix), in reasoning for R1 and V3.1 thinking; after "end_of_sentence"
// a new turn may open with "Assistant" or a tool-call group.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_parser.h"
#include "formats/deepseek/renderer.h"
#include "tokenizers/chat_tokenizer.h"

namespace druvo::formats::deepseek {

using chat::ParseError;
using chat::ParseResult;

enum class DeepSeekToolPhase : std::uint8_t {
  Outside = 0,       // outside any tool-call group
  BetweenCalls = 1,  // after "tool_calls_begin" or a finished call
  CallHeader = 2,    // after "tool_call_begin": the call type, or the V3.1 tool name
  CallBody = 3,      // after "tool_sep", until "tool_call_end"
};

class DeepSeekStreamingParser final : public chat::StreamingParser {
 public:
  // Fails with Other carrying the tokenizer's error text when the vocabulary has no
  // "end_of_sentence"; every other special token is optional.
  static std::expected<std::unique_ptr<DeepSeekStreamingParser>, ParseError> create(
      tokenizers::SharedTokenizer tokenizer, DeepSeekVariant variant);

  ParseResult feed(TokenId token) override;
  ParseResult finish() override;
  bool is_idle() const override { return at_boundary_ && pending_tokens_.empty(); }
  void reset() override;

  DeepSeekToolPhase tool_phase() const { return tool_phase_; }
  bool in_thinking() const { return in_thinking_; }

 private:
  DeepSeekStreamingParser(tokenizers::SharedTokenizer tokenizer, DeepSeekVariant variant, TokenId eos_id);

  // The id is present and equals `token`.
  static bool is(const std::optional<TokenId>& id, TokenId token) { return id && *id == token; }

  ParseResult feed_outside(TokenId token);
  ParseResult feed_between_calls(TokenId token);
  ParseResult feed_call_header(TokenId token);
  ParseResult feed_call_body(TokenId token);

  // Takes the pending tokens out and decodes them strictly.
  std::expected<std::string, ParseError> decode_pending_tokens();
  // The pending tokens as one Thinking or Text message (V2: checked for its opening).
  ParseResult flush_pending_segment();
  // As flush_pending_segment; V3 splits the text at its plain "<think>" block.
  ParseResult flush_pending_turn();
  // The InvokeTool message of one call's tokens.
  ParseResult build_tool_call(std::vector<TokenId> call_tokens);

  std::vector<TokenId> pending_tokens_;
  std::optional<std::string> pending_tool_name_;
  std::optional<TokenId> assistant_id_;
  std::optional<TokenId> think_open_id_;
  std::optional<TokenId> think_close_id_;
  std::optional<TokenId> tool_calls_begin_id_;
  std::optional<TokenId> tool_calls_end_id_;
  std::optional<TokenId> tool_call_begin_id_;
  std::optional<TokenId> tool_call_end_id_;
  std::optional<TokenId> tool_sep_id_;
  tokenizers::SharedTokenizer tokenizer_;
  TokenId eos_id_;
  bool in_thinking_ = false;
  bool after_end_of_sentence_ = false;
  bool at_boundary_ = false;
  bool initial_thinking_ = false;
  bool expect_bare_opening_ = true;
  bool tool_group_closed_ = false;
  bool fed_any_ = false;
  DeepSeekToolPhase tool_phase_ = DeepSeekToolPhase::Outside;
  DeepSeekVariant variant_;
};

}  // namespace druvo::formats::deepseek
