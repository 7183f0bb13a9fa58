#pragma once
// Incremental decoding of the token ids of message text: ids whose bytes end in an
// unfinished UTF-8 character are held until the character is whole.
#include <optional>
#include <string>
#include <vector>

#include "chat/parse.h"

namespace druvo::chat {

class StreamingUtf8Decoder {
 public:
  static constexpr std::size_t kMaxPendingTokens = 7;

  // The text of all held tokens plus this one, nothing while the character is still
  // unfinished, or an error (sticky until reset).
  std::expected<std::optional<std::string>, ParseError> push_token(const tokenizers::ChatTokenizer& tokenizer,
                                                                    TokenId token);
  // The end-of-message check: held tokens at a message boundary are an error.
  std::expected<void, ParseError> finish_message();
  ParseError failed_error() const;
  ParseError fail(std::string error, std::vector<TokenId> tokens);
  void reset();
  bool is_clean() const { return state_ == State::Clean; }
  bool is_failed() const { return state_ == State::Failed; }
  const std::vector<TokenId>& held_tokens() const { return tokens_; }

 private:
  enum class State { Clean, Pending, Failed };
  State state_ = State::Clean;
  std::vector<TokenId> tokens_;  // Pending: held tokens; Failed: the tokens involved
  std::string error_;            // Failed only
};

}  // namespace druvo::chat
