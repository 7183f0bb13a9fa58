/*
 * Parses GLM replies token by token. feed records every token and streams deltas through a UTF-8
 * decoder, moving through the phases Opening, Thinking, Answer and Ended on the "<think>",
 * "</think>" and end-of-turn specials. finish does not use those deltas: it re-reads the stored
 * tokens, splits reasoning from content at the first "</think>", and pairs "<tool_call>" with
 * "</tool_call>" through attempt_tool_call under a fixed attempt budget. It then emits complete
 * thinking, text, tool-call and end messages and resets. Argument values are parsed to JSON,
 * guided by the string-parameter table, and written back as text.
 */
#include "formats/glm/glm_parser.h"

#include <utility>

#include "base/json_write.h"
#include "chat/parse.h"
#include "formats/glm/text_util.h"

namespace druvo::formats::glm {

namespace {

constexpr std::string_view kThink = "<think>";
constexpr std::string_view kEndThink = "</think>";
constexpr std::string_view kToolCall = "<tool_call>";
constexpr std::string_view kEndToolCall = "</tool_call>";
constexpr std::string_view kArgKey = "<arg_key>";
constexpr std::string_view kEndArgKey = "</arg_key>";
constexpr std::string_view kArgValue = "<arg_value>";
constexpr std::string_view kEndArgValue = "</arg_value>";
// Bare special names that end a reply; any of them stops streaming in feed and bounds the part of
// the reply that finish reads.
constexpr std::string_view kEndOfTurn[] = {"endoftext", "user", "observation", "assistant"};

// Array elements and object members recurse through this same function, so the spacing applies at
// every depth: compact [1,{"a":2}] comes out as [1, {"a": 2}]. Object keys are always written as
// JSON strings.
void append_argument_value(std::string& out, const base::JsonValue& value) {
  if (const auto* array = value.as_array()) {
    out.push_back('[');
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i != 0) out += ", ";
      append_argument_value(out, (*array)[i]);
    }
    out.push_back(']');
    return;
  }
  if (const auto* object = value.as_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& member : *object) {
      if (!first) out += ", ";
      first = false;
      base::append_json_string(out, member.key);
      out += ": ";
      append_argument_value(out, member.value);
    }
    out.push_back('}');
    return;
  }
  base::append_json(out, value);
}

chat::Message model_message(chat::Content content, std::optional<std::string> author_name) {
  chat::Message m;
  m.author = chat::Author{chat::AuthorKind::Model, std::move(author_name)};
  m.channel = "";
  m.channel_enum = chat::MessageChannel::Main;
  m.content = chat::make_shared_content(std::move(content));
  return m;
}

// The closing message of a reply; synthetic (weight 0.0) when the reply was cut off.
chat::Message model_end_message(bool synthetic) {
  chat::Message m;
  m.author = chat::Author{chat::AuthorKind::Model, std::nullopt};
  m.channel = "main";
  m.channel_enum = chat::MessageChannel::Main;
  // A real end carries no metadata at all; only a synthetic one gets training metadata.
  if (synthetic) {
    m.message_metadata = chat::MessageMetadata{};
    m.message_metadata->training_metadata = chat::TrainingMetadata{0.0, true};
  }
  m.content = chat::make_shared_content(chat::ModelEndSampling{});
  return m;
}

}  // namespace

std::string glm_argument_value_text(const base::JsonValue& value) {
  std::string out;
  append_argument_value(out, value);
  return out;
}

GlmStreamingParser::GlmStreamingParser(tokenizers::SharedTokenizer tokenizer,
                                       std::optional<chat::ToolParamTable> string_params)
    : tokenizer_(std::move(tokenizer)), string_params_(std::move(string_params)) {}

bool GlmStreamingParser::is_special(TokenId token, std::string_view name) const {
  const auto special = tokenizer_->decode_special(token);
  return special && *special == name;
}

bool GlmStreamingParser::is_glm_end_of_turn(TokenId token) const {
  const auto special = tokenizer_->decode_special(token);
  if (!special) return false;
  for (std::string_view name : kEndOfTurn) {
    if (*special == name) return true;
  }
  return false;
}

// Attaches every token recorded since the last reset to the error.
ParseError GlmStreamingParser::with_tokens(ParseError error) const {
  error.sampled_tokens = tokens_;
  return error;
}

std::expected<std::string, ParseError> GlmStreamingParser::decode(std::span<const TokenId> ids) const {
  auto text = chat::decode_tokens_for_parse(*tokenizer_, ids);
  if (!text) return std::unexpected(with_tokens(std::move(text.error())));
  return text;
}

std::expected<bool, ParseError> GlmStreamingParser::is_blank_token(TokenId token) const {
  auto text = decode(std::span<const TokenId>(&token, 1));
  if (!text) return std::unexpected(std::move(text.error()));
  // The token is decoded alone; a token that fails to decode on its own is an error, not a
  // non-blank result.
  return trim_white_space(*text).empty();
}

bool GlmStreamingParser::is_string_param(std::string_view tool, std::string_view key) const {
  // Without a table no argument is treated as a string parameter; with one, the tool must be
  // listed and must hold the key.
  if (!string_params_) return false;
  const auto it = string_params_->find(tool);
  return it != string_params_->end() && it->second.contains(key);
}

ParseResult GlmStreamingParser::feed(TokenId token) {
  tokens_.push_back(token);
  std::vector<chat::ParseUpdate> updates;
  // The header goes out with the first token of a reply, and again only after a reset.
  if (!header_sent_) {
    header_sent_ = true;
    updates.push_back(chat::new_message_update(chat::Author{chat::AuthorKind::Model, std::nullopt}, std::nullopt));
  }
  // An end-of-turn token ends the reply from any phase and flushes the decoder; later tokens are
  // still recorded in tokens_ but produce no updates.
  if (phase_ != GlmParsePhase::Ended && is_glm_end_of_turn(token)) {
    if (auto ok = decoder_.finish_message(); !ok) return std::unexpected(with_tokens(std::move(ok.error())));
    phase_ = GlmParsePhase::Ended;
    decoder_.reset();
    return updates;
  }
  switch (phase_) {
    case GlmParsePhase::Opening:
    case GlmParsePhase::Thinking: {
      if (is_special(token, kEndThink)) {
        if (auto ok = decoder_.finish_message(); !ok) return std::unexpected(with_tokens(std::move(ok.error())));
        phase_ = GlmParsePhase::Answer;
        decoder_.reset();
        break;
      }
      // "<think>" is skipped only in Opening. After any text has decoded, the phase is Thinking,
      // and a later "<think>" is passed to the decoder like any other token.
      if (phase_ == GlmParsePhase::Opening && is_special(token, kThink)) break;
      auto text = decoder_.push_token(*tokenizer_, token);
      if (!text) return std::unexpected(with_tokens(std::move(text.error())));
      // Any yielded text, even an empty one, moves the phase to Thinking. A reply with no
      // "</think>" therefore streams entirely as reasoning at index 0.
      if (*text) {
        phase_ = GlmParsePhase::Thinking;
        if (!(*text)->empty()) updates.push_back(chat::append_thinking_update(0, std::move(**text)));
      }
      break;
    }
    case GlmParsePhase::Answer: {
      auto text = decoder_.push_token(*tokenizer_, token);
      if (!text) return std::unexpected(with_tokens(std::move(text.error())));
      if (*text && !(*text)->empty()) updates.push_back(chat::append_text_update(1, std::move(**text)));
      break;
    }
    case GlmParsePhase::Ended:
      break;
  }
  return updates;
}

std::expected<GlmStreamingParser::AttemptOutcome, ParseError> GlmStreamingParser::attempt_tool_call(
    std::span<const TokenId> inner, ToolCall& call) const {
  const std::size_t n = inner.size();
  std::size_t first_key = 0;
  while (first_key < n && !is_special(inner[first_key], kArgKey)) ++first_key;

  // The name is all text before the first "<arg_key>", trimmed, and must be a single word with no
  // '<'. Otherwise this opening gives Next, and finish tries the following one.
  auto name = decode(inner.subspan(0, first_key));
  if (!name) return std::unexpected(std::move(name.error()));
  const std::string_view trimmed_name = trim_white_space(*name);
  if (trimmed_name.empty() || trimmed_name.find('<') != std::string_view::npos ||
      contains_white_space(trimmed_name)) {
    return AttemptOutcome::Next;
  }
  call.name = std::string(trimmed_name);
  call.args.clear();

  std::size_t p = first_key;
  // Only blank tokens may stand between arguments. A call with no arguments is Found as soon as
  // its name passes.
  while (p < n) {
    if (!is_special(inner[p], kArgKey)) {
      auto blank = is_blank_token(inner[p]);
      if (!blank) return std::unexpected(std::move(blank.error()));
      if (!*blank) return AttemptOutcome::Next;
      ++p;
      continue;
    }
    if (p + 1 == n) return AttemptOutcome::Next;
    std::size_t key_end = p + 1;
    while (key_end < n && !is_special(inner[key_end], kEndArgKey)) ++key_end;
    if (key_end == n) return AttemptOutcome::Next;
    auto key = decode(inner.subspan(p + 1, key_end - p - 1));
    if (!key) return std::unexpected(std::move(key.error()));
    const std::string_view trimmed_key = trim_white_space(*key);
    if (trimmed_key.empty() || trimmed_key.find('<') != std::string_view::npos) return AttemptOutcome::Next;
    if (key_end + 1 == n) return AttemptOutcome::Next;

    std::size_t open_value = key_end + 1;
    while (open_value < n && !is_special(inner[open_value], kArgValue)) {
      auto blank = is_blank_token(inner[open_value]);
      if (!blank) return std::unexpected(std::move(blank.error()));
      if (!*blank) return AttemptOutcome::Next;
      ++open_value;
    }
    // n is at least 1 here because p < n, so n - 1 cannot wrap.
    if (open_value >= n - 1) return AttemptOutcome::Next;  // no "<arg_value>", or nothing after it

    std::size_t value_end = open_value + 1;
    while (value_end < n && !is_special(inner[value_end], kEndArgValue)) ++value_end;
    if (value_end == n) return AttemptOutcome::Next;
    const auto value_tokens = inner.subspan(open_value + 1, value_end - open_value - 1);
    for (TokenId t : value_tokens) {
      // A "<arg_key>" or "<arg_value>" inside a value gives Drop, which removes this opening from
      // finish's list instead of merely skipping it.
      if (is_special(t, kArgKey) || is_special(t, kArgValue)) return AttemptOutcome::Drop;
    }
    auto value_text = decode(value_tokens);
    if (!value_text) return std::unexpected(std::move(value_text.error()));
    base::JsonValue value =
        chat::parse_tool_argument_value(*value_text, is_string_param(call.name, trimmed_key));

    // A repeated key overwrites the earlier value in place, so keys a, b, a give two arguments in
    // the order a, b, holding a's second value.
    bool replaced = false;
    for (auto& entry : call.args) {
      if (entry.first == trimmed_key) {
        entry.second = std::move(value);
        replaced = true;
        break;
      }
    }
    if (!replaced) call.args.emplace_back(std::string(trimmed_key), std::move(value));
    p = value_end + 1;
  }
  return AttemptOutcome::Found;
}

ParseResult GlmStreamingParser::finish() {
  if (auto ok = decoder_.finish_message(); !ok) return std::unexpected(with_tokens(std::move(ok.error())));
  // With no tokens recorded, nothing is emitted, not even an end message.
  if (tokens_.empty()) return std::vector<chat::ParseUpdate>{};

  const std::span<const TokenId> all(tokens_);
  std::size_t end = 0;
  while (end < all.size() && !is_glm_end_of_turn(all[end])) ++end;
  // Tokens after the first end-of-turn are ignored. When no end-of-turn was seen, the reply counts
  // as cut off and its end message is synthetic.
  const bool ended = end < all.size();

  std::size_t think_end = 0;
  while (think_end < end && !is_special(all[think_end], kEndThink)) ++think_end;
  // Without a "</think>" before the end, every token up to the end is reasoning and the content is
  // empty; any number of leading "<think>" specials are stripped.
  std::span<const TokenId> thinking_tokens = all.subspan(0, think_end);
  std::span<const TokenId> content_tokens =
      think_end < end ? all.subspan(think_end + 1, end - think_end - 1) : std::span<const TokenId>{};
  while (!thinking_tokens.empty() && is_special(thinking_tokens.front(), kThink)) {
    thinking_tokens = thinking_tokens.subspan(1);
  }

  auto thinking = decode(thinking_tokens);
  if (!thinking) return std::unexpected(std::move(thinking.error()));

  // Tool calls: every "</tool_call>" is tried against the open "<tool_call>" positions.
  struct Found {
    std::size_t start;
    std::size_t end;
    ToolCall call;
  };
  std::vector<Found> found;
  std::vector<std::size_t> open;
  std::uint32_t budget = kGlmToolCallAttemptBudget;
  bool out_of_budget = false;
  // Each closing tries the open starts oldest first. Found records the span and clears every open
  // start, so spans never overlap. Drop removes that start and gives up on this closing, while
  // Next tries the following start. Example: openings at 0 and 2, where token 1 decodes to " a b":
  // start 0 gives Next for the white space in its name, start 2 may be Found, and tokens 0 and 1
  // stay visible.
  for (std::size_t i = 0; i < content_tokens.size() && !out_of_budget; ++i) {
    if (is_special(content_tokens[i], kToolCall)) {
      open.push_back(i);
      continue;
    }
    if (!is_special(content_tokens[i], kEndToolCall)) continue;
    std::size_t k = 0;
    while (k < open.size()) {
      // The budget counts attempts across the whole finish. Once it is spent, scanning stops and
      // the calls found so far are kept.
      if (budget == 0) {
        out_of_budget = true;
        break;
      }
      --budget;
      const std::size_t start = open[k];
      ToolCall call;
      auto outcome = attempt_tool_call(content_tokens.subspan(start + 1, i - start - 1), call);
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      if (*outcome == AttemptOutcome::Found) {
        found.push_back(Found{start, i, std::move(call)});
        open.clear();
        break;
      }
      if (*outcome == AttemptOutcome::Drop) {
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
      ++k;
    }
  }

  std::vector<TokenId> visible_tokens;
  visible_tokens.reserve(content_tokens.size());
  {
    std::size_t next = 0;
    for (std::size_t i = 0; i < content_tokens.size(); ++i) {
      // Skips each found span with both markers: i jumps to the closing token and the loop
      // increment steps past it. Unmatched markers stay in the visible text.
      if (next < found.size() && i >= found[next].start) {
        i = found[next].end;
        ++next;
        continue;
      }
      visible_tokens.push_back(content_tokens[i]);
    }
  }
  auto visible = decode(visible_tokens);
  if (!visible) return std::unexpected(std::move(visible.error()));

  std::vector<chat::ParseUpdate> updates;
  // Thinking and text are trimmed and left out when empty. Each tool call becomes its own message
  // under the tool's name, with its arguments rendered as text.
  const std::string_view thinking_text = trim_white_space(*thinking);
  if (!thinking_text.empty()) {
    updates.push_back(chat::complete_update(model_message(chat::Thinking{std::string(thinking_text)}, std::nullopt)));
  }
  const std::string_view visible_text = trim_white_space(*visible);
  if (!visible_text.empty()) {
    updates.push_back(chat::complete_update(model_message(chat::Text{std::string(visible_text)}, std::nullopt)));
  }
  for (auto& f : found) {
    chat::InvokeTool invoke;
    invoke.name = f.call.name;
    for (auto& [key, value] : f.call.args) {
      invoke.args.push_back(chat::ToolArg{std::move(key), glm_argument_value_text(value)});
    }
    updates.push_back(chat::complete_update(model_message(std::move(invoke), std::move(f.call.name))));
  }
  updates.push_back(chat::complete_update(model_end_message(!ended)));
  reset();
  return updates;
}

void GlmStreamingParser::reset() {
  tokens_.clear();
  header_sent_ = false;
  phase_ = GlmParsePhase::Opening;
  decoder_.reset();
}

}  // namespace druvo::formats::glm
