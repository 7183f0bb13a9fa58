/*
 * Decodes message text from token ids one token at a time, holding ids whose bytes end partway
 * through a UTF-8 character until the character is whole. push_token checks the tokenizer's raw
 * bytes as UTF-8 when it can give them. Otherwise it decodes to text and looks for a trailing
 * replacement character. The decoder moves between Clean and Pending, or into Failed, which stays
 * until reset. finish_message is the end-of-message check, so any ids still held there are
 * reported as an error.
 */
#include "chat/streaming_utf8.h"

#include <fmt/format.h>

#include "base/panic.h"
#include "base/utf8.h"

namespace druvo::chat {

using tokenizers::TokenizerError;

std::expected<std::optional<std::string>, ParseError> StreamingUtf8Decoder::push_token(
    const tokenizers::ChatTokenizer& tokenizer, TokenId token) {
  if (state_ == State::Failed) return std::unexpected(failed_error());
  std::vector<TokenId> ids;
  // Held ids are moved out and decoded again together with the new one, so the finished character
  // comes back as one piece of text.
  if (state_ == State::Pending) ids = std::move(tokens_);
  ids.push_back(token);
  const std::size_t n = ids.size();

  auto decode_text = [&]() -> std::expected<std::optional<std::string>, ParseError> {
    auto text = tokenizer.decode(ids);
    if (!text) {
      return std::unexpected(
          fail(fmt::format("failed to decode streamed token text: {}", text.error().to_text()), std::move(ids)));
    }
    tokens_.clear();
    state_ = State::Clean;
    return std::optional<std::string>(std::move(*text));
  };
  auto hold = [&]() -> std::expected<std::optional<std::string>, ParseError> {
    tokens_ = std::move(ids);
    state_ = State::Pending;
    return std::optional<std::string>();
  };

  auto bytes = tokenizer.decode_bytes(ids);
  if (bytes) {
    auto valid = base::validate_utf8(*bytes);
    if (valid) return decode_text();
    // Only an incomplete ending is held, and only up to kMaxPendingTokens ids: with 7 ids it still
    // holds, but an eighth id that leaves the sequence incomplete fails.
    if (valid.error().incomplete() && n <= kMaxPendingTokens) return hold();
    return std::unexpected(fail(fmt::format("invalid streamed UTF-8: {}", valid.error().to_string()), std::move(ids)));
  }
  if (bytes.error().kind() == TokenizerError::Kind::DecodeBytesUnsupported) {
    auto text = tokenizer.decode(ids);
    if (!text) {
      return std::unexpected(
          fail(fmt::format("failed to decode streamed token text: {}", text.error().to_text()), std::move(ids)));
    }
    const std::string_view s = *text;
    // A replacement character at the very end counts as a character still unfinished; one anywhere
    // else is a failure.
    if (s.ends_with(base::kReplacementCharacterUtf8) && n <= kMaxPendingTokens) return hold();
    if (s.find(base::kReplacementCharacterUtf8) != std::string_view::npos) {
      return std::unexpected(fail("invalid streamed UTF-8 from tokenizer without raw-byte decoding", std::move(ids)));
    }
    tokens_.clear();
    state_ = State::Clean;
    return std::optional<std::string>(std::move(*text));
  }
  return std::unexpected(
      fail(fmt::format("failed to decode streamed token bytes: {}", bytes.error().to_text()), std::move(ids)));
}

std::expected<void, ParseError> StreamingUtf8Decoder::finish_message() {
  switch (state_) {
    case State::Clean: return {};
    // The held ids become the failure's tokens, so the error names them.
    case State::Pending: return std::unexpected(fail("incomplete UTF-8 sequence at message boundary", std::move(tokens_)));
    case State::Failed: return std::unexpected(failed_error());
  }
  return {};
}

ParseError StreamingUtf8Decoder::failed_error() const {
  if (state_ != State::Failed) {
    druvo::panic("internal error: entered unreachable code: failed_error requires a failed decoder");
  }
  // Each later push_token or finish_message returns this same error and its ids until reset.
  return ParseError{ContentParseError{Utf8Content{error_}}, tokens_};
}

ParseError StreamingUtf8Decoder::fail(std::string error, std::vector<TokenId> tokens) {
  error_ = std::move(error);
  tokens_ = std::move(tokens);
  state_ = State::Failed;
  return failed_error();
}

void StreamingUtf8Decoder::reset() {
  state_ = State::Clean;
  tokens_.clear();
  error_.clear();
}

}  // namespace druvo::chat
