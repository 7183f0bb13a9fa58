/*
 * Streaming parser that turns sampled Harmony tokens back into model messages. feed dispatches on
 * special token names: "start" opens a header, "channel" moves into the channel phase, "message"
 * fixes the body kind and recipient, and "end", "call", "return" or "endoftext" close the message
 * through end_message. Ordinary tokens are stored by the current phase. Text and thinking stream
 * out as append updates, while tool-call JSON is held until its message ends. finish rejects an
 * unterminated header, closes an open body, adds an end-of-turn message and then resets.
 */
#include "formats/harmony/parser.h"

#include <fmt/format.h>

#include <utility>

#include "base/json.h"
#include "base/json_write.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace druvo::formats::harmony {

using chat::Message;
using chat::ParseUpdate;

namespace {

// A word carrying this prefix names the called function by its remainder.
constexpr std::string_view kRecipientPrefix = "to=functions.";

// The words of a text split at Unicode white space, empty words skipped.
std::vector<std::string_view> white_space_words(std::string_view text) {
  // Example: " a  b" gives a and b; runs of white space produce no empty words.
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const base::Utf8Char ch = base::decode_utf8_at(text, pos);
    if (base::is_white_space(ch.cp)) {
      if (pos > start) words.push_back(text.substr(start, pos - start));
      start = pos + ch.len;
    }
    pos += ch.len;
  }
  if (text.size() > start) words.push_back(text.substr(start));
  return words;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const base::Utf8Char ch = base::decode_utf8_at(text, begin);
    if (!base::is_white_space(ch.cp)) break;
    begin += ch.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Moves back to the start of the last character so a multi-byte space is tested whole.
    std::size_t start = base::utf8_floor_boundary(text, end - 1);
    const base::Utf8Char ch = base::decode_utf8_at(text, start);
    if (!base::is_white_space(ch.cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// A message of this parser: the model as author, no metadata, empty channel text, Main.
Message parsed_message(chat::Content content) {
  Message message;
  message.author = chat::Author{chat::AuthorKind::Model, std::nullopt};
  message.channel_enum = chat::MessageChannel::Main;
  message.content = chat::make_shared_content(std::move(content));
  return message;
}

// The end-of-turn message a finished stream closes with; a synthetic one carries
// training weight 0.0.
Message end_of_turn_message(bool synthetic) {
  Message message = parsed_message(chat::ModelEndSampling{});
  // The text channel is set here as well as the enum that parsed_message sets.
  message.channel = "main";
  if (synthetic) {
    chat::MessageMetadata metadata;
    // The synthetic end is given training weight 0.0.
    metadata.training_metadata = chat::TrainingMetadata{0.0, true};
    message.message_metadata = std::move(metadata);
  }
  return message;
}

}  // namespace

std::string_view harmony_body_kind_text(HarmonyBodyKind kind) {
  switch (kind) {
    case HarmonyBodyKind::Text:
      return "text";
    case HarmonyBodyKind::Thinking:
      return "thinking";
    case HarmonyBodyKind::InvokeToolJson:
      return "invoke_tool_json";
  }
  // Reached only for a value outside the enumerators.
  return "text";
}

std::expected<std::optional<std::string>, ParseError> find_harmony_recipient(
    const tokenizers::ChatTokenizer& tokenizer, std::span<const TokenId> tokens) {
  // The first word starting with the prefix decides: "assistant to=functions.lookup" gives lookup,
  // while a bare prefix gives no recipient and later words are not checked.
  auto text = chat::decode_tokens_for_parse(tokenizer, tokens);
  if (!text) return std::unexpected(std::move(text.error()));
  for (std::string_view word : white_space_words(*text)) {
    if (word.size() >= kRecipientPrefix.size() && word.starts_with(kRecipientPrefix)) {
      std::string_view rest = word.substr(kRecipientPrefix.size());
      if (rest.empty()) return std::optional<std::string>{};
      return std::optional<std::string>{std::string(rest)};
    }
  }
  return std::optional<std::string>{};
}

HarmonyStreamingParser::HarmonyStreamingParser(tokenizers::SharedTokenizer tokenizer)
    : tokenizer_(std::move(tokenizer)) {}

void HarmonyStreamingParser::reset() {
  phase_ = HarmonyHeaderPhase{};
  decoder_.reset();
  tokens_.clear();
  // Clears every phase, the partial decode and the recorded tokens, so one parser can take another
  // stream.
  idle_ = true;
}

ParseResult HarmonyStreamingParser::fail(ParseError error) const {
  // Every error carries all tokens seen since the last reset.
  error.sampled_tokens = tokens_;
  return std::unexpected(std::move(error));
}

ParseResult HarmonyStreamingParser::feed(TokenId token) {
  tokens_.push_back(token);
  idle_ = false;
  std::vector<ParseUpdate> updates;
  // Ordinary tokens decode to no name, and an empty optional compares unequal to every name below.
  const std::optional<std::string_view> name = tokenizer_->decode_special(token);

  if (name == "start") {
    // Any phase in progress is dropped without updates, even after the turn has ended.
    phase_ = HarmonyHeaderPhase{};
    idle_ = true;
    return updates;
  }
  if (name == "end" || name == "call" || name == "return" || name == "endoftext") {
    // "return" and "endoftext" end the whole turn; "end" and "call" end only the current message.
    const bool turn_end = name == "return" || name == "endoftext";
    if (auto ended = end_message(turn_end, updates); !ended) return fail(std::move(ended.error()));
    return updates;
  }
  if (name == "channel") {
    // Outside the header phase this special falls through and is stored as an ordinary token by
    // phase.
    if (auto* header = std::get_if<HarmonyHeaderPhase>(&phase_)) {
      phase_ = HarmonyAfterChannelPhase{std::move(header->header_tokens), {}};
      return updates;
    }
  }
  if (name == "message") {
    if (auto* after = std::get_if<HarmonyAfterChannelPhase>(&phase_)) {
      auto channel_text = chat::decode_tokens_for_parse(*tokenizer_, after->channel_tokens);
      if (!channel_text) return fail(std::move(channel_text.error()));
      const std::vector<std::string_view> channel_words = white_space_words(*channel_text);
      // The channel name is the first word, so "commentary to=functions.f" still counts as
      // commentary.
      const std::string_view channel_name = channel_words.empty() ? std::string_view{} : channel_words.front();

      auto header_recipient = find_harmony_recipient(*tokenizer_, after->header_tokens);
      if (!header_recipient) return fail(std::move(header_recipient.error()));
      auto channel_recipient = find_harmony_recipient(*tokenizer_, after->channel_tokens);
      if (!channel_recipient) return fail(std::move(channel_recipient.error()));
      // A recipient in the header wins over one in the channel text.
      std::optional<std::string> recipient =
          header_recipient->has_value() ? std::move(*header_recipient) : std::move(*channel_recipient);

      HarmonyBodyKind kind = HarmonyBodyKind::Text;
      // A recipient on another channel keeps the Text kind, but end_message still parses that body
      // as a tool call because it branches on the recipient.
      if (channel_name == "commentary" && recipient.has_value()) {
        kind = HarmonyBodyKind::InvokeToolJson;
      } else if (channel_name == "analysis") {
        kind = HarmonyBodyKind::Thinking;
      }
      // The new-message update comes when the body starts, before any of its text.
      updates.push_back(chat::new_message_update(chat::Author{chat::AuthorKind::Model, std::nullopt}, std::nullopt));
      decoder_.reset();
      phase_ = HarmonyBodyPhase{kind, {}, std::move(recipient)};
      return updates;
    }
  }

  // Every other token goes by phase.
  if (auto* header = std::get_if<HarmonyHeaderPhase>(&phase_)) {
    header->header_tokens.push_back(token);
  } else if (auto* after = std::get_if<HarmonyAfterChannelPhase>(&phase_)) {
    after->channel_tokens.push_back(token);
  } else if (auto* body = std::get_if<HarmonyBodyPhase>(&phase_)) {
    body->content_tokens.push_back(token);
    // Tool-call JSON is never streamed; it is parsed whole when the message ends.
    if (body->kind != HarmonyBodyKind::InvokeToolJson) {
      auto text = decoder_.push_token(*tokenizer_, token);
      if (!text) return fail(std::move(text.error()));
      // The decoder may hold an incomplete character and return nothing until later bytes arrive.
      if (text->has_value() && !(*text)->empty()) {
        updates.push_back(body->kind == HarmonyBodyKind::Thinking ? chat::append_thinking_update(0, std::move(**text))
                                                                  : chat::append_text_update(0, std::move(**text)));
      }
    }
  } else {
    // After the turn ends, only "start" or an end special is accepted; any other token fails.
    return fail(ParseError{chat::OtherParseError{fmt::format("Harmony received token {} after the turn ended", token)},
                           {}});
  }
  return updates;
}

std::expected<void, ParseError> HarmonyStreamingParser::end_message(bool turn_end, std::vector<ParseUpdate>& updates) {
  // The phase returns to header, so the next message can begin without a "start".
  HarmonyParsePhase taken = std::exchange(phase_, HarmonyHeaderPhase{});
  if (auto* body = std::get_if<HarmonyBodyPhase>(&taken)) {
    if (auto boundary = decoder_.finish_message(); !boundary) return std::unexpected(std::move(boundary.error()));
    auto text = chat::decode_tokens_for_parse(*tokenizer_, body->content_tokens);
    if (!text) return std::unexpected(std::move(text.error()));

    std::optional<chat::Content> content;
    if (!body->recipient.has_value()) {
      if (body->kind == HarmonyBodyKind::Thinking) {
        // An empty body produces no completed message, only the earlier new-message update.
        if (!text->empty()) content = chat::Thinking{std::move(*text)};
      } else if (!text->empty()) {
        content = chat::Text{std::move(*text)};
      }
    } else {
      // Example: truncated JSON such as {"a": 1 is reported as incomplete, while other errors are
      // syntax errors; an array or scalar is rejected as not an object.
      auto arguments = base::read_json(trim_white_space(*text));
      if (!arguments) {
        std::string detail = fmt::format("Harmony tool arguments: {}", arguments.error().to_text());
        chat::ContentParseError error = arguments.error().is_eof()
                                            ? chat::ContentParseError{chat::JsonIncomplete{std::move(detail)}}
                                            : chat::ContentParseError{chat::JsonSyntax{std::move(detail)}};
        return std::unexpected(ParseError{std::move(error), {}});
      }
      const base::JsonObject* object = arguments->as_object();
      if (object == nullptr) {
        return std::unexpected(ParseError{chat::ContentParseError{chat::ToolSchemaWrongType{"arguments", "object"}}, {}});
      }
      chat::InvokeTool call;
      call.name = *body->recipient;
      for (const base::JsonMember& member : *object) {
        // Arguments keep the object's member order, and each value is rewritten as compact JSON.
        call.args.push_back(chat::ToolArg{member.key, base::to_compact_json(member.value)});
      }
      content = std::move(call);
    }
    if (content.has_value()) updates.push_back(chat::complete_update(parsed_message(std::move(*content))));
  }
  if (turn_end) {
    updates.push_back(chat::complete_update(parsed_message(chat::ModelEndSampling{})));
    // The turn ends with an end-of-sampling message, and the parser stays in the ended phase until
    // "start" or reset.
    phase_ = HarmonyEndedPhase{};
    idle_ = false;
  } else {
    idle_ = true;
  }
  return {};
}

ParseResult HarmonyStreamingParser::finish() {
  // A stream that stops in the channel phase, or inside a header that already has tokens, is
  // unterminated.
  if (std::holds_alternative<HarmonyAfterChannelPhase>(phase_)) {
    return fail(ParseError{chat::StructureParseError{chat::UnterminatedStructure{}}, {}});
  }
  if (const auto* header = std::get_if<HarmonyHeaderPhase>(&phase_); header != nullptr && !header->header_tokens.empty()) {
    return fail(ParseError{chat::StructureParseError{chat::UnterminatedStructure{}}, {}});
  }
  const bool had_tokens = !tokens_.empty();
  const bool was_ended = std::holds_alternative<HarmonyEndedPhase>(phase_);
  std::vector<ParseUpdate> updates;
  // Closes a body still open at the end of the stream, as if an "end" had arrived.
  if (auto ended = end_message(false, updates); !ended) return fail(std::move(ended.error()));
  // A stream that already ended its turn, or saw no tokens, gets no extra end. Otherwise ending on
  // "call" adds an unweighted end, while any other last token adds the synthetic one weighted 0.0.
  if (!was_ended && had_tokens) {
    const bool after_call = tokenizer_->decode_special(tokens_.back()) == "call";
    updates.push_back(chat::complete_update(end_of_turn_message(!after_call)));
  }
  reset();
  return updates;
}

}  // namespace druvo::formats::harmony
