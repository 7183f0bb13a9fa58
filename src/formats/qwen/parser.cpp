/*
 * Turns a reply's token stream into chat updates. feed classifies each token as one of the marker
 * ids looked up in create, or as text. Markers move mode_ between answer, reasoning, tool call and
 * between-messages; text is decoded through utf8_, collected in buffer_ and streamed as append
 * updates. flush completes answer or reasoning text, a tool-call close hands the body to
 * parse_qwen_tool_call, and im_end ends the turn; reset restores the starting state and finish
 * checks that the stream ended cleanly.
 */
#include "formats/qwen/parser.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_write.h"
#include "formats/qwen/text.h"

namespace druvo::formats::qwen {

namespace {

using chat::ParseError;
using chat::ParseUpdate;

ParseErrorKind other(std::string text) { return chat::OtherParseError{std::move(text)}; }

ParseResult fail_other(std::string text) { return std::unexpected(ParseError{other(std::move(text)), {}}); }

// Expects one JSON object with a string "name" and an object of arguments; each argument becomes
// its key plus the stable JSON text of its value.
std::expected<chat::InvokeTool, ParseErrorKind> parse_json_call(std::string_view text) {
  auto value = base::read_json(text);
  if (!value) return std::unexpected(other(fmt::format("Error parsing Qwen tool call: {}", value.error().to_text())));
  const base::JsonObject* object = value->as_object();
  if (object == nullptr) {
    return std::unexpected(
        other(fmt::format("Malformed Qwen tool call: {}. Expected object.", base::stable_json_to_string(*value))));
  }
  const base::JsonValue* name = object->find("name");
  if (name == nullptr || !name->is_string()) {
    return std::unexpected(other(
        fmt::format("Malformed Qwen tool call: {}. Expected string 'name'.", base::stable_json_to_string(*value))));
  }
  const base::JsonValue* arguments = object->find("arguments");
  // "args" is consulted only when "arguments" is absent; an "arguments" that is present but not an
  // object still fails.
  if (arguments == nullptr) arguments = object->find("args");
  if (arguments == nullptr || !arguments->is_object()) {
    return std::unexpected(other(fmt::format("Malformed Qwen tool call: {}. Expected object 'arguments'.",
                                             base::stable_json_to_string(*value))));
  }
  chat::InvokeTool call;
  call.name = *name->as_string();
  for (const auto& member : *arguments->as_object()) {
    call.args.push_back(chat::ToolArg{member.key, base::stable_json_to_string(member.value)});
  }
  return call;
}

std::expected<chat::InvokeTool, ParseErrorKind> parse_xml_call(std::string_view text,
                                                               const chat::ToolParamTable& string_params) {
  constexpr std::string_view kOpen = "<function=";
  constexpr std::string_view kClose = "</function>";
  constexpr std::string_view kParamOpen = "<parameter=";
  constexpr std::string_view kParamClose = "</parameter>";

  text = trim_white_space(text);
  if (text.size() < kOpen.size() + kClose.size() || !text.starts_with(kOpen) || !text.ends_with(kClose)) {
    return std::unexpected(other("Malformed Qwen3.5 function block"));
  }
  const std::string_view inner = text.substr(kOpen.size(), text.size() - kOpen.size() - kClose.size());
  const std::size_t name_end = inner.find('>');
  if (name_end == std::string_view::npos) return std::unexpected(other("Malformed Qwen3.5 function name"));
  const std::string_view name = trim_white_space(inner.substr(0, name_end));
  if (name.empty()) return std::unexpected(other("Qwen3.5 function name is empty"));

  const chat::StringParamSet* string_typed = nullptr;
  // Parameters listed under this tool name are kept as raw strings; a tool with no entry leaves
  // string_typed null, so every value goes through JSON parsing.
  if (auto it = string_params.find(name); it != string_params.end()) string_typed = &it->second;

  chat::InvokeTool call;
  call.name = std::string(name);
  std::string_view rest = inner.substr(name_end + 1);
  // Each pass consumes one parameter block; trailing white space ends the loop, any other text
  // fails.
  while (!is_blank(rest)) {
    rest = trim_start_white_space(rest);
    if (!rest.starts_with(kParamOpen)) return std::unexpected(other("Unexpected text in Qwen3.5 function block"));
    rest.remove_prefix(kParamOpen.size());
    const std::size_t param_name_end = rest.find('>');
    if (param_name_end == std::string_view::npos) return std::unexpected(other("Malformed Qwen3.5 parameter name"));
    const std::string_view param_name = trim_white_space(rest.substr(0, param_name_end));
    rest.remove_prefix(param_name_end + 1);
    const std::size_t value_end = rest.find(kParamClose);
    if (value_end == std::string_view::npos) return std::unexpected(other("Unterminated Qwen3.5 parameter"));
    std::string_view raw = rest.substr(0, value_end);
    rest.remove_prefix(value_end + kParamClose.size());
    if (raw.starts_with('\n')) raw.remove_prefix(1);
    if (raw.ends_with('\n')) raw.remove_suffix(1);

    base::JsonValue value;
    // A string-typed parameter is wrapped as a JSON string unchanged; otherwise text that parses
    // as JSON keeps that value ("42" stays a number), and anything else falls back to a JSON
    // string.
    if (string_typed != nullptr && string_typed->contains(param_name)) {
      value = base::JsonValue(raw);
    } else if (auto parsed = base::read_json(raw)) {
      value = std::move(*parsed);
    } else {
      value = base::JsonValue(raw);
    }
    call.args.push_back(chat::ToolArg{std::string(param_name), base::stable_json_to_string(value)});
  }
  return call;
}

}  // namespace

std::expected<chat::InvokeTool, ParseErrorKind> parse_qwen_tool_call(QwenProtocol protocol, std::string_view text,
                                                                     const chat::ToolParamTable& string_params) {
  if (uses_xml_calls(protocol)) return parse_xml_call(text, string_params);
  return parse_json_call(text);
}

std::expected<QwenStreamingParser, ParseError> QwenStreamingParser::create(tokenizers::SharedTokenizer tokenizer,
                                                                           chat::ToolParamTable string_params,
                                                                           bool starts_in_thinking,
                                                                           QwenProtocol protocol) {
  // im_end is the only required marker, so its lookup error ends create before a parser is built.
  auto im_end = tokenizer->encode_special("im_end");
  if (!im_end) return std::unexpected(ParseError{other(im_end.error().to_text()), {}});
  auto optional_id = [&](std::string_view name) -> std::optional<TokenId> {
    auto id = tokenizer->encode_special(name);
    if (!id) return std::nullopt;
    return *id;
  };
  QwenStreamingParser p;
  p.think_open_ = optional_id("<think>");
  p.think_close_ = optional_id("</think>");
  p.tool_call_open_ = optional_id("<tool_call>");
  p.tool_call_close_ = optional_id("</tool_call>");
  p.im_end_ = *im_end;
  p.tokenizer_ = std::move(tokenizer);
  p.string_params_ = std::move(string_params);
  p.starts_in_thinking_ = starts_in_thinking;
  p.protocol_ = protocol;
  p.reset();
  return p;
}

void QwenStreamingParser::reset() {
  buffer_.clear();
  pending_newlines_.clear();
  utf8_.reset();
  completed_ = 0;
  strip_leading_newlines_ = false;
  done_ = false;
  finished_ = false;
  token_seen_ = false;
  // With starts_in_thinking_ set the reply begins in reasoning with no "<think>" token, so the
  // first text token must emit the new-message update itself.
  header_pending_ = starts_in_thinking_;
  mode_ = starts_in_thinking_ ? kReasoning : kBetween;
}

QwenStreamingParser::Marker QwenStreamingParser::classify(TokenId token) const {
  if (think_open_ && token == *think_open_) return Marker::ThinkOpen;
  if (think_close_ && token == *think_close_) return Marker::ThinkClose;
  if (tool_call_open_ && token == *tool_call_open_) return Marker::ToolOpen;
  if (tool_call_close_ && token == *tool_call_close_) return Marker::ToolClose;
  if (token == im_end_) return Marker::End;
  return Marker::None;
}

chat::Message QwenStreamingParser::model_message(chat::Content content) const {
  chat::Message m;
  m.author.kind = chat::AuthorKind::Model;
  m.channel_enum = chat::MessageChannel::Main;
  m.content = chat::make_shared_content(std::move(content));
  return m;
}

// An empty buffer emits no completion but still returns the parser to kBetween and drops any held
// newlines.
std::optional<ParseUpdate> QwenStreamingParser::flush() {
  if (buffer_.empty()) {
    mode_ = kBetween;
    strip_leading_newlines_ = false;
    pending_newlines_.clear();
    return std::nullopt;
  }
  if (mode_ != kAnswer && mode_ != kReasoning) return std::nullopt;
  chat::Content content = mode_ == kAnswer ? chat::Content{chat::Text{std::move(buffer_)}}
                                           : chat::Content{chat::Thinking{std::move(buffer_)}};
  buffer_.clear();
  mode_ = kBetween;
  strip_leading_newlines_ = false;
  pending_newlines_.clear();
  // completed_ is the index that append updates target, so it rises with each completion.
  ++completed_;
  return chat::complete_update(model_message(std::move(content)));
}

ParseResult QwenStreamingParser::feed(TokenId token) {
  token_seen_ = true;
  if (done_) return fail_other("Qwen3 parser received tokens after im_end");
  const Marker marker = classify(token);
  // im_end inside an open tool call is reported as unterminated content instead of completing
  // anything.
  if (marker == Marker::End && mode_ == kToolCall) return ParseError::unterminated_content();

  std::vector<ParseUpdate> out;
  if (marker != Marker::None) {
    // Any marker first closes the current message in utf8_; its error is returned before any mode
    // change.
    if (auto closed = utf8_.finish_message(); !closed) return std::unexpected(std::move(closed.error()));
  }

  switch (marker) {
    case Marker::ThinkOpen:
    case Marker::ToolOpen: {
      const bool reasoning = marker == Marker::ThinkOpen;
      // Think and tool blocks cannot nest in each other or in themselves; opening one from kAnswer
      // first completes the answer text.
      if (mode_ == kReasoning || mode_ == kToolCall) {
        return fail_other(fmt::format("nested Qwen3 {} block", reasoning ? "thinking" : "tool"));
      }
      if (auto flushed = flush()) out.push_back(std::move(*flushed));
      mode_ = reasoning ? kReasoning : kToolCall;
      header_pending_ = false;
      buffer_.clear();
      pending_newlines_.clear();
      strip_leading_newlines_ = reasoning;
      out.push_back(chat::new_message_update(chat::Author{chat::AuthorKind::Model, std::nullopt},
                                             chat::MessageChannel::Main));
      return out;
    }
    case Marker::ThinkClose:
    case Marker::ToolClose: {
      const bool reasoning = marker == Marker::ThinkClose;
      if (mode_ != (reasoning ? kReasoning : kToolCall)) {
        return fail_other(fmt::format("unexpected Qwen3 {} closing marker", reasoning ? "thinking" : "tool"));
      }
      if (!reasoning) {
        // The trimmed buffer is parsed once at the close; no partial tool-call updates are sent
        // while the body streams.
        auto call = parse_qwen_tool_call(protocol_, trim_white_space(buffer_), string_params_);
        if (!call) return std::unexpected(ParseError{std::move(call.error()), {}});
        mode_ = kBetween;
        buffer_.clear();
        ++completed_;
        out.push_back(chat::complete_update(model_message(std::move(*call))));
        return out;
      }
      // Newlines held back at the end of the reasoning are dropped, so the thinking text never
      // ends with them.
      pending_newlines_.clear();
      if (auto flushed = flush()) out.push_back(std::move(*flushed));
      // Set after flush, which clears the flag, so newlines right after "</think>" are dropped
      // from the answer that follows.
      strip_leading_newlines_ = true;
      return out;
    }
    case Marker::End: {
      if (auto flushed = flush()) out.push_back(std::move(*flushed));
      out.push_back(chat::complete_update(model_message(chat::ModelEndSampling{})));
      done_ = true;
      finished_ = true;
      return out;
    }
    case Marker::None: break;
  }

  auto decoded = utf8_.push_token(*tokenizer_, token);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (!decoded->has_value()) return out;
  std::string text = std::move(**decoded);

  if (mode_ == kToolCall) {
    buffer_ += text;
    return out;
  }
  // The pending header opens the first message once; if "</think>" has already moved the parser to
  // kBetween, this text becomes answer text instead of reasoning.
  if (header_pending_) {
    header_pending_ = false;
    if (mode_ == kBetween) mode_ = kAnswer;
    out.push_back(chat::new_message_update(chat::Author{chat::AuthorKind::Model, std::nullopt},
                                           chat::MessageChannel::Main));
  } else if (mode_ == kBetween) {
    mode_ = kAnswer;
    out.push_back(chat::new_message_update(chat::Author{chat::AuthorKind::Model, std::nullopt},
                                           chat::MessageChannel::Main));
  }
  if (strip_leading_newlines_) {
    text = std::string(trim_leading_newlines(text));
    // The flag stays set while tokens carry only newlines, so "\n", "\n", "Hi" after "</think>"
    // yields just "Hi".
    strip_leading_newlines_ = text.empty();
  }
  // Trailing newlines of reasoning text are held in pending_newlines_ and released only before the
  // next text: "a\n\n" emits "a" and holds "\n\n"; a following "b" emits "\n\nb".
  if (mode_ == kReasoning) {
    text.insert(0, pending_newlines_);
    pending_newlines_.clear();
    const std::size_t keep = text.find_last_not_of('\n');
    const std::size_t cut = keep == std::string::npos ? 0 : keep + 1;
    pending_newlines_.assign(text, cut, std::string::npos);
    text.resize(cut);
  }
  if (text.empty()) return out;
  buffer_ += text;
  if (mode_ == kAnswer) {
    out.push_back(chat::append_text_update(completed_, std::move(text)));
  } else {
    out.push_back(chat::append_thinking_update(completed_, std::move(text)));
  }
  return out;
}

ParseResult QwenStreamingParser::finish() {
  if (auto closed = utf8_.finish_message(); !closed) return std::unexpected(std::move(closed.error()));
  // Ending inside an open reasoning or tool block is unterminated content.
  if (mode_ == kReasoning || mode_ == kToolCall) return ParseError::unterminated_content();
  std::vector<ParseUpdate> out;
  if (auto flushed = flush()) out.push_back(std::move(*flushed));
  // Tokens without a final im_end count as unterminated, while a parser that was never fed
  // finishes with no updates.
  if (token_seen_ && !done_) return ParseError::unterminated_content();
  finished_ = true;
  return out;
}

}  // namespace druvo::formats::qwen
