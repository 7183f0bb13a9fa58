/*
 * Header-only builders shared by the DeepSeek tests. The fake tokenizer gets the thirteen
 * V3-family special names, plus the think tokens when fake_for is given any variant other than V3
 * or V2. msg gives each message the channel fields the DeepSeek parser sets, so built messages
 * compare equal to parsed ones. spell and unspell go through the fake tokenizer and call value()
 * on its result, so they assume that decoding and encoding succeed.
 */
#pragma once
// Builders shared by the DeepSeek tests: a fake tokenizer with the V3-family specials
// (with or without the reasoning tokens), messages, and the spelled text of token ids
// (specials written "<|name|>").
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message.h"
#include "chat/parse.h"
#include "chat/render_error.h"
#include "chat/token_span.h"
#include "formats/deepseek/renderer.h"
#include "support/fake_tokenizer.h"

namespace druvo::chat {
// Readable failures.
inline void PrintTo(const RenderError& e, std::ostream* os) { *os << e.debug(); }
// These overloads let gtest print errors through their debug and display text.
inline void PrintTo(const ParseError& e, std::ostream* os) { *os << e.display(); }
}  // namespace druvo::chat

namespace druvo::formats::deepseek::testing {

using chat::AuthorKind;
using chat::Message;
using FakeTokenizer = druvo::testing::FakeTokenizer;
using Msgs = std::vector<Message>;

// The V3 vocabulary has no "<think>" / "</think>" tokens; R1 and V3.1 have them.
inline std::shared_ptr<const FakeTokenizer> deepseek_fake_tokenizer(bool with_think_tokens) {
  // The names go to FakeTokenizer in this order, with or without the two think tokens appended.
  std::vector<std::string> names = {"begin_of_sentence", "end_of_sentence", "User",           "Assistant",
                                    "tool_calls_begin",  "tool_calls_end",  "tool_call_begin", "tool_call_end",
                                    "tool_outputs_begin", "tool_outputs_end", "tool_output_begin",
                                    "tool_output_end",   "tool_sep"};
  if (with_think_tokens) {
    names.push_back("<think>");
    names.push_back("</think>");
  }
  return FakeTokenizer::make_shared(std::move(names));
}

inline std::shared_ptr<const FakeTokenizer> fake_for(DeepSeekVariant variant) {
  // Only V3 and V2 lack the think tokens; every other variant gets them.
  return deepseek_fake_tokenizer(variant != DeepSeekVariant::V3 && variant != DeepSeekVariant::V2);
}

// Messages as the DeepSeek parser produces them: channel "main", Main, no metadata.
inline Message msg(AuthorKind kind, chat::Content content) {
  Message m;
  m.author.kind = kind;
  m.channel = "main";
  m.channel_enum = chat::MessageChannel::Main;
  m.content = chat::make_shared_content(std::move(content));
  return m;
}
inline Message user(std::string text) { return msg(AuthorKind::User, chat::Text{std::move(text)}); }
inline Message system(std::string text) { return msg(AuthorKind::System, chat::Text{std::move(text)}); }
inline Message tool(std::string text) { return msg(AuthorKind::Tool, chat::Text{std::move(text)}); }
inline Message model(std::string text) { return msg(AuthorKind::Model, chat::Text{std::move(text)}); }
inline Message thinking(std::string text) { return msg(AuthorKind::Model, chat::Thinking{std::move(text)}); }
inline Message end_sampling() { return msg(AuthorKind::Model, chat::ModelEndSampling{}); }
inline chat::InvokeTool invoke(std::string name, std::vector<chat::ToolArg> args) {
  chat::InvokeTool c;
  c.name = std::move(name);
  c.args = std::move(args);
  return c;
}
inline Message call(std::string name, std::vector<chat::ToolArg> args) {
  return msg(AuthorKind::Model, invoke(std::move(name), std::move(args)));
}

// Concatenates the ids of every span in order; std::get throws if any span is not text.
inline std::vector<std::uint32_t> ids_of(const std::vector<chat::TokenSpan>& spans) {
  std::vector<std::uint32_t> ids;
  for (const auto& s : spans) {
    const auto& tokens = *std::get<chat::EncodedTextTokenSpan>(s.span).tokens;
    ids.insert(ids.end(), tokens.begin(), tokens.end());
  }
  return ids;
}

// decode_strict writes specials as "<|name|>", which is what the expected strings in the tests
// compare against.
inline std::string spell(const FakeTokenizer& tok, const std::vector<std::uint32_t>& ids) {
  return tok.decode_strict(ids).value();
}
inline std::string spell(const FakeTokenizer& tok, const std::vector<chat::TokenSpan>& spans) {
  return spell(tok, ids_of(spans));
}
inline std::vector<std::uint32_t> unspell(const FakeTokenizer& tok, std::string_view spelled) {
  return tok.encode_with_special_tokens(spelled).value();
}

}  // namespace druvo::formats::deepseek::testing
