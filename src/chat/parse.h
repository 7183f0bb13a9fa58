/*
 * Batches of ParseUpdate values describe the messages a parser recognises: a
 * StreamingMessageHeader opens a message, StreamingContent chunks stream text or thinking into a
 * content index, and a complete Message closes it. ParseUpdateValidator checks each batch against
 * that order and against an empty response, while ToolCallIdAllocator gives each completed tool
 * call an id that no earlier message in the conversation used. Failures travel as a ParseError,
 * which holds an error kind and the sampled tokens that failed to parse and is built through the
 * ParseResult factories.
 */
#pragma once
// What every streaming parser shares: parse updates, parse errors with their texts,
// the per-parse order check, tool-call id assignment and strict decoding of bodies.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "chat/message.h"
#include "tokenizers/chat_tokenizer.h"

namespace druvo::chat {

using tokenizers::TokenId;

// --- Updates ----------------------------------------------------------------------

struct StreamingMessageHeader {
  Author author;
  // Absent when the header names no channel.
  std::optional<MessageChannel> channel;
  bool operator==(const StreamingMessageHeader&) const = default;
};

struct StreamingText {
  std::string text;
  bool operator==(const StreamingText&) const = default;
};
struct StreamingThinking {
  std::string text;
  bool operator==(const StreamingThinking&) const = default;
};
using StreamingContentBody = std::variant<StreamingText, StreamingThinking>;

// The streamed text of either body alternative.
const std::string& streaming_body_text(const StreamingContentBody& body);

struct StreamingContent {
  // Which content of the open message this chunk extends.
  std::uint32_t content_index = 0;
  StreamingContentBody content;
  bool operator==(const StreamingContent&) const = default;
};

struct ParseUpdate {
  // NewMessage, AppendContent, Complete.
  std::variant<StreamingMessageHeader, StreamingContent, Message> update;
  bool operator==(const ParseUpdate&) const = default;
};

ParseUpdate new_message_update(Author author, std::optional<MessageChannel> channel);
ParseUpdate append_text_update(std::uint32_t content_index, std::string text);
ParseUpdate append_thinking_update(std::uint32_t content_index, std::string text);
ParseUpdate complete_update(Message message);

// --- Errors -----------------------------------------------------------------------

struct MissingMessageHeader {
  // The token found where a header was expected, with its debug text kept for the message.
  TokenId got_token = 0;
  std::string got_debug;
  bool operator==(const MissingMessageHeader&) const = default;
};
struct UnterminatedStructure {
  bool operator==(const UnterminatedStructure&) const = default;
};
struct InternalState {
  std::string detail;
  bool operator==(const InternalState&) const = default;
};
struct InvalidTokenInDuplexFrame {
  std::string got_debug;
  // Names how the duplex frame was entered; detail() shows it next to the bad token.
  std::string entered_via;
  TokenId got_token = 0;
  bool operator==(const InvalidTokenInDuplexFrame&) const = default;
};
struct DuplexFrameTooLong {
  std::string entered_via;
  // detail() reports these two counts; entered_via is kept but not shown there.
  std::uint64_t accumulated_tokens = 0;
  std::uint64_t max_allowed = 0;
  bool operator==(const DuplexFrameTooLong&) const = default;
};
using StructureParseError = std::variant<MissingMessageHeader, UnterminatedStructure, InternalState,
                                         InvalidTokenInDuplexFrame, DuplexFrameTooLong>;

struct UnterminatedContent {
  // The cut-off message, when there is one; unfinished_message_error fills it, and
  // unterminated_content() leaves it empty.
  std::optional<Message> message;
  bool operator==(const UnterminatedContent&) const = default;
};
struct JsonSyntax {
  std::string detail;
  bool operator==(const JsonSyntax&) const = default;
};
struct JsonIncomplete {
  std::string detail;
  bool operator==(const JsonIncomplete&) const = default;
};
struct ToolSchemaMissingField {
  std::string field;
  bool operator==(const ToolSchemaMissingField&) const = default;
};
struct ToolSchemaWrongType {
  std::string field;
  std::string expected;
  bool operator==(const ToolSchemaWrongType&) const = default;
};
struct ToolSchemaInvalidValue {
  std::string field;
  std::string detail;
  bool operator==(const ToolSchemaInvalidValue&) const = default;
};
struct Utf8Content {
  std::string detail;
  bool operator==(const Utf8Content&) const = default;
};
struct InvalidXml {
  std::string detail;
  bool operator==(const InvalidXml&) const = default;
};
struct UnknownContentType {
  std::string tag;
  bool operator==(const UnknownContentType&) const = default;
};
struct UnknownSelfClosingTag {
  std::string tag;
  bool operator==(const UnknownSelfClosingTag&) const = default;
};
using ContentParseError =
    std::variant<UnterminatedContent, JsonSyntax, JsonIncomplete, ToolSchemaMissingField, ToolSchemaWrongType,
                 ToolSchemaInvalidValue, Utf8Content, InvalidXml, UnknownContentType, UnknownSelfClosingTag>;

struct EmptyResponse {
  bool operator==(const EmptyResponse&) const = default;
};
struct OtherParseError {
  std::string text;
  bool operator==(const OtherParseError&) const = default;
};
// Structure, Content, EmptyResponse, Other.
using ParseErrorKind = std::variant<StructureParseError, ContentParseError, EmptyResponse, OtherParseError>;

// Kind names ("missing_message_header", ...) and detail texts.
std::string_view kind_name(const StructureParseError& e);
std::string_view kind_name(const ContentParseError& e);
std::string detail(const StructureParseError& e);
std::string detail(const ContentParseError& e);

// Declared ahead so the result aliases below can name it.
struct ParseError;
using ParseResult = std::expected<std::vector<ParseUpdate>, ParseError>;
using ParseKindResult = std::expected<std::vector<ParseUpdate>, ParseErrorKind>;

struct ParseError {
  ParseErrorKind kind;
  // Empty unless decoding fails or with_sampled_tokens sets it; when non-empty, message() adds a
  // header for the failed output.
  std::vector<TokenId> sampled_tokens;

  // Wraps an error kind, passing a success through unchanged.
  static ParseResult from_kind(ParseKindResult result);
  // Both wrap a specific error in its family, with no sampled tokens.
  static ParseResult structure(StructureParseError e);
  static ParseResult content(ContentParseError e);
  // Shorthand for a content error with no cut-off message.
  static ParseResult unterminated_content();
  static ParseResult with_sampled_tokens(ParseResult result, std::vector<TokenId> tokens);

  // The message text shown to the user.
  std::string message() const;
  // "ParseError: {message}".
  std::string display() const;

  bool operator==(const ParseError&) const = default;
};

// --- Per-parse checks -------------------------------------------------------------

class ParseUpdateValidator {
 public:
  // Header seen, no non-empty text yet.
  static constexpr std::uint8_t kHeaderNoText = 0;
  // Header seen and text has streamed; a further header now fails.
  static constexpr std::uint8_t kHeaderWithText = 1;
  // No message open: the start state, and the state after any completed message.
  static constexpr std::uint8_t kIdle = 2;

  // Meant to be called for each token fed, so finish and end-of-sampling can tell an empty
  // response from no input.
  void count_token() { ++tokens_fed_; }
  std::expected<void, ParseError> check_updates(const std::vector<ParseUpdate>& updates);
  std::expected<void, ParseError> finish() const;
  // Starts over with no tokens, no content and the idle state.
  void reset() { *this = ParseUpdateValidator{}; }

  std::uint64_t tokens_fed() const { return tokens_fed_; }
  std::uint8_t state() const { return state_; }
  bool content_emitted() const { return content_emitted_; }

 private:
  std::uint64_t tokens_fed_ = 0;
  // Persists across check_updates calls, so each batch is checked against the state the earlier
  // batches left.
  std::uint8_t state_ = kIdle;
  // Set by the first non-empty chunk or non-marker message, and never cleared except by reset().
  bool content_emitted_ = false;
};

class ToolCallIdAllocator {
 public:
  // Starts with no reserved ids and a counter of zero.
  ToolCallIdAllocator() = default;
  // Continues a conversation: every id already used in it, and the number of its tool calls.
  static ToolCallIdAllocator for_conversation(std::span<const Message> messages);

  void assign_ids(std::vector<ParseUpdate>& updates);
  std::string unique_id(std::string_view tool_name, const std::optional<std::string>& given);
  void reset() { working_ = initial_; }

  // The next number a generated id would use.
  std::uint64_t counter() const { return working_.counter; }
  bool is_used(const std::string& id) const { return working_.used.contains(id); }

 private:
  // The reserved ids and the counter used for suffixes.
  struct Pair {
    std::unordered_set<std::string> used;
    std::uint64_t counter = 0;
  };
  // The conversation's snapshot, kept so reset() can return to it.
  Pair initial_;
  // Grows as unique_id hands out ids.
  Pair working_;
};

// --- Parser support ---------------------------------------------------------------

std::expected<std::string, ParseError> decode_tokens_for_parse(const tokenizers::ChatTokenizer& tokenizer,
                                                                std::span<const TokenId> ids);

// The acceptance check of a message cut off by the end of the stream: the error to
// report, or the fixed text of the rule the message breaks.
std::variant<ParseError, std::string> unfinished_message_error(Message message);

enum class InvokeToolRepresentationErrorKind { RawTextWithStructured, EmptyName, DuplicateArgument };
struct InvokeToolRepresentationError {
  InvokeToolRepresentationErrorKind kind;
  // Empty for the other kinds.
  std::string name;  // the repeated argument name, for DuplicateArgument
  ContentParseError into_parse_error() const;
};
// The structural rules of a tool call, as a parse-side error.
std::optional<InvokeToolRepresentationError> check_invoke_tool_for_parse(const InvokeTool& call);

// --- Debug text -------------------------------------------------------------------

std::string debug_text(const ParseUpdate& v);
std::string debug_text(const StreamingMessageHeader& v);
std::string debug_text(const StreamingContent& v);

}  // namespace druvo::chat
