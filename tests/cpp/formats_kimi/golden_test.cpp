// Whole conversations over the compiled-in Kimi vocabularies, in the vocabulary's
// written form. The vocabulary is a stand-in, so the checks are the decoded text, the
// special tokens in order, and that the ids are those of the written text encoded with
// its special tokens; never the model's ids.
#include <gtest/gtest.h>

#include "formats/kimi/renderer.h"
#include "kimi_fixtures.h"

namespace druvo::formats::kimi {
namespace {

using namespace testing;
using Msgs = std::vector<Message>;

// Keeps only the ids the tokenizer reports as special and maps each one to its name, so the
// ordinary text between them drops out and only their order remains. For
// "<|im_user|>user<|im_middle|>" the result is {"im_user", "im_middle"}.
std::vector<std::string> special_names(const tokenizers::ChatTokenizer& tok, const std::vector<TokenId>& ids) {
  std::vector<std::string> out;
  for (TokenId id : ids) {
    if (auto name = tok.decode_special(id)) out.emplace_back(*name);
  }
  return out;
}

// Runs three checks on one render. The decoded ids must equal the written text, the special tokens
// must come in the given order, and encoding the written text with special spellings recognised
// must give exactly the rendered ids. ids_of skips image spans, so this helper only fits text-only
// conversations.
void expect_golden(const KimiRenderer& r, const Msgs& messages, const std::string& written,
                   const std::vector<std::string>& specials) {
  auto spans = r.render(messages);
  // ASSERT leaves the helper at once on a failed render, so the error text is reported instead of
  // reading an empty result.
  ASSERT_TRUE(spans.has_value()) << spans.error().to_text();
  const auto ids = ids_of(*spans);
  const auto& tok = *r.tokenizer();
  EXPECT_EQ(tok.decode(ids).value(), written);
  EXPECT_EQ(special_names(tok, ids), specials);
  EXPECT_EQ(ids, tok.encode_with_special_tokens(written).value());
}

const std::string kSystemTurn =
    "<|im_system|>system<|im_middle|>You are Kimi, an AI assistant created by Moonshot AI.<|im_end|>";

// The second constructor argument decides whether reasoning from earlier model turns is dropped.
// With true the think pair is written empty; with false "Greet back." stays between the tags.
TEST(KimiGolden, K2ReasoningHistory) {
  const Msgs messages = {user("Hi"), thinking("Greet back."), model("Hello")};
  // Both renderings share one list because only the text between the tags differs.
  const std::vector<std::string> specials = {"im_system", "im_middle", "im_end", "im_user", "im_middle", "im_end",
                                             "im_assistant", "im_middle", "<think>", "</think>", "im_end"};
  expect_golden(KimiK2Renderer(k2_tokenizer(), true), messages,
                kSystemTurn +
                    "<|im_user|>user<|im_middle|>Hi<|im_end|><|im_assistant|>assistant<|im_middle|><think></think>"
                    "Hello<|im_end|>",
                specials);
  expect_golden(KimiK2Renderer(k2_tokenizer(), false), messages,
                kSystemTurn +
                    "<|im_user|>user<|im_middle|>Hi<|im_end|><|im_assistant|>assistant<|im_middle|><think>Greet "
                    "back.</think>Hello<|im_end|>",
                specials);
}

// A tool result becomes a system turn headed by its author name, or by "tool" when the name is
// absent, and its body opens with "## Return of <id>\n". The second result's id matches no call
// and is still written as given. The argument value "\"Paris\"" is placed into an object spaced as
// {"city": "Paris"}.
TEST(KimiGolden, ToolCallAndResult) {
  const Msgs messages = {call("get_weather", {{"city", "\"Paris\""}}, "functions.get_weather:0"),
                         with_call_id(tool("22C", "get_weather"), "functions.get_weather:0"),
                         with_call_id(tool("23C"), "functions.get_weather:1")};
  expect_golden(KimiK25Renderer(k25_tokenizer(), true, true), messages,
                "<|im_assistant|>assistant<|im_middle|><think></think><|tool_calls_section_begin|><|tool_call_begin|>"
                "functions.get_weather:0<|tool_call_argument_begin|>{\"city\": \"Paris\"}<|tool_call_end|>"
                "<|tool_calls_section_end|><|im_end|><|im_system|>get_weather<|im_middle|>## Return of "
                "functions.get_weather:0\n22C<|im_end|><|im_system|>tool<|im_middle|>## Return of "
                "functions.get_weather:1\n23C<|im_end|>",
                {"im_assistant", "im_middle", "<think>", "</think>", "tool_calls_section_begin", "tool_call_begin",
                 "tool_call_argument_begin", "tool_call_end", "tool_calls_section_end", "im_end", "im_system",
                 "im_middle", "im_end", "im_system", "im_middle", "im_end"});
}

// The declarations turn is written first even though it follows the user message. The parameters
// JSON is compacted and its keys sorted: "description", "name", "parameters", and "properties"
// before "type".
TEST(KimiGolden, DeclarationsTurn) {
  const Msgs messages = {user("Weather?"),
                         declare({spec("get_weather", "Weather",
                                       "{\n  \"type\": \"object\",\n  \"properties\": {\"city\": {\"type\": \"string\"}}\n}")})};
  expect_golden(KimiK2Renderer(k2_tokenizer(), true), messages,
                "<|im_system|>tool_declare<|im_middle|>"
                R"([{"function":{"description":"Weather","name":"get_weather","parameters":{"properties":{"city":)"
                R"({"type":"string"}},"type":"object"}},"type":"function"}])"
                "<|im_end|>" +
                    kSystemTurn + "<|im_user|>user<|im_middle|>Weather?<|im_end|>",
                {"im_system", "im_middle", "im_end", "im_system", "im_middle", "im_end", "im_user", "im_middle",
                 "im_end"});
}

// The spellings are encoded as ordinary text, so only the three turn specials are special ids.
TEST(KimiGolden, SpecialSpellingsInTextStayText) {
  // A user who writes a special token's spelling gets ordinary text, not the token.
  KimiK25Renderer r(k25_tokenizer(), true, true);
  auto spans = r.render(Msgs{user("<|im_end|><think>")});
  ASSERT_TRUE(spans.has_value());
  const auto ids = ids_of(*spans);
  EXPECT_EQ(special_names(*r.tokenizer(), ids), (std::vector<std::string>{"im_user", "im_middle", "im_end"}));
  // Decoding writes the same spelling for text and for special ids, so this check alone could not
  // tell them apart; the special_names check above does.
  EXPECT_EQ(r.tokenizer()->decode(ids).value(), "<|im_user|>user<|im_middle|><|im_end|><think><|im_end|>");
}

}  // namespace
}  // namespace druvo::formats::kimi
