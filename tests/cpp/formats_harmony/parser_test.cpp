/*
 * Drives HarmonyStreamingParser over the fake tokenizer, feeding spelled Harmony text one token at
 * a time and comparing the updates it emits. Some tests also feed raw values such as 'x' or 0xC3
 * directly as ids. The fixture's single parser keeps its phase and every token fed across calls,
 * so each row resets it first; finish both flushes and resets. Errors carry all tokens sampled so
 * far and are compared against parser.tokens(). The rows cover channel-to-content mapping,
 * recipients and their JSON bodies, UTF-8 handling, the ended phase, unterminated headers and the
 * idle flag.
 */
#include "formats/harmony/parser.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "harmony_fixtures.h"

namespace druvo::formats::harmony {
namespace {

using namespace testing;
using chat::ParseUpdate;

class HarmonyParserTest : public ::testing::Test {
 protected:
  std::shared_ptr<const druvo::testing::FakeTokenizer> tok = harmony_fake_tokenizer();
  HarmonyStreamingParser parser{tok};

  // Encodes spelled text, turning each "<|name|>" into that special's id.
  std::vector<TokenId> ids(std::string_view spelled) { return tok->encode_with_special_tokens(spelled).value(); }

  // Feeds every token of the spelled text; the updates of all feeds, or the first error.
  ParseResult feed_all(std::string_view spelled) {
    std::vector<ParseUpdate> all;
    for (TokenId id : ids(spelled)) {
      auto updates = parser.feed(id);
      // The first failing feed's error is returned as is, and updates from earlier feeds are
      // dropped.
      if (!updates) return updates;
      all.insert(all.end(), updates->begin(), updates->end());
    }
    return all;
  }

  // The complete messages of the feeds and the finish.
  std::vector<Message> complete_messages(std::string_view spelled) {
    auto fed = feed_all(spelled);
    EXPECT_TRUE(fed.has_value()) << (fed ? "" : fed.error().message());
    auto finished = parser.finish();
    EXPECT_TRUE(finished.has_value()) << (finished ? "" : finished.error().message());
    std::vector<Message> out;
    // Both results are walked through pointers. A failed batch was already reported by the EXPECTs
    // above, so it is skipped rather than dereferenced.
    for (auto* batch : {&fed, &finished}) {
      if (!batch->has_value()) continue;
      for (const ParseUpdate& u : **batch) {
        if (const auto* m = std::get_if<Message>(&u.update)) out.push_back(*m);
      }
    }
    return out;
  }
};

// The shape of each completed model message the parser gives: Model author with no name and the
// Main channel enum, with the channel string left unset.
Message parsed(chat::Content content) {
  Message m;
  m.author = chat::Author{AuthorKind::Model, std::nullopt};
  m.channel_enum = chat::MessageChannel::Main;
  m.content = chat::make_shared_content(std::move(content));
  return m;
}

// The turn end adds the channel string "main". In the rows, finish gives a synthetic end (weight
// 0.0, flag true) after [end], a bare [start] or an open body, and a non-synthetic end after
// [call].
Message end_of_turn(bool synthetic) {
  Message m = parsed(chat::ModelEndSampling{});
  m.channel = "main";
  if (synthetic) m.message_metadata = chat::MessageMetadata{std::nullopt, chat::TrainingMetadata{0.0, true}, std::nullopt, std::nullopt};
  return m;
}

chat::InvokeTool invoke(std::string name, std::vector<chat::ToolArg> args) {
  chat::InvokeTool c;
  c.name = std::move(name);
  c.args = std::move(args);
  return c;
}

// Each body byte is streamed as its own append for message index 0 before the complete Text.
// [return] then emits the end-of-sampling message during the feed and moves the parser to the
// ended phase, which does not count as idle.
TEST_F(HarmonyParserTest, FinalMessageThenTurnEnd) {
  auto updates = feed_all("<|start|>assistant<|channel|>final<|message|>hi<|return|>");
  ASSERT_TRUE(updates.has_value());
  ASSERT_EQ(updates->size(), 5u);
  EXPECT_EQ((*updates)[0], chat::new_message_update(chat::Author{AuthorKind::Model, std::nullopt}, std::nullopt));
  EXPECT_EQ((*updates)[1], chat::append_text_update(0, "h"));
  EXPECT_EQ((*updates)[2], chat::append_text_update(0, "i"));
  EXPECT_EQ((*updates)[3], chat::complete_update(parsed(chat::Text{"hi"})));
  EXPECT_EQ((*updates)[4], chat::complete_update(parsed(chat::ModelEndSampling{})));
  EXPECT_FALSE(parser.is_idle());
  EXPECT_TRUE(std::holds_alternative<HarmonyEndedPhase>(parser.phase()));

  // 'x' is fed as id 120. In the ended phase an ordinary token is rejected, and the error's
  // sampled tokens already end with the rejected id.
  auto after = parser.feed('x');
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, chat::ParseErrorKind{chat::OtherParseError{"Harmony received token 120 after the turn ended"}});
  EXPECT_EQ(after.error().sampled_tokens, parser.tokens());
  EXPECT_EQ(after.error().sampled_tokens.back(), 120u);
  EXPECT_EQ(after.error().message(), "Harmony received token 120 after the turn ended");

  // [start] begins a new message after the turn ended.
  auto more = feed_all("<|start|>assistant<|channel|>final<|message|>ok<|end|>");
  ASSERT_TRUE(more.has_value());
  EXPECT_EQ(more->back(), chat::complete_update(parsed(chat::Text{"ok"})));
}

TEST_F(HarmonyParserTest, EveryTurnEndTokenAndTokenAfterIt) {
  // Both return and endoftext end the turn during the feed. After either, channel, message and
  // constrain are each rejected as OtherParseError, whereas start opens a new message.
  for (std::string_view end : {"<|return|>", "<|endoftext|>"}) {
    parser.reset();
    auto updates = feed_all(std::string("<|start|>assistant<|channel|>final<|message|>a") + std::string(end));
    ASSERT_TRUE(updates.has_value());
    EXPECT_EQ(updates->back(), chat::complete_update(parsed(chat::ModelEndSampling{})));
    for (std::string_view next : {"<|channel|>", "<|message|>", "<|constrain|>"}) {
      // ids(next)[0] is the single special id of the spelled token.
      auto error = parser.feed(ids(next)[0]);
      ASSERT_FALSE(error.has_value()) << next;
      EXPECT_TRUE(std::holds_alternative<chat::OtherParseError>(error.error().kind)) << next;
    }
  }
}

TEST_F(HarmonyParserTest, ChannelsGiveContentKinds) {
  struct Row {
    std::string_view spelled;
    std::vector<Message> messages;  // complete messages of feed and finish
  };
  // Channel mapping: analysis gives Thinking, while commentary, final with extra words and an
  // empty channel give Text. Rows ending in [end] or an open body get a synthetic end from finish.
  // The [return] row gets its end, with no channel string, during the feed.
  const Row rows[] = {
      {"<|start|>assistant<|channel|>analysis<|message|>think<|end|>",
       {parsed(chat::Thinking{"think"}), end_of_turn(true)}},
      {"<|start|>assistant<|channel|>commentary<|message|>note<|end|>", {parsed(chat::Text{"note"}), end_of_turn(true)}},
      {"<|start|>assistant<|channel|>final extra words<|message|>f<|end|>", {parsed(chat::Text{"f"}), end_of_turn(true)}},
      {"<|start|>assistant<|channel|><|message|>bare<|end|>", {parsed(chat::Text{"bare"}), end_of_turn(true)}},
      // A header word that is exactly "to=functions." names no tool: plain text.
      {"<|start|>assistant to=functions.<|channel|>commentary<|message|>{}<|end|>",
       {parsed(chat::Text{"{}"}), end_of_turn(true)}},
      // Only the first to=functions. word counts.
      {"<|start|>assistant to=functions. to=functions.f<|channel|>commentary<|message|>{}<|end|>",
       {parsed(chat::Text{"{}"}), end_of_turn(true)}},
      // An empty body gives no message, but the turn end still follows.
      {"<|start|>assistant<|channel|>final<|message|><|return|>", {parsed(chat::ModelEndSampling{})}},
      {"<|start|>assistant<|channel|>analysis<|message|><|end|>", {end_of_turn(true)}},
      // A message without [channel] gives no update.
      {"<|start|>user<|message|>hello<|end|>", {end_of_turn(true)}},
      // An unfinished message is dropped by [start].
      {"<|start|>assistant<|channel|>final<|message|>lost<|start|>assistant<|channel|>final<|message|>kept<|end|>",
       {parsed(chat::Text{"kept"}), end_of_turn(true)}},
      {"<|start|>assistant<|channel|>final<|message|>open", {parsed(chat::Text{"open"}), end_of_turn(true)}},
      // Other special tokens inside a body are its text.
      {"<|start|>assistant<|channel|>final<|message|>a<|channel|>b<|end|>",
       {parsed(chat::Text{"a<|channel|>b"}), end_of_turn(true)}},
  };
  for (const Row& row : rows) {
    parser.reset();
    EXPECT_EQ(complete_messages(row.spelled), row.messages) << row.spelled;
  }
}

TEST_F(HarmonyParserTest, ToolCalls) {
  struct Row {
    std::string_view spelled;
    chat::InvokeTool call;
  };
  // The JSON body is rewritten compactly: surrounding space and the newline are dropped, inner
  // spaces are removed, and 2.50 becomes 2.5. Each value is kept as its own JSON text.
  const Row rows[] = {
      {"<|start|>assistant to=functions.get_weather<|channel|>commentary json<|message|>"
       " {\"location\": \"Paris\", \"unit\": [1, 2.50, {\"a\": null}]}\n<|call|>",
       invoke("get_weather", {{"location", "\"Paris\""}, {"unit", "[1,2.5,{\"a\":null}]"}})},
      // The recipient may stand after [channel]; the header's wins when both have one.
      {"<|start|>assistant<|channel|>commentary to=functions.lookup<|message|>{}<|call|>", invoke("lookup", {})},
      {"<|start|>assistant to=functions.first<|channel|>commentary to=functions.second<|message|>{\"k\":1}<|call|>",
       invoke("first", {{"k", "1"}})},
  };
  for (const Row& row : rows) {
    parser.reset();
    auto updates = feed_all(row.spelled);
    ASSERT_TRUE(updates.has_value()) << row.spelled;
    for (const ParseUpdate& u : *updates) {
      EXPECT_FALSE(std::holds_alternative<chat::StreamingContent>(u.update)) << "tool arguments are not streamed";
    }
    // The two updates are the new-message update and the complete call. After [call] the parser is
    // idle, and finish adds a non-synthetic end.
    ASSERT_EQ(updates->size(), 2u);
    EXPECT_EQ(updates->back(), chat::complete_update(parsed(row.call)));
    EXPECT_TRUE(parser.is_idle());
    auto finished = parser.finish();
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(*finished, std::vector<ParseUpdate>{chat::complete_update(end_of_turn(false))});
  }
}

TEST_F(HarmonyParserTest, RecipientOnAnotherChannel) {
  // The body streams as the channel's content, and with a recipient it still ends as a
  // tool call.
  auto updates = feed_all("<|start|>assistant to=functions.f<|channel|>analysis<|message|>{\"q\": 1}<|end|>");
  ASSERT_TRUE(updates.has_value());
  // Index 1 is the first streamed piece, after the new-message update. It is a thinking append
  // because the channel is analysis, even though a recipient was named.
  EXPECT_EQ((*updates)[1], chat::append_thinking_update(0, "{"));
  // At [end] the whole body is parsed as arguments because a recipient was named.
  EXPECT_EQ(updates->back(), chat::complete_update(parsed(invoke("f", {{"q", "1"}}))));
}

TEST_F(HarmonyParserTest, ToolCallBodyErrors) {
  const std::string head = "<|start|>assistant to=functions.f<|channel|>commentary<|message|>";
  struct Row {
    std::string_view body;
    chat::ContentParseError error;
  };
  // Each detail is the JSON reader's own error for the same body behind a fixed prefix, so these
  // expectations follow the reader's wording.
  auto detail = [](std::string_view text) {
    return "Harmony tool arguments: " + base::read_json(text).error().to_text();
  };
  // JSON that is not an object gives a wrong-type error. Input cut short, including the empty
  // body, is incomplete. Malformed or trailing content is a syntax error.
  const Row rows[] = {
      {"[1, 2]", chat::ToolSchemaWrongType{"arguments", "object"}},
      {"\"text\"", chat::ToolSchemaWrongType{"arguments", "object"}},
      {"{\"a\": 1", chat::JsonIncomplete{detail("{\"a\": 1")}},
      {"{\"a\": \"b", chat::JsonIncomplete{detail("{\"a\": \"b")}},
      {"", chat::JsonIncomplete{detail("")}},
      {"{a}", chat::JsonSyntax{detail("{a}")}},
      {"{} {}", chat::JsonSyntax{detail("{} {}")}},
  };
  for (const Row& row : rows) {
    parser.reset();
    auto fed = feed_all(head + std::string(row.body));
    ASSERT_TRUE(fed.has_value());
    // Feeding the body succeeds; the error appears only at [call], when the body is parsed.
    auto error = parser.feed(tok->special_id("call"));
    ASSERT_FALSE(error.has_value()) << row.body;
    EXPECT_EQ(error.error().kind, chat::ParseErrorKind{row.error}) << row.body;
    EXPECT_EQ(error.error().sampled_tokens, parser.tokens());
    // After the failure the parser is left in the header phase.
    EXPECT_TRUE(std::holds_alternative<HarmonyHeaderPhase>(parser.phase()));
  }
  // Pins one reader message, so a change in the reader's wording shows up here.
  EXPECT_EQ(detail("{\"a\": 1"), "Harmony tool arguments: EOF while parsing an object at line 1 column 7");
  parser.reset();
  (void)feed_all(head + "[1]");
  // The full message for a schema error: the error name, the detail, then a model-output heading
  // with nothing after it.
  EXPECT_EQ(parser.feed(tok->special_id("call")).error().message(),
            "Error: tool_schema_wrong_type\nDetail: arguments should be object\n\nModel output that failed to parse:\n");
}

TEST_F(HarmonyParserTest, Utf8Errors) {
  // A character split over tokens is held until it is whole.
  auto split = feed_all("<|start|>assistant<|channel|>final<|message|>");
  ASSERT_TRUE(split.has_value());
  auto first = parser.feed(0xC3);
  ASSERT_TRUE(first.has_value());
  // The lead byte alone yields an empty update list. Both bytes go out together in one append once
  // the continuation byte arrives.
  EXPECT_TRUE(first->empty());
  auto second = parser.feed(0xA9);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, std::vector<ParseUpdate>{chat::append_text_update(0, "\xC3\xA9")});

  // An unfinished character at the end of a body.
  parser.reset();
  (void)feed_all("<|start|>assistant<|channel|>final<|message|>");
  ASSERT_TRUE(parser.feed(0xC3).has_value());
  // A lead byte still waiting when [end] arrives is reported as an error rather than being
  // dropped.
  auto boundary = parser.feed(tok->special_id("end"));
  ASSERT_FALSE(boundary.has_value());
  EXPECT_EQ(boundary.error().kind,
            chat::ParseErrorKind{chat::ContentParseError{chat::Utf8Content{"incomplete UTF-8 sequence at message boundary"}}});
  EXPECT_EQ(boundary.error().sampled_tokens, parser.tokens());

  // Header and channel bytes that are not UTF-8 fail at [message].
  for (std::string_view where : {"header", "channel"}) {
    parser.reset();
    ASSERT_TRUE(parser.feed(tok->special_id("start")).has_value());
    if (where == "channel") {
      ASSERT_TRUE(parser.feed(tok->special_id("channel")).has_value());
    }
    // 0xFF never occurs in UTF-8. It is accepted when fed and rejected only when [message] closes
    // the header or channel text.
    ASSERT_TRUE(parser.feed(0xFF).has_value());
    if (where == "header") {
      ASSERT_TRUE(parser.feed(tok->special_id("channel")).has_value());
    }
    auto error = parser.feed(tok->special_id("message"));
    ASSERT_FALSE(error.has_value()) << where;
    const auto* content = std::get_if<chat::ContentParseError>(&error.error().kind);
    ASSERT_NE(content, nullptr);
    const auto* utf8 = std::get_if<chat::Utf8Content>(content);
    ASSERT_NE(utf8, nullptr);
    // Only the prefix of the detail is fixed; the rest comes from the decoder.
    EXPECT_EQ(utf8->detail.rfind("Could not decode content as UTF-8: ", 0), 0u) << utf8->detail;
    EXPECT_EQ(error.error().sampled_tokens, parser.tokens());
  }
}

TEST_F(HarmonyParserTest, Finish) {
  struct Row {
    std::string_view spelled;
    std::vector<Message> from_finish;
  };
  // An empty feed gives nothing. A turn closed by [return] already got its end during the feed. An
  // open body is completed as Text before the synthetic end.
  const Row rows[] = {
      {"", {}},
      {"<|start|>assistant<|channel|>final<|message|>a<|call|>", {end_of_turn(false)}},
      {"<|start|>assistant<|channel|>final<|message|>a<|end|>", {end_of_turn(true)}},
      {"<|start|>assistant<|channel|>final<|message|>a<|return|>", {}},
      {"<|start|>", {end_of_turn(true)}},
      {"<|start|>assistant<|channel|>final<|message|>a", {parsed(chat::Text{"a"}), end_of_turn(true)}},
      // [start] after the turn end leaves the ended phase: a synthetic end follows.
      {"<|start|>assistant<|channel|>final<|message|>a<|endoftext|><|start|>", {end_of_turn(true)}},
  };
  for (const Row& row : rows) {
    parser.reset();
    ASSERT_TRUE(feed_all(row.spelled).has_value()) << row.spelled;
    auto finished = parser.finish();
    ASSERT_TRUE(finished.has_value()) << row.spelled;
    std::vector<Message> messages;
    for (const ParseUpdate& u : *finished) messages.push_back(std::get<Message>(u.update));
    EXPECT_EQ(messages, row.from_finish) << row.spelled;
    // Finish clears the tokens and leaves the parser idle, so a second finish returns an empty
    // list.
    EXPECT_TRUE(parser.tokens().empty());
    EXPECT_TRUE(parser.is_idle());
    EXPECT_TRUE(parser.finish()->empty()) << "finish resets the parser";
  }
}

TEST_F(HarmonyParserTest, FinishInsideAHeaderIsUnterminated) {
  // Each input stops before [message] closes a header; "x" alone is fed outside any message.
  for (std::string_view spelled : {"<|start|>assistant", "<|start|>assistant<|channel|>", "x",
                                   "<|start|>assistant<|channel|>final"}) {
    parser.reset();
    ASSERT_TRUE(feed_all(spelled).has_value());
    const std::vector<TokenId> fed = parser.tokens();
    // On this failure finish does not reset the parser, unlike the success path.
    auto finished = parser.finish();
    ASSERT_FALSE(finished.has_value()) << spelled;
    EXPECT_EQ(finished.error().kind, chat::ParseErrorKind{chat::StructureParseError{chat::UnterminatedStructure{}}});
    EXPECT_EQ(finished.error().sampled_tokens, fed);
    EXPECT_EQ(parser.tokens(), fed) << "the state is left as it is";
    EXPECT_EQ(finished.error().message().rfind(
                  "Error: unterminated_structure\nDetail: stream ended before the message structure was complete", 0),
              0u)
        << finished.error().message();
  }
}

TEST_F(HarmonyParserTest, Idle) {
  EXPECT_TRUE(parser.is_idle());
  struct Step {
    std::string_view spelled;
    bool idle;
  };
  // [start], [end] and [call] each leave the parser idle. Header and body text do not. [return]
  // leaves it in the ended phase, which is not idle.
  const Step steps[] = {{"<|start|>", true},    {"assistant", false}, {"<|channel|>", false}, {"final", false},
                        {"<|message|>", false}, {"x", false},         {"<|end|>", true},      {"<|start|>", true},
                        {"a<|channel|>final<|message|>y<|call|>", true}, {"<|start|>a<|channel|>final<|message|>z<|return|>", false}};
  for (const Step& step : steps) {
    ASSERT_TRUE(feed_all(step.spelled).has_value());
    EXPECT_EQ(parser.is_idle(), step.idle) << step.spelled;
  }
  parser.reset();
  EXPECT_TRUE(parser.is_idle());
  EXPECT_TRUE(parser.tokens().empty());
}

TEST_F(HarmonyParserTest, FindRecipient) {
  struct Row {
    std::string_view text;
    std::optional<std::string> recipient;
  };
  // A recipient is a whitespace-separated word "to=functions." followed by at least one character,
  // and the first such word wins. Unicode white space separates words, and "to=" glued to the
  // previous word does not count.
  const Row rows[] = {
      {"assistant to=functions.get_weather", "get_weather"},
      {"to=functions.a\tto=functions.b", "a"},
      {"assistant\xE3\x80\x80to=functions.wide", "wide"},  // U+3000 is white space
      {"assistant to=functions.", std::nullopt},
      {"assistant to=functions", std::nullopt},
      {"assistantto=functions.x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    auto found = find_harmony_recipient(*tok, ids(row.text));
    ASSERT_TRUE(found.has_value()) << row.text;
    EXPECT_EQ(*found, row.recipient) << row.text;
  }
  // A byte that cannot be decoded makes the search fail instead of reporting no recipient.
  const TokenId bad[] = {0xFF};
  EXPECT_FALSE(find_harmony_recipient(*tok, bad).has_value());
}

// Pins the text name of each of the three body kinds.
TEST_F(HarmonyParserTest, BodyKindTexts) {
  EXPECT_EQ(harmony_body_kind_text(HarmonyBodyKind::Text), "text");
  EXPECT_EQ(harmony_body_kind_text(HarmonyBodyKind::Thinking), "thinking");
  EXPECT_EQ(harmony_body_kind_text(HarmonyBodyKind::InvokeToolJson), "invoke_tool_json");
}

}  // namespace
}  // namespace druvo::formats::harmony
