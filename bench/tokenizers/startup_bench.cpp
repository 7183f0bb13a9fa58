// The first build of one family's tokenizer in a fresh process: wall time and resident
// memory added, as bench/tokenizer_startup_bench.py measures them from Python but without
// the interpreter, so that a profiler sees the build alone.
//
//   druvo_startup_bench FAMILY [--repeat N]
//
// FAMILY: o200k, harmony, qwen3, qwen35, nemotron3, glm, deepseek, kimi. With --repeat,
// the build runs N times in the process and the time of each is printed (the first is the
// one the goal is about; later ones show the cost without first-touch page faults).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "tokenizers/deepseek_tokenizer.h"
#include "tokenizers/fixed_encoder.h"
#include "tokenizers/kimi_tokenizer.h"
#include "tokenizers/public_encoder.h"

namespace {

using namespace druvo::tokenizers;

long resident_bytes() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

std::string o200k_text() {
  std::ifstream in(std::string(DRUVO_SOURCE_DIR) + "/python/druvo_renderers/data/o200k_base.tiktoken",
                   std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

template <class R>
bool ok(const R& r) {
  if (!r) std::fprintf(stderr, "build failed: %s\n", r.error().to_text().c_str());
  return r.has_value();
}

bool build(std::string_view family, const std::string& o200k) {
  if (family == "o200k") return ok(PublicCoreBPEEncoder::from_o200k_ranks(o200k));
  if (family == "harmony") return ok(HarmonyTokenizer::from_o200k_ranks(o200k));
  if (family == "qwen3") return ok(build_qwen3_tokenizer());
  if (family == "qwen35") return ok(build_embedded_qwen35_tokenizer());
  if (family == "nemotron3") return ok(build_embedded_nemotron3_tokenizer());
  if (family == "glm") return ok(build_embedded_glm_tokenizer());
  if (family == "deepseek") return ok(DeepSeekTokenizer::build(DeepSeekTokenizerVariant::V3));
  if (family == "kimi") return ok(KimiTokenizer::build(KimiTokenizerVariant::K25));
  std::fprintf(stderr, "unknown family %.*s\n", static_cast<int>(family.size()), family.data());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FAMILY [--repeat N]\n", argv[0]);
    return 2;
  }
  const std::string_view family = argv[1];
  int repeat = 1;
  if (argc >= 4 && std::string_view(argv[2]) == "--repeat") repeat = std::atoi(argv[3]);
  // The o200k text is a file the package ships; reading it is not part of the build.
  const std::string o200k = family == "o200k" || family == "harmony" ? o200k_text() : std::string();
  for (int i = 0; i < repeat; ++i) {
    const long before = resident_bytes();
    const auto start = std::chrono::steady_clock::now();
    if (!build(family, o200k)) return 1;
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("%.*s build %d: %.1f ms, %.1f MB added\n", static_cast<int>(family.size()), family.data(), i + 1,
                took.count(), (resident_bytes() - before) / 1e6);
  }
  return 0;
}
