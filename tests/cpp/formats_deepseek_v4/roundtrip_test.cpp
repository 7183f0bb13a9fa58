/*
 * Checks, for both versions with and without thinking, that the tokens DeepSeekV4Renderer appends
 * for a model turn parse back into that turn. It renders the completion prompt of the prompt
 * messages and of prompt plus turn, and keeps the extra tokens as the sampled ones. It feeds those
 * tokens to a parser built for the prompt messages and compares the resulting messages one by one.
 * Tool calls are compared by name, arguments and generated id rather than as whole contents.
 */
#include <gtest/gtest.h>

#include "chat/chat_parser.h"
#include "formats/deepseek/v4_renderer.h"
#include "v4_test_util.h"

namespace druvo::formats::deepseek {
namespace {

using namespace test;
using Msgs = std::vector<chat::Message>;
using V = DeepSeekV4Version;

// A model turn rendered after its prompt parses back into the same messages: the prompt
// is the completion prompt of the messages before the turn, the sampled tokens are what
// the full completion prompt adds to it.
TEST(DeepSeekV4RoundTrip, RenderedTurnsParseBack) {
  const std::string schema = R"({"type": "object", "properties": {"city": {"type": "string"}, "days": {"type": "integer"}}})";
  struct Row {
    V version;
    bool thinking;
  };
  for (const Row row : {Row{V::V4, false}, Row{V::V4, true}, Row{V::V41, false}, Row{V::V41, true}}) {
    SCOPED_TRACE(::testing::Message() << "version " << int(row.version) << " thinking " << row.thinking);
    // V4 rows use the official effort kind and V41 rows the numeric one, so each version is
    // rendered with the effort kind it is paired with here.
    const DeepSeekV4Renderer r(v4_tokenizer(row.version), row.version, row.thinking,
                               row.version == V::V4 ? DeepSeekV4EffortKind::Official : DeepSeekV4EffortKind::Numeric,
                               1);
    // The prompt already holds a call with id call-0 and its tool result, so the parser's count of
    // call ids does not start from zero.
    const Msgs prompt{declare({spec("get_weather", schema, "Weather")}), system("Be brief."), user("Weather in Paris?"),
                      with_ids(call("get_weather", {{"city", R"("Paris")"}}, "call-0"), std::nullopt),
                      with_ids(tool("sunny"), std::nullopt, "call-0"), user("And <think> two cities?")};
    Msgs turn;
    if (row.thinking) turn.push_back(thinking("Two calls: one per city.\n"));
    turn.push_back(model("Checking both."));
    // The arguments include escaped quotes, a line feed and an array, so the round trip covers
    // JSON values that need escaping.
    turn.push_back(call("get_weather", {{"city", R"("Oslo \"north\"\n")"}, {"days", "3"}}));
    turn.push_back(call("get_weather", {{"city", R"("Rome")"}, {"days", "[1, 2]"}}));
    turn.push_back(end_sampling());

    Msgs full = prompt;
    full.insert(full.end(), turn.begin(), turn.end());
    const auto before = ids_of(r.render_for_completion(prompt).value());
    const auto after = ids_of(r.render_for_completion(full).value());
    ASSERT_GT(after.size(), before.size());
    // The full render must start with the prompt render, or the leftover tokens would not be a
    // clean continuation to parse.
    ASSERT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
    const std::vector<TokenId> sampled(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end());

    auto parser = r.new_parser_for_messages(prompt).value();
    auto updates = parser.parse_tokens(sampled);
    ASSERT_TRUE(updates.has_value()) << updates.error().message();
    Msgs parsed;
    for (const auto& u : *updates) parsed.push_back(std::get<chat::Message>(u.update));
    ASSERT_EQ(parsed.size(), turn.size());
    for (std::size_t i = 0; i < turn.size(); ++i) {
      // Only tool calls are compared field by field, because the parser gives them generated ids
      // that the built turn does not have.
      const auto* want = std::get_if<chat::InvokeTool>(turn[i].content.get());
      const auto* got = std::get_if<chat::InvokeTool>(parsed[i].content.get());
      if (want == nullptr) {
        EXPECT_EQ(*parsed[i].content, *turn[i].content) << i;
        continue;
      }
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->name, want->name);
      EXPECT_EQ(parsed[i].author.name, want->name);
      // With thinking the calls sit at indices 2 and 3, and i minus one gives ids ending in :1 and
      // :2; without thinking they sit at 1 and 2 and give the same ids.
      EXPECT_EQ(got->args, want->args);
      // The conversation's calls already used one id: the new ones continue the count.
      EXPECT_EQ(got->tool_call_id, "functions.get_weather:" + std::to_string(i - (row.thinking ? 1 : 0)));
    }
  }
}

}  // namespace
}  // namespace druvo::formats::deepseek
