#pragma once
// A small renderer on the fake tokenizer, for the defaults of the renderer interface and
// for the SFT builder. Each message renders as the special "message_<author>", its
// content, and the special "end_message"; a ModelEndSampling message renders to
// nothing. The generation prefix opens a model message.
//
// Its SFT hooks render a run the way a model writes it after the prefix: the first
// message without its header, every message closed by "end_message" (the stop token).
#include <cctype>
#include <cmath>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/content_encoding.h"
#include "chat/sft.h"
#include "render/chat_renderer.h"
#include "render/sft_hooks.h"
#include "support/fake_tokenizer.h"

namespace druvo::render::test {

using chat::RenderSegment;
using testing::FakeTokenizer;

// Images of w x h pixels take w * h / 100 positions, at their own size.
class HundredthImageTokenizer final : public chat::ImageTokenizer {
 public:
  std::string fmt() const override { return "HundredthImageTokenizer"; }
  std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t w, std::uint32_t h) const override {
    return {w, h};
  }
  std::uint32_t num_tokens(std::uint32_t w, std::uint32_t h) const override { return w * h / 100; }
};

// A streaming parser that completes one tool call "f" per fed token, with the id the
// test gives for that token (none for an unknown token).
class ToolCallParser final : public chat::StreamingParser {
 public:
  explicit ToolCallParser(std::map<std::uint32_t, std::string> ids) : ids_(std::move(ids)) {}
  chat::ParseResult feed(chat::TokenId token) override {
    chat::InvokeTool call;
    call.name = "f";
    if (auto it = ids_.find(token); it != ids_.end()) call.tool_call_id = it->second;
    Message m;
    m.author.kind = chat::AuthorKind::Model;
    m.content = chat::make_shared_content(std::move(call));
    return std::vector<chat::ParseUpdate>{chat::complete_update(std::move(m))};
  }
  chat::ParseResult finish() override { return std::vector<chat::ParseUpdate>{}; }
  bool is_idle() const override { return true; }
  void reset() override {}

 private:
  std::map<std::uint32_t, std::string> ids_;
};

struct TestRendererOptions {
  // The trained rule of the formats that weigh by loss weight, instead of the default.
  bool rule_m = false;
  // render puts the special "start_message" before every conversation; with
  // envelope_on_empty_only, only before the empty one.
  bool envelope = false;
  bool envelope_on_empty_only = false;
  std::vector<RenderSegment> prefix = {chat::SpecialTokenSegment{"message_model"}};
  std::optional<std::uint32_t> conversation_limit{};
  std::optional<std::uint32_t> example_limit{};
  const chat::TruncationStrategy* strategy = nullptr;
  // token_loss_weights answers this many weights beyond the token count.
  std::size_t extra_weights = 0;
  // token_loss_weights gives every token of a trained group this weight.
  std::optional<float> token_weight{};
  std::optional<StopCondition> stop{};
  std::map<std::uint32_t, std::string> parser_ids{};
};

class TestRenderer final : public ChatRenderer {
 public:
  using Options = TestRendererOptions;


  explicit TestRenderer(Options options = {})
      : ChatRenderer("druvo_test::renderer::TestRenderer"),
        tokenizer_(FakeTokenizer::make_shared()),
        options_(std::move(options)) {}

  const FakeTokenizer& fake() const { return *tokenizer_; }
  std::uint32_t id(std::string_view special) const { return tokenizer_->special_id(special); }
  mutable int render_calls = 0;

  RenderResult<std::vector<TokenSpan>> encode(const std::vector<RenderSegment>& segments) const {
    return chat::encode_contents_to_token_spans(*tokenizer_, {&images_, nullptr}, segments);
  }

  // The content of one message as segments.
  static RenderResult<void> content_segments(const Message& m, std::vector<RenderSegment>& out) {
    const auto& c = *m.content;
    if (const auto* t = std::get_if<chat::Text>(&c)) {
      out.push_back(chat::TextSegment{t->text});
    } else if (const auto* th = std::get_if<chat::Thinking>(&c)) {
      out.push_back(chat::SpecialTokenSegment{"think"});
      out.push_back(chat::TextSegment{th->text});
      out.push_back(chat::SpecialTokenSegment{"end_think"});
    } else if (const auto* img = std::get_if<chat::ImagePointer>(&c)) {
      out.push_back(chat::ImageSegment{*img});
    } else if (const auto* call = std::get_if<chat::InvokeTool>(&c)) {
      out.push_back(chat::SpecialTokenSegment{"tool_call"});
      out.push_back(chat::TextSegment{call->text ? *call->text : call->name});
      out.push_back(chat::SpecialTokenSegment{"end_tool_call"});
    } else {
      return std::unexpected(RenderError::unsupported_content_type(chat::content_variant_name(c)));
    }
    return {};
  }

  static std::string header(const Message& m) {
    std::string name = chat::variant_name(m.author.kind);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return "message_" + name;
  }

  RenderResult<std::vector<TokenSpan>> render(std::span<const Message> messages) const override {
    ++render_calls;
    std::vector<RenderSegment> segments;
    if (options_.envelope && (!options_.envelope_on_empty_only || messages.empty())) {
      segments.push_back(chat::SpecialTokenSegment{"start_message"});
    }
    for (const auto& m : messages) {
      if (std::holds_alternative<chat::ModelEndSampling>(*m.content)) continue;
      segments.push_back(chat::SpecialTokenSegment{header(m)});
      if (auto ok = content_segments(m, segments); !ok) return std::unexpected(ok.error());
      segments.push_back(chat::SpecialTokenSegment{"end_message"});
    }
    return encode(segments);
  }

  RenderResult<ChatParser> new_parser() const override {
    return ChatParser(std::make_unique<ToolCallParser>(options_.parser_ids));
  }

  StopCondition stop() const override {
    return options_.stop ? *options_.stop : StopCondition::token_ids({id("end_message")});
  }

  tokenizers::SharedTokenizer tokenizer() const override { return tokenizer_; }

  RenderResult<std::vector<TokenSpan>> generation_prefix() const override { return encode(options_.prefix); }

  const chat::TruncationStrategy& truncation_strategy() const override {
    return options_.strategy ? *options_.strategy : ChatRenderer::truncation_strategy();
  }
  std::optional<std::uint32_t> sft_conversation_token_limit() const override { return options_.conversation_limit; }
  std::optional<std::uint32_t> sft_example_token_limit() const override { return options_.example_limit; }

  std::vector<float> token_loss_weights(const std::vector<TokenSpan>& spans) const override {
    std::vector<float> w = ChatRenderer::token_loss_weights(spans);
    if (options_.token_weight) {
      for (auto& x : w) x = *options_.token_weight;
    }
    w.insert(w.end(), options_.extra_weights, 0.75f);
    return w;
  }

  bool message_loss_weight(const Message& m) const override {
    return options_.rule_m ? trained_by_loss_weight(m) : ChatRenderer::message_loss_weight(m);
  }

 private:
  std::shared_ptr<const FakeTokenizer> tokenizer_;
  HundredthImageTokenizer images_;
  Options options_;
};

enum class SftFactor { None, FirstMessage, LargestOfFirstTurn };

struct TestSftHooksOptions {
  SftFactor factor = SftFactor::None;
  // Every action token weighs 1.0, images included.
  bool all_ones = false;
  // Replaces the renderer's stop ids.
  std::optional<std::optional<std::vector<std::uint32_t>>> stop_ids{};
  // Fails the action of a run that starts at this message index.
  std::optional<std::size_t> fail_action_at{};
};

// The SFT hooks of the test format.
class TestSftHooks final : public RendererSftHooks {
 public:
  using Factor = SftFactor;
  using Options = TestSftHooksOptions;

  TestSftHooks(const TestRenderer& renderer, Options options = {})
      : RendererSftHooks(renderer), r_(renderer), options_(std::move(options)) {}

  mutable int action_calls = 0;

  RenderResult<std::vector<TokenSpan>> render_action(std::span<const Message> context,
                                                     std::span<const Message> run) const override {
    ++action_calls;
    if (options_.fail_action_at && context.size() == *options_.fail_action_at) {
      return std::unexpected(RenderError::other("test action failed"));
    }
    std::vector<RenderSegment> segments;
    bool first = true;
    for (const auto& m : run) {
      if (m.author.kind != chat::AuthorKind::Model) {
        return std::unexpected(RenderError::other(std::string("test action contains non-model turn ") +
                                                  chat::variant_name(m.author.kind)));
      }
      if (std::holds_alternative<chat::ModelEndSampling>(*m.content)) continue;
      if (!first) segments.push_back(chat::SpecialTokenSegment{TestRenderer::header(m)});
      first = false;
      if (auto ok = TestRenderer::content_segments(m, segments); !ok) return std::unexpected(ok.error());
      segments.push_back(chat::SpecialTokenSegment{"end_message"});
    }
    auto spans = r_.encode(segments);
    if (!spans) return spans;
    return chat::coalesce_token_spans(std::move(*spans));
  }

  RenderResult<std::optional<float>> action_weight(std::span<const Message> run) const override {
    switch (options_.factor) {
      case Factor::None: return std::nullopt;
      case Factor::FirstMessage: return chat::loss_weight(run.front());
      case Factor::LargestOfFirstTurn: {
        float best = 0.0f;
        for (const auto& m : run) {
          if (m.author.kind != chat::AuthorKind::Model) break;
          const float w = chat::loss_weight(m);
          if (!std::isnan(w) && w > best) best = w;
        }
        return best;
      }
    }
    return std::nullopt;
  }

  std::vector<float> action_token_weights(const std::vector<TokenSpan>& action) const override {
    if (!options_.all_ones) return RendererSftHooks::action_token_weights(action);
    return std::vector<float>(chat::token_spans_count(action), 1.0f);
  }

  std::optional<std::vector<std::uint32_t>> stop_token_ids() const override {
    if (options_.stop_ids) return *options_.stop_ids;
    return RendererSftHooks::stop_token_ids();
  }

 private:
  const TestRenderer& r_;
  Options options_;
};

// --- Message helpers ------------------------------------------------------------------

inline Message msg(chat::AuthorKind kind, chat::Content content, std::optional<double> weight = {}) {
  Message m;
  m.author.kind = kind;
  m.content = chat::make_shared_content(std::move(content));
  if (weight) {
    m.message_metadata.emplace();
    m.message_metadata->training_metadata = chat::TrainingMetadata{*weight, false};
  }
  return m;
}
inline Message user(std::string text) { return msg(chat::AuthorKind::User, chat::Text{std::move(text)}); }
inline Message model(std::string text, std::optional<double> weight = {}) {
  return msg(chat::AuthorKind::Model, chat::Text{std::move(text)}, weight);
}
inline Message end_sampling(std::optional<double> weight = {}, chat::AuthorKind kind = chat::AuthorKind::Model) {
  return msg(kind, chat::ModelEndSampling{}, weight);
}
inline Message image_msg(chat::AuthorKind kind, std::uint32_t w, std::uint32_t h, std::string location = "img.png") {
  return msg(kind, chat::ImagePointer{std::move(location), chat::ImageFormat::Png, w, h, {}, {}});
}

// The ids of a span list, with image and padding positions written as 0xFFFFFFFF.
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

}  // namespace druvo::render::test
