/*
 * The real tokenizer from qwen3() is the default for special(), ordinary(), the one-argument
 * text_of() and renderer(), so ids built here match what the renderer and parser see. The builders
 * fill only the fields a test names and leave everything else at its default. text_of() and
 * ids_of() read rendered spans back as text or raw ids, so tests can compare either form.
 */
#pragma once
// Shared helpers of the Qwen format tests: the real Qwen 3 tokenizer (built once), a
// fake tokenizer with the Qwen special names, message builders and span printers.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/message.h"
#include "chat/token_span.h"
#include "formats/qwen/renderer.h"
#include "support/fake_tokenizer.h"
#include "tokenizers/fixed_encoder.h"

namespace druvo::formats::qwen::test {

using chat::AuthorKind;
using chat::Message;
using chat::TokenSpan;
using tokenizers::TokenId;

// The function-local static is built on first use and shared by every later call. C++ guarantees
// the initialisation runs once even under threads. If the build throws, the static stays
// uninitialised and the next call tries again.
inline const tokenizers::SharedTokenizer& qwen3() {
  static const tokenizers::SharedTokenizer tok = [] {
    auto built = tokenizers::build_qwen3_tokenizer();
    if (!built) throw std::runtime_error("Qwen3 tokenizer failed to build");
    return tokenizers::SharedTokenizer(std::make_shared<tokenizers::Qwen3Tokenizer>(std::move(*built)));
  }();
  return tok;
}

// A fake tokenizer (one id per byte) with the special names the Qwen formats ask for,
// minus the names in `without`.
inline std::shared_ptr<const testing::FakeTokenizer> fake_qwen(std::vector<std::string> without = {}) {
  std::vector<std::string> names;
  for (std::string n : {"im_start", "im_end", "<think>", "</think>", "<tool_call>", "</tool_call>", "<tool_response>",
                        "</tool_response>", "vision_start", "vision_end", "audio_end"}) {
    bool skip = false;
    for (const auto& w : without) skip = skip || w == n;
    if (!skip) names.push_back(n);
  }
  return testing::FakeTokenizer::make_shared(std::move(names));
}

// Sets only the author kind and the content, so the channel keeps its default, unlike the parser
// tests' reply(), which sets Main.
inline Message message(AuthorKind kind, chat::Content content) {
  Message m;
  m.author.kind = kind;
  m.content = chat::make_shared_content(std::move(content));
  return m;
}
inline Message user(std::string text) { return message(AuthorKind::User, chat::Text{std::move(text)}); }
inline Message system(std::string text) { return message(AuthorKind::System, chat::Text{std::move(text)}); }
inline Message model(std::string text) { return message(AuthorKind::Model, chat::Text{std::move(text)}); }
inline Message thinking(std::string text) { return message(AuthorKind::Model, chat::Thinking{std::move(text)}); }
inline Message tool_result(std::string text) { return message(AuthorKind::Tool, chat::Text{std::move(text)}); }
inline Message end_sampling() { return message(AuthorKind::Model, chat::ModelEndSampling{}); }
inline chat::InvokeTool call(std::string name, std::vector<chat::ToolArg> args = {}) {
  chat::InvokeTool c;
  c.name = std::move(name);
  c.args = std::move(args);
  return c;
}
inline Message model_call(std::string name, std::vector<chat::ToolArg> args = {}) {
  return message(AuthorKind::Model, call(std::move(name), std::move(args)));
}
inline chat::ToolSpecJson spec(std::string name, std::string parameters, std::string description = "d") {
  return chat::ToolSpecJson{"function", std::move(name), std::move(description), std::move(parameters)};
}
inline Message declare(AuthorKind kind, std::vector<chat::ToolSpecJson> specs) {
  return message(kind, chat::ToolDeclareJson{std::move(specs)});
}
// Replaces any existing metadata with fresh metadata that holds only weight w, with false for the
// second TrainingMetadata field.
inline Message weighted(Message m, double w) {
  chat::MessageMetadata md;
  md.training_metadata = chat::TrainingMetadata{w, false};
  m.message_metadata = md;
  return m;
}

// strip and effort are optional, so most tests need only the protocol and the thinking mode.
inline QwenRendererConfig config(QwenProtocol p, ThinkingMode m, bool strip = false,
                                 std::optional<std::string> effort = std::nullopt) {
  return QwenRendererConfig{p, m, strip, std::move(effort)};
}
inline std::unique_ptr<QwenRenderer> renderer(QwenRendererConfig c,
                                              tokenizers::SharedTokenizer tok = qwen3()) {
  return std::make_unique<QwenRenderer>(std::move(c), std::move(tok));
}

// The text of spans: text spans decoded (specials spelled), images as "<image:N>".
inline std::string text_of(const tokenizers::ChatTokenizer& tok, const std::vector<TokenSpan>& spans) {
  std::string out;
  for (const auto& s : spans) {
    if (const auto* t = std::get_if<chat::EncodedTextTokenSpan>(&s.span)) {
      out += tok.decode(*t->tokens).value();
    } else if (const auto* img = std::get_if<chat::ImageAssetPointerTokenSpan>(&s.span)) {
      out += "<image:" + std::to_string(img->num_tokens) + ">";
    } else {
      out += "<other>";
    }
  }
  return out;
}
inline std::string text_of(const std::vector<TokenSpan>& spans) { return text_of(*qwen3(), spans); }

// All ids of the text spans, in order.
inline std::vector<TokenId> ids_of(const std::vector<TokenSpan>& spans) {
  std::vector<TokenId> out;
  for (const auto& s : spans) {
    if (const auto* t = std::get_if<chat::EncodedTextTokenSpan>(&s.span)) out.insert(out.end(), t->tokens->begin(), t->tokens->end());
  }
  return out;
}

inline TokenId special(std::string_view name) { return qwen3()->encode_special(name).value(); }
inline std::vector<TokenId> ordinary(std::string_view text) { return qwen3()->encode_ordinary(text).value(); }
// Concatenates the id lists in argument order, so expected sequences can be assembled from
// special() and ordinary() pieces.
inline std::vector<TokenId> join(std::initializer_list<std::vector<TokenId>> parts) {
  std::vector<TokenId> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace druvo::formats::qwen::test
