/*
 * Implements an in-memory ChatTokenizer for tests. Ordinary text is encoded greedily: at each
 * position the longest matching entry of merges() becomes id 256 plus its index, and otherwise the
 * single byte becomes its own value. Special tokens get ids from kFirstSpecialId in constructor
 * order, and text marks them with their "<|name|>" spelling. encode_with_special_tokens splits
 * text at those spellings and encodes the pieces between them with encode_ordinary. Every decode
 * path goes through bytes_of, which maps the three id ranges back to bytes and fails on any other
 * id.
 */
#include "support/fake_tokenizer.h"

#include <fmt/format.h>

namespace druvo::testing {

using tokenizers::TokenId;
using tokenizers::TokenizerError;
using tokenizers::TokResult;

const std::vector<std::string>& FakeTokenizer::merges() {
  static const std::vector<std::string> kMerges = {"\n\n", "user\n", "model\n", "system\n", "tool\n", "the", " the",
                                                 /* a token with no bytes */ ""};
  return kMerges;
}

std::vector<std::string> FakeTokenizer::default_special_names() {
  return {"start_message", "end_message", "message_user", "message_model", "message_system", "message_tool",
          "content_text", "content_thinking", "content_image", "image", "end_of_text", "im_start", "im_end",
          "think", "end_think", "tool_call", "end_tool_call"};
}

FakeTokenizer::FakeTokenizer(std::vector<std::string> special_names, std::string eos, std::string bos)
    : names_(std::move(special_names)), eos_(std::move(eos)), bos_(std::move(bos)) {
  // A special's id is kFirstSpecialId plus its position, so the 17 default names take 1000 through
  // 1016. With a repeated name, emplace keeps the first id for lookup by name, while spellings_
  // still holds both entries.
  for (std::size_t i = 0; i < names_.size(); ++i) {
    spellings_.push_back("<|" + names_[i] + "|>");
    id_by_name_.emplace(names_[i], kFirstSpecialId + static_cast<TokenId>(i));
  }
}

std::shared_ptr<const FakeTokenizer> FakeTokenizer::make_shared(std::vector<std::string> names) {
  return std::make_shared<const FakeTokenizer>(std::move(names));
}

TokenId FakeTokenizer::special_id(std::string_view name) const {
  auto it = id_by_name_.find(name);
  // An unknown name gives an all-ones id instead of an error. That id lies in no range bytes_of
  // accepts, so decoding it fails.
  return it == id_by_name_.end() ? 0xFFFFFFFFu : it->second;
}

std::string FakeTokenizer::fmt() const { return fmt::format("FakeTokenizer {{ specials: {} }}", names_.size()); }

TokResult<std::vector<TokenId>> FakeTokenizer::encode_ordinary(std::string_view text) const {
  std::vector<TokenId> ids;
  const auto& m = merges();
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t best = 0;
    TokenId best_id = 0;
    for (std::size_t k = 0; k < m.size(); ++k) {
      // Only a strictly longer match replaces the current best, so the earlier merge wins a tie in
      // length. At " the", the four-byte " the" (262) beats "the" (261).
      if (m[k].size() > best && text.substr(i, m[k].size()) == m[k]) {
        best = m[k].size();
        best_id = static_cast<TokenId>(256 + k);
      }
    }
    if (best == 0) {
      // The cast through unsigned char makes bytes above 0x7F become ids 128 to 255 rather than
      // sign-extended values.
      ids.push_back(static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      ids.push_back(best_id);
      i += best;
    }
  }
  return ids;
}

TokResult<std::vector<TokenId>> FakeTokenizer::encode_with_special_tokens(std::string_view text) const {
  std::vector<TokenId> ids;
  std::size_t start = 0;
  std::size_t i = 0;
  // Encodes the ordinary text pending since the last special spelling. An empty range adds
  // nothing.
  auto flush = [&](std::size_t end) {
    auto part = encode_ordinary(text.substr(start, end - start));
    ids.insert(ids.end(), part->begin(), part->end());
  };
  while (i < text.size()) {
    bool matched = false;
    for (std::size_t k = 0; k < spellings_.size(); ++k) {
      // The first spelling in constructor order that matches at i wins, not the longest one.
      if (text.substr(i, spellings_[k].size()) == spellings_[k]) {
        flush(i);
        ids.push_back(kFirstSpecialId + static_cast<TokenId>(k));
        i += spellings_[k].size();
        start = i;
        matched = true;
        break;
      }
    }
    // Unmatched bytes are only stepped over here; flush later encodes them in one piece.
    if (!matched) ++i;
  }
  flush(text.size());
  return ids;
}

TokResult<std::string> FakeTokenizer::decode_bytes(std::span<const TokenId> ids) const {
  if (raw_bytes_unsupported_) return std::unexpected(TokenizerError::decode_bytes_unsupported());
  return bytes_of(ids);
}

TokResult<std::string> FakeTokenizer::bytes_of(std::span<const TokenId> ids) const {
  std::string out;
  for (TokenId id : ids) {
    if (id < 256) {
      out.push_back(static_cast<char>(id));
    } else if (id < 256 + merges().size()) {
      out += merges()[id - 256];
    } else if (id >= kFirstSpecialId && id < kFirstSpecialId + spellings_.size()) {
      out += spellings_[id - kFirstSpecialId];
    } else {
      // Decoding stops at the first unknown id, so {'a', 5000, 'b'} yields only the error.
      return std::unexpected(tokenizers::unknown_token_error(id));
    }
  }
  return out;
}

TokResult<std::string> FakeTokenizer::decode_strict(std::span<const TokenId> ids) const {
  // Uses the same bytes as decode_bytes but ignores raw_bytes_unsupported_. strict_from_bytes
  // turns invalid UTF-8 into an error, as the tests show for the lone byte 0xC3.
  return strict_from_bytes(bytes_of(ids));
}

TokResult<std::string> FakeTokenizer::decode(std::span<const TokenId> ids) const {
  // lossy_from_bytes replaces invalid sequences instead; 0xC3 alone decodes to U+FFFD.
  return lossy_from_bytes(bytes_of(ids));
}

TokResult<TokenId> FakeTokenizer::encode_special(std::string_view name) const {
  auto it = id_by_name_.find(name);
  if (it == id_by_name_.end()) return std::unexpected(TokenizerError::special_token_not_found(std::string(name)));
  return it->second;
}

std::optional<std::string_view> FakeTokenizer::decode_special(TokenId id) const {
  // Returns the bare name; special_spelling below returns the "<|name|>" form.
  if (id >= kFirstSpecialId && id < kFirstSpecialId + names_.size()) return names_[id - kFirstSpecialId];
  return std::nullopt;
}

std::optional<std::string_view> FakeTokenizer::special_spelling(TokenId id) const {
  if (id >= kFirstSpecialId && id < kFirstSpecialId + spellings_.size()) return spellings_[id - kFirstSpecialId];
  return std::nullopt;
}

std::size_t FakeTokenizer::token_byte_len(TokenId id) const {
  const TokenId one[1] = {id};
  auto bytes = bytes_of(one);
  // An unknown id counts as zero bytes, as does kEmptyTokenId. Id 257 gives 5, for "user\n".
  return bytes ? bytes->size() : 0;
}

}  // namespace druvo::testing
