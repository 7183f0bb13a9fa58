/*
 * Gives TokenizerError its readable and debug text, builds the decoding error for an id outside
 * the vocabulary, and supplies the ChatTokenizer defaults that derive from pure virtual
 * operations: decode_token goes through decode_strict and is_special_token through decode_special.
 * The two static helpers pass a failed result through unchanged and otherwise check the decoded
 * bytes as UTF-8.
 */
#include "tokenizers/chat_tokenizer.h"

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/status.h"
#include "base/utf8.h"

namespace druvo::tokenizers {

std::string TokenizerError::to_text() const {
  switch (kind_) {
    case Kind::EncodingError: return fmt::format("Encoding failed: {}", payload_);
    case Kind::DecodingError: return fmt::format("Decoding failed: {}", payload_);
    case Kind::InvalidUtf8: return "Invalid UTF-8";
    case Kind::DecodeBytesUnsupported: return "Raw-byte decoding is not supported";
    case Kind::SpecialTokenNotFound: return fmt::format("Special token not found: {}", payload_);
  }
  // Reached only when kind_ holds a value outside the five enumerators; such an error prints as
  // empty text.
  return {};
}

std::string TokenizerError::debug() const {
  const char* name = "";
  bool has_payload = true;
  switch (kind_) {
    case Kind::EncodingError: name = "EncodingError"; break;
    case Kind::DecodingError: name = "DecodingError"; break;
    // The comma operator sets both the name and has_payload, so these kinds print as the bare name
    // with no parentheses.
    case Kind::InvalidUtf8: name = "InvalidUtf8", has_payload = false; break;
    case Kind::DecodeBytesUnsupported: name = "DecodeBytesUnsupported", has_payload = false; break;
    case Kind::SpecialTokenNotFound: name = "SpecialTokenNotFound"; break;
  }
  std::string out = name;
  if (has_payload) {
    out += '(';
    base::append_debug_quoted(out, payload_);
    out += ')';
  }
  return out;
}

TokenizerError unknown_token_error(TokenId id) {
  // The status text becomes the payload, so to_text gives "Decoding failed: " followed by that
  // status text.
  return TokenizerError::decoding(
      base::Status(base::CanonicalCode::InvalidArgument, fmt::format("Invalid token for decoding: {}", id)).to_text());
}

TokResult<std::string> ChatTokenizer::decode_token(TokenId id) const {
  // The one-element array lives on this frame, so the span stays valid only for the duration of
  // the decode_strict call.
  const TokenId one[1] = {id};
  return decode_strict(std::span<const TokenId>(one, 1));
}

bool ChatTokenizer::is_special_token(TokenId id) const { return decode_special(id).has_value(); }

TokResult<std::string> ChatTokenizer::strict_from_bytes(TokResult<std::string> bytes) {
  if (!bytes) return bytes;
  if (!base::is_valid_utf8(*bytes)) return std::unexpected(TokenizerError::invalid_utf8());
  return bytes;
}

TokResult<std::string> ChatTokenizer::lossy_from_bytes(TokResult<std::string> bytes) {
  if (!bytes) return bytes;
  if (base::is_valid_utf8(*bytes)) return bytes;
  // Only invalid bytes reach utf8_lossy, which rebuilds the text; valid bytes are returned as they
  // are.
  return base::utf8_lossy(*bytes);
}

void normalize_special_token_names(std::vector<std::string>& names) {
  for (auto& name : names) {
    // The emptiness check guards front and back; an empty name fails it and becomes "<||>", while
    // "im_end" becomes "<|im_end|>".
    if (!name.empty() && name.front() == '<' && name.back() == '>') continue;
    name = "<|" + name + "|>";
  }
}

}  // namespace druvo::tokenizers
