/*
 * The message builders all go through msg, which sets only the author kind and a shared content,
 * so metadata stays absent unless with_ids adds it. ids_of and show turn rendered spans into id
 * lists that tests can compare or slice, and into readable text.
 */
#pragma once
// Shared helpers of the DeepSeek V4 tests: the real V4 and V4.1 tokenizers, message
// builders and a readable form of token ids ("[User]hi": specials by bare name in
// brackets, the ordinary ids between them decoded as one text).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message.h"
#include "chat/token_span.h"
#include "formats/deepseek/v4_markup.h"
#include "tokenizers/cells.h"

namespace druvo::formats::deepseek::test {

// The tokenizer is required by every caller, so a build failure is recorded with its reason and
// then aborts the whole test binary instead of returning.
inline tokenizers::SharedTokenizer v4_tokenizer(DeepSeekV4Version version = DeepSeekV4Version::V4) {
  auto built = version == DeepSeekV4Version::V4 ? tokenizers::deepseek_v4_tokenizer()
                                                : tokenizers::deepseek_v41_tokenizer();
  if (!built) {
    ADD_FAILURE() << built.error().to_text();
    std::abort();
  }
  return *built;
}

inline chat::Message msg(chat::AuthorKind kind, chat::Content content) {
  chat::Message m;
  m.author.kind = kind;
  m.content = chat::make_shared_content(std::move(content));
  return m;
}
inline chat::Message user(std::string text) { return msg(chat::AuthorKind::User, chat::Text{std::move(text)}); }
inline chat::Message system(std::string text) { return msg(chat::AuthorKind::System, chat::Text{std::move(text)}); }
inline chat::Message tool(std::string text) { return msg(chat::AuthorKind::Tool, chat::Text{std::move(text)}); }
inline chat::Message model(std::string text) { return msg(chat::AuthorKind::Model, chat::Text{std::move(text)}); }
inline chat::Message thinking(std::string text) {
  return msg(chat::AuthorKind::Model, chat::Thinking{std::move(text)});
}
inline chat::Message end_sampling() { return msg(chat::AuthorKind::Model, chat::ModelEndSampling{}); }
// The tool-call id defaults to absent, and callers that leave it out compare the generated id
// separately.
inline chat::Message call(std::string name, std::vector<chat::ToolArg> args,
                          std::optional<std::string> id = std::nullopt) {
  chat::InvokeTool c;
  c.name = std::move(name);
  c.args = std::move(args);
  c.tool_call_id = std::move(id);
  return msg(chat::AuthorKind::Model, std::move(c));
}
inline chat::Message declare(std::vector<chat::ToolSpecJson> specs) {
  return msg(chat::AuthorKind::System, chat::ToolDeclareJson{std::move(specs)});
}
// The type field is always function, and the description defaults to empty.
inline chat::ToolSpecJson spec(std::string name, std::string parameters, std::string description = "") {
  return chat::ToolSpecJson{"function", std::move(name), std::move(description), std::move(parameters)};
}
// The message with product metadata holding `message_id` and, optionally, a tool-call id.
inline chat::Message with_ids(chat::Message m, std::optional<std::uint64_t> message_id,
                              std::optional<std::string> tool_call_id = std::nullopt) {
  // This replaces any existing metadata. Product metadata is set only when a message id is given,
  // while the tool-call id field is always written, possibly as nullopt.
  m.message_metadata = chat::MessageMetadata{};
  if (message_id) m.message_metadata->product_metadata = chat::MessageMetadataProduct{message_id};
  m.message_metadata->tool_call_id = std::move(tool_call_id);
  return m;
}

// Spans that are not encoded text are skipped, so only token ids carried by text spans appear in
// the result.
inline std::vector<std::uint32_t> ids_of(const std::vector<chat::TokenSpan>& spans) {
  std::vector<std::uint32_t> ids;
  for (const auto& s : spans) {
    if (const auto* t = std::get_if<chat::EncodedTextTokenSpan>(&s.span)) {
      ids.insert(ids.end(), t->tokens->begin(), t->tokens->end());
    }
  }
  return ids;
}

inline std::string show(const tokenizers::ChatTokenizer& tok, const std::vector<std::uint32_t>& ids) {
  std::string out;
  std::vector<std::uint32_t> run;
  // Ordinary ids are collected and decoded together, so a multi-byte character split over several
  // ids decodes whole. flush runs before each special and once at the end.
  auto flush = [&] {
    if (run.empty()) return;
    out += tok.decode_strict(run).value();
    run.clear();
  };
  for (auto id : ids) {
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

}  // namespace druvo::formats::deepseek::test
