// Reading the compiled-in vocabularies: rank-text parsing (the largest text has
// 248,044 lines and should parse in well under 100 ms) and gzip decompression.
#include <benchmark/benchmark.h>

#include <string>

#include "base/panic.h"
#include "tokenizers/rank_text.h"
#include "tokenizers/vocab_data.h"

namespace druvo::tokenizers {
namespace {

// Any decompression error ends the process through panic. On success the text is moved out to the
// caller.
std::string decompressed(VocabFamily family) {
  auto text = decompress_embedded_rank_text(family);
  if (!text) druvo::panic(text.error().to_text());
  return std::move(*text);
}

void BM_ParseRankText(benchmark::State& state, VocabFamily family) {
  // hold keeps the embedded text alive while text views it. Only parse_rank_text runs inside the
  // timed loop.
  const auto hold = load_embedded_rank_text(family);
  if (!hold) druvo::panic(hold.error().to_text());
  const std::string_view text = hold->text();
  std::size_t entries = 0;
  for (auto _ : state) {
    auto encoder = parse_rank_text(text);
    if (!encoder) druvo::panic(encoder.error().to_text());
    // Keeps the entry count of the last parse. Every iteration parses the same text.
    entries = encoder->size();
    benchmark::DoNotOptimize(encoder);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_ParseRankText, Qwen35, VocabFamily::Qwen35)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseRankText, Qwen3, VocabFamily::Qwen3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseRankText, DeepSeek, VocabFamily::DeepSeek)
    ->Unit(benchmark::kMillisecond);

// bytes is the decompressed size, so the reported rate is measured in output bytes, not compressed
// input.
void BM_Decompress(benchmark::State& state, VocabFamily family) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = decompressed(family);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK_CAPTURE(BM_Decompress, Qwen35, VocabFamily::Qwen35)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decompress, Kimi, VocabFamily::Kimi)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decompress, DeepSeek, VocabFamily::DeepSeek)->Unit(benchmark::kMillisecond);

// The whole read of a compressed family: decompress, then parse.
void BM_LoadQwen35(benchmark::State& state) {
  // Each iteration decompresses afresh and parses the result, so both steps are timed together. No
  // byte count is set, so only time is reported.
  for (auto _ : state) {
    auto encoder = parse_rank_text(decompressed(VocabFamily::Qwen35));
    if (!encoder) druvo::panic(encoder.error().to_text());
    benchmark::DoNotOptimize(encoder);
  }
}
BENCHMARK(BM_LoadQwen35)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace druvo::tokenizers
