// The core BPE engine over the o200k vocabulary: encoding prose, code, CJK and mixed
// Unicode text through the scanner and through a compiled split pattern, encoding with
// special tokens, decoding, and building the engine.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bpe/core_bpe.h"
#include "bpe/scanner.h"
#include "bpe/vocab_file.h"

namespace druvo::bpe::bench {
namespace {

// Exits with status 2 when the vocabulary file is not found, so no benchmark runs on an empty
// vocabulary. It is loaded once.
const EncoderMap& o200k() {
  static const EncoderMap v = [] {
    auto path = toy::find_vocab_file("o200k_base.tiktoken");
    if (!path) {
      std::fprintf(stderr, "o200k_base.tiktoken not found; set DRUVO_VOCAB_DIR\n");
      std::exit(2);
    }
    return toy::load_rank_text(*path);
  }();
  return v;
}

// Returns a fresh map on each call, so the many-specials benchmark can extend its own copy.
SpecialTokensMap o200k_specials() { return {{"<|endoftext|>", 199999}, {"<|endofprompt|>", 200018}}; }

// A failed build prints its error and exits, so the static engines below are always built.
CoreBPE make_engine(std::string_view pattern) {
  auto e = CoreBPE::new_(o200k(), o200k_specials(), pattern);
  if (!e) {
    std::fprintf(stderr, "%s\n", e.error().to_text().c_str());
    std::exit(2);
  }
  return std::move(*e);
}

const CoreBPE& scanner_engine() {
  static const CoreBPE e = make_engine(kO200kPattern);
  return e;
}

// The same pattern in a form that is compiled rather than served by the scanner.
const CoreBPE& regex_engine() {
  // The non-capturing group leaves the matches unchanged, while the pattern text no longer equals
  // kO200kPattern.
  static const CoreBPE e = make_engine("(?:" + std::string(kO200kPattern) + ")");
  return e;
}

// About `size` bytes of installed prose (license texts), repeated as needed.
std::string prose(std::size_t size) {
  std::string all;
  std::error_code ec;
  // With the error_code overload, a missing directory gives no entries, and the fallback sentence
  // below is used instead.
  for (const auto& entry : std::filesystem::directory_iterator("/usr/share/common-licenses", ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  if (all.empty()) all = "The quick brown fox jumps over the lazy dog. It's a test of plain prose.\n";
  // Repeats the gathered text until it reaches size, then cuts it to size bytes.
  std::string out;
  while (out.size() < size) out += all;
  out.resize(size);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  return out;
}

// Writes a code point as one to four UTF-8 bytes, chosen by its range. For example, 0x4E00 becomes
// 0xE4 0xB8 0x80, that is 0xE0 | 0x4, then 0x80 | 0x38, then 0x80 | 0x00.
void append_utf8(std::string& s, char32_t cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string code(std::size_t size) {
  static const char* lines[] = {
      "int main(int argc, char** argv) {\n", "    for (std::size_t i = 0; i < n; ++i) {\n",
      "        total += values[i] * 0.5f;\n", "    }\n", "    return EXIT_SUCCESS;\n", "}\n\n",
      "def encode(self, text: str) -> list[int]:\n", "        return [self.ranks[p] for p in pieces]\n",
      "    # TODO: handle the empty case\n", "\tif (x != NULL && y->next) { free(x); }\n",
  };
  // Whole lines are drawn with a fixed seed, so the text is the same on each run and can exceed
  // size by up to one line.
  std::mt19937 rng(7);
  std::string out;
  while (out.size() < size) out += lines[rng() % std::size(lines)];
  return out;
}

std::string cjk(std::size_t size) {
  std::mt19937 rng(11);
  std::string out;
  while (out.size() < size) {
    // Each run holds 2 to 21 characters from one range; the modulus keeps them below its upper
    // bound. About one time in three, five more from a second range follow.
    const int n = 2 + static_cast<int>(rng() % 20);
    for (int i = 0; i < n; ++i) append_utf8(out, 0x4E00 + rng() % (0x9FA5 - 0x4E00));
    if (rng() % 3 == 0) {
      for (int i = 0; i < 5; ++i) append_utf8(out, 0x3041 + rng() % 0x55);
    }
    // Then comes one of two three-byte marks, the first of them one time in four.
    out += rng() % 4 == 0 ? "\xE3\x80\x82" : "\xEF\xBC\x8C";
  }
  return out;
}

std::string unicode_words(std::size_t size) {
  static const std::pair<char32_t, char32_t> scripts[] = {
      {0x61, 0x7A}, {0xE0, 0xFF}, {0x3B1, 0x3C9}, {0x430, 0x44F}, {0x627, 0x64A}, {0x905, 0x939}, {0xE01, 0xE30},
  };
  std::mt19937 rng(13);
  std::string out;
  while (out.size() < size) {
    // Each word holds 1 to 10 code points from one inclusive range, picked among seven, followed
    // by a space or, one time in eight, a comma and a space.
    const auto [lo, hi] = scripts[rng() % std::size(scripts)];
    const int n = 1 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) append_utf8(out, lo + rng() % (hi - lo + 1));
    out += rng() % 8 == 0 ? ", " : " ";
  }
  return out;
}

constexpr std::size_t kTextSize = 1 << 20;

const std::string& text_of(int kind) {
  // All four texts are built together on the first call for any kind, so the first benchmark to
  // ask pays for all four. The index 0 to 3 follows kKindNames.
  static const std::string texts[] = {prose(kTextSize), code(kTextSize), cjk(kTextSize), unicode_words(kTextSize)};
  return texts[kind];
}

const char* const kKindNames[] = {"prose", "code", "cjk", "unicode"};

void BM_EncodeOrdinary(benchmark::State& state, const CoreBPE& (*engine)()) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  const CoreBPE& e = engine();
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto ids = e.encode_ordinary(text);
    // tokens keeps the count from the last iteration.
    tokens = ids->size();
    benchmark::DoNotOptimize(ids);
  }
  state.SetLabel(kKindNames[state.range(0)]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}

void BM_EncodeOrdinaryScanner(benchmark::State& state) { BM_EncodeOrdinary(state, scanner_engine); }
void BM_EncodeOrdinaryRegex(benchmark::State& state) { BM_EncodeOrdinary(state, regex_engine); }
// DenseRange(0, 3) runs each of the four texts, labelled by kKindNames.
BENCHMARK(BM_EncodeOrdinaryScanner)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeOrdinaryRegex)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Prose with a special token every few kilobytes.
void BM_EncodeWithSpecialTokens(benchmark::State& state) {
  static const std::string text = [] {
    std::string p = prose(kTextSize), out;
    // One special token follows every 4096 bytes of prose: 256 of them over 1 MiB.
    for (std::size_t i = 0; i < p.size(); i += 4096) out += p.substr(i, 4096) + "<|endoftext|>";
    return out;
  }();
  const CoreBPE& e = scanner_engine();
  for (auto _ : state) {
    auto ids = e.encode_with_special_tokens(text);
    benchmark::DoNotOptimize(ids);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeWithSpecialTokens)->Unit(benchmark::kMillisecond);

// The same text with 2 or 1,283 special tokens in the vocabulary (the placeholders share
// long prefixes with each other and with "<|endoftext|>"): the special-token search takes
// one pass over the text whatever their number.
void BM_EncodeWithManySpecialTokens(benchmark::State& state) {
  static const std::string text = [] {
    std::string p = prose(kTextSize), out;
    for (std::size_t i = 0; i < p.size(); i += 4096) out += p.substr(i, 4096) + "<|endoftext|><|place_holder_7|>";
    return out;
  }();
  const auto count = static_cast<std::size_t>(state.range(0));
  SpecialTokensMap specials = o200k_specials();
  // Adds placeholders numbered from 0, with ranks from 200019, until the map holds count entries.
  // With 2, none are added; with 1283 there are 1281, up to place_holder_1280, so the
  // place_holder_7 in the text is a special token only in the larger run.
  for (std::size_t i = 0; specials.size() < count; ++i) {
    specials.emplace(fmt::format("<|place_holder_{}|>", i), static_cast<Rank>(200019 + i));
  }
  // The engine is built outside the timed loop, so only encoding is timed.
  auto built = CoreBPE::new_(o200k(), std::move(specials), kO200kPattern);
  if (!built) return state.SkipWithError(built.error().to_text().c_str());
  for (auto _ : state) {
    auto ids = built->encode_with_special_tokens(text);
    benchmark::DoNotOptimize(ids);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeWithManySpecialTokens)->Arg(2)->Arg(1283)->Unit(benchmark::kMillisecond);

void BM_DecodeBytes(benchmark::State& state) {
  const CoreBPE& e = scanner_engine();
  // The prose is encoded once, before timing; items processed counts the token ids decoded.
  const auto ids = *e.encode_ordinary(text_of(0));
  for (auto _ : state) {
    auto bytes = e.decode_bytes(ids);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ids.size()));
}
BENCHMARK(BM_DecodeBytes)->Unit(benchmark::kMillisecond);

// Loads the vocabulary before the loop, so reading the file stays outside each timed build.
void BM_Build(benchmark::State& state) {
  (void)o200k();
  for (auto _ : state) {
    auto e = CoreBPE::new_(o200k(), o200k_specials(), kO200kPattern);
    benchmark::DoNotOptimize(e);
  }
}
// Runs three fixed builds.
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace druvo::bpe::bench
