/*
 * Builds test messages, optionally with training weights, and converts between token ids and a
 * bracketed text form through a fake tokenizer whose specials are the GLM names. Tests write the
 * expected prompts as readable strings, and ids_from turns those strings back into ids. The same
 * tokenizer must be passed to show, ids_from and the renderer, or the ids will not agree.
 */
#pragma once
// Shared helpers of the GLM tests: a fake tokenizer with the GLM specials, message
// builders and a readable form of token ids ("[user]hi": specials in brackets).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message.h"
#include "chat/token_span.h"
#include "support/fake_tokenizer.h"

namespace druvo::formats::glm::test {

// These names decide which strings get special ids; a test can erase one of them to build a
// tokenizer that lacks that special.
inline std::vector<std::string> glm_special_names() {
  return {"[gMASK]",     "<sop>",        "system",      "user",       "assistant",  "observation",
          "endoftext",   "<think>",      "</think>",    "<tool_call>", "</tool_call>", "<arg_key>",
          "</arg_key>",  "<arg_value>",  "</arg_value>", "<tool_response>", "</tool_response>"};
}

inline std::shared_ptr<const testing::FakeTokenizer> glm_fake_tokenizer() {
  return testing::FakeTokenizer::make_shared(glm_special_names());
}

// A weight adds training metadata with its flag set to false. Without a weight the message has no
// metadata at all, which the SFT tests treat as weight 1.
inline chat::Message msg(chat::AuthorKind kind, chat::Content content, std::optional<double> weight = std::nullopt) {
  chat::Message m;
  m.author.kind = kind;
  m.content = chat::make_shared_content(std::move(content));
  if (weight) {
    m.message_metadata = chat::MessageMetadata{};
    m.message_metadata->training_metadata = chat::TrainingMetadata{*weight, false};
  }
  return m;
}
// Plain-text builders for user, system and tool messages take no weight; only the model-authored
// builders do.
inline chat::Message user(std::string text) { return msg(chat::AuthorKind::User, chat::Text{std::move(text)}); }
inline chat::Message system(std::string text) { return msg(chat::AuthorKind::System, chat::Text{std::move(text)}); }
inline chat::Message tool(std::string text) { return msg(chat::AuthorKind::Tool, chat::Text{std::move(text)}); }
inline chat::Message model(std::string text, std::optional<double> weight = std::nullopt) {
  return msg(chat::AuthorKind::Model, chat::Text{std::move(text)}, weight);
}
inline chat::Message thinking(std::string text, std::optional<double> weight = std::nullopt) {
  return msg(chat::AuthorKind::Model, chat::Thinking{std::move(text)}, weight);
}
inline chat::Message end_sampling(std::optional<double> weight = std::nullopt) {
  return msg(chat::AuthorKind::Model, chat::ModelEndSampling{}, weight);
}
// The call has no tool_call_id; tests set one on the content when the id matters.
inline chat::Message call(std::string name, std::vector<chat::ToolArg> args, std::optional<double> weight = std::nullopt) {
  chat::InvokeTool c;
  c.name = std::move(name);
  c.args = std::move(args);
  return msg(chat::AuthorKind::Model, std::move(c), weight);
}
// Tool declarations are carried as system messages.
inline chat::Message declare(std::vector<chat::ToolSpecJson> specs) {
  return msg(chat::AuthorKind::System, chat::ToolDeclareJson{std::move(specs)});
}

// All ids of the spans (encoded text spans only).
inline std::vector<std::uint32_t> ids_of(const std::vector<chat::TokenSpan>& spans) {
  std::vector<std::uint32_t> ids;
  for (const auto& s : spans) {
    if (const auto* t = std::get_if<chat::EncodedTextTokenSpan>(&s.span)) ids.insert(ids.end(), t->tokens->begin(), t->tokens->end());
  }
  return ids;
}

// Specials as "[name]", other ids as their bytes.
inline std::string show(const testing::FakeTokenizer& tok, const std::vector<std::uint32_t>& ids) {
  std::string out;
  for (auto id : ids) {
    // Each non-special id is decoded on its own, and value() assumes every single id decodes.
    if (auto name = tok.decode_special(id)) {
      out.push_back('[');
      out.append(*name);
      out.push_back(']');
    } else {
      out += tok.decode_bytes(std::vector<std::uint32_t>{id}).value();
    }
  }
  return out;
}

// The ids of a readable form: "[name]" is a special, everything else text.
inline std::vector<std::uint32_t> ids_from(const testing::FakeTokenizer& tok, std::string_view text) {
  std::vector<std::uint32_t> ids;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '[') {
      // "[gMASK]" holds a bracket of its own: take the longest special name that matches.
      std::size_t best = std::string_view::npos;
      for (const auto& n : glm_special_names()) {
        // A name matches only if a closing bracket follows it: in "[[gMASK]]" the name "[gMASK]"
        // fits after the outer bracket.
        if (text.substr(i + 1, n.size()) == n && text.substr(i + 1 + n.size(), 1) == "]" &&
            (best == std::string_view::npos || n.size() > best)) {
          best = n.size();
        }
      }
      if (best != std::string_view::npos) {
        ids.push_back(tok.special_id(text.substr(i + 1, best)));
        i += best + 2;
        continue;
      }
    }
    // Text runs to the next '[' after the current position, so a '[' that starts no special is
    // kept as text and the index always moves forward.
    std::size_t j = text.find('[', i + 1);
    if (j == std::string_view::npos) j = text.size();
    // The text is encoded without specials, so a special name written outside brackets stays
    // ordinary text.
    auto part = tok.encode_ordinary(text.substr(i, j - i)).value();
    ids.insert(ids.end(), part.begin(), part.end());
    i = j;
  }
  return ids;
}

}  // namespace druvo::formats::glm::test
