/*
 * Turns a stream of DeepSeek model tokens into finished messages: reply text, reasoning and tool
 * calls. feed routes each token by the tool phase. Ordinary tokens collect in a shared pending
 * buffer, which is decoded and emitted only at a boundary: a reasoning marker, the tool-call group
 * start, end_of_sentence or finish. A segment's message therefore arrives whole. Inside a
 * tool-call group the phases cycle BetweenCalls, CallHeader, CallBody and back. Variants differ in
 * framing: V2 demands a textual turn opening, V3 splits plain-text reasoning tags, and the V3.1
 * variants carry the tool name in the header.
 */
#include "formats/deepseek/parser.h"

#include <fmt/format.h>

#include <utility>

#include "base/debug_text.h"
#include "base/json.h"
#include "formats/deepseek/json_text.h"

namespace druvo::formats::deepseek {

using chat::ParseUpdate;

namespace {

constexpr std::string_view kPlainThinkOpen = "<think>";
constexpr std::string_view kPlainThinkClose = "</think>";
constexpr std::string_view kFenceOpen = "```json\n";
constexpr std::string_view kFenceClose = "\n```";

// Both helpers attach the offending tokens, empty by default, to the error.
ParseResult fail_other(std::string text, std::vector<TokenId> tokens = {}) {
  return std::unexpected(ParseError{chat::OtherParseError{std::move(text)}, std::move(tokens)});
}

ParseResult fail_content(chat::ContentParseError kind, std::vector<TokenId> tokens = {}) {
  return std::unexpected(ParseError{std::move(kind), std::move(tokens)});
}

// A finished message of this parser: the model without a name, channel "main", Main.
ParseUpdate complete(chat::Content content) {
  Message message;
  message.author = chat::Author{chat::AuthorKind::Model, std::nullopt};
  message.channel = "main";
  message.channel_enum = chat::MessageChannel::Main;
  message.content = chat::make_shared_content(std::move(content));
  return chat::complete_update(std::move(message));
}

// Appends the updates of `more`, or hands back its error.
bool append(std::vector<ParseUpdate>& updates, ParseResult& more) {
  // On failure `more` is left untouched, so the caller can return it as the error.
  if (!more) return false;
  for (auto& u : *more) updates.push_back(std::move(u));
  return true;
}

}  // namespace

std::expected<std::unique_ptr<DeepSeekStreamingParser>, ParseError> DeepSeekStreamingParser::create(
    tokenizers::SharedTokenizer tokenizer, DeepSeekVariant variant) {
  // end_of_sentence is the only required special token; the others may be absent from the
  // vocabulary.
  auto eos = tokenizer->encode_special("end_of_sentence");
  if (!eos) return std::unexpected(ParseError{chat::OtherParseError{eos.error().to_text()}, {}});
  return std::unique_ptr<DeepSeekStreamingParser>(new DeepSeekStreamingParser(std::move(tokenizer), variant, *eos));
}

DeepSeekStreamingParser::DeepSeekStreamingParser(tokenizers::SharedTokenizer tokenizer, DeepSeekVariant variant,
                                                 TokenId eos_id)
    : tokenizer_(std::move(tokenizer)), eos_id_(eos_id), variant_(variant) {
  // A special token missing from the vocabulary is stored as nullopt rather than failing
  // construction.
  auto optional_id = [this](std::string_view name) -> std::optional<TokenId> {
    auto id = tokenizer_->encode_special(name);
    return id ? std::optional<TokenId>(*id) : std::nullopt;
  };
  think_open_id_ = optional_id("<think>");
  think_close_id_ = optional_id("</think>");
  assistant_id_ = optional_id("Assistant");
  tool_calls_begin_id_ = optional_id("tool_calls_begin");
  tool_calls_end_id_ = optional_id("tool_calls_end");
  tool_call_begin_id_ = optional_id("tool_call_begin");
  tool_call_end_id_ = optional_id("tool_call_end");
  tool_sep_id_ = optional_id("tool_sep");
  // R1 and V3.1 Thinking turns begin inside reasoning, so text before any "</think>" is reasoning.
  initial_thinking_ = variant == DeepSeekVariant::R1 || variant == DeepSeekVariant::V31Thinking;
  in_thinking_ = initial_thinking_;
}

void DeepSeekStreamingParser::reset() {
  in_thinking_ = initial_thinking_;
  pending_tokens_.clear();
  after_end_of_sentence_ = false;
  at_boundary_ = false;
  tool_group_closed_ = false;
  fed_any_ = false;
  expect_bare_opening_ = true;
  tool_phase_ = DeepSeekToolPhase::Outside;
  pending_tool_name_.reset();
}

ParseResult DeepSeekStreamingParser::feed(TokenId token) {
  fed_any_ = true;
  if (after_end_of_sentence_) {
    // V2 has no assistant marker. The token after end_of_sentence starts the next turn and is
    // handled below, and by then expect_bare_opening_ is false, so that turn must open with
    // "Assistant: ".
    if (variant_ == DeepSeekVariant::V2) {
      // A new plain turn follows.
      after_end_of_sentence_ = false;
      at_boundary_ = false;
    } else if (is(assistant_id_, token)) {
      after_end_of_sentence_ = false;
      at_boundary_ = false;
      in_thinking_ = initial_thinking_;
      return std::vector<ParseUpdate>{};
    } else if (is(tool_calls_begin_id_, token)) {
      after_end_of_sentence_ = false;
      at_boundary_ = false;
      tool_phase_ = DeepSeekToolPhase::BetweenCalls;
      return std::vector<ParseUpdate>{};
    } else {
      return fail_other("DeepSeek parser received tokens after end_of_sentence");
    }
  }
  at_boundary_ = false;
  // end_of_sentence inside an open tool-call group means the output was cut short.
  if (token == eos_id_ && tool_phase_ != DeepSeekToolPhase::Outside) return ParseError::unterminated_content();
  switch (tool_phase_) {
    case DeepSeekToolPhase::Outside:
      return feed_outside(token);
    case DeepSeekToolPhase::BetweenCalls:
      return feed_between_calls(token);
    case DeepSeekToolPhase::CallHeader:
      return feed_call_header(token);
    case DeepSeekToolPhase::CallBody:
      return feed_call_body(token);
  }
  return std::vector<ParseUpdate>{};
}

ParseResult DeepSeekStreamingParser::feed_outside(TokenId token) {
  if (token == eos_id_) {
    std::vector<ParseUpdate> updates;
    if (tool_group_closed_ && pending_tokens_.empty()) {
      // The group already ended the turn's content; the turn ends here too.
      tool_group_closed_ = false;
    } else {
      // A V2 turn with no text still counts as the first turn, so later turns must carry
      // "Assistant: ".
      if (variant_ == DeepSeekVariant::V2 && pending_tokens_.empty()) expect_bare_opening_ = false;
      // A turn that ends without "</think>" is taken as reply text.
      if (variant_ == DeepSeekVariant::R1 || variant_ == DeepSeekVariant::V31Thinking) in_thinking_ = false;
      if (!pending_tokens_.empty()) {
        auto flushed = flush_pending_turn();
        if (!append(updates, flushed)) return flushed;
      }
    }
    // After this, feed accepts only tokens that may begin a new turn, and finish succeeds.
    after_end_of_sentence_ = true;
    at_boundary_ = true;
    return updates;
  }
  if (is(think_open_id_, token)) {
    // The text so far is emitted in the current mode before switching; on a decode error the mode
    // stays unchanged.
    auto flushed = flush_pending_segment();
    if (flushed) in_thinking_ = true;
    return flushed;
  }
  if (is(think_close_id_, token)) {
    auto flushed = flush_pending_segment();
    if (flushed) {
      in_thinking_ = false;
      // Marks a clean stopping point, so finish right after "</think>" is not unterminated.
      at_boundary_ = true;
    }
    return flushed;
  }
  if (is(tool_calls_begin_id_, token)) {
    // Uses the turn flush, so V3 splits plain-text reasoning out before the calls.
    auto flushed = flush_pending_turn();
    if (flushed) tool_phase_ = DeepSeekToolPhase::BetweenCalls;
    return flushed;
  }
  // A special token with no meaning here is rejected rather than decoded as text.
  if (tokenizer_->is_special_token(token)) {
    return fail_other(fmt::format("Unexpected special token {} in DeepSeek content", token));
  }
  pending_tokens_.push_back(token);
  return std::vector<ParseUpdate>{};
}

ParseResult DeepSeekStreamingParser::feed_between_calls(TokenId token) {
  if (is(tool_call_begin_id_, token)) {
    if (!pending_tokens_.empty()) {
      auto text = decode_pending_tokens();
      if (!text) return std::unexpected(std::move(text.error()));
      // Only a single newline may separate calls (tool_call_end "\n" tool_call_begin); any other
      // text is an error.
      if (*text != "\n") {
        return fail_other(
            fmt::format("expected a newline between DeepSeek tool calls, got {}", base::debug_quoted(*text)));
      }
    }
    tool_phase_ = DeepSeekToolPhase::CallHeader;
    return std::vector<ParseUpdate>{};
  }
  if (is(tool_calls_end_id_, token)) {
    // Text after the last call, even a newline, is rejected.
    if (!pending_tokens_.empty()) return fail_other("unexpected text before the end of a DeepSeek tool-call group");
    tool_phase_ = DeepSeekToolPhase::Outside;
    // Lets the following end_of_sentence end the turn without flushing anything.
    tool_group_closed_ = true;
    return std::vector<ParseUpdate>{};
  }
  if (tokenizer_->is_special_token(token)) {
    return fail_other(fmt::format("unexpected special token {} between DeepSeek tool calls", token));
  }
  pending_tokens_.push_back(token);
  return std::vector<ParseUpdate>{};
}

ParseResult DeepSeekStreamingParser::feed_call_header(TokenId token) {
  if (!is(tool_sep_id_, token)) {
    pending_tokens_.push_back(token);
    return std::vector<ParseUpdate>{};
  }
  auto text = decode_pending_tokens();
  if (!text) return std::unexpected(std::move(text.error()));
  // V3.1 headers hold the tool name itself; the others hold the call type, which must be
  // "function", and carry the name in the body.
  if (variant_ == DeepSeekVariant::V31NonThinking || variant_ == DeepSeekVariant::V31Thinking) {
    pending_tool_name_ = std::move(*text);
  } else if (*text != "function") {
    return fail_other(fmt::format("unsupported DeepSeek tool call type {}", base::debug_quoted(*text)));
  }
  tool_phase_ = DeepSeekToolPhase::CallBody;
  return std::vector<ParseUpdate>{};
}

ParseResult DeepSeekStreamingParser::feed_call_body(TokenId token) {
  if (!is(tool_call_end_id_, token)) {
    pending_tokens_.push_back(token);
    return std::vector<ParseUpdate>{};
  }
  // The body leaves the buffer before parsing, so the buffer is empty whether or not the call
  // parses.
  auto updates = build_tool_call(std::exchange(pending_tokens_, {}));
  if (updates) tool_phase_ = DeepSeekToolPhase::BetweenCalls;
  return updates;
}

ParseResult DeepSeekStreamingParser::finish() {
  // Finishing is allowed when nothing was fed, after end_of_sentence, or right after "</think>";
  // anywhere else, or inside a tool-call group, the output was cut short.
  if (tool_phase_ != DeepSeekToolPhase::Outside || (fed_any_ && !after_end_of_sentence_ && !at_boundary_)) {
    return ParseError::unterminated_content();
  }
  auto updates = flush_pending_turn();
  // Setting the boundary lets finish be called again without error.
  if (updates) at_boundary_ = true;
  return updates;
}

std::expected<std::string, ParseError> DeepSeekStreamingParser::decode_pending_tokens() {
  // The buffer is emptied even when decoding fails; the error carries the tokens.
  std::vector<TokenId> tokens = std::exchange(pending_tokens_, {});
  auto text = tokenizer_->decode_strict(tokens);
  if (!text) return std::unexpected(ParseError{chat::OtherParseError{text.error().to_text()}, std::move(tokens)});
  return std::move(*text);
}

ParseResult DeepSeekStreamingParser::flush_pending_segment() {
  std::vector<ParseUpdate> updates;
  if (pending_tokens_.empty()) return updates;
  // Every variant but V2 emits the decoded text as one Thinking or Text message, by the current
  // mode.
  if (variant_ != DeepSeekVariant::V2) {
    auto text = decode_pending_tokens();
    if (!text) return std::unexpected(std::move(text.error()));
    if (in_thinking_) {
      updates.push_back(complete(chat::Thinking{std::move(*text)}));
    } else {
      updates.push_back(complete(chat::Text{std::move(*text)}));
    }
    return updates;
  }
  // The plain framing: the first turn continues the prompt's "Assistant:", so it opens
  // with a blank; later turns carry the whole "Assistant: ".
  auto text = tokenizer_->decode_strict(pending_tokens_);
  // Here the buffer is decoded in place and kept on failure, so the error still carries the
  // tokens.
  if (!text) return fail_other(text.error().to_text(), pending_tokens_);
  const std::string_view opening = expect_bare_opening_ ? " " : "Assistant: ";
  // Example: a first turn decoding to " Hello" gives Text "Hello"; a later turn needs "Assistant:
  // Hi" and gives "Hi"; anything else is a missing-header error naming the first token.
  if (!text->starts_with(opening)) {
    const std::string got = fmt::format("expected {} to open the turn, got {}", base::debug_quoted(opening),
                                        base::debug_quoted(*text));
    return std::unexpected(ParseError{chat::StructureParseError{chat::MissingMessageHeader{pending_tokens_.front(), got}},
                                      pending_tokens_});
  }
  pending_tokens_.clear();
  // After any emitted turn, later turns need the full opening.
  expect_bare_opening_ = false;
  updates.push_back(complete(chat::Text{text->substr(opening.size())}));
  return updates;
}

ParseResult DeepSeekStreamingParser::flush_pending_turn() {
  // Only V3 splits reasoning out of the text; the other variants mark it with special tokens
  // handled in feed_outside.
  if (variant_ != DeepSeekVariant::V3) return flush_pending_segment();
  // The V3 vocabulary has no reasoning tokens: a reasoning block arrives as the plain
  // text "<think>" ... "</think>" inside the turn.
  std::vector<ParseUpdate> updates;
  if (pending_tokens_.empty()) return updates;
  auto text = decode_pending_tokens();
  if (!text) return std::unexpected(std::move(text.error()));
  const std::string_view all = *text;
  // Only the first "<think>" and the first "</think>" after it are split out; any later tags stay
  // inside the trailing text.
  const std::size_t open = all.find(kPlainThinkOpen);
  if (open == std::string_view::npos) {
    updates.push_back(complete(chat::Text{std::move(*text)}));
    return updates;
  }
  const std::string_view rest = all.substr(open + kPlainThinkOpen.size());
  const std::size_t close = rest.find(kPlainThinkClose);
  if (close == std::string_view::npos) return fail_other("DeepSeek V3 completion contains an unterminated <think> block");
  const std::string_view before = all.substr(0, open);
  const std::string_view reasoning = rest.substr(0, close);
  const std::string_view after = rest.substr(close + kPlainThinkClose.size());
  // Example: "A<think>r</think>B" gives Text "A", Thinking "r", Text "B"; empty pieces give no
  // message.
  if (!before.empty()) updates.push_back(complete(chat::Text{std::string(before)}));
  // An empty block carries no reasoning: no message, so that the reply after it stands.
  if (!reasoning.empty()) updates.push_back(complete(chat::Thinking{std::string(reasoning)}));
  if (!after.empty()) updates.push_back(complete(chat::Text{std::string(after)}));
  return updates;
}

ParseResult DeepSeekStreamingParser::build_tool_call(std::vector<TokenId> call_tokens) {
  auto decoded = tokenizer_->decode_strict(call_tokens);
  if (!decoded) return fail_other(decoded.error().to_text(), std::move(call_tokens));

  std::string name;
  std::string_view arguments;
  // A V3.1 header already supplied the name, so the whole body is the argument JSON.
  if (pending_tool_name_) {
    name = std::move(*pending_tool_name_);
    pending_tool_name_.reset();
    arguments = *decoded;
  } else {
    const std::string_view call = *decoded;
    // Otherwise the body is the name, a newline, and then the arguments fenced as ```json\n ...
    // \n```.
    const std::size_t newline = call.find('\n');
    if (newline == std::string_view::npos) {
      return fail_content(chat::JsonSyntax{"a DeepSeek tool call has no newline between its name and arguments"},
                          std::move(call_tokens));
    }
    name = std::string(call.substr(0, newline));
    const std::string_view rest = call.substr(newline + 1);
    // The length check keeps the fences from overlapping: "```json\n```" starts and ends with a
    // fence but shares the newline, so it is rejected.
    if (rest.size() < kFenceOpen.size() + kFenceClose.size() || !rest.starts_with(kFenceOpen) ||
        !rest.ends_with(kFenceClose)) {
      return fail_content(chat::JsonSyntax{"DeepSeek tool arguments are not inside a ```json fence"},
                          std::move(call_tokens));
    }
    arguments = rest.substr(kFenceOpen.size(), rest.size() - kFenceOpen.size() - kFenceClose.size());
  }

  // The reader bounds nesting depth, so deeply nested model output fails as a syntax
  // error instead of exhausting the stack.
  auto value = base::read_json(arguments);
  if (!value) {
    return fail_content(chat::JsonSyntax{"DeepSeek tool arguments are not JSON: " + value.error().to_text()},
                        std::move(call_tokens));
  }
  // The arguments must form an object; an array or scalar is a schema type error.
  const base::JsonObject* object = value->as_object();
  if (object == nullptr) {
    return fail_content(chat::ToolSchemaWrongType{"arguments", "object"}, std::move(call_tokens));
  }
  chat::InvokeTool call;
  call.name = std::move(name);
  // Each member becomes a ToolArg holding its compact JSON text, in object order.
  call.args = normalize_tool_arguments(*object);
  std::vector<ParseUpdate> updates;
  updates.push_back(complete(std::move(call)));
  return updates;
}

}  // namespace druvo::formats::deepseek
