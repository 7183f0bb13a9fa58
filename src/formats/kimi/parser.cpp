/*
 * Turns sampled Kimi token ids into chat parse updates. feed records every id of a reply except
 * the closing "im_end" and a repeated leading "<think>". Until the tool section starts, it also
 * streams decoded text as thinking or text deltas through a UTF-8 decoder that holds partial
 * characters across tokens. The phase only moves forward, from reasoning to answer to tool
 * section, at "</think>" and at "tool_calls_section_begin". At "im_end" or finish,
 * parse_kimi_reply rereads the whole record and splits it into complete messages. reset_reply then
 * clears the state, so the next reply starts with a fresh header.
 */
#include "formats/kimi/parser.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/json.h"
#include "base/json_write.h"
#include "chat/message_helpers.h"

namespace druvo::formats::kimi {

namespace {

using chat::ParseError;
using chat::ParseUpdate;

constexpr std::string_view kImEnd = "im_end";
constexpr std::string_view kThink = "<think>";
constexpr std::string_view kEndThink = "</think>";
constexpr std::string_view kSectionBegin = "tool_calls_section_begin";
constexpr std::string_view kSectionEnd = "tool_calls_section_end";
constexpr std::string_view kCallBegin = "tool_call_begin";
constexpr std::string_view kArgumentBegin = "tool_call_argument_begin";
constexpr std::string_view kCallEnd = "tool_call_end";
constexpr std::string_view kFunctionsPrefix = "functions.";

// A failure with a free-text reason; `sampled` carries the token ids the failure concerns and is
// empty by default.
ParseResult fail_other(std::string text, std::vector<TokenId> sampled = {}) {
  return std::unexpected(ParseError{chat::OtherParseError{std::move(text)}, std::move(sampled)});
}

chat::Message model_message(chat::Content content) {
  chat::Message m;
  m.author = chat::Author{chat::AuthorKind::Model, std::nullopt};
  m.channel = "main";
  m.channel_enum = chat::MessageChannel::Main;
  m.content = chat::make_shared_content(std::move(content));
  return m;
}

// The tool name of a call id: "functions.{name}:{index}" gives the name; any other id,
// "functions.{name}" without a colon included, is the name itself.
std::string tool_name_of(std::string_view id) {
  if (!id.starts_with(kFunctionsPrefix)) return std::string(id);
  const std::string_view rest = id.substr(kFunctionsPrefix.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::string(id);
  return std::string(rest.substr(0, colon));
}

}  // namespace

// The starting phase depends only on `thinking`; reset_reply restores it through start_phase,
// which applies the same rule.
KimiStreamingParser::KimiStreamingParser(tokenizers::SharedTokenizer tokenizer, bool thinking)
    : tokenizer_(std::move(tokenizer)), thinking_(thinking), phase_(thinking ? kReasoning : kAnswer) {}

// A token matches only when the tokenizer decodes it as a special token with exactly this name.
bool KimiStreamingParser::is_special(TokenId token, std::string_view name) const {
  const auto special = tokenizer_->decode_special(token);
  return special.has_value() && *special == name;
}

std::size_t KimiStreamingParser::find_special(std::span<const TokenId> ids, std::string_view name) const {
  std::size_t i = 0;
  while (i < ids.size() && !is_special(ids[i], name)) ++i;
  return i;
}

void KimiStreamingParser::reset_reply() {
  tokens_.clear();
  phase_ = start_phase();
  header_emitted_ = false;
  utf8_.reset();
  idle_ = true;
}

ParseResult KimiStreamingParser::feed(TokenId token) {
  idle_ = false;
  std::vector<ParseUpdate> out;
  // The new-message header is sent once per reply, with the first token fed, even when that token
  // is "im_end".
  if (!header_emitted_) {
    header_emitted_ = true;
    out.push_back(chat::new_message_update(chat::Author{chat::AuthorKind::Model, std::nullopt}, std::nullopt));
  }

  // The "im_end" id is never recorded. A pending partial UTF-8 character fails the reply here,
  // before the final messages are built. Otherwise the complete messages follow any deltas in the
  // same update list.
  if (is_special(token, kImEnd)) {
    if (auto closed = utf8_.finish_message(); !closed) return std::unexpected(std::move(closed.error()));
    auto reply = parse_kimi_reply(false);
    if (!reply) return reply;
    out.insert(out.end(), std::make_move_iterator(reply->begin()), std::make_move_iterator(reply->end()));
    reset_reply();
    return out;
  }
  // The reasoning block the prompt already opened may be opened once more by the model.
  if (phase_ == kReasoning && tokens_.empty() && is_special(token, kThink)) return out;

  // Recorded before the phase checks so that parse_kimi_reply also sees the boundary tokens.
  // Inside the tool section nothing is streamed; the calls appear only in the final messages.
  tokens_.push_back(token);
  if (phase_ == kToolSection) return out;

  // The token that ends the current phase is recorded but not streamed. In the reasoning phase
  // only "</think>" counts; in the answer phase only the section start counts.
  if (is_special(token, phase_ == kReasoning ? kEndThink : kSectionBegin)) {
    if (auto closed = utf8_.finish_message(); !closed) return std::unexpected(std::move(closed.error()));
    // finish_message has already checked that no partial character is pending; the reset starts
    // the next phase's decoding from a clean state.
    utf8_.reset();
    phase_ = phase_ == kReasoning ? kAnswer : kToolSection;
    return out;
  }
  auto decoded = utf8_.push_token(*tokenizer_, token);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The decoder yields nothing while a multi-byte character is incomplete. Answer text goes to
  // content index 1 when replies start with reasoning, because index 0 holds the thinking.
  if (decoded->has_value() && !(*decoded)->empty()) {
    if (phase_ == kReasoning) {
      out.push_back(chat::append_thinking_update(0, std::move(**decoded)));
    } else {
      out.push_back(chat::append_text_update(thinking_ ? 1 : 0, std::move(**decoded)));
    }
  }
  return out;
}

ParseResult KimiStreamingParser::finish() {
  // A reply with nothing recorded yields no messages, not even an end of turn.
  if (tokens_.empty()) {
    reset_reply();
    return std::vector<ParseUpdate>{};
  }
  if (auto closed = utf8_.finish_message(); !closed) return std::unexpected(std::move(closed.error()));
  auto reply = parse_kimi_reply(true);
  if (!reply) return reply;
  reset_reply();
  return reply;
}

ParseResult KimiStreamingParser::parse_kimi_reply(bool at_end) const {
  std::vector<ParseUpdate> out;
  auto end_of_turn = [&]() -> ParseResult {
    out.push_back(chat::complete_update(chat::model_end_sampling_message(at_end)));
    return std::move(out);
  };
  // Decodes `ids` and appends a message of that text when it is not empty.
  auto push_text = [&](std::span<const TokenId> ids, bool reasoning) -> std::expected<void, ParseError> {
    auto text = chat::decode_tokens_for_parse(*tokenizer_, ids);
    if (!text) return std::unexpected(std::move(text.error()));
    if (text->empty()) return {};
    out.push_back(chat::complete_update(model_message(
        reasoning ? chat::Content{chat::Thinking{std::move(*text)}} : chat::Content{chat::Text{std::move(*text)}})));
    return {};
  };

  // In a thinking reply the reasoning is split off first: it is the ids before the first
  // "</think>". Without one, the whole reply counts as reasoning, and no answer or tool call is
  // parsed.
  std::span<const TokenId> rest(tokens_);
  if (thinking_) {
    const std::size_t close = find_special(rest, kEndThink);
    if (auto ok = push_text(rest.subspan(0, close), true); !ok) return std::unexpected(std::move(ok.error()));
    if (close == rest.size()) return end_of_turn();
    rest = rest.subspan(close + 1);
  }

  const std::size_t begin = find_special(rest, kSectionBegin);
  if (auto ok = push_text(rest.subspan(0, begin), false); !ok) return std::unexpected(std::move(ok.error()));
  if (begin == rest.size()) return end_of_turn();

  // The section must end with "tool_calls_section_end" as the last recorded id, and at least one
  // more token must follow the begin token. The body is what lies between the two.
  if (rest.size() - 1 == begin || !is_special(rest.back(), kSectionEnd)) {
    return fail_other("Kimi tool section did not close");
  }
  const std::span<const TokenId> body = rest.subspan(begin + 1, rest.size() - begin - 2);
  std::size_t i = 0;
  while (i < body.size()) {
    // Each call must be laid out as call begin, id tokens, argument begin, argument tokens, call
    // end, and the next call starts right after it. For body [call_begin, a, b, arg_begin, c, d,
    // call_end]: end = 6 and delimiter = 3, so the id is ids 1..2 and the arguments are ids 4..5.
    if (!is_special(body[i], kCallBegin)) return fail_other(fmt::format("expected Kimi tool call at token {}", i));
    const std::size_t end = i + 1 + find_special(body.subspan(i + 1), kCallEnd);
    if (end == body.size()) return fail_other("Kimi tool call did not close");
    const std::size_t delimiter = i + 1 + find_special(body.subspan(i + 1, end - i - 1), kArgumentBegin);
    if (delimiter == end) return fail_other("Kimi tool call has no argument delimiter");

    auto id = chat::decode_tokens_for_parse(*tokenizer_, body.subspan(i + 1, delimiter - i - 1));
    if (!id) return std::unexpected(std::move(id.error()));
    const std::span<const TokenId> argument_ids = body.subspan(delimiter + 1, end - delimiter - 1);
    auto arguments_text = chat::decode_tokens_for_parse(*tokenizer_, argument_ids);
    if (!arguments_text) return std::unexpected(std::move(arguments_text.error()));
    // Model output: the reader's nesting limit bounds how deep the arguments may go.
    auto arguments = base::read_json(*arguments_text);
    if (!arguments) {
      return fail_other(fmt::format("invalid Kimi tool arguments: {}", arguments.error().to_text()),
                        std::vector<TokenId>(argument_ids.begin(), argument_ids.end()));
    }
    const base::JsonObject* object = arguments->as_object();
    if (object == nullptr) return fail_other("Kimi tool arguments must be a JSON object");

    chat::InvokeTool call;
    // Each argument keeps its key, and its value is written back as JSON text; the full decoded id
    // is kept as the call id.
    call.name = tool_name_of(*id);
    for (const base::JsonMember& member : *object) {
      call.args.push_back(chat::ToolArg{member.key, base::stable_json_to_string(member.value)});
    }
    call.tool_call_id = std::move(*id);
    out.push_back(chat::complete_update(model_message(std::move(call))));
    i = end + 1;
  }
  return end_of_turn();
}

}  // namespace druvo::formats::kimi
