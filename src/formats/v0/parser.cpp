/*
 * Parses the sampled token ids of the v0 format into chat parse updates as they stream in. step
 * drives a three-state machine. Idle waits for a "message_" special token, which moves to Header,
 * or a bare "content_" one, which opens the Body of an unnamed Model message. Header collects
 * ordinary tokens as the author name until any special token names the content kind, and Body
 * collects tokens until "end_message". convert_v0_event turns each event into one ParseUpdate, so
 * feed returns at most one update per token, and one UTF-8 decoder must be empty at each message
 * end.
 */
#include "formats/v0/parser.h"

#include <fmt/format.h>

#include <utility>

#include "base/panic.h"
#include "formats/v0/payload.h"

namespace druvo::formats::v0 {

using chat::ParseError;
using chat::ParseUpdate;

namespace {

constexpr std::string_view kEndMessage = "end_message";
constexpr std::string_view kModelEndSampling = "content_model_end_sampling";
constexpr std::string_view kMessagePrefix = "message_";
constexpr std::string_view kContentPrefix = "content_";
// Names shorter than this cannot be a "message_" or "content_" token.
constexpr std::size_t kShortestFrameName = 8;

chat::Message parsed_message(std::optional<std::string> name, chat::AuthorKind role, chat::Content content) {
  chat::Message message;
  message.author = chat::Author{role, std::move(name)};
  message.channel_enum = chat::MessageChannel::Main;
  message.content = chat::make_shared_content(std::move(content));
  return message;
}

// No event gives an empty update list, and a failed conversion is returned as the error.
ParseResult one_update(std::optional<V0ParseEvent> event) {
  std::vector<ParseUpdate> updates;
  if (!event) return updates;
  auto update = convert_v0_event(std::move(*event));
  if (!update) return std::unexpected(std::move(update.error()));
  updates.push_back(std::move(*update));
  return updates;
}

}  // namespace

// Any other name maps to User.
chat::AuthorKind v0_role_of(std::string_view special_name) {
  if (special_name == "message_system") return chat::AuthorKind::System;
  if (special_name == "message_model") return chat::AuthorKind::Model;
  if (special_name == "message_tool") return chat::AuthorKind::Tool;
  return chat::AuthorKind::User;
}

// An unknown kind gives an error with no sampled tokens, and convert_v0_event attaches the body's
// tokens to it.
std::expected<chat::Content, ParseError> build_v0_content(std::string_view kind, std::string text) {
  if (kind == "text") return chat::Text{std::move(text)};
  if (kind == "thinking") return chat::Thinking{std::move(text)};
  if (kind == "tool_error") return chat::ToolError{std::move(text)};
  if (kind == "invoke_tool_text") {
    chat::InvokeTool call;
    call.text = std::move(text);
    return call;
  }
  if (kind == "invoke_tool_json") {
    auto call = read_invoke_tool_payload(text);
    if (!call) return std::unexpected(std::move(call.error()));
    return std::move(*call);
  }
  return std::unexpected(ParseError{chat::ContentParseError{chat::UnknownContentType{std::string(kind)}}, {}});
}

std::expected<ParseUpdate, ParseError> convert_v0_event(V0ParseEvent event) {
  using R = std::expected<ParseUpdate, ParseError>;
  return std::visit(
      [](auto&& e) -> R {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, V0ParseEvent::Opened>) {
          return chat::new_message_update(chat::Author{e.role, std::move(e.name)}, std::nullopt);
        } else if constexpr (std::is_same_v<T, V0ParseEvent::Delta>) {
          // Deltas always target content index 0, as thinking when the kind is "thinking" and as
          // text otherwise.
          if (e.kind == "thinking") return chat::append_thinking_update(0, std::move(e.text));
          return chat::append_text_update(0, std::move(e.text));
        } else if constexpr (std::is_same_v<T, V0ParseEvent::Completed>) {
          auto content = build_v0_content(e.kind, std::move(e.text));
          if (!content) {
            ParseError error = std::move(content.error());
            error.sampled_tokens = std::move(e.tokens);
            return std::unexpected(std::move(error));
          }
          return chat::complete_update(parsed_message(std::move(e.name), e.role, std::move(*content)));
        } else {
          return chat::complete_update(parsed_message(std::nullopt, chat::AuthorKind::Model, chat::ModelEndSampling{}));
        }
      },
      std::move(event.event));
}

std::expected<void, ParseError> V0StreamingParser::check_decoder_at_boundary() {
  // Tokens still pending in the decoder are returned in the error as its sampled tokens.
  auto ok = decoder_.finish_message();
  if (ok) return {};
  std::vector<TokenId> pending = std::move(ok.error().sampled_tokens);
  return std::unexpected(ParseError{
      chat::StructureParseError{chat::InternalState{
          fmt::format("Incomplete UTF-8 sequence at end of message: {} tokens remaining", pending.size())}},
      std::move(pending)});
}

std::expected<std::optional<V0ParseEvent>, ParseError> V0StreamingParser::step(TokenId token) {
  const std::optional<std::string_view> name = tokenizer_->decode_special(token);

  if (auto* body = std::get_if<Body>(&state_)) {
    // Only "end_message" closes a body, and the decoder must then hold no partial character or the
    // message fails.
    if (name == kEndMessage) {
      if (auto ok = check_decoder_at_boundary(); !ok) return std::unexpected(std::move(ok.error()));
      V0ParseEvent::Completed done{std::move(body->kind), std::move(body->text), std::move(body->tokens),
                                   std::move(body->name), body->role};
      state_ = Idle{};
      return V0ParseEvent{std::move(done)};
    }
    // Any other token, special or not, is content.
    body->tokens.push_back(token);
    auto decoded = decoder_.push_token(*tokenizer_, token);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // When the decoder yields no text yet, the token stays recorded in `tokens` but no event is
    // produced.
    if (!*decoded) return std::nullopt;
    body->text += **decoded;
    // Only text and thinking bodies stream deltas. Other kinds arrive whole in Completed.
    if (body->kind == "text" || body->kind == "thinking") {
      return V0ParseEvent{V0ParseEvent::Delta{body->kind, std::move(**decoded)}};
    }
    return std::nullopt;
  }

  if (auto* header = std::get_if<Header>(&state_)) {
    if (!name) {
      header->name_tokens.push_back(token);
      return std::nullopt;
    }
    // Any special token ends the header and names the kind.
    std::optional<std::string> author;
    // With no name tokens the author stays unnamed rather than an empty string.
    if (!header->name_tokens.empty()) {
      auto text = chat::decode_tokens_for_parse(*tokenizer_, header->name_tokens);
      if (!text) return std::unexpected(std::move(text.error()));
      author = std::move(*text);
    }
    std::string_view kind = *name;
    // A special name without the "content_" prefix is used whole as the kind, and build_v0_content
    // later rejects kinds it does not know.
    if (kind.starts_with(kContentPrefix)) kind.remove_prefix(kContentPrefix.size());
    const chat::AuthorKind role = header->role;
    state_ = Body{std::string(kind), {}, {}, author, role};
    return V0ParseEvent{V0ParseEvent::Opened{std::move(author), role}};
  }

  // Idle: ordinary tokens are dropped, out-of-place special tokens ignored.
  if (!name) return std::nullopt;
  if (*name == kEndMessage) return std::nullopt;
  // This is checked before the "content_" prefix test, since this name also starts with "content_"
  // and would otherwise open a body.
  if (*name == kModelEndSampling) return V0ParseEvent{V0ParseEvent::EndOfSampling{}};
  if (name->size() < kShortestFrameName) return std::nullopt;
  if (name->starts_with(kMessagePrefix)) {
    state_ = Header{{}, v0_role_of(*name)};
    return std::nullopt;
  }
  if (name->starts_with(kContentPrefix)) {
    // A bare content token opens an unnamed Model message without a header.
    state_ = Body{std::string(name->substr(kContentPrefix.size())), {}, {}, std::nullopt, chat::AuthorKind::Model};
    return V0ParseEvent{V0ParseEvent::Opened{std::nullopt, chat::AuthorKind::Model}};
  }
  return std::nullopt;
}

ParseResult V0StreamingParser::feed(TokenId token) {
  auto event = step(token);
  if (!event) return std::unexpected(std::move(event.error()));
  return one_update(std::move(*event));
}

ParseResult V0StreamingParser::finish() {
  // An open body always ends in an error here. It is the unterminated-content error unless the
  // body is an unnamed Model text or thinking with text, in which case unfinished_message_error
  // gives it. Any other verdict panics.
  if (const auto* body = std::get_if<Body>(&state_)) {
    const bool streamed = body->kind == "text" || body->kind == "thinking";
    if (body->role != chat::AuthorKind::Model || body->name || !streamed || body->text.empty()) {
      return ParseError::unterminated_content();
    }
    chat::Content content = body->kind == "thinking" ? chat::Content{chat::Thinking{body->text}}
                                                     : chat::Content{chat::Text{body->text}};
    auto verdict = chat::unfinished_message_error(parsed_message(std::nullopt, chat::AuthorKind::Model, std::move(content)));
    if (auto* error = std::get_if<ParseError>(&verdict)) return std::unexpected(std::move(*error));
    druvo::panic("DRUVOv0 parser constructed an invalid unfinished message");
  }
  // Outside a body, whether Idle or Header, only the decoder is checked and no update is produced.
  if (auto ok = check_decoder_at_boundary(); !ok) return std::unexpected(std::move(ok.error()));
  return std::vector<ParseUpdate>{};
}

// Counts as idle only when no message is open and no partial character is pending.
bool V0StreamingParser::is_idle() const { return std::holds_alternative<Idle>(state_) && decoder_.is_clean(); }

// Drops any open message together with the decoder's pending bytes.
void V0StreamingParser::reset() {
  state_ = Idle{};
  decoder_.reset();
}

}  // namespace druvo::formats::v0
