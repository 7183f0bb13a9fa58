#pragma once
// Shared pieces of the DRUVOv0 tests: a fake tokenizer with the format's special tokens
// (and a few odd names for the parser), test image and audio encoders, message builders
// and a readable form of rendered spans.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_parser.h"
#include "chat/media_encoders.h"
#include "chat/message.h"
#include "chat/token_span.h"
#include "formats/v0/renderer.h"
#include "support/fake_tokenizer.h"
#include "support/libtorch_loader.h"
#include "torch/ops.h"

namespace druvo::formats::v0::test {

using chat::AuthorKind;
using chat::Message;
using chat::TokenSpan;
using testing::FakeTokenizer;

inline std::vector<std::string> v0_special_names() {
  return {"message_user", "message_model", "message_tool", "message_system", "content_text", "content_thinking",
          "content_image", "content_audio_input", "content_tool_error", "content_invoke_tool_text",
          "content_invoke_tool_json", "content_xml", "content_model_end_sampling", "end_message", "audio_end",
          "audio",
          // Names only the parser tests feed.
          "message_admin", "message_", "content_", "content_foo", "short", "begin_of_text", "unrelated_special"};
}

inline std::shared_ptr<const FakeTokenizer> v0_fake() { return FakeTokenizer::make_shared(v0_special_names()); }

// Images take one position per 8x8 pixels of their target size; images wider than 64
// pixels are brought to half their size.
class EighthImageTokenizer final : public chat::ImageTokenizer {
 public:
  std::string fmt() const override { return "EighthImageTokenizer"; }
  std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t w, std::uint32_t h) const override {
    if (w > 64) return {w / 2, h / 2};
    return {w, h};
  }
  std::uint32_t num_tokens(std::uint32_t w, std::uint32_t h) const override { return (w / 8) * (h / 8); }
};

// Audio becomes `num_frames` frames of 4 features, each feature the frame count; the
// location "broken.wav" fails. Needs libtorch.
class FrameAudioTokenizer final : public chat::AudioTokenizer {
 public:
  std::string fmt() const override { return "FrameAudioTokenizer"; }
  tokenizers::TokResult<chat::DmelTokenSpan> tokenize(const tokenizers::ChatTokenizer& tokenizer,
                                                      const chat::AudioPointer& audio) const override {
    if (audio.location == "broken.wav") {
      return std::unexpected(tokenizers::TokenizerError::encoding("cannot read broken.wav"));
    }
    auto target = tokenizer.encode_special("audio");
    if (!target) return std::unexpected(target.error());
    const std::vector<float> data(static_cast<std::size_t>(audio.num_frames) * 4,
                                  static_cast<float>(audio.num_frames));
    const std::vector<std::int64_t> shape = {static_cast<std::int64_t>(audio.num_frames), 4};
    return chat::DmelTokenSpan{torch::ConcurrentTensor(torch::compat::from_slice(std::span<const float>(data), shape).value()),
                               *target};
  }
};

// A renderer with both encoders attached, as the Python layer builds it.
inline std::unique_ptr<V0Renderer> full_renderer(tokenizers::SharedTokenizer tokenizer) {
  auto r = std::make_unique<V0Renderer>(std::move(tokenizer));
  r = V0Renderer::with_image_tokenizer(std::move(r), std::make_shared<const EighthImageTokenizer>());
  return V0Renderer::with_audio_tokenizer(std::move(r), std::make_shared<const FrameAudioTokenizer>());
}

// --- Messages ----------------------------------------------------------------------

inline Message msg(AuthorKind kind, chat::Content content, std::optional<std::string> name = {}) {
  Message m;
  m.author = chat::Author{kind, std::move(name)};
  m.content = chat::make_shared_content(std::move(content));
  return m;
}
inline Message with_weight(Message m, double weight) {
  m.message_metadata.emplace();
  m.message_metadata->training_metadata = chat::TrainingMetadata{weight, false};
  return m;
}
inline Message user(std::string text) { return msg(AuthorKind::User, chat::Text{std::move(text)}); }
inline Message model(std::string text) { return msg(AuthorKind::Model, chat::Text{std::move(text)}); }
inline Message system(std::string text) { return msg(AuthorKind::System, chat::Text{std::move(text)}); }
inline Message thinking(std::string text) { return msg(AuthorKind::Model, chat::Thinking{std::move(text)}); }
inline Message end_sampling() { return msg(AuthorKind::Model, chat::ModelEndSampling{}); }

inline chat::InvokeTool structured_call(std::string name, std::vector<chat::ToolArg> args) {
  chat::InvokeTool call;
  call.name = std::move(name);
  call.args = std::move(args);
  return call;
}
inline chat::InvokeTool raw_call(std::string text, bool headerless = true) {
  chat::InvokeTool call;
  call.text = std::move(text);
  call.headerless = headerless;
  return call;
}
inline chat::ImagePointer image(std::uint32_t w, std::uint32_t h, std::string location = "cat.png") {
  return chat::ImagePointer{std::move(location), chat::ImageFormat::Png, w, h, std::nullopt, std::nullopt};
}
inline chat::AudioPointer audio(std::uint32_t frames, std::string location = "hello.wav") {
  return chat::AudioPointer{std::move(location), chat::AudioFormat::Wav, frames, 16000};
}

// --- Readable spans ----------------------------------------------------------------

// One entry per span: "<name>" for a one-token special span, the decoded text of any
// other text span ("" when empty), "image(n)" / "audio(n)" / "pad(n)" for the others.
inline std::vector<std::string> pieces(const tokenizers::ChatTokenizer& tok, const std::vector<TokenSpan>& spans) {
  std::vector<std::string> out;
  for (const auto& ts : spans) {
    if (const auto* t = std::get_if<chat::EncodedTextTokenSpan>(&ts.span)) {
      const auto& ids = *t->tokens;
      if (ids.size() == 1) {
        if (auto name = tok.decode_special(ids[0])) {
          out.push_back("<" + std::string(*name) + ">");
          continue;
        }
      }
      auto text = tok.decode(ids);
      out.push_back(text ? *text : "<undecodable>");
    } else if (std::holds_alternative<chat::ImageAssetPointerTokenSpan>(ts.span)) {
      out.push_back("image(" + std::to_string(chat::span_token_count(ts.span)) + ")");
    } else if (std::holds_alternative<chat::DmelTokenSpan>(ts.span)) {
      out.push_back("audio(" + std::to_string(chat::span_token_count(ts.span)) + ")");
    } else {
      out.push_back("pad(" + std::to_string(chat::span_token_count(ts.span)) + ")");
    }
  }
  return out;
}

// The ids of a span list; image and audio positions as 0xFFFFFFFF.
inline std::vector<std::uint32_t> flat_ids(const std::vector<TokenSpan>& spans) {
  std::vector<std::uint32_t> out;
  for (const auto& ts : spans) {
    if (const auto* t = std::get_if<chat::EncodedTextTokenSpan>(&ts.span)) {
      out.insert(out.end(), t->tokens->begin(), t->tokens->end());
    } else {
      out.insert(out.end(), chat::span_token_count(ts.span), 0xFFFFFFFFu);
    }
  }
  return out;
}

// Parses `tokens` with a fresh parser of the renderer: the completed messages in order.
inline std::expected<std::vector<Message>, chat::ParseError> parse_messages(const V0Renderer& r,
                                                                           const std::vector<std::uint32_t>& tokens) {
  auto parser = r.new_parser();
  EXPECT_TRUE(parser.has_value());
  auto updates = parser->parse_tokens(tokens);
  if (!updates) return std::unexpected(std::move(updates.error()));
  std::vector<Message> out;
  for (auto& u : *updates) {
    if (auto* m = std::get_if<Message>(&u.update)) out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace druvo::formats::v0::test
