/*
 * Maps each vocabulary family to its compiled-in rank text and its fixed description, and turns
 * that text into a RankTextHold for one build. The static table kVocabs answers vocab_info and
 * all_vocab_infos, and blob_of picks the embedded blob for a family. load_embedded_rank_text
 * either borrows a plain text in place or gunzips the member through read_gzip_text, adding a
 * family-specific context to any failure. Asking a plain-only accessor about a compressed family,
 * or the reverse, panics.
 */
#include "tokenizers/vocab_data.h"

#include <array>
#include <utility>

#include "base/panic.h"
#include "tokenizers/vocab_embed.h"
#include "tokenizers/vocab_gzip.h"

namespace druvo::tokenizers {

namespace {

// One row per VocabFamily enumerator, with fields in VocabInfo's declaration order. A family added
// to the enum needs a row here, or vocab_info panics for it.
constexpr std::array<VocabInfo, 6> kVocabs = {{
    {VocabFamily::Glm, "GLM", false, 154'820, 0, 2'668'918},
    {VocabFamily::Qwen3, "Qwen3", false, 151'643, 0, 2'561'218},
    {VocabFamily::Nemotron3, "Nemotron 3", false, 131'072, 0, 2'296'746},
    {VocabFamily::Qwen35, "Qwen3.5", true, 248'044, 0, 4'579'414},
    {VocabFamily::Kimi, "Kimi", true, 163'584, 0, 2'795'286},
    {VocabFamily::DeepSeek, "DeepSeek", true, 127'997, 3, 2'146'533},
}};

EmbeddedBlob blob_of(VocabFamily family) {
  switch (family) {
    case VocabFamily::Glm:
      return EmbeddedBlob::GlmRanks;
    case VocabFamily::Qwen3:
      return EmbeddedBlob::Qwen3Ranks;
    case VocabFamily::Nemotron3:
      return EmbeddedBlob::Nemotron3Ranks;
    case VocabFamily::Qwen35:
      return EmbeddedBlob::Qwen35RanksGzip;
    case VocabFamily::Kimi:
      return EmbeddedBlob::KimiRanksGzip;
    case VocabFamily::DeepSeek:
      return EmbeddedBlob::DeepSeekRanksGzip;
  }
  druvo::panic("unknown vocabulary family");
}

// Only compressed families have a context; a plain family panics here.
std::string_view decompression_context(VocabFamily family) {
  switch (family) {
    case VocabFamily::Qwen35:
      return "decompressing embedded Qwen3.5 tiktoken ranks";
    case VocabFamily::Kimi:
      return "decompressing embedded Kimi tiktoken ranks";
    case VocabFamily::DeepSeek:
      return "decompressing embedded DeepSeek tiktoken ranks";
    default:
      druvo::panic("vocabulary family is not stored compressed");
  }
}

}  // namespace

const VocabInfo& vocab_info(VocabFamily family) {
  for (const VocabInfo& info : kVocabs) {
    if (info.family == family) {
      return info;
    }
  }
  druvo::panic("unknown vocabulary family");
}

std::span<const VocabInfo> all_vocab_infos() { return kVocabs; }

std::string_view embedded_vocab_bytes(VocabFamily family) {
  return embedded_blob(blob_of(family));
}

bool embedded_vocab_is_stand_in(VocabFamily family) {
  return embedded_blob_is_stand_in(blob_of(family));
}

std::string_view embedded_plain_rank_text(VocabFamily family) {
  if (vocab_info(family).compressed) {
    druvo::panic("vocabulary family is stored compressed");
  }
  return embedded_vocab_bytes(family);
}

// The context is looked up before reading, so a plain family panics even when the member would
// inflate.
base::StatusOr<std::string> decompress_rank_text(std::string_view member, VocabFamily family) {
  const std::string_view context = decompression_context(family);
  auto text = read_gzip_text(member);
  if (!text) {
    return std::unexpected(text.error().to_status().add_context(std::string(context)));
  }
  return std::move(*text);
}

base::StatusOr<std::string> decompress_embedded_rank_text(VocabFamily family) {
  return decompress_rank_text(embedded_vocab_bytes(family), family);
}

// A plain family costs no copy, because the hold only views the static bytes; a compressed one is
// inflated anew on every call.
base::StatusOr<RankTextHold> load_embedded_rank_text(VocabFamily family) {
  if (!vocab_info(family).compressed) {
    return RankTextHold::borrowed(embedded_plain_rank_text(family));
  }
  auto text = decompress_embedded_rank_text(family);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return RankTextHold::owned(std::move(*text));
}

}  // namespace druvo::tokenizers
