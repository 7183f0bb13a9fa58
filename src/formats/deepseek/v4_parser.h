#pragma once
// The DeepSeek V4 / V4.1 streaming parser. It collects token ids until the model's
// end-of-sentence token and then parses the whole completion at once: the reasoning
// (thinking mode: everything before the "</think>" special), the answer text and the
// DSML tool-call block exactly as the V4 renderer writes it. When that strict parse
// fails, the tool-call recovery gets the completion; only when it also fails is the
// failure reported. It emits no headers and no deltas, only finished messages.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_parser.h"
#include "chat/message.h"
#include "chat/parse.h"
#include "formats/deepseek/v4_markup.h"
#include "formats/deepseek/v4_recovery.h"
#include "tokenizers/chat_tokenizer.h"

namespace druvo::formats::deepseek {

using chat::ParseError;
using chat::ParseResult;
using tokenizers::TokenId;

// Whether the text holds tool-call markup of the version: the marker followed by the
// version's calls or invoke name, or "<invoke".
bool has_tool_call_markup(std::string_view text, DeepSeekV4Version version);

// A model message as the parser emits it: no metadata, channel "main", a Model author
// with the given name, channel Main.
chat::Message build_model_message(chat::Content content, std::optional<std::string> name);

// The six markup texts of a version.
struct DeepSeekV4Markup {
  std::string block_opener;      // "\n\n<" M calls ">\n"
  std::string block_closer;      // "\n</" M calls ">"
  std::string invoke_opener;     // "<" M invoke " name=\""
  std::string invoke_closer;     // "\n</" M invoke ">"
  std::string parameter_opener;  // "<" M parameter " name=\""
  std::string parameter_closer;  // "</" M parameter ">"

  static DeepSeekV4Markup of(DeepSeekV4Version version);
};

// A completion as the strict parse or the recovery read it.
struct DeepSeekV4Completion {
  std::string reasoning;
  std::string text;
  std::vector<chat::InvokeTool> calls;
};

class DeepSeekV4StreamingParser final : public chat::StreamingParser {
 public:
  // Fails with Other carrying the tokenizer error's text when the vocabulary has no
  // "end_of_sentence". `tools` is absent when the conversation declares none.
  static std::expected<DeepSeekV4StreamingParser, ParseError> create(
      tokenizers::SharedTokenizer tokenizer, DeepSeekV4Version version, bool thinking,
      std::optional<std::vector<DeepSeekV4DeclaredTool>> tools);

  ParseResult feed(TokenId token) override;
  ParseResult finish() override;
  bool is_idle() const override { return idle_; }
  void reset() override;

  const DeepSeekV4Markup& markup() const { return markup_; }
  const std::vector<TokenId>& tokens() const { return tokens_; }
  const std::optional<std::vector<DeepSeekV4DeclaredTool>>& tools() const { return tools_; }
  DeepSeekV4Version version() const { return version_; }
  bool thinking() const { return thinking_; }

  // The strict reading of the buffered completion, its last token taken as the end of
  // sentence; a failure is the kind of the first check that failed.
  std::expected<DeepSeekV4Completion, chat::ParseErrorKind> parse_strict() const;

 private:
  DeepSeekV4StreamingParser(DeepSeekV4Markup markup, tokenizers::SharedTokenizer tokenizer, TokenId eos_id,
                            DeepSeekV4Version version, bool thinking,
                            std::optional<std::vector<DeepSeekV4DeclaredTool>> tools);

  ParseResult parse_completion() const;
  std::expected<std::vector<chat::InvokeTool>, chat::ParseErrorKind> parse_block_body(std::string_view body) const;

  DeepSeekV4Markup markup_;
  std::vector<TokenId> tokens_;
  std::optional<std::vector<DeepSeekV4DeclaredTool>> tools_;
  tokenizers::SharedTokenizer tokenizer_;
  TokenId eos_id_;
  DeepSeekV4Version version_;
  bool thinking_;
  bool eos_seen_ = false;
  bool idle_ = false;
};

}  // namespace druvo::formats::deepseek
