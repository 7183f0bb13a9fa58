// The Kimi streaming parser: phases, deltas, finished messages, the tool section and
// its errors, several replies in one stream, the end of the stream mid-reply.
#include "formats/kimi/parser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat/chat_parser.h"
#include "chat/message_helpers.h"
#include "kimi_fixtures.h"

namespace druvo::formats::kimi {
namespace {

using namespace testing;
using chat::ParseUpdate;

// Each test gets the K2 Thinking tokenizer. The replies below are written with special spellings
// and turned into ids by ids().
class KimiParserTest : public ::testing::Test {
 protected:
  tokenizers::SharedTokenizer tok = k2_tokenizer();

  // The ids of a text written with the vocabulary's spellings.
  std::vector<TokenId> ids(std::string_view spelled) { return tok->encode_with_special_tokens(spelled).value(); }

  // Feeds every id to a bare parser, then finishes; all updates, or the first error.
  chat::ParseResult run(KimiStreamingParser& parser, std::string_view spelled, bool finish = true) {
    // Updates from every feed are gathered in order. The first failing feed or finish is returned
    // at once, dropping what was gathered so far.
    std::vector<ParseUpdate> all;
    for (TokenId id : ids(spelled)) {
      auto step = parser.feed(id);
      if (!step) return step;
      all.insert(all.end(), step->begin(), step->end());
    }
    // finish closes whatever reply is still open. Tests pass false to look at the feeds alone, or
    // to leave the parser mid-reply.
    if (finish) {
      auto last = parser.finish();
      if (!last) return last;
      all.insert(all.end(), last->begin(), last->end());
    }
    return all;
  }

  // The debug forms of the completed messages of a whole parse through a ChatParser.
  std::vector<std::string> parse_messages(bool thinking, std::string_view spelled) {
    // The whole parse goes through chat::ChatParser rather than the bare parser, and only the
    // completed messages are kept, as debug strings.
    chat::ChatParser parser(std::make_unique<KimiStreamingParser>(tok, thinking));
    auto updates = parser.parse_tokens(ids(spelled));
    EXPECT_TRUE(updates.has_value()) << (updates ? "" : updates.error().message()) << " for " << spelled;
    std::vector<std::string> out;
    // On an error the expectation above has already failed; an empty list keeps the caller's
    // comparison meaningful.
    if (!updates) return out;
    for (const auto& content : completed_contents(*updates)) out.push_back(chat::debug_text(content));
    return out;
  }

  // Returns "(no error)" on success, so a row that expects an error still compares two strings.
  std::string error_of(bool thinking, std::string_view spelled) {
    KimiStreamingParser parser(tok, thinking);
    auto result = run(parser, spelled);
    if (result) return "(no error)";
    return result.error().message();
  }
};

// Debug forms of single contents, to compare with what parse_messages returns.
std::string thinking_text(std::string text) { return chat::debug_text(chat::Content{chat::Thinking{std::move(text)}}); }
std::string text_text(std::string text) { return chat::debug_text(chat::Content{chat::Text{std::move(text)}}); }
const std::string kEnd = chat::debug_text(chat::Content{chat::ModelEndSampling{}});

// With thinking on, the parser starts in reasoning, so the reply needs no leading "<think>".
// Deltas stream as the ids arrive, while the completed messages are built from the recorded ids
// once im_end comes.
TEST_F(KimiParserTest, StreamsReasoningAndTextThenCompletesFromTheRecordedIds) {
  KimiStreamingParser parser(tok, true);
  auto updates = run(parser, "Let me think</think>Hello world<|im_end|>", false);
  ASSERT_TRUE(updates.has_value()) << updates.error().message();

  ASSERT_FALSE(updates->empty());
  // The first update must be the header: a model author with no channel.
  const auto* header = std::get_if<chat::StreamingMessageHeader>(&updates->front().update);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->author, (chat::Author{AuthorKind::Model, std::nullopt}));
  EXPECT_EQ(header->channel, std::nullopt);

  std::string reasoning;
  std::string answer;
  std::vector<const Message*> completed;
  // Starting at 1 skips the header. The loop checks that no second header comes and that no delta
  // follows a completed message. Thinking deltas have content index 0 and all come before any
  // answer text; answer deltas have index 1.
  for (std::size_t i = 1; i < updates->size(); ++i) {
    const auto& u = (*updates)[i].update;
    ASSERT_FALSE(std::holds_alternative<chat::StreamingMessageHeader>(u)) << "a second header";
    if (const auto* delta = std::get_if<chat::StreamingContent>(&u)) {
      ASSERT_TRUE(completed.empty()) << "a delta after the first completed message";
      if (std::holds_alternative<chat::StreamingThinking>(delta->content)) {
        EXPECT_EQ(delta->content_index, 0u);
        EXPECT_TRUE(answer.empty());
        reasoning += chat::streaming_body_text(delta->content);
      } else {
        EXPECT_EQ(delta->content_index, 1u);
        answer += chat::streaming_body_text(delta->content);
      }
    } else {
      completed.push_back(&std::get<Message>(u));
    }
  }
  EXPECT_EQ(reasoning, "Let me think");
  EXPECT_EQ(answer, "Hello world");
  ASSERT_EQ(completed.size(), 3u);
  // The completed thinking message carries channel "main" even though the header had none, so it
  // is compared whole. The text message is compared only by its debug text.
  Message expected_thinking = model("");
  expected_thinking.channel = "main";
  expected_thinking.channel_enum = chat::MessageChannel::Main;
  expected_thinking.content = chat::make_shared_content(chat::Thinking{"Let me think"});
  EXPECT_EQ(*completed[0], expected_thinking);
  EXPECT_EQ(chat::debug_text(*completed[1]->content), text_text("Hello world"));
  // The false argument marks an end that came from a real im_end rather than one made up by
  // finish.
  EXPECT_EQ(*completed[2], chat::model_end_sampling_message(false));
  EXPECT_TRUE(parser.is_idle());
}

// With thinking off there is no reasoning part, so answer text is content 0, not 1.
TEST_F(KimiParserTest, TextDeltaIndexFollowsTheThinkingFlag) {
  KimiStreamingParser parser(tok, false);
  auto updates = run(parser, "Hi<|im_end|>", false);
  ASSERT_TRUE(updates.has_value());
  bool saw_text = false;
  for (const auto& u : *updates) {
    if (const auto* delta = std::get_if<chat::StreamingContent>(&u.update)) {
      EXPECT_TRUE(std::holds_alternative<chat::StreamingText>(delta->content));
      EXPECT_EQ(delta->content_index, 0u);
      saw_text = true;
    }
  }
  EXPECT_TRUE(saw_text);
}

TEST_F(KimiParserTest, FinishedMessages) {
  struct Row {
    bool thinking;
    const char* reply;
    std::vector<std::string> messages;
  };
  // Each row gives the thinking flag, a reply and its completed messages. An empty tool section
  // adds no call message, but the end of turn still comes.
  const Row rows[] = {
      // A leading "<think>" records nothing; a later one belongs to the reasoning.
      {true, "<think>a<think>b</think>c<|im_end|>", {thinking_text("a<think>b"), text_text("c"), kEnd}},
      // Without "</think>" everything is reasoning.
      {true, "all reasoning<|im_end|>", {thinking_text("all reasoning"), kEnd}},
      // Empty reasoning gives no message.
      {true, "</think>answer<|im_end|>", {text_text("answer"), kEnd}},
      {true, "<think></think>answer<|im_end|>", {text_text("answer"), kEnd}},
      // Without thinking, "<think>" is answer text.
      {false, "<think>x</think>y<|im_end|>", {text_text("<think>x</think>y"), kEnd}},
      // An empty section: the messages before it and the end of turn.
      {true, "r</think>a<|tool_calls_section_begin|><|tool_calls_section_end|><|im_end|>",
       {thinking_text("r"), text_text("a"), kEnd}},
  };
  // Streaming the row's reply names the failing case.
  for (const Row& row : rows) {
    EXPECT_EQ(parse_messages(row.thinking, row.reply), row.messages) << row.reply;
  }
}

// "functions." and a ":" suffix are stripped only together. "functions.get_weather" has no colon
// and keeps its prefix, and "functions.a:b:c" is cut at the first colon, giving "a".
TEST_F(KimiParserTest, ToolCallsWithNamesFromTheirIds) {
  struct Row {
    const char* id;
    const char* name;
  };
  const Row rows[] = {{"functions.get_weather:0", "get_weather"},
                      {"get_weather", "get_weather"},
                      {"functions.get_weather", "functions.get_weather"},
                      {"functions.a:b:c", "a"}};
  for (const Row& row : rows) {
    // The leading "</think>" closes an empty reasoning part, so no thinking message comes. Only
    // the call and the end of turn are completed, hence the two contents.
    const std::string reply = std::string("</think><|tool_calls_section_begin|><|tool_call_begin|>") + row.id +
                              R"(<|tool_call_argument_begin|>{"city": "Paris", "days": [1, 2], "a": {"z": 1, "b": 2}})"
                              "<|tool_call_end|><|tool_calls_section_end|><|im_end|>";
    KimiStreamingParser parser(tok, true);
    auto updates = run(parser, reply);
    ASSERT_TRUE(updates.has_value()) << updates.error().message();
    const auto contents = completed_contents(*updates);
    ASSERT_EQ(contents.size(), 2u) << row.id;
    const auto* call = std::get_if<chat::InvokeTool>(&contents[0]);
    ASSERT_NE(call, nullptr);
    // Each top-level member becomes one argument whose value is compacted ("[1, 2]" becomes
    // "[1,2]"), with member order kept ("z" before "b"). The id is stored whole as the tool call
    // id.
    EXPECT_EQ(*call, (chat::InvokeTool{row.name,
                                       {{"city", "\"Paris\""}, {"days", "[1,2]"}, {"a", R"({"z":1,"b":2})"}},
                                       {},
                                       row.id,
                                       std::nullopt,
                                       false}))
        << row.id;
  }
}

// Two calls in one section give two InvokeTool messages in section order; "{}" gives no arguments.
TEST_F(KimiParserTest, SeveralCallsInOneSection) {
  const std::string reply =
      "r</think>text<|tool_calls_section_begin|>"
      "<|tool_call_begin|>functions.a:0<|tool_call_argument_begin|>{}<|tool_call_end|>"
      "<|tool_call_begin|>functions.b:1<|tool_call_argument_begin|>{\"x\": 1}<|tool_call_end|>"
      "<|tool_calls_section_end|><|im_end|>";
  EXPECT_EQ(parse_messages(true, reply),
            (std::vector<std::string>{thinking_text("r"), text_text("text"),
                                      chat::debug_text(chat::Content{invoke("a", {}, "functions.a:0")}),
                                      chat::debug_text(chat::Content{invoke("b", {{"x", "1"}}, "functions.b:1")}),
                                      kEnd}));
}

// The first three rows never close properly: text between the section end and im_end, im_end
// inside the section, and an empty section that meets im_end. A stray "x" between calls reports
// its position in the section body. The first call's ids come before it, so the position equals
// the id count of kCall.
TEST_F(KimiParserTest, ToolSectionErrors) {
  constexpr const char* kCall = "<|tool_call_begin|>f<|tool_call_argument_begin|>{}<|tool_call_end|>";
  struct Row {
    std::string reply;
    const char* error;
  };
  // Only the row with "{}" uses the formatted position; the other texts have no placeholder and
  // pass through fmt::format unchanged.
  const Row rows[] = {
      {std::string("</think><|tool_calls_section_begin|>") + kCall + "<|tool_calls_section_end|>x<|im_end|>",
       "Kimi tool section did not close"},
      {std::string("</think><|tool_calls_section_begin|>") + kCall + "<|im_end|>", "Kimi tool section did not close"},
      {"</think><|tool_calls_section_begin|><|im_end|>", "Kimi tool section did not close"},
      {std::string("</think><|tool_calls_section_begin|>") + kCall + "x" + kCall + "<|tool_calls_section_end|><|im_end|>",
       "expected Kimi tool call at token {}"},
      {"</think><|tool_calls_section_begin|>x<|tool_calls_section_end|><|im_end|>", "expected Kimi tool call at token 0"},
      {"</think><|tool_calls_section_begin|><|tool_call_begin|>f<|tool_call_argument_begin|>{}"
       "<|tool_calls_section_end|><|im_end|>",
       "Kimi tool call did not close"},
      {"</think><|tool_calls_section_begin|><|tool_call_begin|>f{}<|tool_call_end|>"
       "<|tool_calls_section_end|><|im_end|>",
       "Kimi tool call has no argument delimiter"},
      {"</think><|tool_calls_section_begin|><|tool_call_begin|>f<|tool_call_argument_begin|>[1]<|tool_call_end|>"
       "<|tool_calls_section_end|><|im_end|>",
       "Kimi tool arguments must be a JSON object"},
  };
  // The position counts ids of the section body: the first call's ids come before "x".
  const std::size_t x_position = ids(kCall).size();
  // Every row runs with thinking on, and its reply opens with "</think>" so the section comes
  // straight after an empty reasoning part.
  for (const Row& row : rows) {
    EXPECT_EQ(error_of(true, row.reply), fmt::format(fmt::runtime(row.error), x_position)) << row.reply;
  }
}

// Both malformed JSON and an array nested 200 deep are rejected. The error's sampled_tokens are
// the ids of the argument text alone, without the call name or any special id.
TEST_F(KimiParserTest, InvalidArgumentsNameTheArgumentTokens) {
  // The nesting limit of the JSON reader also bounds model-written arguments.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // A brace-initialised list of strings lets one loop cover both argument texts.
  for (const std::string& arguments : {std::string("{\"a\": }"), std::string("{\"a\": ") + deep + "}"}) {
    const std::string reply = "</think><|tool_calls_section_begin|><|tool_call_begin|>f<|tool_call_argument_begin|>" +
                              arguments + "<|tool_call_end|><|tool_calls_section_end|><|im_end|>";
    chat::ChatParser parser(std::make_unique<KimiStreamingParser>(tok, true));
    auto result = parser.parse_tokens(ids(reply));
    ASSERT_FALSE(result.has_value()) << arguments;
    EXPECT_TRUE(result.error().message().starts_with("invalid Kimi tool arguments: ")) << result.error().message();
    EXPECT_EQ(result.error().sampled_tokens, tok->encode_ordinary(arguments).value());
  }
}

// After im_end the next id opens a new reply, again in reasoning. That gives two headers and six
// completed messages, three per reply.
TEST_F(KimiParserTest, SeveralRepliesInOneStream) {
  chat::ChatParser parser(std::make_unique<KimiStreamingParser>(tok, true));
  auto updates = parser.parse_tokens(ids("r1</think>a1<|im_end|>r2</think>a2<|im_end|>"));
  ASSERT_TRUE(updates.has_value()) << updates.error().message();
  std::size_t headers = 0;
  for (const auto& u : *updates) headers += std::holds_alternative<chat::StreamingMessageHeader>(u.update) ? 1 : 0;
  EXPECT_EQ(headers, 2u);
  std::vector<std::string> messages;
  for (const auto& c : completed_contents(*updates)) messages.push_back(chat::debug_text(c));
  EXPECT_EQ(messages, (std::vector<std::string>{thinking_text("r1"), text_text("a1"), kEnd, thinking_text("r2"),
                                                text_text("a2"), kEnd}));
}

// finish mid-answer completes the open thinking and text messages, then adds an end of turn marked
// synthetic, with weight 0. That makes three contents.
TEST_F(KimiParserTest, FinishMidReplyEndsWithASyntheticEndOfTurn) {
  KimiStreamingParser parser(tok, true);
  auto updates = run(parser, "r</think>partial answer");
  ASSERT_TRUE(updates.has_value());
  const auto contents = completed_contents(*updates);
  ASSERT_EQ(contents.size(), 3u);
  EXPECT_EQ(chat::debug_text(contents[1]), text_text("partial answer"));
  // The synthetic end is the very last update.
  const Message& end = std::get<Message>(updates->back().update);
  EXPECT_EQ(end, chat::model_end_sampling_message(true));
  ASSERT_TRUE(end.message_metadata && end.message_metadata->training_metadata);
  EXPECT_EQ(end.message_metadata->training_metadata->weight, 0.0);
  EXPECT_TRUE(end.message_metadata->training_metadata->is_synthetic);

  // Cut inside the tool section: the section never closed.
  EXPECT_EQ(error_of(true, "</think><|tool_calls_section_begin|><|tool_call_begin|>f"),
            "Kimi tool section did not close");

  // Right after "im_end" there is nothing left to finish.
  KimiStreamingParser done(tok, true);
  // All ids are fed without finish. After the im_end, finish has no open reply and gives no
  // updates.
  ASSERT_TRUE(run(done, "a<|im_end|>", false).has_value());
  auto last = done.finish();
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->empty());
}

// After im_end the parser is idle, yet its phase is back to reasoning, ready for the next reply.
// reset from the middle of a tool section reaches the same state and clears the recorded ids.
TEST_F(KimiParserTest, IdleStates) {
  KimiStreamingParser parser(tok, true);
  EXPECT_TRUE(parser.is_idle());
  // A special spelling encodes to a single id, so front() is that token.
  ASSERT_TRUE(parser.feed(ids("<think>").front()).has_value());
  EXPECT_FALSE(parser.is_idle());  // a dropped "<think>" still opens the reply
  ASSERT_TRUE(parser.feed(ids("a").front()).has_value());
  EXPECT_FALSE(parser.is_idle());
  ASSERT_TRUE(parser.feed(ids("<|im_end|>").front()).has_value());
  EXPECT_TRUE(parser.is_idle());
  EXPECT_EQ(parser.phase(), KimiStreamingParser::kReasoning);

  // Feeding "</think>" to an idle parser opens a new reply straight in the answer phase.
  ASSERT_TRUE(parser.feed(ids("</think>").front()).has_value());
  EXPECT_EQ(parser.phase(), KimiStreamingParser::kAnswer);
  ASSERT_TRUE(parser.feed(ids("<|tool_calls_section_begin|>").front()).has_value());
  EXPECT_EQ(parser.phase(), KimiStreamingParser::kToolSection);
  parser.reset();
  EXPECT_TRUE(parser.is_idle());
  EXPECT_EQ(parser.phase(), KimiStreamingParser::kReasoning);
  EXPECT_TRUE(parser.tokens().empty());

  // A lone "b" opens a reply, and finish closes it, leaving the parser idle again.
  ASSERT_TRUE(parser.feed(ids("b").front()).has_value());
  ASSERT_TRUE(parser.finish().has_value());
  EXPECT_TRUE(parser.is_idle());

  KimiStreamingParser answer_first(tok, false);
  EXPECT_EQ(answer_first.phase(), KimiStreamingParser::kAnswer);
}

// The fake tokenizer gives one id per byte, so an id's value is its byte. In each row a lead byte
// with no continuation meets "</think>", the tool section start, im_end or finish. Each row must
// fail with a Utf8Content error.
TEST(KimiParserUtf8, IncompleteCharacterAtABoundaryFails) {
  // One id per byte: "é" is two ids, and its first byte alone is unfinished.
  auto tok = fake_kimi();
  const TokenId lead = 0xC3;
  struct Row {
    std::vector<TokenId> ids;
    bool finish;
  };
  const Row rows[] = {
      {{'a', lead, tok->special_id("</think>")}, false},
      {{tok->special_id("</think>"), 'a', lead, tok->special_id("tool_calls_section_begin")}, false},
      {{'a', lead, tok->special_id("im_end")}, false},
      {{'a', lead}, true},
  };
  for (const Row& row : rows) {
    KimiStreamingParser parser(tok, true);
    // Starting from an empty success lets a row whose feeds all pass still reach finish and the
    // final check.
    chat::ParseResult result = std::vector<ParseUpdate>{};
    for (TokenId id : row.ids) {
      result = parser.feed(id);
      if (!result) break;
    }
    // Only the last row relies on finish to expose the unfinished byte.
    if (result && row.finish) result = parser.finish();
    ASSERT_FALSE(result.has_value());
    const auto* content = std::get_if<chat::ContentParseError>(&result.error().kind);
    ASSERT_NE(content, nullptr);
    EXPECT_TRUE(std::holds_alternative<chat::Utf8Content>(*content));
  }

  // Whole characters split over ids stream as one delta.
  KimiStreamingParser parser(tok, false);
  // The lead byte alone gives nothing to stream. It is held until 0xA9 completes the two-byte
  // UTF-8 form of "é", which then streams as one delta.
  ASSERT_TRUE(parser.feed(lead).has_value());
  auto second = parser.feed(0xA9);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(chat::streaming_body_text(std::get<chat::StreamingContent>(second->front().update).content), "\xc3\xa9");
}

// 0xFF cannot appear anywhere in UTF-8. With thinking off the reply starts in the answer phase, so
// the section opens at once. The error lists only that one id of the call id, not the surrounding
// specials.
TEST(KimiParserUtf8, InvalidBytesInRecordedIdsFailStrictDecoding) {
  // The tool section is not streamed, so a bad byte there first shows in the finished
  // messages: the call id decodes strictly and names its ids.
  auto tok = fake_kimi();
  const std::vector<TokenId> reply = {tok->special_id("tool_calls_section_begin"), tok->special_id("tool_call_begin"),
                                      0xFF, tok->special_id("tool_call_argument_begin"), '{', '}',
                                      tok->special_id("tool_call_end"), tok->special_id("tool_calls_section_end"),
                                      tok->special_id("im_end")};
  KimiStreamingParser parser(tok, false);
  chat::ParseResult result = std::vector<ParseUpdate>{};
  for (TokenId id : reply) {
    result = parser.feed(id);
    if (!result) break;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().find("Could not decode content as UTF-8: ") != std::string::npos)
      << result.error().message();
  EXPECT_EQ(result.error().sampled_tokens, std::vector<TokenId>{0xFF});
}

}  // namespace
}  // namespace druvo::formats::kimi
