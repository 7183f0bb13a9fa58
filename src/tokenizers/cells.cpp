/*
 * Keeps one process-wide TokenizerCell per tokenizer variant, and each getter passes its cell a
 * lambda that builds that tokenizer. Kimi and DeepSeek keep arrays of cells indexed by the variant
 * enum's value. Their named getters all go through the indexed getter, so they share its bounds
 * check and cells.
 */
#include "tokenizers/cells.h"

#include <iterator>

#include "base/panic.h"
#include "tokenizers/tokenizer_cell.h"

namespace druvo::tokenizers {

namespace {

// constinit forces constant initialisation, so the cells are ready before any dynamic initialiser
// could call a getter.
constinit TokenizerCell<GlmTokenizer> glm_cell;
constinit TokenizerCell<Qwen3Tokenizer> qwen3_cell;
constinit TokenizerCell<Qwen35Tokenizer> qwen35_cell;
constinit TokenizerCell<Nemotron3Tokenizer> nemotron3_cell;
// The array sizes must cover every enum value that is used; any value at or past the size panics
// in the indexed getter.
constinit TokenizerCell<KimiTokenizer> kimi_cells[3];
constinit TokenizerCell<DeepSeekTokenizer> deepseek_cells[5];

}  // namespace

base::StatusOr<SharedTokenizerOf<GlmTokenizer>> glm_tokenizer() {
  return glm_cell.get([] { return build_embedded_glm_tokenizer(); });
}

base::StatusOr<SharedTokenizerOf<Qwen3Tokenizer>> qwen3_tokenizer() {
  return qwen3_cell.get([] { return build_qwen3_tokenizer(); });
}

base::StatusOr<SharedTokenizerOf<Qwen35Tokenizer>> qwen35_tokenizer() {
  return qwen35_cell.get([] { return build_embedded_qwen35_tokenizer(); });
}

base::StatusOr<SharedTokenizerOf<Nemotron3Tokenizer>> nemotron3_tokenizer() {
  return nemotron3_cell.get([] { return build_embedded_nemotron3_tokenizer(); });
}

base::StatusOr<SharedTokenizerOf<KimiTokenizer>> kimi_tokenizer(KimiTokenizerVariant variant) {
  const auto index = static_cast<std::size_t>(variant);
  // The check runs before any cell is touched, so an out-of-range value never indexes past the
  // array.
  if (index >= std::size(kimi_cells)) panic("unknown Kimi tokenizer variant");
  // The lambda captures the variant by value, so it does not refer to this call's parameter.
  return kimi_cells[index].get([variant] { return KimiTokenizer::build(variant); });
}

base::StatusOr<SharedTokenizerOf<KimiTokenizer>> kimi_k2_base_tokenizer() {
  return kimi_tokenizer(KimiTokenizerVariant::K2Base);
}
base::StatusOr<SharedTokenizerOf<KimiTokenizer>> kimi_k2_thinking_tokenizer() {
  return kimi_tokenizer(KimiTokenizerVariant::K2Thinking);
}
base::StatusOr<SharedTokenizerOf<KimiTokenizer>> kimi_k25_tokenizer() {
  return kimi_tokenizer(KimiTokenizerVariant::K25);
}

base::StatusOr<SharedTokenizerOf<DeepSeekTokenizer>> deepseek_tokenizer(DeepSeekTokenizerVariant variant) {
  const auto index = static_cast<std::size_t>(variant);
  if (index >= std::size(deepseek_cells)) panic("unknown DeepSeek tokenizer variant");
  // Each variant value selects its own cell; for example, V3 and R1 never share a built tokenizer.
  return deepseek_cells[index].get(
      [variant] { return DeepSeekTokenizer::build(variant); });
}

base::StatusOr<SharedTokenizerOf<DeepSeekTokenizer>> deepseek_v3_tokenizer() {
  return deepseek_tokenizer(DeepSeekTokenizerVariant::V3);
}
base::StatusOr<SharedTokenizerOf<DeepSeekTokenizer>> deepseek_r1_tokenizer() {
  return deepseek_tokenizer(DeepSeekTokenizerVariant::R1);
}
base::StatusOr<SharedTokenizerOf<DeepSeekTokenizer>> deepseek_v31_tokenizer() {
  return deepseek_tokenizer(DeepSeekTokenizerVariant::V3_1);
}
base::StatusOr<SharedTokenizerOf<DeepSeekTokenizer>> deepseek_v4_tokenizer() {
  return deepseek_tokenizer(DeepSeekTokenizerVariant::V4);
}
base::StatusOr<SharedTokenizerOf<DeepSeekTokenizer>> deepseek_v41_tokenizer() {
  return deepseek_tokenizer(DeepSeekTokenizerVariant::V41);
}

}  // namespace druvo::tokenizers
