/*
 * Implements the shared parser pieces: update constructors, error kind names and detail texts, the
 * running order check over update batches, tool-call id assignment, strict decoding, checks on
 * unfinished messages and tool calls, and debug text. Errors go from specific structs into
 * ParseErrorKind and then into ParseError, whose message() chooses a text for each kind.
 * ParseUpdateValidator and ToolCallIdAllocator keep state across calls, so each batch of one parse
 * must reach them in order, and both can be reset to start over.
 */
#include "chat/parse.h"

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/panic.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace druvo::chat {

const std::string& streaming_body_text(const StreamingContentBody& body) {
  // Returns a reference into the variant, which stays valid only while `body` lives.
  return std::visit([](const auto& b) -> const std::string& { return b.text; }, body);
}

ParseUpdate new_message_update(Author author, std::optional<MessageChannel> channel) {
  return ParseUpdate{StreamingMessageHeader{std::move(author), channel}};
}
ParseUpdate append_text_update(std::uint32_t content_index, std::string text) {
  return ParseUpdate{StreamingContent{content_index, StreamingText{std::move(text)}}};
}
ParseUpdate append_thinking_update(std::uint32_t content_index, std::string text) {
  return ParseUpdate{StreamingContent{content_index, StreamingThinking{std::move(text)}}};
}
ParseUpdate complete_update(Message message) { return ParseUpdate{std::move(message)}; }

// --- Error texts --------------------------------------------------------------------

namespace {

// Listed in the order of the StructureParseError alternatives, because kind_name looks them up by
// variant index.
constexpr std::string_view kStructureKindNames[] = {
    "missing_message_header", "unterminated_structure", "internal_state_error", "invalid_token_in_duplex_frame",
    "duplex_frame_too_long",
};
// Listed in the order of the ContentParseError alternatives, for the same index lookup.
constexpr std::string_view kContentKindNames[] = {
    "unterminated_content",      "json_syntax",           "json_incomplete", "tool_schema_missing_field",
    "tool_schema_wrong_type",    "tool_schema_invalid_value", "utf8_content", "invalid_xml",
    "unknown_content_type",      "unknown_self_closing_tag",
};

// Combines several lambdas into one visitor, so std::visit can call a different branch for each
// alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::string_view kind_name(const StructureParseError& e) { return kStructureKindNames[e.index()]; }
std::string_view kind_name(const ContentParseError& e) { return kContentKindNames[e.index()]; }

// Most kinds wrap their own fields in a sentence; InternalState hands back its text as it is.
std::string detail(const StructureParseError& e) {
  return std::visit(
      Overloaded{
          [](const MissingMessageHeader& v) { return fmt::format("expected message header, got {}", v.got_debug); },
          [](const UnterminatedStructure&) {
            return std::string("stream ended before the message structure was complete");
          },
          [](const InternalState& v) { return v.detail; },
          [](const InvalidTokenInDuplexFrame& v) {
            return fmt::format("invalid token {} in duplex frame (entered via {})", v.got_debug, v.entered_via);
          },
          [](const DuplexFrameTooLong& v) {
            return fmt::format("{} tokens exceeds max {}", v.accumulated_tokens, v.max_allowed);
          },
      },
      e);
}

std::string detail(const ContentParseError& e) {
  return std::visit(
      Overloaded{
          [](const UnterminatedContent&) {
            return std::string("stream ended before the message content was complete");
          },
          [](const JsonSyntax& v) { return v.detail; },
          [](const JsonIncomplete& v) { return v.detail; },
          [](const ToolSchemaMissingField& v) { return fmt::format("missing field: {}", v.field); },
          [](const ToolSchemaWrongType& v) { return fmt::format("{} should be {}", v.field, v.expected); },
          [](const ToolSchemaInvalidValue& v) { return fmt::format("invalid {}: {}", v.field, v.detail); },
          [](const Utf8Content& v) { return v.detail; },
          [](const InvalidXml& v) { return v.detail; },
          [](const UnknownContentType& v) { return fmt::format("unknown content type: {}", v.tag); },
          [](const UnknownSelfClosingTag& v) { return fmt::format("unknown self-closing tag: {}", v.tag); },
      },
      e);
}

// A success passes through unchanged; an error kind becomes a ParseError with no sampled tokens.
ParseResult ParseError::from_kind(ParseKindResult result) {
  if (result) return std::move(*result);
  return std::unexpected(ParseError{std::move(result.error()), {}});
}
ParseResult ParseError::structure(StructureParseError e) {
  return std::unexpected(ParseError{ParseErrorKind{std::move(e)}, {}});
}
ParseResult ParseError::content(ContentParseError e) {
  return std::unexpected(ParseError{ParseErrorKind{std::move(e)}, {}});
}
ParseResult ParseError::unterminated_content() { return content(UnterminatedContent{}); }
// Only an error result is touched; a success comes back as it was, and the tokens are dropped.
ParseResult ParseError::with_sampled_tokens(ParseResult result, std::vector<TokenId> tokens) {
  if (!result) result.error().sampled_tokens = std::move(tokens);
  return result;
}

std::string ParseError::message() const {
  auto with_detail = [this](std::string_view name, const std::string& text) {
    // Structure and content errors get the two-line "Error:/Detail:" form, plus a trailing header
    // line when sampled tokens are present.
    if (sampled_tokens.empty()) return fmt::format("Error: {}\nDetail: {}", name, text);
    return fmt::format("Error: {}\nDetail: {}\n\nModel output that failed to parse:\n", name, text);
  };
  return std::visit(Overloaded{
                        [&](const StructureParseError& e) { return with_detail(kind_name(e), detail(e)); },
                        [&](const ContentParseError& e) { return with_detail(kind_name(e), detail(e)); },
                        [](const EmptyResponse&) { return std::string("Sampling completed without message content"); },
                        [](const OtherParseError& e) { return e.text; },
                    },
                    kind);
}

std::string ParseError::display() const { return fmt::format("ParseError: {}", message()); }

// --- Update order -------------------------------------------------------------------

std::expected<void, ParseError> ParseUpdateValidator::check_updates(const std::vector<ParseUpdate>& updates) {
  // Builds an error result with no sampled tokens.
  auto fail = [](ParseErrorKind kind) { return std::unexpected(ParseError{std::move(kind), {}}); };
  for (const auto& u : updates) {
    if (std::holds_alternative<StreamingMessageHeader>(u.update)) {
      // A second header is rejected only after text has streamed for the first one; header after
      // header with no text between them just replaces the state.
      if (state_ == kHeaderWithText) {
        return fail(StructureParseError{
            InternalState{"parser emitted a second message header before completing the first"}});
      }
      state_ = kHeaderNoText;
    } else if (auto* c = std::get_if<StreamingContent>(&u.update)) {
      // Empty chunks are skipped entirely: they neither count as content nor move the state.
      if (streaming_body_text(c->content).empty()) continue;
      content_emitted_ = true;
      // Content while idle leaves the state idle, so text outside a header never arms the
      // second-header check.
      if (state_ != kIdle) state_ = kHeaderWithText;
    } else {
      const Message& m = std::get<Message>(u.update);
      const Content& content = *m.content;
      // Any completed message whose content is empty text fails at once, whatever state the
      // validator is in.
      if (content_is_empty_text(content)) return fail(EmptyResponse{});
      if (std::holds_alternative<ModelEndSampling>(content)) {
        state_ = kIdle;
        // Example: 5 tokens counted, no non-empty chunk and no non-marker message seen, then
        // ModelEndSampling: the batch fails as EmptyResponse.
        if (tokens_fed_ > 0 && !content_emitted_) return fail(EmptyResponse{});
      } else {
        content_emitted_ = true;
        // Any other completed message counts as content and closes the open message.
        state_ = kIdle;
      }
    }
  }
  return {};
}

std::expected<void, ParseError> ParseUpdateValidator::finish() const {
  // The same empty-response test as at ModelEndSampling, for a stream that ends without a marker;
  // zero tokens fed passes.
  if (tokens_fed_ > 0 && !content_emitted_) return std::unexpected(ParseError{EmptyResponse{}, {}});
  return {};
}

// --- Tool-call ids ------------------------------------------------------------------

namespace {

// Walks the text by UTF-8 code points; an empty string counts as blank.
bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto ch = base::decode_utf8_at(s, i);
    if (!base::is_white_space(ch.cp)) return false;
    i += ch.len;
  }
  return true;
}

}  // namespace

ToolCallIdAllocator ToolCallIdAllocator::for_conversation(std::span<const Message> messages) {
  ToolCallIdAllocator a;
  for (const auto& m : messages) {
    if (auto* call = std::get_if<InvokeTool>(m.content.get())) {
      // Every tool call adds one to the counter, even one whose id is absent or blank, so
      // generated suffixes start after the conversation's call count.
      ++a.initial_.counter;
      if (call->tool_call_id && !is_blank(*call->tool_call_id)) a.initial_.used.insert(*call->tool_call_id);
    }
    // Ids in metadata (such as a tool result's) are also reserved, even with no matching call.
    if (m.message_metadata && m.message_metadata->tool_call_id && !is_blank(*m.message_metadata->tool_call_id)) {
      a.initial_.used.insert(*m.message_metadata->tool_call_id);
    }
  }
  // The working copy is what unique_id changes; reset() copies initial_ back over it.
  a.working_ = a.initial_;
  return a;
}

std::string ToolCallIdAllocator::unique_id(std::string_view tool_name, const std::optional<std::string>& given) {
  if (given && !is_blank(*given)) {
    // A given id is kept only if it is not blank and not used yet; keeping it still advances the
    // counter by one.
    if (working_.used.insert(*given).second) {
      ++working_.counter;
      return *given;
    }
  }
  // Example: counter 2, tool "search", no id given: the result is "functions.search:2" and the
  // counter becomes 3. If that id were taken, the loop would try ":3" and so on.
  const std::string_view name = tool_name.empty() ? std::string_view("unknown") : tool_name;
  while (true) {
    std::string candidate = fmt::format("functions.{}:{}", name, working_.counter);
    ++working_.counter;
    if (working_.used.insert(candidate).second) return candidate;
  }
}

void ToolCallIdAllocator::assign_ids(std::vector<ParseUpdate>& updates) {
  for (auto& u : updates) {
    auto* m = std::get_if<Message>(&u.update);
    // Only completed tool-call messages get ids; streaming updates and other content are skipped.
    if (m == nullptr || !std::holds_alternative<InvokeTool>(*m->content)) continue;
    auto& call = std::get<InvokeTool>(make_content_mut(*m));
    // The id is always rewritten, and an acceptable given id is written back unchanged.
    call.tool_call_id = unique_id(call.name, call.tool_call_id);
  }
}

// --- Parser support -----------------------------------------------------------------

std::expected<std::string, ParseError> decode_tokens_for_parse(const tokenizers::ChatTokenizer& tokenizer,
                                                                std::span<const TokenId> ids) {
  // Strict decoding: on failure the error carries every input id as its sampled tokens.
  auto text = tokenizer.decode_strict(ids);
  if (text) return std::move(*text);
  return std::unexpected(ParseError{
      ContentParseError{Utf8Content{fmt::format("Could not decode content as UTF-8: {}", text.error().to_text())}},
      std::vector<TokenId>(ids.begin(), ids.end())});
}

std::variant<ParseError, std::string> unfinished_message_error(Message message) {
  // The checks run in order and the first rule broken is returned as text: an anonymous Model
  // author, then Text or Thinking content, then non-empty text.
  if (message.author.kind != AuthorKind::Model || message.author.name.has_value()) {
    return std::string("unfinished message requires an anonymous model author");
  }
  const std::string* text = nullptr;
  if (auto* t = std::get_if<Text>(message.content.get())) text = &t->text;
  if (auto* t = std::get_if<Thinking>(message.content.get())) text = &t->text;
  if (text == nullptr) return std::string("unfinished message must have Text or Thinking content");
  if (text->empty()) return std::string("unfinished message content must not be empty");
  // Only a message that passes every check is moved into the error.
  return ParseError{ContentParseError{UnterminatedContent{std::move(message)}}, {}};
}

ContentParseError InvokeToolRepresentationError::into_parse_error() const {
  // Each kind maps to an invalid-value error; a duplicate argument is named in the field, as
  // "args.<name>".
  switch (kind) {
    case InvokeToolRepresentationErrorKind::RawTextWithStructured:
      return ToolSchemaInvalidValue{"representation", "raw text cannot coexist with structured name or args"};
    case InvokeToolRepresentationErrorKind::EmptyName:
      return ToolSchemaInvalidValue{"name", "structured tool name must not be empty"};
    case InvokeToolRepresentationErrorKind::DuplicateArgument:
      return ToolSchemaInvalidValue{fmt::format("args.{}", name), "duplicate argument name"};
  }
  // Reached only by an enum value outside the three cases.
  druvo::panic("unknown tool-call representation error");
}

std::optional<InvokeToolRepresentationError> check_invoke_tool_for_parse(const InvokeTool& call) {
  // Raw text and structured fields exclude each other; without raw text, a name is required.
  if (call.text.has_value() && (!call.name.empty() || !call.args.empty())) {
    return InvokeToolRepresentationError{InvokeToolRepresentationErrorKind::RawTextWithStructured, {}};
  }
  if (!call.text.has_value() && call.name.empty()) {
    return InvokeToolRepresentationError{InvokeToolRepresentationErrorKind::EmptyName, {}};
  }
  // Holds views into call.args, which outlives the loop; the first repeated name is reported, so
  // for args a, b, a it is "a".
  std::unordered_set<std::string_view> seen;
  for (const auto& arg : call.args) {
    if (!seen.insert(arg.name).second) {
      return InvokeToolRepresentationError{InvokeToolRepresentationErrorKind::DuplicateArgument, arg.name};
    }
  }
  return std::nullopt;
}

// --- Debug text -------------------------------------------------------------------

namespace {
using base::debug::record;
}

void write_debug(std::string& out, const StreamingMessageHeader& v) {
  record(out, "StreamingMessageHeader", "author", v.author, "channel", v.channel);
}

// The body is wrapped as Text(...) or Thinking(...), around the record output.
void write_debug(std::string& out, const StreamingContentBody& v) {
  if (auto* t = std::get_if<StreamingText>(&v)) {
    out += "Text(";
    record(out, "Text", "text", t->text);
  } else {
    out += "Thinking(";
    record(out, "Thinking", "text", std::get<StreamingThinking>(v).text);
  }
  out += ')';
}

void write_debug(std::string& out, const StreamingContent& v) {
  record(out, "StreamingContent", "content_index", v.content_index, "content", v.content);
}

void write_debug(std::string& out, const ParseUpdate& v) {
  out += "ParseUpdate { update: ";
  // Each update is named by its role: NewMessage, AppendContent or Complete.
  std::visit(Overloaded{
                 [&](const StreamingMessageHeader& h) {
                   out += "NewMessage(";
                   write_debug(out, h);
                 },
                 [&](const StreamingContent& c) {
                   out += "AppendContent(";
                   write_debug(out, c);
                 },
                 [&](const Message& m) {
                   out += "Complete(";
                   write_debug(out, m);
                 },
             },
             v.update);
  out += ") }";
}

std::string debug_text(const ParseUpdate& v) {
  // Each debug_text overload writes into a fresh string through the matching write_debug.
  std::string out;
  write_debug(out, v);
  return out;
}
std::string debug_text(const StreamingMessageHeader& v) {
  std::string out;
  write_debug(out, v);
  return out;
}
std::string debug_text(const StreamingContent& v) {
  std::string out;
  write_debug(out, v);
  return out;
}

}  // namespace druvo::chat
