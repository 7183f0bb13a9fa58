/*
 * Drives a StreamingParser. Each fed token is recorded in history_ and counted by the validator,
 * and the parser's updates get tool-call ids and an order check. finish also requires the parser
 * to be idle. Any failure resets all state and returns the error carrying the tokens fed so far.
 */
#include "chat/chat_parser.h"

namespace druvo::chat {

void ChatParser::reset() {
  parser_->reset();
  history_.clear();
  validator_.reset();
  ids_.reset();
}

ParseResult ChatParser::fail(ParseError error) {
  // An error always carries the tokens of the failed parse.
  if (error.sampled_tokens.empty()) error.sampled_tokens = history_;
  // reset() comes after history_ is copied into the error, so the error keeps the tokens while
  // every part is cleared.
  reset();
  return std::unexpected(std::move(error));
}

ParseResult ChatParser::feed(TokenId token) {
  history_.push_back(token);
  validator_.count_token();
  auto updates = parser_->feed(token);
  if (!updates) return fail(std::move(updates.error()));
  ids_.assign_ids(*updates);
  if (auto checked = validator_.check_updates(*updates); !checked) return fail(std::move(checked.error()));
  return updates;
}

ParseResult ChatParser::finish() {
  // A finish with nothing fed gives no updates and skips the parser and validator entirely.
  if (history_.empty()) {
    reset();
    return std::vector<ParseUpdate>{};
  }
  auto updates = parser_->finish();
  if (!updates) return fail(std::move(updates.error()));
  ids_.assign_ids(*updates);
  if (auto checked = validator_.check_updates(*updates); !checked) return fail(std::move(checked.error()));
  if (!parser_->is_idle()) return fail(ParseError{StructureParseError{UnterminatedStructure{}}, history_});
  if (auto done = validator_.finish(); !done) return fail(std::move(done.error()));
  reset();
  return updates;
}

ParseResult ChatParser::parse_tokens(std::span<const TokenId> tokens) {
  std::vector<ParseUpdate> all;
  for (TokenId t : tokens) {
    auto step = feed(t);
    // The first failing step ends the parse, and fail has already reset everything.
    if (!step) return step;
    for (auto& u : *step) all.push_back(std::move(u));
  }
  auto last = finish();
  if (!last) return last;
  for (auto& u : *last) all.push_back(std::move(u));
  return all;
}

}  // namespace druvo::chat
