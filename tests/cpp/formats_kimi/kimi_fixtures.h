#pragma once
// Builders shared by the Kimi format tests: the real K2 Thinking and K2.5 tokenizers
// (built once per process), a fake tokenizer with the Kimi special names, messages, and
// the written form of spans with every special token shown by bare name.
//
// The Kimi vocabulary compiled into the module is a stand-in, so the tests compare
// decoded text and the order of special tokens, never model ids.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/message.h"
#include "chat/parse.h"
#include "chat/token_span.h"
#include "support/fake_tokenizer.h"
#include "tokenizers/cells.h"

namespace druvo::formats::kimi::testing {

using chat::AuthorKind;
using chat::Message;
using chat::TokenSpan;
using tokenizers::TokenId;

inline tokenizers::SharedTokenizer shared_kimi(tokenizers::KimiTokenizerVariant variant) {
  auto got = tokenizers::kimi_tokenizer(variant);
  if (!got) {
    ADD_FAILURE() << got.error().to_text();
    std::abort();
  }
  return *got;
}
inline tokenizers::SharedTokenizer k2_tokenizer() {
  return shared_kimi(tokenizers::KimiTokenizerVariant::K2Thinking);
}
inline tokenizers::SharedTokenizer k25_tokenizer() { return shared_kimi(tokenizers::KimiTokenizerVariant::K25); }

// One id per byte; the Kimi specials by bare name (minus those in `without`).
inline std::shared_ptr<const druvo::testing::FakeTokenizer> fake_kimi(std::vector<std::string> without = {}) {
  std::vector<std::string> names;
  for (std::string name : {"im_end", "im_user", "im_assistant", "im_system", "im_middle", "tool_calls_section_begin",
                           "tool_calls_section_end", "tool_call_begin", "tool_call_argument_begin", "tool_call_end",
                           "<think>", "</think>", "media_begin", "media_content", "media_end", "media_pad"}) {
    bool skip = false;
    for (const auto& w : without) skip = skip || w == name;
    if (!skip) names.push_back(name);
  }
  return druvo::testing::FakeTokenizer::make_shared(std::move(names));
}

// --- Messages -------------------------------------------------------------------------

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
inline Message end_sampling() { return msg(AuthorKind::Model, chat::ModelEndSampling{}); }
inline Message tool(std::string text, std::optional<std::string> name = std::nullopt) {
  return msg(AuthorKind::Tool, chat::Text{std::move(text)}, std::move(name));
}
inline chat::InvokeTool invoke(std::string name, std::vector<chat::ToolArg> args,
                               std::optional<std::string> id = std::nullopt) {
  chat::InvokeTool c;
  c.name = std::move(name);
  c.args = std::move(args);
  c.tool_call_id = std::move(id);
  return c;
}
inline Message call(std::string name, std::vector<chat::ToolArg> args, std::optional<std::string> id) {
  return msg(AuthorKind::Model, invoke(std::move(name), std::move(args), std::move(id)));
}
inline Message declare(std::vector<chat::ToolSpecJson> specs) {
  return msg(AuthorKind::System, chat::ToolDeclareJson{std::move(specs)});
}
inline chat::ToolSpecJson spec(std::string name, std::string description, std::string parameters) {
  return chat::ToolSpecJson{"function", std::move(name), std::move(description), std::move(parameters)};
}
inline Message image(std::uint32_t width, std::uint32_t height) {
  chat::ImagePointer p;
  p.location = "img.png";
  p.width = width;
  p.height = height;
  return msg(AuthorKind::User, p);
}

inline chat::MessageMetadata& metadata_of(Message& m) {
  if (!m.message_metadata) m.message_metadata = chat::MessageMetadata{};
  return *m.message_metadata;
}
inline Message with_weight(Message m, double weight) {
  metadata_of(m).training_metadata = chat::TrainingMetadata{weight, false};
  return m;
}
inline Message with_call_id(Message m, std::string id) {
  metadata_of(m).tool_call_id = std::move(id);
  return m;
}
inline Message with_message_id(Message m, std::uint64_t id) {
  metadata_of(m).product_metadata = chat::MessageMetadataProduct{id};
  return m;
}

// --- Written forms --------------------------------------------------------------------

// Ids with every special token written as "[name]" and each run of ordinary ids decoded.
inline std::string structure(const tokenizers::ChatTokenizer& tok, const std::vector<TokenId>& ids) {
  std::string out;
  std::vector<TokenId> run;
  auto flush = [&] {
    if (run.empty()) return;
    out += tok.decode(run).value();
    run.clear();
  };
  for (TokenId id : ids) {
    if (auto name = tok.decode_special(id)) {
      flush();
      out += '[';
      out += *name;
      out += ']';
    } else {
      run.push_back(id);
    }
  }
  flush();
  return out;
}

// Spans in the form above; an image span as "<image:N>".
inline std::string structure(const tokenizers::ChatTokenizer& tok, const std::vector<TokenSpan>& spans) {
  std::string out;
  for (const TokenSpan& s : spans) {
    if (const auto* t = std::get_if<chat::EncodedTextTokenSpan>(&s.span)) {
      out += structure(tok, *t->tokens);
    } else if (const auto* img = std::get_if<chat::ImageAssetPointerTokenSpan>(&s.span)) {
      out += "<image:" + std::to_string(img->num_tokens) + ">";
    } else {
      out += "<other>";
    }
  }
  return out;
}

// The ids of the text spans, in order.
inline std::vector<TokenId> ids_of(const std::vector<TokenSpan>& spans) {
  std::vector<TokenId> out;
  for (const TokenSpan& s : spans) {
    if (const auto* t = std::get_if<chat::EncodedTextTokenSpan>(&s.span)) {
      out.insert(out.end(), t->tokens->begin(), t->tokens->end());
    }
  }
  return out;
}

// The contents of the completed messages of a list of updates.
inline std::vector<chat::Content> completed_contents(const std::vector<chat::ParseUpdate>& updates) {
  std::vector<chat::Content> out;
  for (const auto& u : updates) {
    if (const auto* m = std::get_if<Message>(&u.update)) out.push_back(*m->content);
  }
  return out;
}

}  // namespace druvo::formats::kimi::testing
