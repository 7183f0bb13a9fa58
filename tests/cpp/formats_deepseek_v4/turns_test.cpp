/*
 * Tests DeepSeek V4 turn grouping. It covers collecting tool specs from declaration messages,
 * merging user texts and tool results into user turns per version, and folding model messages into
 * assistant turns split by end-of-sampling markers. It also checks which contents are refused,
 * where the last query turn lies for each version, and how tool results are reordered to follow
 * call ids. The small builders make expected user items, and grouped reports a grouping error as a
 * test failure while still returning a list to compare.
 */
#include <gtest/gtest.h>

#include "formats/deepseek/v4_turns.h"
#include "v4_test_util.h"

namespace druvo::formats::deepseek {
namespace {

using namespace test;
using Msgs = std::vector<chat::Message>;
using V = DeepSeekV4Version;

// On an error this records a failure but returns an empty vector, so the comparison that follows
// still runs and shows the difference.
std::vector<DeepSeekV4Turn> grouped(V version, const Msgs& messages) {
  auto turns = group_v4_turns(version, messages);
  EXPECT_TRUE(turns.has_value()) << (turns ? "" : turns.error().to_text());
  return turns ? *turns : std::vector<DeepSeekV4Turn>{};
}

DeepSeekV4UserTurn user_turn(std::vector<DeepSeekV4UserItem> items) { return {std::move(items)}; }
DeepSeekV4UserItem text_item(std::string text, std::optional<std::uint64_t> id = std::nullopt) {
  return DeepSeekV4UserText{id, std::move(text)};
}
// Note the argument order: the helper takes text first, while DeepSeekV4ToolResult is built as id,
// text, call id.
DeepSeekV4UserItem result_item(std::string text, std::optional<std::string> call_id = std::nullopt,
                               std::optional<std::uint64_t> id = std::nullopt) {
  return DeepSeekV4ToolResult{id, std::move(text), std::move(call_id)};
}

TEST(DeepSeekV4ToolSpecs, CollectsInOrderAndReadsParameters) {
  // An empty declaration gives no spec list at all, so the inner optional is empty rather than
  // holding an empty vector.
  auto none = collect_v4_tool_specs(Msgs{user("u"), declare({})});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Specs come from every declaration message, including one authored by a user, in message order
  // and then in order within each declaration.
  auto specs = collect_v4_tool_specs(
      Msgs{declare({spec("a", R"({"type": "object", "properties": {"z": {}, "y": {}}})", "A")}), user("u"),
           msg(chat::AuthorKind::User, chat::ToolDeclareJson{{spec("b", ""), spec("a", "{}")}})});
  ASSERT_TRUE(specs.has_value() && specs->has_value());
  const auto& list = **specs;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "a");
  EXPECT_EQ(list[0].description, "A");
  EXPECT_EQ(list[0].parameters.find("properties")->as_object()->at_index(0).key, "z");  // text order kept
  EXPECT_EQ(list[1].name, "b");
  // Spec b was declared with an empty parameters text, which comes back as the text {} and an
  // empty JSON object.
  EXPECT_EQ(list[1].parameters_text, "{}");
  EXPECT_EQ(list[1].parameters, base::JsonValue(base::JsonObject{}));
  EXPECT_EQ(list[2].name, "a");  // duplicates stay

  // One broken spec fails the whole collection, even after a valid one, and the error text names
  // that tool.
  auto bad = collect_v4_tool_specs(Msgs{declare({spec("ok", "{}"), spec("broken", "{nope")})});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), RenderError::Kind::Other);
  EXPECT_EQ(bad.error().to_text(),
            "invalid parameters JSON for tool broken: key must be a string at line 1 column 2");
}

TEST(DeepSeekV4Turns, UserAndToolItemsMergePerVersion) {
  struct Row {
    const char* what;
    Msgs messages;
    DeepSeekV4UserTurn v4;
    DeepSeekV4UserTurn v41;
  };
  // In these rows V4 joins adjacent texts whatever their ids, keeping the first id, and never
  // joins tool results. V41 joins texts only when their ids are equal or both absent, and joins
  // tool results only when they share a message id and a call id. A declaration between users does
  // not break a run, and a tool error becomes a result item.
  const Row rows[] = {
      {"texts without ids join", {user("A"), user("B")}, user_turn({text_item("AB")}), user_turn({text_item("AB")})},
      {"texts with different ids",
       {with_ids(user("A"), 1), with_ids(user("B"), 2)},
       user_turn({text_item("AB", 1)}),
       user_turn({text_item("A", 1), text_item("B", 2)})},
      {"one id absent", {with_ids(user("A"), 1), user("B")}, user_turn({text_item("AB", 1)}),
       user_turn({text_item("A", 1), text_item("B")})},
      {"tool results without message ids",
       {with_ids(tool("X"), std::nullopt, "c"), with_ids(tool("Y"), std::nullopt, "c")},
       user_turn({result_item("X", "c"), result_item("Y", "c")}),
       user_turn({result_item("X", "c"), result_item("Y", "c")})},
      {"tool results with equal message ids",
       {with_ids(tool("X"), 7, "c"), with_ids(tool("Y"), 7, "c")},
       user_turn({result_item("X", "c", 7), result_item("Y", "c", 7)}),
       user_turn({result_item("XY", "c", 7)})},
      {"equal message ids, other call ids",
       {with_ids(tool("X"), 7, "c"), with_ids(tool("Y"), 7, "d")},
       user_turn({result_item("X", "c", 7), result_item("Y", "d", 7)}),
       user_turn({result_item("X", "c", 7), result_item("Y", "d", 7)})},
      {"a declaration between users", {user("A"), declare({spec("t", "{}")}), user("B")},
       user_turn({text_item("AB")}), user_turn({text_item("AB")})},
      {"text after a result", {tool("R"), user("A"), user("B")}, user_turn({result_item("R"), text_item("AB")}),
       user_turn({result_item("R"), text_item("AB")})},
      {"error text of a tool", {msg(chat::AuthorKind::Tool, chat::ToolError{"E"})}, user_turn({result_item("E")}),
       user_turn({result_item("E")})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(grouped(V::V4, row.messages), std::vector<DeepSeekV4Turn>{row.v4});
    EXPECT_EQ(grouped(V::V41, row.messages), std::vector<DeepSeekV4Turn>{row.v41});
  }
}

TEST(DeepSeekV4Turns, ModelRunsAndEndOfSampling) {
  // An end of sampling right after the user closes nothing, and a doubled end adds no empty turn.
  // R and A form one assistant turn, B with the call forms the next, and the system message closes
  // the list.
  const Msgs messages{user("u"), end_sampling(), thinking("R"), model("A"), end_sampling(), model("B"),
                      call("f", {{"x", "1"}}, "id1"), end_sampling(), end_sampling(), system("S")};
  const auto turns = grouped(V::V4, messages);
  DeepSeekV4AssistantTurn second{"", "B", {DeepSeekV4ToolCall{"f", {{"x", "1"}}, {}, "id1", false}}};
  const std::vector<DeepSeekV4Turn> expected{user_turn({text_item("u")}), DeepSeekV4AssistantTurn{"R", "A", {}},
                                             second, DeepSeekV4SystemTurn{"S"}};
  EXPECT_EQ(turns, expected);
  EXPECT_EQ(v4_tool_call_ids(second), (std::vector<std::string>{"id1"}));
  EXPECT_TRUE(grouped(V::V4, {}).empty());
  // A ToolError authored by the system becomes a system turn holding its text, and two system
  // messages stay two separate turns.
  EXPECT_EQ(grouped(V::V4, Msgs{msg(chat::AuthorKind::System, chat::ToolError{"T"}), system("S")}),
            (std::vector<DeepSeekV4Turn>{DeepSeekV4SystemTurn{"T"}, DeepSeekV4SystemTurn{"S"}}));
}

TEST(DeepSeekV4Turns, RefusedContent) {
  chat::InvokeTool raw;
  raw.text = "raw call";
  struct Row {
    chat::Message message;
    std::string error;
  };
  // Each refused content follows a user message: thinking from a user, end of sampling from the
  // system, and from the model a tool error, an effort or a call that holds only raw text. The
  // error text embeds the content's debug form.
  const Row rows[] = {
      {msg(chat::AuthorKind::User, chat::Thinking{"t"}), R"(Unsupported content type: Thinking(Thinking { text: "t" }))"},
      {msg(chat::AuthorKind::System, chat::ModelEndSampling{}),
       "Unsupported content type: ModelEndSampling(ModelEndSampling)"},
      {msg(chat::AuthorKind::Model, chat::ToolError{"e"}), R"(Unsupported content type: ToolError(ToolError { text: "e" }))"},
      {msg(chat::AuthorKind::Model, chat::ThinkingEffort{500}),
       "Unsupported content type: ThinkingEffort(ThinkingEffort { millieffort: 500 })"},
      {msg(chat::AuthorKind::Model, raw), "Unsupported content type: " + chat::debug_text(chat::Content{raw})},
  };
  for (const auto& row : rows) {
    auto turns = group_v4_turns(V::V4, Msgs{user("u"), row.message});
    ASSERT_FALSE(turns.has_value());
    EXPECT_EQ(turns.error().kind(), RenderError::Kind::UnsupportedContentType);
    EXPECT_EQ(turns.error().to_text(), row.error);
  }
}

TEST(DeepSeekV4Turns, LastQueryTurnPerVersion) {
  struct Row {
    Msgs messages;
    std::optional<std::size_t> v4;
    std::optional<std::size_t> v41;
  };
  // V41 can land on a system turn, at index 1 in the second and last rows, where V4 finds only
  // user turns. With a lone leading system turn, as in the third row, both versions find none.
  const Row rows[] = {
      {{}, std::nullopt, std::nullopt},
      {{user("u"), system("s"), model("a")}, 0, 1},
      {{system("s"), model("a")}, std::nullopt, std::nullopt},
      {{user("u"), model("a"), user("v"), model("b")}, 2, 2},
      {{system("s"), system("t")}, std::nullopt, 1},
  };
  for (const auto& row : rows) {
    // Each version gets turns grouped by that same version, because grouping itself differs
    // between them.
    EXPECT_EQ(last_query_turn(V::V4, grouped(V::V4, row.messages)), row.v4);
    EXPECT_EQ(last_query_turn(V::V41, grouped(V::V41, row.messages)), row.v41);
  }
}

TEST(DeepSeekV4Turns, ToolResultsFollowTheCallOrder) {
  std::vector<DeepSeekV4UserItem> items{result_item("for Y", "Y"), text_item("note"), result_item("for X", "X"),
                                        result_item("for Z", "Z"), result_item("no id")};
  const std::vector<std::string> ids{"X", "Y"};
  // Here the result for X, first in ids, moves to the front and the result for Y ends up last. The
  // text, the result for the unknown id Z and the result without an id keep their order.
  order_v4_tool_results(items, ids);
  const std::vector<DeepSeekV4UserItem> expected{result_item("for X", "X"), text_item("note"),
                                                 result_item("for Z", "Z"), result_item("no id"),
                                                 result_item("for Y", "Y")};
  EXPECT_EQ(items, expected);

  std::vector<DeepSeekV4UserItem> unchanged{result_item("b", "Y"), result_item("a", "X")};
  // With no call ids, nothing moves.
  order_v4_tool_results(unchanged, {});
  EXPECT_EQ(unchanged, (std::vector<DeepSeekV4UserItem>{result_item("b", "Y"), result_item("a", "X")}));
}

}  // namespace
}  // namespace druvo::formats::deepseek
