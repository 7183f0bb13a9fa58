// Render, then parse: the tokens a trained assistant turn adds after the completion
// prompt, fed to the parser that the same renderer makes for that prompt, give back the
// turn's messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/qwen/image.h"
#include "formats/qwen/renderer.h"
#include "qwen_test_util.h"

namespace druvo::formats::qwen {
namespace {

using namespace test;  // NOLINT
using Msgs = std::vector<Message>;

// Only these three thinking modes appear in the round trips.
constexpr ThinkingMode M1 = ThinkingMode::ModelDecides;
constexpr ThinkingMode M2 = ThinkingMode::Opened;
constexpr ThinkingMode M3 = ThinkingMode::Disabled;

// "code" is declared a string, so a string-typed parser table keeps a number-like value such as
// "42" as text.
const std::string kWeatherParams =
    R"({"type": "object", "properties": {"city": {"type": "string"}, "days": {"type": "integer"}, "code": {"type": "string"}}})";

// The reply tokens: the trained example's tokens after the completion prompt of `before`
// (checked to be a prefix of the example).
std::vector<TokenId> reply_tokens(const QwenRenderer& r, const Msgs& before, const Msgs& reply) {
  // The SFT example renders the whole conversation. Its tail after the completion prompt is
  // exactly what a model would have to produce.
  Msgs all = before;
  all.insert(all.end(), reply.begin(), reply.end());
  auto examples = r.render_for_sft(all);
  EXPECT_TRUE(examples.has_value()) << (examples ? "" : examples.error().to_text());
  if (!examples || examples->empty()) return {};
  auto prompt = r.render_for_completion(before);
  EXPECT_TRUE(prompt.has_value());
  // Both sides are split into atoms before comparing, so span boundaries do not matter, only the
  // tokens.
  const auto prompt_atoms = chat::split_spans_into_atoms(*prompt);
  const auto atoms = chat::split_spans_into_atoms(examples->back().input_token_spans);
  EXPECT_GT(atoms.size(), prompt_atoms.size());
  for (std::size_t i = 0; i < prompt_atoms.size() && i < atoms.size(); ++i) {
    EXPECT_TRUE(chat::spans_equal(prompt_atoms[i].span, atoms[i].span)) << "atom " << i;
  }
  // The min keeps the slice in range if the example is shorter than the prompt; the failure is
  // already recorded above.
  std::vector<TokenSpan> rest(atoms.begin() + static_cast<std::ptrdiff_t>(std::min(prompt_atoms.size(), atoms.size())),
                              atoms.end());
  return ids_of(rest);
}

// The completed messages of a parse, their contents only.
std::vector<chat::Content> parse_contents(const QwenRenderer& r, const Msgs& before, const std::vector<TokenId>& ids) {
  // The parser is built from the prompt messages, so it sees the declared tools and earlier call
  // ids.
  auto parser = r.new_parser_for_messages(before);
  EXPECT_TRUE(parser.has_value());
  if (!parser) return {};
  auto updates = parser->parse_tokens(ids);
  EXPECT_TRUE(updates.has_value()) << (updates ? "" : updates.error().message()) << "\n"
                                   << qwen3()->decode(ids).value();
  std::vector<chat::Content> out;
  if (!updates) return out;
  for (const auto& u : *updates) {
    // Only completed messages are kept; other updates are skipped.
    if (const auto* m = std::get_if<Message>(&u.update)) out.push_back(*m->content);
  }
  return out;
}

// Returns a copy of the call carrying the id that the parser is expected to assign.
chat::InvokeTool with_id(chat::InvokeTool c, std::string id) {
  c.tool_call_id = std::move(id);
  return c;
}

struct RoundTrip {
  const char* name;
  QwenRendererConfig config;
  Msgs reply;
  std::vector<chat::Content> parsed;
};

TEST(QwenRoundTrip, EveryProtocol) {
  // One declared tool and one user turn form the prompt that every case shares.
  const Msgs before = {declare(AuthorKind::System, {spec("get_weather", kWeatherParams)}), user("Weather?")};
  // "code" is passed as the JSON string "\"42\"", matching its declared type.
  const auto weather = call("get_weather", {{"city", "\"Paris\""}, {"days", "3"}, {"code", "\"42\""}});
  const auto weather_id = with_id(weather, "functions.get_weather:0");
  // Without the declared string type, "42" reads back as a number.
  const auto weather_untyped =
      with_id(call("get_weather", {{"city", "\"Paris\""}, {"days", "3"}, {"code", "42"}}), "functions.get_weather:0");
  // Reasoning, text and a call in one reply, which exercises every part the parser can return.
  const Msgs full = {thinking("Check."), model("Let me look."), message(AuthorKind::Model, weather)};
  // The Qwen protocols read back the newline before the call as the end of the text, and they keep
  // "42" a string. Nemotron returns the newline as its own text after the call and builds no
  // string table, so "42" comes back as a number. Every case ends with ModelEndSampling from
  // im_end.
  const RoundTrip cases[] = {
      {"qwen3, model decides",
       config(QwenProtocol::Qwen3, M1),
       full,
       {chat::Thinking{"Check."}, chat::Text{"Let me look.\n"}, weather_id, chat::ModelEndSampling{}}},
      {"qwen3, opened",
       config(QwenProtocol::Qwen3, M2),
       full,
       {chat::Thinking{"Check."}, chat::Text{"Let me look.\n"}, weather_id, chat::ModelEndSampling{}}},
      {"qwen3, disabled, call only",
       config(QwenProtocol::Qwen3, M3),
       {message(AuthorKind::Model, weather)},
       {weather_id, chat::ModelEndSampling{}}},
      {"qwen3.5, strip",
       config(QwenProtocol::Qwen35, M2, true),
       full,
       {chat::Thinking{"Check."}, chat::Text{"Let me look.\n"}, weather_id, chat::ModelEndSampling{}}},
      {"qwen3.5, model decides",
       config(QwenProtocol::Qwen35, M1),
       {model("Hi.")},
       {chat::Text{"Hi."}, chat::ModelEndSampling{}}},
      {"qwen3.8, opened",
       config(QwenProtocol::Qwen38, M2, false, "Effort."),
       full,
       {chat::Thinking{"Check."}, chat::Text{"Let me look.\n"}, weather_id, chat::ModelEndSampling{}}},
      {"nemotron, opened",
       config(QwenProtocol::Nemotron3, M2),
       full,
       {chat::Thinking{"Check."}, chat::Text{"Let me look."}, weather_untyped, chat::Text{"\n"},
        chat::ModelEndSampling{}}},
      {"nemotron ultra, opened, no reasoning",
       config(QwenProtocol::Nemotron3Ultra, M2, false, "\n\nEffort."),
       {model("Hi.")},
       {chat::Text{"Hi."}, chat::ModelEndSampling{}}},
      {"nemotron, disabled",
       config(QwenProtocol::Nemotron3, M3),
       {model("Hi.")},
       {chat::Text{"Hi."}, chat::ModelEndSampling{}}},
      {"thinking only",
       config(QwenProtocol::Qwen35, M2, true),
       {thinking("Hmm.\nYes.")},
       {chat::Thinking{"Hmm.\nYes."}, chat::ModelEndSampling{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses one renderer for both rendering and parsing, as the round trip requires.
    auto r = renderer(c.config);
    const auto ids = reply_tokens(*r, before, c.reply);
    EXPECT_EQ(parse_contents(*r, before, ids), c.parsed) << qwen3()->decode(ids).value();
  }
}

// P0 parses nothing structured: reasoning markers and the call come back as one text.
TEST(QwenRoundTrip, ProtocolZeroRepliesAreText) {
  auto r = renderer(config(QwenProtocol::Generic, M1));
  const Msgs before = {user("U")};
  const auto ids = reply_tokens(*r, before, {thinking("R"), model("A"), model_call("f")});
  EXPECT_EQ(parse_contents(*r, before, ids),
            (std::vector<chat::Content>{
                chat::Text{"<think>R</think>A\n<tool_call>\n{\"name\": \"f\", \"arguments\": {}}\n</tool_call>"},
                chat::ModelEndSampling{}}));
}

// The earlier call carries index 1, so the new calls get 2 and 3. The counter runs across tool
// names, not per name.
TEST(QwenRoundTrip, ToolCallIdsContinueTheConversation) {
  auto r = renderer(config(QwenProtocol::Qwen3, M1));
  chat::InvokeTool earlier = call("f");
  earlier.tool_call_id = "functions.f:1";
  const Msgs before = {user("U"), message(AuthorKind::Model, earlier), tool_result("r"), user("again")};
  const auto ids = reply_tokens(*r, before, {model_call("f"), model_call("g")});
  EXPECT_EQ(parse_contents(*r, before, ids),
            (std::vector<chat::Content>{with_id(call("f"), "functions.f:2"), chat::Text{"\n"},
                                        with_id(call("g"), "functions.g:3"), chat::ModelEndSampling{}}));
}

// An image in the prompt changes only the prompt tokens; the parsed reply is the same as for text
// alone.
TEST(QwenRoundTrip, ImagesInThePrompt) {
  chat::ImagePointer image;
  image.location = "cat.png";
  image.width = 640;
  image.height = 480;
  auto r = renderer(config(QwenProtocol::Qwen35, M2, true));
  r->with_image_tokenizer(std::make_shared<QwenVlImageTokenizer>());
  const Msgs before = {user("What is this?"), message(AuthorKind::User, image)};
  const auto ids = reply_tokens(*r, before, {thinking("A cat."), model("A cat.")});
  EXPECT_EQ(parse_contents(*r, before, ids),
            (std::vector<chat::Content>{chat::Thinking{"A cat."}, chat::Text{"A cat."}, chat::ModelEndSampling{}}));
}

}  // namespace
}  // namespace druvo::formats::qwen
