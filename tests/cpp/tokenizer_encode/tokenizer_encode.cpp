// druvo_tokenizer_encode TOKENIZER MODE INPUT OUTPUT
//
// Encodes the bytes of INPUT with the process-wide tokenizer TOKENIZER (deepseek_v3,
// deepseek_r1, deepseek_v31, deepseek_v4, deepseek_v41, kimi_k2_base,
// kimi_k2_thinking, kimi_k25, glm, qwen3, qwen35, nemotron3) and writes the ids to
// OUTPUT as unsigned 32-bit little-endian numbers. MODE is "special" (special-token
// spellings become their ids) or "ordinary". Exit status: 0 on success, 1 on a build or
// encoding error, 2 on bad arguments.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "tokenizers/cells.h"

namespace {

using druvo::base::StatusOr;
using druvo::tokenizers::SharedTokenizer;

// Turns a getter's StatusOr of a tokenizer pointer into a StatusOr<SharedTokenizer>, moving an
// error through unchanged.
template <class Getter>
StatusOr<SharedTokenizer> shared(Getter getter) {
  auto got = getter();
  if (!got) return std::unexpected(std::move(got.error()));
  return SharedTokenizer(*got);
}

struct Named {
  std::string_view name;
  // A plain function pointer lets the table be constexpr. The capture-free lambdas below convert
  // to it.
  StatusOr<SharedTokenizer> (*get)();
};

constexpr Named kTokenizers[] = {
    {"deepseek_v3", [] { return shared(druvo::tokenizers::deepseek_v3_tokenizer); }},
    {"deepseek_r1", [] { return shared(druvo::tokenizers::deepseek_r1_tokenizer); }},
    {"deepseek_v31", [] { return shared(druvo::tokenizers::deepseek_v31_tokenizer); }},
    {"deepseek_v4", [] { return shared(druvo::tokenizers::deepseek_v4_tokenizer); }},
    {"deepseek_v41", [] { return shared(druvo::tokenizers::deepseek_v41_tokenizer); }},
    {"kimi_k2_base", [] { return shared(druvo::tokenizers::kimi_k2_base_tokenizer); }},
    {"kimi_k2_thinking", [] { return shared(druvo::tokenizers::kimi_k2_thinking_tokenizer); }},
    {"kimi_k25", [] { return shared(druvo::tokenizers::kimi_k25_tokenizer); }},
    {"glm", [] { return shared(druvo::tokenizers::glm_tokenizer); }},
    {"qwen3", [] { return shared(druvo::tokenizers::qwen3_tokenizer); }},
    {"qwen35", [] { return shared(druvo::tokenizers::qwen35_tokenizer); }},
    {"nemotron3", [] { return shared(druvo::tokenizers::nemotron3_tokenizer); }},
};

}  // namespace

int main(int argc, char** argv) {
  // Arguments are checked before any file is opened; bad ones exit with 2.
  if (argc != 5 || (std::strcmp(argv[2], "special") != 0 && std::strcmp(argv[2], "ordinary") != 0)) {
    std::fprintf(stderr, "usage: %s TOKENIZER special|ordinary INPUT OUTPUT\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[3]);
    return 2;
  }
  // Reads the whole input as raw bytes; binary mode keeps line endings as they are.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  const Named* named = nullptr;
  for (const Named& n : kTokenizers) {
    // The scan does not stop early. The table names are distinct, so at most one entry matches.
    if (n.name == argv[1]) named = &n;
  }
  if (named == nullptr) {
    std::fprintf(stderr, "unknown tokenizer %s\n", argv[1]);
    return 2;
  }
  // The tokenizer is built only after the input was read and the name found. A build failure exits
  // with 1.
  auto tok = named->get();
  if (!tok) {
    std::fprintf(stderr, "%s\n", tok.error().to_text().c_str());
    return 1;
  }
  const bool special = std::strcmp(argv[2], "special") == 0;
  auto ids = special ? (*tok)->encode_with_special_tokens(text) : (*tok)->encode_ordinary(text);
  if (!ids) {
    std::fprintf(stderr, "%s\n", ids.error().to_text().c_str());
    return 1;
  }
  std::string raw;
  raw.reserve(ids->size() * 4);
  for (auto id : *ids) {
    // Writes the low byte first, so id 258 becomes the bytes 02 01 00 00. Only the low 32 bits of
    // each id are written.
    for (int shift = 0; shift < 32; shift += 8) raw.push_back(static_cast<char>((id >> shift) & 0xFF));
  }
  std::ofstream out(argv[4], std::ios::binary);
  out.write(raw.data(), static_cast<std::streamsize>(raw.size()));
  // One check covers both a failed open and a failed write, because writing to a stream that
  // failed to open leaves it in a failed state.
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[4]);
    return 1;
  }
  return 0;
}
