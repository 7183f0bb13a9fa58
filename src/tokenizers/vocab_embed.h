#pragma once
// The raw bytes compiled into the library by the assembler (.incbin): the rank texts,
// plain or as gzip members, and the special-token metadata documents. Use the typed
// accessors of vocab_data.h and special_meta.h rather than these.
#include <cstdint>
#include <string_view>

namespace druvo::tokenizers {

enum class EmbeddedBlob : std::uint8_t {
  GlmRanks,
  Qwen3Ranks,
  Nemotron3Ranks,
  Qwen35RanksGzip,
  KimiRanksGzip,
  DeepSeekRanksGzip,
  KimiSpecialTokens,
  DeepSeekSpecialTokens,
  DeepSeekSplitPatterns,
};

// The blob's bytes, in place (static storage, never copied).
std::string_view embedded_blob(EmbeddedBlob blob);

// Whether the GLM or Kimi rank text compiled in is the stand-in made from
// the o200k ranks rather than the model's own vocabulary. False for the other blobs.
bool embedded_blob_is_stand_in(EmbeddedBlob blob);

}  // namespace druvo::tokenizers
