#pragma once
// The compiled-in vocabularies of the chat tokenizer families.
//
// GLM, Qwen3 and Nemotron 3 are stored as plain rank texts and used in place; Qwen3.5,
// Kimi and DeepSeek are stored as single gzip members and decompressed for each build
// into a text that lives only as long as the build holds it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"
#include "tokenizers/rank_text.h"

namespace druvo::tokenizers {

enum class VocabFamily : std::uint8_t { Glm, Qwen3, Nemotron3, Qwen35, Kimi, DeepSeek };

// What a family's compiled-in rank text holds: one line per entry, ranks contiguous
// from first_rank, ascending. text_bytes is the size of the model's own text (a
// stand-in has the same entries but a different size).
struct VocabInfo {
  VocabFamily family;
  std::string_view name;  // "GLM", "Qwen3", "Nemotron 3", "Qwen3.5", "Kimi", "DeepSeek"
  bool compressed;
  std::size_t entries;
  Rank first_rank;
  std::size_t text_bytes;
};

const VocabInfo& vocab_info(VocabFamily family);
std::span<const VocabInfo> all_vocab_infos();

// The bytes as compiled in: the rank text itself, or its gzip member.
std::string_view embedded_vocab_bytes(VocabFamily family);

// True when the family's compiled-in text is a stand-in made from the o200k ranks (no
// real vocabulary was present at build time): its ids are not the model's.
bool embedded_vocab_is_stand_in(VocabFamily family);

// The plain rank text of GLM, Qwen3 or Nemotron 3, in place. Asking for a compressed
// family is a programming error.
std::string_view embedded_plain_rank_text(VocabFamily family);

// Reads a gzip member holding a rank text of `family`; a failure becomes the reader's
// status with the family's decompression context.
base::StatusOr<std::string> decompress_rank_text(std::string_view member, VocabFamily family);

// The rank text of a compressed family, decompressed from the compiled-in member.
base::StatusOr<std::string> decompress_embedded_rank_text(VocabFamily family);

// A family's rank text for one build: the compiled-in text itself for a plain
// family, or the decompressed text, owned by this value and released with it.
class RankTextHold {
 public:
  static RankTextHold borrowed(std::string_view text) { return RankTextHold(text); }
  static RankTextHold owned(std::string text) { return RankTextHold(std::move(text)); }

  std::string_view text() const { return owning_ ? std::string_view(owned_) : borrowed_; }

 private:
  explicit RankTextHold(std::string_view text) : borrowed_(text) {}
  explicit RankTextHold(std::string text) : owned_(std::move(text)), owning_(true) {}

  std::string owned_;
  std::string_view borrowed_;
  bool owning_ = false;
};

base::StatusOr<RankTextHold> load_embedded_rank_text(VocabFamily family);

}  // namespace druvo::tokenizers
