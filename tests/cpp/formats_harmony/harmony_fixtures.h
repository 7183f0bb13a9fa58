/*
 * Each message builder goes through msg, which sets the author kind and optional name and wraps
 * the content as shared content. with_weight and with_call_id start from any metadata already
 * present, so they can be chained, for example with_call_id(with_weight(m, 1.0), id). Tests pair
 * spell with ids_of: a render's ids should equal the tokenizer's encoding of the spelled segments.
 * kSystemHead is the system message a Medium-effort renderer produces before its closing end
 * token.
 */
#pragma once
// Builders shared by the Harmony tests: messages, a fake tokenizer with the Harmony
// specials, and the spelled text of render segments and token ids.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/content_encoding.h"
#include "chat/message.h"
#include "chat/token_span.h"
#include "support/fake_tokenizer.h"

namespace druvo::formats::harmony::testing {

using chat::AuthorKind;
using chat::Message;

// The eight Harmony special names. Parser tests look up their ids by name through special_id, and
// the fake encoder turns "<|name|>" spellings into them.
inline std::shared_ptr<const druvo::testing::FakeTokenizer> harmony_fake_tokenizer() {
  return druvo::testing::FakeTokenizer::make_shared(
      {"start", "message", "end", "channel", "call", "return", "endoftext", "constrain"});
}

// name becomes the author's name. For tool messages, the renderer reads it as the tool name, so
// tool("ok", "f") renders as "functions.f".
inline Message msg(AuthorKind kind, chat::Content content, std::optional<std::string> name = std::nullopt) {
  Message m;
  m.author = chat::Author{kind, std::move(name)};
  m.content = chat::make_shared_content(std::move(content));
  return m;
}
inline Message user(std::string text) { return msg(AuthorKind::User, chat::Text{std::move(text)}); }
inline Message system_msg(std::string text) { return msg(AuthorKind::System, chat::Text{std::move(text)}); }
inline Message model(std::string text) { return msg(AuthorKind::Model, chat::Text{std::move(text)}); }
inline Message thinking(std::string text) { return msg(AuthorKind::Model, chat::Thinking{std::move(text)}); }
// A model message whose whole content is the end-of-sampling marker.
inline Message end_sampling() { return msg(AuthorKind::Model, chat::ModelEndSampling{}); }
inline Message tool(std::string text, std::optional<std::string> name = std::nullopt) {
  return msg(AuthorKind::Tool, chat::Text{std::move(text)}, std::move(name));
}
// Replaces only the training metadata with the given weight and a false flag, and keeps the
// tool_call_id or other fields already set.
inline Message with_weight(Message m, double weight) {
  chat::MessageMetadata metadata = m.message_metadata.value_or(chat::MessageMetadata{});
  metadata.training_metadata = chat::TrainingMetadata{weight, false};
  m.message_metadata = std::move(metadata);
  return m;
}
inline Message with_call_id(Message m, std::string id) {
  chat::MessageMetadata metadata = m.message_metadata.value_or(chat::MessageMetadata{});
  metadata.tool_call_id = std::move(id);
  m.message_metadata = std::move(metadata);
  return m;
}
// Arguments are pairs of a name and JSON value text, for example {"city", "\"Paris\""}. id becomes
// the tool_call_id that a tool result can be matched against.
inline Message call(std::string name, std::vector<chat::ToolArg> args, std::optional<std::string> id = std::nullopt) {
  chat::InvokeTool c;
  c.name = std::move(name);
  c.args = std::move(args);
  c.tool_call_id = std::move(id);
  return msg(AuthorKind::Model, std::move(c));
}
inline Message declare(std::vector<chat::ToolSpecJson> specs) {
  return msg(AuthorKind::System, chat::ToolDeclareJson{std::move(specs)});
}
// The spec type is always "function". parameters is JSON text that the renderer parses, so an
// empty string makes the render fail with a JSON error.
inline chat::ToolSpecJson spec(std::string name, std::string description, std::string parameters) {
  return chat::ToolSpecJson{"function", std::move(name), std::move(description), std::move(parameters)};
}

// Segments with every special token written as "<|name|>".
inline std::string spell(const std::vector<chat::RenderSegment>& segments) {
  std::string out;
  for (const auto& segment : segments) {
    if (const auto* t = std::get_if<chat::TextSegment>(&segment)) {
      out += t->text;
    } else if (const auto* s = std::get_if<chat::SpecialTokenSegment>(&segment)) {
      out += "<|" + s->name + "|>";
    } else {
      // Any other segment kind is written as the fixed placeholder "<media>".
      out += "<media>";
    }
  }
  return out;
}

// The ids of a span list (text spans only).
inline std::vector<std::uint32_t> ids_of(const std::vector<chat::TokenSpan>& spans) {
  std::vector<std::uint32_t> out;
  for (const auto& s : spans) {
    // Ids are appended in span order, so the result is the same whether spans were joined or kept
    // apart.
    if (const auto* t = std::get_if<chat::EncodedTextTokenSpan>(&s.span)) {
      out.insert(out.end(), t->tokens->begin(), t->tokens->end());
    }
  }
  return out;
}

// Stops before "<|end|>" so that tests can append either the end token or the tools sentence,
// which the renderer places inside the system message when tools are declared.
inline constexpr const char* kSystemHead =
    "<|start|>system<|message|>You are ChatGPT, a large language model trained by OpenAI.\n"
    "Knowledge cutoff: 2024-06\nCurrent date: 2025-06-28\n\nReasoning: medium\n\n"
    "# Valid channels: analysis, commentary, final. Channel must be included for every message.";

}  // namespace druvo::formats::harmony::testing
