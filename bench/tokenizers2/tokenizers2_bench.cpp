// First build of each family tokenizer (what a cell runs once per process) and the
// encoding throughput of the Kimi and DeepSeek tokenizers on mixed text.
//
// A build is expected to stay under 300 ms on the development machine; the counter
// "of_300ms" reports the measured time as a fraction of that.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tokenizers/deepseek_tokenizer.h"
#include "tokenizers/fixed_encoder.h"
#include "tokenizers/kimi_tokenizer.h"

namespace druvo::tokenizers {
namespace {

// Only the build call is timed, and the durations are summed across iterations. A failure skips
// the case and returns before the counter is set. Three builds totalling 0.45 s give a mean of
// 0.15 s and of_300ms = 0.5.
template <class Build>
void run_build(benchmark::State& state, Build build) {
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto built = build();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!built) {
      state.SkipWithError(built.error().to_text().c_str());
      return;
    }
    benchmark::DoNotOptimize(built);
  }
  state.counters["of_300ms"] = seconds / static_cast<double>(state.iterations()) / 0.3;
}

void BM_BuildKimi(benchmark::State& state) {
  // The benchmark argument is cast straight to the variant enum. DenseRange(0, 2) therefore runs
  // enumerators 0, 1 and 2, each labelled by its key.
  const auto variant = static_cast<KimiTokenizerVariant>(state.range(0));
  state.SetLabel(std::string(kimi_variant_key(variant)));
  run_build(state, [variant] { return KimiTokenizer::build(variant); });
}
// Iterations(3) fixes exactly three builds per variant, and UseRealTime reports wall-clock time.
BENCHMARK(BM_BuildKimi)->DenseRange(0, 2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildDeepSeek(benchmark::State& state) {
  const auto variant = static_cast<DeepSeekTokenizerVariant>(state.range(0));
  state.SetLabel(std::string(deepseek_variant_key(variant)));
  run_build(state, [variant] { return DeepSeekTokenizer::build(variant); });
}
// DenseRange(0, 4) runs five DeepSeek variants, enumerators 0 through 4.
BENCHMARK(BM_BuildDeepSeek)->DenseRange(0, 4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildGlm(benchmark::State& state) { run_build(state, [] { return build_embedded_glm_tokenizer(); }); }
void BM_BuildQwen3(benchmark::State& state) { run_build(state, [] { return build_qwen3_tokenizer(); }); }
void BM_BuildQwen35(benchmark::State& state) { run_build(state, [] { return build_embedded_qwen35_tokenizer(); }); }
void BM_BuildNemotron3(benchmark::State& state) {
  run_build(state, [] { return build_embedded_nemotron3_tokenizer(); });
}
BENCHMARK(BM_BuildGlm)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildQwen3)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildQwen35)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildNemotron3)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// About one megabyte of prose, numbers, code, Han and kana runs and special spellings;
// DRUVO_BENCH_TEXT names a file to use instead.
const std::string& bench_text() {
  // The lambda runs once. A file named by DRUVO_BENCH_TEXT is read whole, in 64 KiB chunks, and
  // used at whatever size it has. If the file cannot be opened, the generated text is used
  // instead.
  static const std::string text = [] {
    if (const char* path = std::getenv("DRUVO_BENCH_TEXT")) {
      std::FILE* f = std::fopen(path, "rb");
      if (f != nullptr) {
        std::string out;
        char buf[1 << 16];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
        return out;
      }
    }
    const std::vector<std::string> parts = {
        "The quick brown fox jumps over the lazy dog. ", "It's 12345 o'clock, isn't it? ",
        "def f(x):\n    return x ** 2\n", "中文测试文本，日本語のテキスト。", "Русский текст ",
        "  \n\n", "<｜User｜>", "<｜Assistant｜>", "<|im_end|>", "HTTPServer's naïve café ",
        "3.14159 2026-12-14 ", "😀👍 ", "ひらがなカタカナ",
    };
    // The fixed seed 7 yields the same text on every run. Whole parts are appended until the size
    // reaches 1,048,576 bytes, so the text ends slightly past that.
    std::mt19937 rng(7);
    std::string out;
    while (out.size() < (1u << 20)) out += parts[rng() % parts.size()];
    return out;
  }();
  return text;
}

void BM_EncodeDeepSeekV3(benchmark::State& state) {
  // The build happens before the loop, so only encoding is timed. SkipWithError returns void,
  // which lets the skip and the return share one statement.
  auto tok = DeepSeekTokenizer::build(DeepSeekTokenizerVariant::V3);
  if (!tok) return state.SkipWithError(tok.error().to_text().c_str());
  const std::string& text = bench_text();
  for (auto _ : state) benchmark::DoNotOptimize(tok->encode_with_special_tokens(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeDeepSeekV3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeKimiK25(benchmark::State& state) {
  // Same shape as the DeepSeek case, on the same text, so the two byte rates compare directly.
  auto tok = KimiTokenizer::build(KimiTokenizerVariant::K25);
  if (!tok) return state.SkipWithError(tok.error().to_text().c_str());
  const std::string& text = bench_text();
  for (auto _ : state) benchmark::DoNotOptimize(tok->encode_with_special_tokens(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeKimiK25)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace druvo::tokenizers
