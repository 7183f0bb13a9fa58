// The vocabulary data, placed in read-only data by the assembler's .incbin. The paths
// and digests come from the header that the build step tools/vocab_embed.py writes;
// the digests tie this file's compilation to the data's content.
#include "tokenizers/vocab_embed.h"

#include "base/panic.h"
#include "vocab_embed_files.h"

// Emits `<sym>_begin` .. `<sym>_end` around the bytes of `path`, followed by one zero
// byte that is not part of the blob.
#define DRUVO_INCBIN(sym, path)                        \
  asm(".pushsection .rodata.druvo_embed,\"a\",@progbits\n" \
      ".balign 16\n"                                   \
      ".globl " #sym "_begin\n"                        \
      ".hidden " #sym "_begin\n"                       \
      #sym "_begin:\n"                                 \
      ".incbin \"" path "\"\n"                         \
      ".globl " #sym "_end\n"                          \
      ".hidden " #sym "_end\n"                         \
      #sym "_end:\n"                                   \
      ".byte 0\n"                                      \
      ".popsection\n");                                \
  extern "C" __attribute__((visibility("hidden"))) const char sym##_begin[]; \
  extern "C" __attribute__((visibility("hidden"))) const char sym##_end[]

DRUVO_INCBIN(druvo_embed_glm_ranks, DRUVO_EMBED_GLM_RANKS_PATH);
DRUVO_INCBIN(druvo_embed_qwen3_ranks, DRUVO_EMBED_QWEN3_RANKS_PATH);
DRUVO_INCBIN(druvo_embed_nemotron3_ranks, DRUVO_EMBED_NEMOTRON3_RANKS_PATH);
DRUVO_INCBIN(druvo_embed_qwen35_ranks_gz, DRUVO_EMBED_QWEN35_RANKS_PATH);
DRUVO_INCBIN(druvo_embed_kimi_ranks_gz, DRUVO_EMBED_KIMI_RANKS_PATH);
DRUVO_INCBIN(druvo_embed_deepseek_ranks_gz, DRUVO_EMBED_DEEPSEEK_RANKS_PATH);
DRUVO_INCBIN(druvo_embed_kimi_special_tokens, DRUVO_EMBED_KIMI_SPECIAL_TOKENS_PATH);
DRUVO_INCBIN(druvo_embed_deepseek_special_tokens, DRUVO_EMBED_DEEPSEEK_SPECIAL_TOKENS_PATH);
DRUVO_INCBIN(druvo_embed_deepseek_split_patterns, DRUVO_EMBED_DEEPSEEK_SPLIT_PATTERNS_PATH);

namespace druvo::tokenizers {

namespace {

// The digests of the embedded data, kept in the object so that a change of the data
// always changes what is compiled.
[[maybe_unused]] constexpr const char* kEmbeddedDigests[] = {
    DRUVO_EMBED_GLM_RANKS_SHA256,          DRUVO_EMBED_QWEN3_RANKS_SHA256,
    DRUVO_EMBED_NEMOTRON3_RANKS_SHA256,    DRUVO_EMBED_QWEN35_RANKS_SHA256,
    DRUVO_EMBED_KIMI_RANKS_SHA256,         DRUVO_EMBED_DEEPSEEK_RANKS_SHA256,
    DRUVO_EMBED_KIMI_SPECIAL_TOKENS_SHA256, DRUVO_EMBED_DEEPSEEK_SPECIAL_TOKENS_SHA256,
    DRUVO_EMBED_DEEPSEEK_SPLIT_PATTERNS_SHA256,
};

std::string_view span(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

}  // namespace

std::string_view embedded_blob(EmbeddedBlob blob) {
  switch (blob) {
    case EmbeddedBlob::GlmRanks:
      return span(druvo_embed_glm_ranks_begin, druvo_embed_glm_ranks_end);
    case EmbeddedBlob::Qwen3Ranks:
      return span(druvo_embed_qwen3_ranks_begin, druvo_embed_qwen3_ranks_end);
    case EmbeddedBlob::Nemotron3Ranks:
      return span(druvo_embed_nemotron3_ranks_begin, druvo_embed_nemotron3_ranks_end);
    case EmbeddedBlob::Qwen35RanksGzip:
      return span(druvo_embed_qwen35_ranks_gz_begin, druvo_embed_qwen35_ranks_gz_end);
    case EmbeddedBlob::KimiRanksGzip:
      return span(druvo_embed_kimi_ranks_gz_begin, druvo_embed_kimi_ranks_gz_end);
    case EmbeddedBlob::DeepSeekRanksGzip:
      return span(druvo_embed_deepseek_ranks_gz_begin, druvo_embed_deepseek_ranks_gz_end);
    case EmbeddedBlob::KimiSpecialTokens:
      return span(druvo_embed_kimi_special_tokens_begin, druvo_embed_kimi_special_tokens_end);
    case EmbeddedBlob::DeepSeekSpecialTokens:
      return span(druvo_embed_deepseek_special_tokens_begin,
                  druvo_embed_deepseek_special_tokens_end);
    case EmbeddedBlob::DeepSeekSplitPatterns:
      return span(druvo_embed_deepseek_split_patterns_begin,
                  druvo_embed_deepseek_split_patterns_end);
  }
  druvo::panic("unknown embedded blob");
}

bool embedded_blob_is_stand_in(EmbeddedBlob blob) {
  switch (blob) {
    case EmbeddedBlob::GlmRanks:
      return DRUVO_EMBED_GLM_RANKS_STAND_IN != 0;
    case EmbeddedBlob::KimiRanksGzip:
      return DRUVO_EMBED_KIMI_RANKS_STAND_IN != 0;
    default:
      return false;
  }
}

}  // namespace druvo::tokenizers
