// Cutting text into pieces, without encoding them: each split pattern that has a
// hand-written scanner, run by the compiled pattern and by the scanner, over English
// prose, source code, CJK text and mixed text.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "base/regex.h"
#include "bpe/mixed_text.h"
#include "bpe/split_scanners.h"
#include "tokenizers/mixed_text.h"

namespace druvo::bpe {
namespace {

// 1 MiB, the size each corpus is grown to.
constexpr std::size_t kTextBytes = std::size_t{1} << 20;

// DRUVO_SPLIT_CORPUS=DIR replaces each text by DIR/<name>.txt (repeated to 1 MiB), so that
// the cutting can be timed on the texts of the Python benchmarks.
std::string corpus_file(const char* name) {
  // An unset or empty variable, or a file that cannot be read, gives an empty string, and the
  // caller then falls back to its built-in text.
  const char* dir = std::getenv("DRUVO_SPLIT_CORPUS");
  if (dir == nullptr || *dir == '\0') return {};
  std::ifstream in(std::filesystem::path(dir) / (std::string(name) + ".txt"), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string repeat_to_size(std::string text) {
  // An empty text returns at once, since appending it to itself would never grow it and the loop
  // below would not end.
  if (text.empty()) return text;
  const std::string unit = text;
  while (text.size() < kTextBytes) text += unit;
  // Cut on a character boundary: the scanners refuse a text that is not UTF-8.
  std::size_t cut = kTextBytes;
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // The loop above steps back over continuation bytes (10xxxxxx), so the cut lands on a lead byte
  // and the character there is dropped whole. For example, if a three-byte character starts at
  // 1048575, the text is cut to 1048575 bytes.
  return text.substr(0, cut);
}

// The license texts of the system, else prose in several languages.
const std::string& english() {
  static const std::string text = [] {
    if (std::string given = corpus_file("english"); !given.empty()) return repeat_to_size(std::move(given));
    std::string out;
    // With the error_code overload, a missing directory yields no entries instead of throwing.
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator("/usr/share/common-licenses", ec)) {
      if (e.is_regular_file(ec)) files.push_back(e.path());
    }
    // Directory order is unspecified, so sorting keeps the concatenated text the same from run to
    // run.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out += ss.str();
    }
    // With no license files found, the text is generated instead.
    if (out.empty()) out = tokenizers::testing::mixed_text(kTextBytes, {}, 7, false);
    return repeat_to_size(std::move(out));
  }();
  return text;
}

const std::string& code() {
  static const std::string text = [] {
    if (std::string given = corpus_file("code"); !given.empty()) return repeat_to_size(std::move(given));
    return repeat_to_size(toy::source_tree_text(kTextBytes));
  }();
  return text;
}

// Chinese and Japanese sentences with their punctuation, and now and then a number or a
// Latin word.
const std::string& cjk() {
  static const std::string text = [] {
    if (std::string given = corpus_file("cjk"); !given.empty()) return repeat_to_size(std::move(given));
    const std::string_view parts[] = {
        "東京は日本の首都です。", "人工知能の研究が進んでいる。", "你好，世界！", "今天的天气很好。",
        "我们在北京见面吧。", "「こんにちは」と彼は言った。", "データベースの設計について説明します。",
        "这是一个测试句子，", "2024年10月1日", "GPU", "，", "。", "\n",
    };
    // Parts are drawn with a fixed seed, so the text is the same on each run. It is not cut, and
    // may exceed 1 MiB by up to one part.
    std::mt19937 rng(3);
    std::string out;
    while (out.size() < kTextBytes) out += parts[rng() % std::size(parts)];
    return out;
  }();
  return text;
}

const std::string& mixed() {
  static const std::string text = [] {
    if (std::string given = corpus_file("mixed"); !given.empty()) return repeat_to_size(std::move(given));
    return tokenizers::testing::mixed_text(kTextBytes, {}, 20240611, true);
  }();
  return text;
}

void BM_SplitCompiled(benchmark::State& state, SplitScanner kind, const std::string& (*corpus)()) {
  const std::string& text = corpus();
  // The pattern is compiled once, outside the timed loop. A pattern that fails to compile skips
  // the benchmark and reports its error text.
  auto re = base::Regex::compile(split_scanner_pattern(kind));
  if (!re) {
    state.SkipWithError(re.error().to_text().c_str());
    return;
  }
  for (auto _ : state) {
    std::size_t pieces = 0;
    // Only matches are counted; passing the result and the count to DoNotOptimize keeps the scan
    // from being optimised away.
    auto r = re->for_each_match(text, [&](base::RegexMatch) { ++pieces; });
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_SplitScanner(benchmark::State& state, SplitScanner kind, const std::string& (*corpus)()) {
  const std::string& text = corpus();
  for (auto _ : state) {
    std::size_t pieces = 0;
    // The returned flag is kept live only so the call is not optimised away; it is not checked.
    const bool ok = for_each_scanned_piece(kind, text, [&](Piece) { ++pieces; });
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The o200k scanner, for comparison.
void BM_SplitO200kScanner(benchmark::State& state, const std::string& (*corpus)()) {
  const std::string& text = corpus();
  for (auto _ : state) {
    std::size_t pieces = 0;
    // A new scanner in each iteration starts from the beginning of the text. fill hands back up to
    // 64 pieces per call, and the loop ends when it returns 0.
    O200kScanner scanner(text);
    Piece batch[64];
    while (const std::size_t count = scanner.fill(batch, std::size(batch))) pieces += count;
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_SplitO200kScanner, english, &english)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SplitO200kScanner, code, &code)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SplitO200kScanner, cjk, &cjk)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SplitO200kScanner, mixed, &mixed)->Unit(benchmark::kMillisecond);

// For one scanner kind, registers the compiled pattern and the scanner side by side on each of the
// four corpora: eight benchmarks, named like qwen3_english.
#define DRUVO_SPLIT_BENCH(name, kind)                                                                  \
  BENCHMARK_CAPTURE(BM_SplitCompiled, name##_english, kind, &english)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_SplitScanner, name##_english, kind, &english)->Unit(benchmark::kMillisecond);  \
  BENCHMARK_CAPTURE(BM_SplitCompiled, name##_code, kind, &code)->Unit(benchmark::kMillisecond);       \
  BENCHMARK_CAPTURE(BM_SplitScanner, name##_code, kind, &code)->Unit(benchmark::kMillisecond);        \
  BENCHMARK_CAPTURE(BM_SplitCompiled, name##_cjk, kind, &cjk)->Unit(benchmark::kMillisecond);         \
  BENCHMARK_CAPTURE(BM_SplitScanner, name##_cjk, kind, &cjk)->Unit(benchmark::kMillisecond);          \
  BENCHMARK_CAPTURE(BM_SplitCompiled, name##_mixed, kind, &mixed)->Unit(benchmark::kMillisecond);     \
  BENCHMARK_CAPTURE(BM_SplitScanner, name##_mixed, kind, &mixed)->Unit(benchmark::kMillisecond)

// Five kinds, so forty benchmarks in all.
DRUVO_SPLIT_BENCH(qwen3, SplitScanner::kQwen3);
DRUVO_SPLIT_BENCH(glm, SplitScanner::kGlm);
DRUVO_SPLIT_BENCH(qwen35, SplitScanner::kQwen35);
DRUVO_SPLIT_BENCH(nemotron, SplitScanner::kNemotron);
DRUVO_SPLIT_BENCH(kimi, SplitScanner::kKimi);

}  // namespace
}  // namespace druvo::bpe
