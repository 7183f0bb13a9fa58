#pragma once
// The two DeepSeek metadata documents: the special tokens of each DeepSeek variant, as
// lists of (id, spelling) in id order, and the three split patterns of the staged
// pre-tokenizer.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace druvo::tokenizers {

struct AddedToken {
  std::uint32_t id = 0;
  std::string content;  // the token's spelling

  bool operator==(const AddedToken&) const = default;
};

struct SpecialTokenMetadata {
  std::vector<AddedToken> v3;
  std::vector<AddedToken> r1;
  std::vector<AddedToken> v3_1;
  std::vector<AddedToken> v4;
  std::vector<AddedToken> v41;
};

struct SplitPatternMetadata {
  std::vector<std::string> v3;  // in stage order
};

// Read a document into its record. A record may be an object (unknown keys skipped) or
// an array of its field values in order; failures carry the reader's message and
// position.
std::expected<SpecialTokenMetadata, base::JsonError> read_deepseek_special_tokens(std::string_view text);
std::expected<SplitPatternMetadata, base::JsonError> read_deepseek_split_patterns(std::string_view text);

}  // namespace druvo::tokenizers
