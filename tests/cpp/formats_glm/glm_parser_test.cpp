/*
 * Exercises the GLM streaming parser. Token streams written with special tokens in brackets are
 * fed one id at a time, and the completed messages from finish are compared in a compact text
 * form. Cases cover reasoning versus text, the tokens that end a turn, tool-call blocks with key
 * and value pairs, string-typed parameters, the bound on tried block starts and reset and idle
 * state. They also cover UTF-8 errors that carry every fed token, argument value formatting and a
 * render-then-parse round trip through GlmRenderer.
 */
#include <gtest/gtest.h>

#include "chat/parse.h"
#include "formats/glm/glm_parser.h"
#include "formats/glm/glm_renderer.h"
#include "glm_test_util.h"

namespace druvo::formats::glm {
namespace {

using namespace test;
using chat::AuthorKind;

// The completed messages of a batch of updates, in a readable form.
std::string describe(const chat::Message& m) {
  // Only the content kinds the GLM parser emits get a form, and anything else shows as ?, so an
  // unexpected kind stands out in a failed comparison.
  const auto& c = *m.content;
  if (const auto* t = std::get_if<chat::Thinking>(&c)) return "Thinking(" + t->text + ")";
  if (const auto* t = std::get_if<chat::Text>(&c)) return "Text(" + t->text + ")";
  if (const auto* call = std::get_if<chat::InvokeTool>(&c)) {
    std::string out = "Call(" + call->name;
    for (const auto& a : call->args) out += " " + a.name + "=" + a.value;
    return out + ")";
  }
  if (std::holds_alternative<chat::ModelEndSampling>(c)) {
    // An end counts as synthetic only when training metadata flags it, which the cases show for
    // streams that stop without an end token.
    const bool synthetic = m.message_metadata && m.message_metadata->training_metadata &&
                           m.message_metadata->training_metadata->is_synthetic;
    return synthetic ? "End(synthetic)" : "End";
  }
  return "?";
}

std::vector<std::string> completed(const std::vector<chat::ParseUpdate>& updates) {
  std::vector<std::string> out;
  for (const auto& u : updates) {
    // Headers and append updates are skipped: only completed messages count.
    if (const auto* m = std::get_if<chat::Message>(&u.update)) out.push_back(describe(*m));
  }
  return out;
}

class GlmParserTest : public ::testing::Test {
 protected:
  std::shared_ptr<const testing::FakeTokenizer> tok = glm_fake_tokenizer();

  // Each call builds a fresh parser and expects every feed to succeed. If finish fails, an empty
  // list is returned so the comparison reports the mismatch.
  std::vector<std::string> finish_all(std::string_view shown, std::optional<chat::ToolParamTable> table = std::nullopt) {
    GlmStreamingParser parser(tok, std::move(table));
    for (auto id : ids_from(*tok, shown)) EXPECT_TRUE(parser.feed(id).has_value()) << shown;
    auto updates = parser.finish();
    EXPECT_TRUE(updates.has_value()) << shown;
    return updates ? completed(*updates) : std::vector<std::string>{};
  }
};

using Strings = std::vector<std::string>;

TEST_F(GlmParserTest, StreamsThinkingThenText) {
  GlmStreamingParser parser(tok, std::nullopt);
  EXPECT_TRUE(parser.is_idle());
  std::vector<chat::ParseUpdate> all;
  // The first token opens one model message header. Append index 0 is the thinking message and
  // index 1 the text after </think>, and the user token ends the turn.
  for (auto id : ids_from(*tok, "[<think>]ab[</think>]cd[user]")) {
    auto u = parser.feed(id);
    ASSERT_TRUE(u.has_value());
    all.insert(all.end(), u->begin(), u->end());
  }
  EXPECT_TRUE(parser.is_idle());
  EXPECT_EQ(parser.phase(), GlmParsePhase::Ended);
  const std::vector<chat::ParseUpdate> expected = {
      chat::new_message_update(chat::Author{AuthorKind::Model, std::nullopt}, std::nullopt),
      chat::append_thinking_update(0, "a"), chat::append_thinking_update(0, "b"),
      chat::append_text_update(1, "c"), chat::append_text_update(1, "d")};
  EXPECT_EQ(all, expected);
  auto done = parser.finish().value();
  EXPECT_EQ(completed(done), (Strings{"Thinking(ab)", "Text(cd)", "End"}));
  const auto& thinking = std::get<chat::Message>(done[0].update);
  EXPECT_EQ(thinking.author, (chat::Author{AuthorKind::Model, std::nullopt}));
  // The thinking message keeps an empty channel string with the Main enum, while the end message
  // carries the channel text main.
  EXPECT_EQ(thinking.channel, "");
  EXPECT_EQ(thinking.channel_enum, chat::MessageChannel::Main);
  EXPECT_FALSE(thinking.message_metadata.has_value());
  const auto& end = std::get<chat::Message>(done.back().update);
  EXPECT_EQ(end.channel, "main");
  EXPECT_FALSE(end.message_metadata.has_value());
  // finish resets the parser.
  EXPECT_TRUE(parser.tokens().empty());
  EXPECT_EQ(parser.phase(), GlmParsePhase::Opening);
}

TEST_F(GlmParserTest, FinishCases) {
  struct Case {
    const char* name;
    const char* tokens;
    Strings expected;
  };
  // In these cases everything before </think> is reasoning, tool-call markup included, and only
  // leading <think> tokens are dropped. A stream without an end token gets a synthetic end, and
  // observation, assistant, user and endoftext end the turn. Text around a valid block is joined
  // into one Text message placed before the call.
  const std::vector<Case> cases = {
      {"no think close: all reasoning", "[<think>]just thinking[endoftext]", {"Thinking(just thinking)", "End"}},
      {"cut off: synthetic end", "[<think>]r[</think>]partial", {"Thinking(r)", "Text(partial)", "End(synthetic)"}},
      {"tokens after end are not read", "[</think>]a[observation]b[</think>]c", {"Text(a)", "End"}},
      {"leading think tokens dropped", "[<think>][<think>] r [</think>] a ", {"Thinking(r)", "Text(a)", "End(synthetic)"}},
      {"inner think stays text", "[<think>]x[<think>]y[</think>]", {"Thinking(x<|<think>|>y)", "End(synthetic)"}},
      {"assistant ends the turn", "[</think>]a[assistant]", {"Text(a)", "End"}},
      {"only end token", "[endoftext]", {"End"}},
      {"json string value",
       "[</think>][<tool_call>]get_weather[<arg_key>]city[</arg_key>][<arg_value>]\"Paris\"[</arg_value>][</tool_call>][user]",
       {"Call(get_weather city=\"Paris\")", "End"}},
      {"json values", "[</think>][<tool_call>]f[<arg_key>]n[</arg_key>][<arg_value>] 42 [</arg_value>][<arg_key>]o[</arg_key>]"
       "[<arg_value>]{\"b\":1,\"a\":[true,null]}[</arg_value>][<arg_key>]w[</arg_key>][<arg_value>]word[</arg_value>][</tool_call>]",
       {"Call(f n=42 o={\"b\": 1, \"a\": [true, null]} w=\"word\")", "End(synthetic)"}},
      {"no arguments", "[</think>]pre [<tool_call>] f [</tool_call>] post", {"Text(pre  post)", "Call(f)", "End(synthetic)"}},
      {"space in name", "[</think>][<tool_call>]get weather[</tool_call>]",
       {"Text(<|<tool_call>|>get weather<|</tool_call>|>)", "End(synthetic)"}},
      {"empty name", "[</think>][<tool_call>][<arg_key>]k[</arg_key>][<arg_value>]v[</arg_value>][</tool_call>]",
       {"Text(<|<tool_call>|><|<arg_key>|>k<|</arg_key>|><|<arg_value>|>v<|</arg_value>|><|</tool_call>|>)", "End(synthetic)"}},
      {"second start used", "[</think>][<tool_call>][<tool_call>]f[</tool_call>][</tool_call>]",
       {"Text(<|<tool_call>|><|</tool_call>|>)", "Call(f)", "End(synthetic)"}},
      {"value holding arg_key drops that start",
       "[</think>][<tool_call>]f[<arg_key>]k[</arg_key>][<arg_value>]x[<arg_key>]y[</arg_value>][</tool_call>]"
       "[<tool_call>]g[</tool_call>]",
       {"Text(<|<tool_call>|>f<|<arg_key>|>k<|</arg_key>|><|<arg_value>|>x<|<arg_key>|>y<|</arg_value>|><|</tool_call>|>)",
        "Call(g)", "End(synthetic)"}},
      {"same key twice", "[</think>][<tool_call>]f[<arg_key>]a[</arg_key>][<arg_value>]1[</arg_value>][<arg_key>]b"
       "[</arg_key>][<arg_value>]2[</arg_value>][<arg_key>] a [</arg_key>][<arg_value>]3[</arg_value>][</tool_call>]",
       {"Call(f a=3 b=2)", "End(synthetic)"}},
      {"line feeds between arguments", "[</think>][<tool_call>]f\n[<arg_key>]a[</arg_key>]\n[<arg_value>]1[</arg_value>]\n\n"
       "[<arg_key>]b[</arg_key>][<arg_value>]2[</arg_value>]\n[</tool_call>]",
       {"Call(f a=1 b=2)", "End(synthetic)"}},
      {"text between arguments", "[</think>][<tool_call>]f[<arg_key>]a[</arg_key>][<arg_value>]1[</arg_value>]x"
       "[</tool_call>]",
       {"Text(<|<tool_call>|>f<|<arg_key>|>a<|</arg_key>|><|<arg_value>|>1<|</arg_value>|>x<|</tool_call>|>)", "End(synthetic)"}},
      {"text before arg_value", "[</think>][<tool_call>]f[<arg_key>]a[</arg_key>]=[<arg_value>]1[</arg_value>][</tool_call>]",
       {"Text(<|<tool_call>|>f<|<arg_key>|>a<|</arg_key>|>=<|<arg_value>|>1<|</arg_value>|><|</tool_call>|>)", "End(synthetic)"}},
      {"key with inner space", "[</think>][<tool_call>]f[<arg_key>]my key[</arg_key>][<arg_value>]1[</arg_value>][</tool_call>]",
       {"Call(f my key=1)", "End(synthetic)"}},
      {"unclosed key", "[</think>][<tool_call>]f[<arg_key>]a[</tool_call>]",
       {"Text(<|<tool_call>|>f<|<arg_key>|>a<|</tool_call>|>)", "End(synthetic)"}},
      {"empty value", "[</think>][<tool_call>]f[<arg_key>]a[</arg_key>][<arg_value>][</arg_value>][</tool_call>]",
       {"Call(f a=\"\")", "End(synthetic)"}},
      {"tool call markup in reasoning is text", "[<tool_call>]f[</tool_call>]",
       {"Thinking(<|<tool_call>|>f<|</tool_call>|>)", "End(synthetic)"}},
  };
  // A tool-call block becomes a call only with a non-empty name without spaces, only whitespace
  // between argument parts and every key closed. Otherwise its tokens fall back to text written as
  // <|name|>. A close pairs with the nearest open, values are read as JSON or else kept as
  // strings, and a repeated key keeps its first place with its last value.
  for (const auto& c : cases) EXPECT_EQ(finish_all(c.tokens), c.expected) << c.name;
}

TEST_F(GlmParserTest, StringTypedParametersKeepRawText) {
  chat::ToolParamTable table;
  // city of get_weather is string-typed, so its value is the raw text between the value tags with
  // quotes included, while days is still read as JSON.
  table["get_weather"].insert("city");
  const char* tokens =
      "[</think>][<tool_call>]get_weather[<arg_key>]city[</arg_key>][<arg_value>]\"Paris\"[</arg_value>]"
      "[<arg_key>]days[</arg_key>][<arg_value>]3[</arg_value>][</tool_call>][user]";
  EXPECT_EQ(finish_all(tokens, table), (Strings{R"(Call(get_weather city="\"Paris\"" days=3))", "End"}));
  // A table without the tool, or an empty one, changes nothing.
  EXPECT_EQ(finish_all(tokens, chat::ToolParamTable{}), (Strings{R"(Call(get_weather city="Paris" days=3))", "End"}));
}

TEST_F(GlmParserTest, AttemptBudgetBoundsTheScan) {
  auto with_opens = [&](int opens) {
    std::string shown = "[</think>]";
    for (int i = 0; i < opens; ++i) shown += "[<tool_call>]";
    // The stray close tries every open before it and fails against each one, and all those tries
    // count against the same budget as the valid block's tries.
    shown += "[</tool_call>][<tool_call>]f[</tool_call>]";
    return finish_all(shown);
  };
  // 5 failing starts, then 6 tries for the valid block: found.
  EXPECT_EQ(with_opens(5).at(1), "Call(f)");
  // 1023 failing tries leave one for the valid block's end, which tries the oldest start first: not found.
  const auto out = with_opens(1023);
  ASSERT_EQ(out.size(), 2u);
  // When the budget runs out, no call is found and the whole answer falls back to one Text message
  // before the synthetic end.
  EXPECT_TRUE(out[0].starts_with("Text(")) << out[0].substr(0, 40);
  EXPECT_EQ(out[1], "End(synthetic)");
}

TEST_F(GlmParserTest, IdleAndReset) {
  chat::ToolParamTable table;
  table["f"].insert("a");
  GlmStreamingParser parser(tok, table);
  EXPECT_TRUE(parser.is_idle());
  // A plain byte id puts the parser mid-turn, and the end token makes it idle again.
  ASSERT_TRUE(parser.feed('x').has_value());
  EXPECT_FALSE(parser.is_idle());
  ASSERT_TRUE(parser.feed(tok->special_id("endoftext")).has_value());
  EXPECT_TRUE(parser.is_idle());
  parser.reset();
  EXPECT_TRUE(parser.tokens().empty());
  // reset clears the tokens but keeps the string-parameter table given at construction.
  EXPECT_TRUE(parser.string_params().has_value());
  // After reset the header is sent again.
  auto u = parser.feed('y').value();
  ASSERT_FALSE(u.empty());
  EXPECT_TRUE(std::holds_alternative<chat::StreamingMessageHeader>(u.front().update));
  // The first finish returns two messages, the reasoning and a synthetic end. The second finish
  // has nothing left because finish resets the parser.
  EXPECT_TRUE(parser.finish().value().size() == 2);
  EXPECT_TRUE(parser.finish().value().empty());
}

TEST_F(GlmParserTest, ErrorsCarryAllTokens) {
  // An unfinished UTF-8 character at "</think>".
  {
    GlmStreamingParser parser(tok, std::nullopt);
    ASSERT_TRUE(parser.feed('a').has_value());
    // 0xC3 starts a two-byte UTF-8 character that is still unfinished when the </think> boundary
    // arrives.
    ASSERT_TRUE(parser.feed(0xC3).has_value());
    auto err = parser.feed(tok->special_id("</think>"));
    ASSERT_FALSE(err.has_value());
    // The error holds every id fed so far, including the one that failed.
    EXPECT_EQ(err.error().sampled_tokens, (std::vector<TokenId>{'a', 0xC3, tok->special_id("</think>")}));
    EXPECT_TRUE(err.error().message().starts_with(
        "Error: utf8_content\nDetail: incomplete UTF-8 sequence at message boundary\n"))
        << err.error().message();
  }
  // The same at an end-of-turn token, and at finish.
  {
    GlmStreamingParser parser(tok, std::nullopt);
    // 0xE2 opens a three-byte character, so the user token that ends the turn hits an unfinished
    // sequence.
    ASSERT_TRUE(parser.feed(0xE2).has_value());
    EXPECT_FALSE(parser.feed(tok->special_id("user")).has_value());
  }
  {
    GlmStreamingParser parser(tok, std::nullopt);
    ASSERT_TRUE(parser.feed(tok->special_id("</think>")).has_value());
    ASSERT_TRUE(parser.feed(0xE2).has_value());
    auto err = parser.finish();
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().sampled_tokens, (std::vector<TokenId>{tok->special_id("</think>"), 0xE2}));
    // A failed finish leaves the state as it was.
    EXPECT_EQ(parser.tokens().size(), 2u);
  }
  // An unknown id fails the streamed decoding.
  {
    GlmStreamingParser parser(tok, std::nullopt);
    ASSERT_TRUE(parser.feed('a').has_value());
    // 999999 is not an id the fake tokenizer can decode, so streamed decoding fails on it.
    auto err = parser.feed(999999);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().sampled_tokens, (std::vector<TokenId>{'a', 999999}));
    EXPECT_TRUE(err.error().message().starts_with("Error: utf8_content\nDetail: failed to decode streamed token bytes: "
                                                  "Decoding failed: "))
        << err.error().message();
  }
  // Strict decoding at finish: a "<think>" ignored while the stream was still opening
  // splits a character that streamed whole.
  {
    GlmStreamingParser parser(tok, std::nullopt);
    const std::vector<TokenId> ids = {0xC3, tok->special_id("<think>"), 0xA9, tok->special_id("endoftext")};
    std::vector<chat::ParseUpdate> streamed;
    for (auto id : ids) {
      auto u = parser.feed(id);
      ASSERT_TRUE(u.has_value());
      streamed.insert(streamed.end(), u->begin(), u->end());
    }
    ASSERT_EQ(streamed.size(), 2u);
    // The stream ignored the <think> and delivered both bytes as one append. The strict decode at
    // finish, though, sees the special between them and fails.
    EXPECT_EQ(streamed[1], chat::append_thinking_update(0, "\xC3\xA9"));
    auto err = parser.finish();
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().sampled_tokens, ids);
    EXPECT_TRUE(err.error().message().starts_with(
        "Error: utf8_content\nDetail: Could not decode content as UTF-8: Invalid UTF-8\n"))
        << err.error().message();
    // The failed finish keeps all four ids.
    EXPECT_EQ(parser.tokens(), ids);
  }
}

TEST(GlmArgumentValueText, PlainForm) {
  // Objects and arrays are printed with a space after each comma and colon and keep their key
  // order. Empty containers, strings with escapes and numbers come back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"b":1,"a":{"d":[1,2.5,"x"],"c":null}})", R"({"b": 1, "a": {"d": [1, 2.5, "x"], "c": null}})"},
      {R"([])", R"([])"},
      {R"({})", R"({})"},
      {R"("q\"")", R"("q\"")"},
      {"-7", "-7"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(glm_argument_value_text(base::read_json(in).value()), out) << in;
}

// Renders an assistant turn, feeds its tokens to the renderer's parser and compares.
TEST_F(GlmParserTest, RenderThenParse) {
  auto r = GlmRenderer::create(tok, GlmVariant::Glm53, 1, false).value();
  chat::ToolSpecJson spec{"function", "lookup", "", R"({"type":"object","properties":{"q":{"type":"string"}}})"};
  const std::vector<chat::Message> history = {declare({spec}), user("find")};
  const std::vector<chat::Message> reply = {
      thinking("plan it"), model("Looking."),
      call("lookup", {chat::ToolArg{"q", "\"42\""}, chat::ToolArg{"n", "{\"k\": [1, 2]}"}})};
  std::vector<chat::Message> conversation = history;
  conversation.insert(conversation.end(), reply.begin(), reply.end());

  // The completion prompt of the history must be a prefix of the full render, and the rest is
  // taken as what the model sampled.
  const auto prompt = ids_of(r->render_for_completion(history).value());
  auto full = ids_of(r->render(conversation).value());
  ASSERT_TRUE(std::equal(prompt.begin(), prompt.end(), full.begin()));
  std::vector<TokenId> sampled(full.begin() + static_cast<std::ptrdiff_t>(prompt.size()), full.end());
  // Appending observation ends the turn with a real end token, so the last message is End rather
  // than End(synthetic).
  sampled.push_back(tok->special_id("observation"));

  auto parser = r->new_parser_for_messages(history).value();
  auto updates = parser.parse_tokens(sampled).value();
  // "q" is string-typed: the rendered 42 comes back as the string "42".
  EXPECT_EQ(completed(updates), (Strings{"Thinking(plan it)", "Text(Looking.)",
                                          "Call(lookup q=\"42\" n={\"k\": [1, 2]})", "End"}));
  // Rendering the parsed messages gives the same tokens again.
  std::vector<chat::Message> again = history;
  for (const auto& u : updates) {
    if (const auto* m = std::get_if<chat::Message>(&u.update)) again.push_back(*m);
  }
  auto full_again = ids_of(r->render(again).value());
  // The comparison goes through show, so a mismatch prints readable text instead of raw ids.
  EXPECT_EQ(show(*tok, full_again), show(*tok, full));
}

}  // namespace
}  // namespace druvo::formats::glm
