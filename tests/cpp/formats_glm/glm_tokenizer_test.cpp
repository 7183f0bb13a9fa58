/*
 * Checks the GLM renderer with the real GLM tokenizer. It confirms that every special name
 * encodes, that the stop set has three ids, and that a completion prompt is a prefix of the full
 * rendering of the same conversation. The remaining sampled tail, with endoftext appended, is fed
 * to a parser built from the same history and must come back as reasoning, text, one tool call and
 * end of sampling.
 */
#include <gtest/gtest.h>

#include "formats/glm/glm_renderer.h"
#include "glm_test_util.h"
#include "tokenizers/cells.h"

namespace druvo::formats::glm {
namespace {

using namespace test;

// The GLM tokenizer knows every special the format writes, and a reply rendered with it
// parses back.
TEST(GlmWithTokenizer, RenderAndParse) {
  auto built = tokenizers::glm_tokenizer();
  ASSERT_TRUE(built.has_value());
  tokenizers::SharedTokenizer tok = *built;
  for (const auto& name : glm_special_names()) EXPECT_TRUE(tok->encode_special(name).has_value()) << name;

  auto r = GlmRenderer::create(tok, GlmVariant::Glm52, 1, false).value();
  const auto stop = r->stop();
  ASSERT_NE(stop.ids(), nullptr);
  EXPECT_EQ(stop.ids()->size(), 3u);

  const std::vector<chat::Message> history = {user("Hi there")};
  const std::vector<chat::Message> conversation = {user("Hi there"), thinking("Greet back."), model("Hello!"),
                                                   call("wave", {chat::ToolArg{"times", "2"}})};
  const auto prompt = ids_of(r->render_for_completion(history).value());
  const auto full = ids_of(r->render(conversation).value());
  ASSERT_GT(full.size(), prompt.size());
  // The prompt must match the start of the full rendering, so the tail is exactly what a model
  // would sample after it.
  ASSERT_TRUE(std::equal(prompt.begin(), prompt.end(), full.begin()));
  EXPECT_EQ(prompt.front(), tok->encode_special("[gMASK]").value());
  EXPECT_EQ(prompt.back(), tok->encode_special("<think>").value());

  std::vector<tokenizers::TokenId> sampled(full.begin() + static_cast<std::ptrdiff_t>(prompt.size()), full.end());
  // endoftext ends the reply, and the parser reports it as the final ModelEndSampling message.
  sampled.push_back(tok->encode_special("endoftext").value());
  auto parser = r->new_parser_for_messages(history).value();
  auto updates = parser.parse_tokens(sampled).value();
  std::vector<chat::Message> messages;
  for (const auto& u : updates) {
    if (const auto* m = std::get_if<chat::Message>(&u.update)) messages.push_back(*m);
  }
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(*messages[0].content, chat::Content(chat::Thinking{"Greet back."}));
  EXPECT_EQ(*messages[1].content, chat::Content(chat::Text{"Hello!"}));
  const auto& c = std::get<chat::InvokeTool>(*messages[2].content);
  EXPECT_EQ(c.name, "wave");
  EXPECT_EQ(c.args, (std::vector<chat::ToolArg>{{"times", "2"}}));
  // The history has no earlier calls, so the counter starts at 0, and the author name is set to
  // the tool name.
  EXPECT_EQ(c.tool_call_id, "functions.wave:0");
  EXPECT_EQ(messages[2].author.name, "wave");
  EXPECT_TRUE(std::holds_alternative<chat::ModelEndSampling>(*messages[3].content));
}

}  // namespace
}  // namespace druvo::formats::glm
