/*
 * Buffers a completion's token ids until the end-of-sentence token, then reads the whole
 * completion in one pass and turns it into finished model messages. The strict reading in
 * parse_strict splits the reasoning at the "</think>" token, decodes the answer, and walks the
 * DSML block with the version's markup texts. When that fails, the decoded full text goes to
 * recover_v4_tool_calls. The error is reported only if recovery also fails. feed must see the
 * end-of-sentence token before any messages appear, and after it only reset lets a new completion
 * in.
 */
#include "formats/deepseek/v4_parser.h"

#include <fmt/format.h>

#include <utility>

#include "base/json.h"
#include "base/json_write.h"
#include "formats/deepseek/json_text.h"

namespace druvo::formats::deepseek {

namespace {

using chat::ParseErrorKind;

constexpr std::string_view kEndThink = "</think>";
constexpr std::string_view kNameLineEnd = "\">\n";
constexpr std::string_view kParameterNameEnd = "\" string=\"";
constexpr std::string_view kParameterFlagEnd = "\">";
constexpr std::string_view kReEmit =
    "the DeepSeek V4 tool call was malformed and could not be parsed; re-emit it using the declared tool-call format";

// Wraps a message in the Other parse-error kind, the kind used by every structural failure below.
ParseErrorKind other(std::string text) { return chat::OtherParseError{std::move(text)}; }

// Splits `text` at the first `separator`: the part before it, and `text` moved past it.
std::optional<std::string_view> take_until(std::string_view& text, std::string_view separator) {
  // A missing separator leaves `text` untouched, so the caller reports its own error without
  // consuming input.
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view before = text.substr(0, at);
  text.remove_prefix(at + separator.size());
  return before;
}

// Removes at most one newline, the one written between consecutive parameters or calls.
void drop_one_newline(std::string_view& text) {
  if (text.starts_with('\n')) text.remove_prefix(1);
}

// The JSON text stored for a parameter value.
std::expected<std::string, ParseErrorKind> argument_value(std::string_view name, std::string_view flag,
                                                          std::string_view raw) {
  // A "true" flag makes the raw text a JSON string literal as is. A "false" flag requires the raw
  // text to parse as JSON, and then stores it re-written by to_python_json_text. Any other flag is
  // an Other error.
  if (flag == "true") return json_string_literal(raw);
  if (flag != "false") return std::unexpected(other(fmt::format("DeepSeek V4 parameter has invalid string flag {}", flag)));
  if (auto parsed = base::read_json(raw); !parsed) {
    return std::unexpected(chat::ContentParseError{chat::JsonSyntax{
        fmt::format("DeepSeek V4 parameter {} is not JSON: {}", name, parsed.error().to_text())}});
  }
  return base::to_python_json_text(raw);
}

// Emits, in order, the reasoning as Thinking, the answer as Text, then each call under its tool's
// name. Empty reasoning or text is skipped, so an empty completion yields no updates.
std::vector<chat::ParseUpdate> completion_updates(DeepSeekV4Completion completion) {
  std::vector<chat::ParseUpdate> updates;
  if (!completion.reasoning.empty()) {
    updates.push_back(chat::complete_update(
        build_model_message(chat::Thinking{std::move(completion.reasoning)}, std::nullopt)));
  }
  if (!completion.text.empty()) {
    updates.push_back(chat::complete_update(build_model_message(chat::Text{std::move(completion.text)}, std::nullopt)));
  }
  for (auto& call : completion.calls) {
    // The name is copied before `call` is moved into the message.
    std::string name = call.name;
    updates.push_back(chat::complete_update(build_model_message(std::move(call), std::move(name))));
  }
  // ModelEndSampling closes the turn only when at least one call was emitted; a block with no
  // calls adds nothing.
  if (!completion.calls.empty()) {
    updates.push_back(chat::complete_update(build_model_message(chat::ModelEndSampling{}, std::nullopt)));
  }
  return updates;
}

}  // namespace

bool has_tool_call_markup(std::string_view text, DeepSeekV4Version version) {
  const auto names = v4_tag_names(version);
  const std::string marker(kDsmlMarker);
  return text.find(marker + std::string(names.calls)) != std::string_view::npos ||
         text.find(marker + std::string(names.invoke)) != std::string_view::npos ||
         text.find("<invoke") != std::string_view::npos;
}

chat::Message build_model_message(chat::Content content, std::optional<std::string> name) {
  chat::Message message;
  message.author = chat::Author{chat::AuthorKind::Model, std::move(name)};
  message.channel = "main";
  message.channel_enum = chat::MessageChannel::Main;
  message.content = chat::make_shared_content(std::move(content));
  return message;
}

DeepSeekV4Markup DeepSeekV4Markup::of(DeepSeekV4Version version) {
  const auto names = v4_tag_names(version);
  return DeepSeekV4Markup{
      fmt::format("\n\n<{}{}>\n", kDsmlMarker, names.calls),   fmt::format("\n</{}{}>", kDsmlMarker, names.calls),
      fmt::format("<{}{} name=\"", kDsmlMarker, names.invoke), fmt::format("\n</{}{}>", kDsmlMarker, names.invoke),
      fmt::format("<{}{} name=\"", kDsmlMarker, names.parameter), fmt::format("</{}{}>", kDsmlMarker, names.parameter),
  };
}

DeepSeekV4StreamingParser::DeepSeekV4StreamingParser(DeepSeekV4Markup markup, tokenizers::SharedTokenizer tokenizer,
                                                     TokenId eos_id, DeepSeekV4Version version, bool thinking,
                                                     std::optional<std::vector<DeepSeekV4DeclaredTool>> tools)
    : markup_(std::move(markup)),
      tools_(std::move(tools)),
      tokenizer_(std::move(tokenizer)),
      eos_id_(eos_id),
      version_(version),
      thinking_(thinking) {}

std::expected<DeepSeekV4StreamingParser, ParseError> DeepSeekV4StreamingParser::create(
    tokenizers::SharedTokenizer tokenizer, DeepSeekV4Version version, bool thinking,
    std::optional<std::vector<DeepSeekV4DeclaredTool>> tools) {
  // The end-of-sentence id is fixed at creation; feed compares each token against it.
  auto eos = tokenizer->encode_special("end_of_sentence");
  if (!eos) return std::unexpected(ParseError{other(eos.error().to_text()), {}});
  return DeepSeekV4StreamingParser(DeepSeekV4Markup::of(version), std::move(tokenizer), *eos, version, thinking,
                                   std::move(tools));
}

ParseResult DeepSeekV4StreamingParser::feed(TokenId token) {
  // Once the end of sentence has been parsed, every further token is an error until reset.
  if (eos_seen_) return std::unexpected(ParseError{other("DeepSeek V4 parser received tokens after EOS"), {}});
  // The end-of-sentence token itself is buffered too; parse_strict relies on it being the last id.
  tokens_.push_back(token);
  idle_ = false;
  if (token != eos_id_) return std::vector<chat::ParseUpdate>{};
  eos_seen_ = true;
  idle_ = true;
  return parse_completion();
}

ParseResult DeepSeekV4StreamingParser::finish() {
  if (eos_seen_) return std::vector<chat::ParseUpdate>{};
  // Nothing fed means nothing to report. Tokens without an end of sentence are discarded and
  // reported as unterminated content.
  if (tokens_.empty()) {
    idle_ = true;
    return std::vector<chat::ParseUpdate>{};
  }
  tokens_.clear();
  return ParseError::unterminated_content();
}

void DeepSeekV4StreamingParser::reset() {
  tokens_.clear();
  eos_seen_ = false;
}

ParseResult DeepSeekV4StreamingParser::parse_completion() const {
  // The full decode includes the end-of-sentence text, which recovery requires at its end. A
  // decode failure carries the buffered tokens.
  auto full_text = tokenizer_->decode_strict(tokens_);
  if (!full_text) return std::unexpected(ParseError{other(full_text.error().to_text()), tokens_});

  auto strict = parse_strict();
  if (strict) return completion_updates(std::move(*strict));

  const std::span<const DeepSeekV4DeclaredTool> tools =
      tools_ ? std::span<const DeepSeekV4DeclaredTool>(*tools_) : std::span<const DeepSeekV4DeclaredTool>{};
  if (auto recovered = recover_v4_tool_calls(*full_text, version_, thinking_, tools)) {
    // Recovery's thinking and content are trimmed, unlike the strict path's text.
    DeepSeekV4Completion completion{std::move(recovered->thinking), std::move(recovered->content), {}};
    for (const auto& call : recovered->calls) completion.calls.push_back(recovered_invoke_tool(call));
    return completion_updates(std::move(completion));
  }
  // The re-emit message replaces the strict error whenever markup is present, so the model is told
  // to repeat the call rather than given a detail.
  if (has_tool_call_markup(*full_text, version_)) return std::unexpected(ParseError{other(std::string(kReEmit)), {}});
  return std::unexpected(ParseError{std::move(strict.error()), {}});
}

std::expected<DeepSeekV4Completion, chat::ParseErrorKind> DeepSeekV4StreamingParser::parse_strict() const {
  const std::span<const TokenId> ids(tokens_);
  // The last token is the end of sentence (none yet: the completion is empty).
  const std::size_t end = ids.empty() ? 0 : ids.size() - 1;
  auto decode = [&](std::span<const TokenId> part) -> std::expected<std::string, ParseErrorKind> {
    auto text = tokenizer_->decode_strict(part);
    if (!text) return std::unexpected(other(text.error().to_text()));
    return std::move(*text);
  };

  DeepSeekV4Completion completion;
  std::span<const TokenId> answer_ids = ids.first(end);
  if (thinking_) {
    auto end_think = tokenizer_->encode_special(kEndThink);
    if (!end_think) return std::unexpected(other(end_think.error().to_text()));
    std::size_t at = 0;
    while (at < end && ids[at] != *end_think) ++at;
    if (at == end) return std::unexpected(other("DeepSeek V4 thinking completion is missing </think>"));
    auto reasoning = decode(ids.first(at));
    if (!reasoning) return std::unexpected(std::move(reasoning.error()));
    completion.reasoning = std::move(*reasoning);
    answer_ids = ids.subspan(at + 1, end - at - 1);
  }
  auto answer = decode(answer_ids);
  if (!answer) return std::unexpected(std::move(answer.error()));

  // The opener begins with two newlines, so text before the block excludes them.
  const std::size_t opener = answer->find(markup_.block_opener);
  if (opener == std::string::npos) {
    if (has_tool_call_markup(*answer, version_)) {
      return std::unexpected(other("DeepSeek V4 completion contains malformed tool-call markup"));
    }
    completion.text = std::move(*answer);
    return completion;
  }
  std::string_view rest = std::string_view(*answer).substr(opener + markup_.block_opener.size());
  // The closer must end the answer, so any text after the block fails the strict parse and falls
  // through to recovery.
  if (!rest.ends_with(markup_.block_closer)) return std::unexpected(other("DeepSeek V4 tool-call block is not closed"));
  rest.remove_suffix(markup_.block_closer.size());
  auto calls = parse_block_body(rest);
  if (!calls) return std::unexpected(std::move(calls.error()));
  completion.text = answer->substr(0, opener);
  completion.calls = std::move(*calls);
  return completion;
}

std::expected<std::vector<chat::InvokeTool>, chat::ParseErrorKind> DeepSeekV4StreamingParser::parse_block_body(
    std::string_view body) const {
  std::vector<chat::InvokeTool> calls;
  // Each iteration consumes exactly one invoke element; an empty body yields zero calls.
  while (!body.empty()) {
    if (!body.starts_with(markup_.invoke_opener)) {
      return std::unexpected(other("DeepSeek V4 tool call has an invalid opener"));
    }
    body.remove_prefix(markup_.invoke_opener.size());
    auto name = take_until(body, kNameLineEnd);
    if (!name) return std::unexpected(other("DeepSeek V4 tool call has an invalid name"));
    // The invoke closer starts with a newline, so the parameter run is everything between the name
    // line and that newline.
    auto parameters = take_until(body, markup_.invoke_closer);
    if (!parameters) return std::unexpected(other("DeepSeek V4 tool call is not closed"));

    chat::InvokeTool call;
    call.name = std::string(*name);
    std::string_view params = *parameters;
    while (!params.empty()) {
      if (!params.starts_with(markup_.parameter_opener)) {
        return std::unexpected(other("DeepSeek V4 parameter has an invalid opener"));
      }
      params.remove_prefix(markup_.parameter_opener.size());
      auto param_name = take_until(params, kParameterNameEnd);
      if (!param_name) return std::unexpected(other("DeepSeek V4 parameter has an invalid name"));
      auto flag = take_until(params, kParameterFlagEnd);
      if (!flag) return std::unexpected(other("DeepSeek V4 parameter has an invalid string flag"));
      // A value ends at the first parameter closer, so a value containing that closer's text is
      // cut short and fails later checks.
      auto raw = take_until(params, markup_.parameter_closer);
      if (!raw) return std::unexpected(other("DeepSeek V4 parameter is not closed"));
      auto value = argument_value(*param_name, *flag, *raw);
      if (!value) return std::unexpected(std::move(value.error()));
      call.args.push_back(chat::ToolArg{std::string(*param_name), std::move(*value)});
      drop_one_newline(params);
    }
    calls.push_back(std::move(call));
    drop_one_newline(body);
  }
  return calls;
}

}  // namespace druvo::formats::deepseek
