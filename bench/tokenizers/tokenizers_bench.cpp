// Throughput of the chat tokenizers. The Qwen 3 case also times the `tokenizers` package
// (Python) on the same text and reports `ratio_vs_tokenizers`: how many times faster
// this encoder is than the package (the goal is at least 3).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "tokenizers/deepseek_scanner.h"
#include "tokenizers/deepseek_tokenizer.h"
#include "tokenizers/fixed_encoder.h"
#include "tokenizers/mixed_text.h"
#include "tokenizers/public_encoder.h"

namespace druvo::tokenizers {
namespace {

// Starts at DRUVO_SOURCE_DIR made absolute and climbs one parent at a time, testing dir/relative
// at each level. For a source dir of /a/b it tries /a/b/x, then /a/x, then /x. It stops with
// nothing once a directory has no parent or is its own parent, as the filesystem root is.
std::optional<std::filesystem::path> find_in_ancestors(const std::filesystem::path& relative) {
  std::filesystem::path dir = std::filesystem::absolute(DRUVO_SOURCE_DIR);
  while (true) {
    auto candidate = dir / relative;
    if (std::filesystem::exists(candidate)) return candidate;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

// The function-local static builds the tokenizer once, on the first call, and every benchmark
// shares it. A failed build prints the error and aborts, because no Qwen 3 case can run without
// it.
const Qwen3Tokenizer& qwen3() {
  static const Qwen3Tokenizer tok = [] {
    auto r = build_qwen3_tokenizer();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().to_text().c_str());
      std::abort();
    }
    return std::move(*r);
  }();
  return tok;
}

// Keeps only the spelling of each special token and drops its id. The spellings go to mixed_text
// so that the corpus contains special tokens for encode_with_special_tokens to find.
std::vector<std::string> qwen3_spellings() {
  std::vector<std::string> spellings;
  for (const auto& [id, spelling] : qwen3_special_tokens()) spellings.push_back(spelling);
  return spellings;
}

// Mixed text with runs of random characters from many scripts.
const std::string& bench_text() {
  // 4 << 20 is 4,194,304, the size requested for the corpus. The static builds it once, and every
  // benchmark that calls this function shares it.
  static const std::string text = testing::mixed_text(4 << 20, qwen3_spellings());
  return text;
}

// Prose, code and numbers in several languages, without random runs.
const std::string& prose_text() {
  static const std::string text = testing::mixed_text(4 << 20, qwen3_spellings(), 7, false);
  return text;
}

// Seconds the `tokenizers` package takes for one encoding of `text`, best of three;
// nothing when the package or the reference definition is missing.
std::optional<double> tokenizers_package_seconds(const std::string& text) {
  // Returns early, before any temporary file is written, when no ancestor of the source directory
  // holds the reference definition.
  const auto reference = find_in_ancestors("shared/peers/qwen3.tokenizer.json.gz");
  if (!reference) return std::nullopt;
  // The text is written in binary mode so its bytes reach the script unchanged. The inner scope
  // closes the stream, flushing it before the script reads the file.
  const auto path = std::filesystem::temp_directory_path() / "druvo_tokenizers_bench.txt";
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  // The script receives the word time, the reference path, the text path and a repeat count of 3.
  // Each path is wrapped in single quotes for the shell.
  std::string command = "python3 '";
  command.append(DRUVO_SOURCE_DIR).append("/tests/python/tokenizers_reference.py' time '");
  command.append(reference->string()).append("' '").append(path.string()).append("' 3");
  std::optional<double> seconds;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    double value = 0;
    // Only a positive number read from the script's output counts. An unreadable or non-positive
    // result, or a failed popen, leaves the result empty. The temporary file is removed in every
    // case.
    if (std::fscanf(pipe, "%lf", &value) == 1 && value > 0) seconds = value;
    pclose(pipe);
  }
  std::filesystem::remove(path);
  return seconds;
}

void BM_Qwen3EncodeWithSpecialTokens(benchmark::State& state, const std::string& (*corpus)()) {
  const auto& tok = qwen3();
  const std::string& text = corpus();
  // The package is timed once, before the loop, so its run never falls inside a measured
  // iteration.
  const std::optional<double> peer = tokenizers_package_seconds(text);
  // 1e30 ensures the first iteration replaces it. After the loop it holds the fastest single
  // encoding.
  double best = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto ids = tok.encode_with_special_tokens(text);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(ids);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  if (peer) {
    state.counters["tokenizers_MB_per_s"] = static_cast<double>(text.size()) / *peer / 1e6;
    // Best time against best time: with the package at 0.9 s and this encoder at 0.3 s the ratio
    // is 3. With 4,194,304 bytes, tokenizers_MB_per_s is 4,194,304 / 0.9 / 1e6 ≈ 4.66.
    state.counters["ratio_vs_tokenizers"] = *peer / best;
  } else {
    state.SetLabel("tokenizers package not measured");
  }
}
// MinTime 2.0 keeps each case running for at least two seconds, so that the best-of-iterations
// time draws on several runs.
BENCHMARK_CAPTURE(BM_Qwen3EncodeWithSpecialTokens, mixed, &bench_text)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Qwen3EncodeWithSpecialTokens, prose, &prose_text)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Qwen3EncodeOrdinary(benchmark::State& state) {
  const auto& tok = qwen3();
  const std::string& text = bench_text();
  // Runs on the same mixed corpus, with no package comparison and no counters beyond bytes per
  // second.
  for (auto _ : state) benchmark::DoNotOptimize(tok.encode_ordinary(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Qwen3EncodeOrdinary)->Unit(benchmark::kMillisecond);

void BM_TokenByteLen(benchmark::State& state) {
  const auto& tok = qwen3();
  std::size_t sum = 0;
  for (auto _ : state) {
    // Each iteration walks ids 0 through 151642. sum keeps growing across iterations, and
    // DoNotOptimize on it keeps the calls from being dropped.
    for (TokenId id = 0; id < 151643; ++id) sum += tok.token_byte_len(id);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 151643);
}
BENCHMARK(BM_TokenByteLen);

void BM_SpecialMatcherScan(benchmark::State& state) {
  std::vector<std::string> spellings;
  for (const auto& [id, spelling] : qwen3_special_tokens()) spellings.push_back(spelling);
  // The matcher is built once, outside the timed loop, from the same special-token spellings.
  const auto matcher = build_special_token_matcher(spellings);
  const std::string& text = bench_text();
  for (auto _ : state) {
    std::size_t count = 0;
    std::size_t pos = 0;
    // Each search resumes at the end of the previous match, so the count covers non-overlapping
    // matches. The loop ends when find returns nothing.
    while (auto m = matcher->find(text, pos)) {
      ++count;
      pos = m->end;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SpecialMatcherScan)->Unit(benchmark::kMillisecond);

// The DeepSeek split of text without special tokens: the three pattern stages against
// the scanner that stands in for them, and the whole ordinary encoding.
const std::string& deepseek_mixed_text() {
  // The empty spelling list keeps special tokens out of the DeepSeek corpora.
  static const std::string text = testing::mixed_text(4 << 20, {});
  return text;
}

const std::string& deepseek_prose_text() {
  static const std::string text = testing::mixed_text(4 << 20, {}, 7, false);
  return text;
}

void BM_DeepSeekSplitStages(benchmark::State& state, const std::string& (*corpus)()) {
  const std::string& text = corpus();
  // The patterns are compiled outside the timed loop. A compile failure skips this case with the
  // error instead of aborting the whole run.
  const auto stages = compile_deepseek_split_patterns();
  if (!stages) {
    state.SkipWithError(stages.error().to_text().c_str());
    return;
  }
  for (auto _ : state) {
    auto pieces = deepseek_split(text, *stages);
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_DeepSeekSplitStages, mixed, &deepseek_mixed_text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeepSeekSplitStages, prose, &deepseek_prose_text)->Unit(benchmark::kMillisecond);

void BM_DeepSeekScan(benchmark::State& state, const std::string& (*corpus)()) {
  const std::string& text = corpus();
  for (auto _ : state) {
    // The vector is created inside the loop, so its allocations are timed. Its views point into
    // the static corpus, which outlives them.
    std::vector<std::string_view> pieces;
    deepseek_scan(text, pieces);
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_DeepSeekScan, mixed, &deepseek_mixed_text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeepSeekScan, prose, &deepseek_prose_text)->Unit(benchmark::kMillisecond);

void BM_DeepSeekEncodeOrdinary(benchmark::State& state, const std::string& (*corpus)()) {
  // Built once and shared by both captures. A failed build is kept as well, so both captures skip
  // with the same error.
  static const auto tok = DeepSeekTokenizer::build(DeepSeekTokenizerVariant::V3);
  if (!tok) {
    state.SkipWithError(tok.error().to_text().c_str());
    return;
  }
  const std::string& text = corpus();
  for (auto _ : state) {
    auto ids = tok->encode_ordinary(text);
    benchmark::DoNotOptimize(ids);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_DeepSeekEncodeOrdinary, mixed, &deepseek_mixed_text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeepSeekEncodeOrdinary, prose, &deepseek_prose_text)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace druvo::tokenizers

BENCHMARK_MAIN();

