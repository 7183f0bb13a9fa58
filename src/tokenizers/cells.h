#pragma once
// The twelve process-wide tokenizers, one per family variant. Each getter returns a new
// reference to its variant's tokenizer, building it on first use; a failed build is
// reported to the caller that ran it and leaves the cell empty, so that the next call
// builds again. Once built, a tokenizer lives until the process ends.
#include <memory>

#include "base/status.h"
#include "tokenizers/deepseek_tokenizer.h"
#include "tokenizers/fixed_encoder.h"
#include "tokenizers/kimi_tokenizer.h"

namespace druvo::tokenizers {

template <class T>
using SharedTokenizerOf = std::shared_ptr<const T>;

base::StatusOr<SharedTokenizerOf<GlmTokenizer>> glm_tokenizer();
base::StatusOr<SharedTokenizerOf<Qwen3Tokenizer>> qwen3_tokenizer();
base::StatusOr<SharedTokenizerOf<Qwen35Tokenizer>> qwen35_tokenizer();
base::StatusOr<SharedTokenizerOf<Nemotron3Tokenizer>> nemotron3_tokenizer();

base::StatusOr<SharedTokenizerOf<KimiTokenizer>> kimi_k2_base_tokenizer();
base::StatusOr<SharedTokenizerOf<KimiTokenizer>> kimi_k2_thinking_tokenizer();
base::StatusOr<SharedTokenizerOf<KimiTokenizer>> kimi_k25_tokenizer();
// The getter of a Kimi variant.
base::StatusOr<SharedTokenizerOf<KimiTokenizer>> kimi_tokenizer(KimiTokenizerVariant variant);

base::StatusOr<SharedTokenizerOf<DeepSeekTokenizer>> deepseek_v3_tokenizer();
base::StatusOr<SharedTokenizerOf<DeepSeekTokenizer>> deepseek_r1_tokenizer();
base::StatusOr<SharedTokenizerOf<DeepSeekTokenizer>> deepseek_v31_tokenizer();
base::StatusOr<SharedTokenizerOf<DeepSeekTokenizer>> deepseek_v4_tokenizer();
base::StatusOr<SharedTokenizerOf<DeepSeekTokenizer>> deepseek_v41_tokenizer();
// The getter of a DeepSeek variant.
base::StatusOr<SharedTokenizerOf<DeepSeekTokenizer>> deepseek_tokenizer(DeepSeekTokenizerVariant variant);

}  // namespace druvo::tokenizers
