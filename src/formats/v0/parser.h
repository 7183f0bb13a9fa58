#pragma once
// V0StreamingParser: sampled DRUVOv0 tokens back into messages, one token at a time.
// It reads the frames V0Renderer writes: "message_" + role, author-name tokens,
// "content_" + kind, body tokens, "end_message"; a headerless "content_" + kind, body,
// "end_message" (from the model); and the lone "content_model_end_sampling" between
// messages. Text and thinking bodies stream as they decode; every body becomes a
// message at "end_message", tool calls included.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/chat_parser.h"
#include "chat/streaming_utf8.h"
#include "tokenizers/chat_tokenizer.h"

namespace druvo::formats::v0 {

using chat::ParseResult;
using chat::TokenId;

// What one token produces before it becomes a ParseUpdate; at most one per token.
struct V0ParseEvent {
  // A body opens.
  struct Opened {
    std::optional<std::string> name;
    chat::AuthorKind role = chat::AuthorKind::User;
  };
  // A "text" or "thinking" body decoded more text.
  struct Delta {
    std::string kind;
    std::string text;
  };
  // "end_message" closed a body.
  struct Completed {
    std::string kind;
    std::string text;
    std::vector<TokenId> tokens;
    std::optional<std::string> name;
    chat::AuthorKind role = chat::AuthorKind::User;
  };
  // "content_model_end_sampling" between messages.
  struct EndOfSampling {};

  std::variant<Opened, Delta, Completed, EndOfSampling> event;
};

// The role of a "message_" token by the rest of its name; unknown roles are User.
chat::AuthorKind v0_role_of(std::string_view special_name);

// The content of a completed body, by its kind: text, thinking, tool_error,
// invoke_tool_text (the raw text) and invoke_tool_json (the payload read back); any other
// kind is UnknownContentType. The error carries no sampled tokens.
std::expected<chat::Content, chat::ParseError> build_v0_content(std::string_view kind, std::string text);

// The update of an event; a completed body whose content cannot be built fails with the
// body's token ids as the sampled tokens.
std::expected<chat::ParseUpdate, chat::ParseError> convert_v0_event(V0ParseEvent event);

class V0StreamingParser final : public chat::StreamingParser {
 public:
  explicit V0StreamingParser(tokenizers::SharedTokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}

  ParseResult feed(TokenId token) override;
  // Fails inside a body (UnterminatedContent) or with bytes still held; leaves the state.
  ParseResult finish() override;
  // Between messages with no bytes held.
  bool is_idle() const override;
  void reset() override;

 private:
  struct Idle {};
  struct Header {
    std::vector<TokenId> name_tokens;
    chat::AuthorKind role = chat::AuthorKind::User;
  };
  struct Body {
    std::string kind;
    std::string text;
    std::vector<TokenId> tokens;
    std::optional<std::string> name;
    chat::AuthorKind role = chat::AuthorKind::User;
  };

  // The event of one token, or an error.
  std::expected<std::optional<V0ParseEvent>, chat::ParseError> step(TokenId token);
  // The decoder's end-of-message check as this parser reports it.
  std::expected<void, chat::ParseError> check_decoder_at_boundary();

  std::variant<Idle, Header, Body> state_ = Idle{};
  chat::StreamingUtf8Decoder decoder_;
  tokenizers::SharedTokenizer tokenizer_;
};

}  // namespace druvo::formats::v0
