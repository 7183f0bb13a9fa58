/*
 * Tests for ChatParser, run against ScriptedParser, a StreamingParser that returns one scripted
 * result per feed or finish call and counts its resets. The tests check that the driver numbers
 * tool-call ids. They check that it attaches the sampled tokens to errors, resetting the inner
 * parser and clearing its history when it does. They also check when finish succeeds and when it
 * fails.
 */
#include "chat/chat_parser.h"

#include <gtest/gtest.h>

#include <deque>

namespace druvo::chat {
namespace {

// Builds a Model-authored message that holds only text.
Message model_text(std::string text) {
  Message m;
  m.author.kind = AuthorKind::Model;
  m.content = make_shared_content(Text{std::move(text)});
  return m;
}

// Builds a Model-authored message that holds an InvokeTool with only its name set.
Message model_call(std::string name) {
  Message m;
  m.author.kind = AuthorKind::Model;
  InvokeTool call;
  call.name = std::move(name);
  m.content = make_shared_content(call);
  return m;
}

// A parser that replays scripted answers, one per call, and records resets.
class ScriptedParser final : public StreamingParser {
 public:
  // Each feed call takes the front of `feeds`, and each finish call takes the front of `finishes`.
  std::deque<ParseResult> feeds;
  std::deque<ParseResult> finishes;
  // Returned as is by is_idle; the unterminated-structure case sets it to false.
  bool idle = true;
  // Counts reset calls, so tests can check that the driver resets the parser exactly once.
  int resets = 0;

  ParseResult feed(TokenId) override { return pop(feeds); }
  ParseResult finish() override { return pop(finishes); }
  bool is_idle() const override { return idle; }
  void reset() override { ++resets; }

 private:
  // An empty queue gives a successful empty update list, so calls with no script succeed and
  // produce nothing.
  static ParseResult pop(std::deque<ParseResult>& q) {
    if (q.empty()) return std::vector<ParseUpdate>{};
    auto r = std::move(q.front());
    q.pop_front();
    return r;
  }
};

// parse_tokens feeds both tokens and then finishes, so the three scripted results give three
// updates. The history is seeded with a call named "earlier", and the two search calls then get
// ids ending in ":1" and ":2". Afterwards the parser has been reset once and the history is empty.
TEST(ChatParser, AssignsIdsAndChecksOrder) {
  auto owned = std::make_unique<ScriptedParser>();
  ScriptedParser& p = *owned;
  p.feeds.push_back(std::vector<ParseUpdate>{new_message_update({AuthorKind::Model, {}}, {})});
  p.feeds.push_back(std::vector<ParseUpdate>{complete_update(model_call("search"))});
  p.finishes.push_back(std::vector<ParseUpdate>{complete_update(model_call("search"))});
  ChatParser driver(std::move(owned));
  driver.seed_tool_call_ids(std::vector<Message>{model_call("earlier")});
  std::vector<TokenId> tokens = {1, 2};
  auto result = driver.parse_tokens(tokens);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(result->size(), 3u);
  EXPECT_EQ(std::get<InvokeTool>(*std::get<Message>((*result)[1].update).content).tool_call_id,
            "functions.search:1");
  EXPECT_EQ(std::get<InvokeTool>(*std::get<Message>((*result)[2].update).content).tool_call_id,
            "functions.search:2");
  EXPECT_TRUE(driver.history().empty());
  EXPECT_EQ(p.resets, 1);
}

// The first feed succeeds with nothing and the second fails. The error carries both tokens, 7 and
// 8, the parser is reset once and the history is cleared.
TEST(ChatParser, ErrorGetsHistoryAndResets) {
  auto owned = std::make_unique<ScriptedParser>();
  ScriptedParser& p = *owned;
  p.feeds.push_back(std::vector<ParseUpdate>{});
  p.feeds.push_back(ParseError::content(JsonSyntax{"bad"}));
  ChatParser driver(std::move(owned));
  ASSERT_TRUE(driver.feed(7).has_value());
  auto r = driver.feed(8);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().sampled_tokens, (std::vector<TokenId>{7, 8}));
  EXPECT_EQ(p.resets, 1);
  EXPECT_TRUE(driver.history().empty());
}

// The inner error already lists token 42, and it keeps that list instead of the token 1 the driver
// fed.
TEST(ChatParser, ProducerTokensAreKept) {
  auto owned = std::make_unique<ScriptedParser>();
  owned->feeds.push_back(ParseError::with_sampled_tokens(ParseError::unterminated_content(), {42}));
  ChatParser driver(std::move(owned));
  auto r = driver.feed(1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().sampled_tokens, (std::vector<TokenId>{42}));
}

TEST(ChatParser, FinishRules) {
  {
    ChatParser driver(std::make_unique<ScriptedParser>());
    auto r = driver.finish();  // nothing fed: empty success
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
  }
  {
    auto owned = std::make_unique<ScriptedParser>();
    // A parser that is not idle at finish makes finish fail as an unterminated structure, with the
    // fed tokens attached.
    owned->idle = false;
    owned->feeds.push_back(std::vector<ParseUpdate>{append_text_update(0, "x")});
    ChatParser driver(std::move(owned));
    ASSERT_TRUE(driver.feed(5).has_value());
    auto r = driver.finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ParseErrorKind{StructureParseError{UnterminatedStructure{}}});
    EXPECT_EQ(r.error().sampled_tokens, (std::vector<TokenId>{5}));
  }
  {
    // Tokens but no content: an empty response.
    ChatParser driver(std::make_unique<ScriptedParser>());
    ASSERT_TRUE(driver.feed(5).has_value());
    auto r = driver.finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ParseErrorKind{EmptyResponse{}});
  }
  {
    // Content completed only at finish is enough for success, with that single update returned.
    auto owned = std::make_unique<ScriptedParser>();
    owned->finishes.push_back(std::vector<ParseUpdate>{complete_update(model_text("hello"))});
    ChatParser driver(std::move(owned));
    ASSERT_TRUE(driver.feed(5).has_value());
    auto r = driver.finish();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 1u);
  }
}

}  // namespace
}  // namespace druvo::chat
