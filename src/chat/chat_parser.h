#pragma once
// The streaming-parser interface every format implements, and the driver that feeds a
// parser token by token, checks the order of its updates and completes tool-call ids.
#include <memory>
#include <span>
#include <vector>

#include "chat/parse.h"

namespace druvo::chat {

class StreamingParser {
 public:
  virtual ~StreamingParser() = default;
  virtual ParseResult feed(TokenId token) = 0;
  virtual ParseResult finish() = 0;
  // True when the parser holds no unfinished reply.
  virtual bool is_idle() const = 0;
  virtual void reset() = 0;
};

class ChatParser {
 public:
  explicit ChatParser(std::unique_ptr<StreamingParser> parser) : parser_(std::move(parser)) {}

  // Seeds the tool-call ids already used in the conversation the parse continues.
  void seed_tool_call_ids(std::span<const Message> conversation) {
    ids_ = ToolCallIdAllocator::for_conversation(conversation);
  }

  // One sampled token: the parser's updates with their tool-call ids, checked for order.
  ParseResult feed(TokenId token);
  // End of the sampled stream.
  ParseResult finish();
  // Feeds every token, then finishes; the updates of all steps in order.
  ParseResult parse_tokens(std::span<const TokenId> tokens);

  StreamingParser& parser() { return *parser_; }
  const std::vector<TokenId>& history() const { return history_; }
  void reset();

 private:
  ParseResult fail(ParseError error);

  std::unique_ptr<StreamingParser> parser_;
  std::vector<TokenId> history_;
  ParseUpdateValidator validator_;
  ToolCallIdAllocator ids_;
};

}  // namespace druvo::chat
