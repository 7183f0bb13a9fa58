#pragma once
// A small reader of the published vocabularies (rank text: base64 token, a space, the
// rank, one per line) for tests and benchmarks, and a finder of their files.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/rank.h"

namespace druvo::bpe::toy {

inline std::optional<std::string> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The rank files of the four published vocabularies that the tests over each of them take.
inline constexpr const char* kPublishedRankFiles[] = {"o200k_base.tiktoken", "qwen3.tiktoken", "deepseek_v3.tiktoken",
                                                      "nemotron3.tiktoken"};

// The name of a test over a rank file: the file's name up to its first dot.
inline std::string rank_file_test_name(std::string_view file) { return std::string(file.substr(0, file.find('.'))); }

// The path of a published vocabulary file: $DRUVO_VOCAB_DIR, then data/vocab in the
// source tree, then the package data (o200k), then the shared vocabulary folder next to it.
inline std::optional<std::filesystem::path> find_vocab_file(const std::string& name) {
  std::vector<std::filesystem::path> dirs;
  if (const char* env = std::getenv("DRUVO_VOCAB_DIR")) dirs.emplace_back(env);
#ifdef DRUVO_SOURCE_DIR
  dirs.emplace_back(std::filesystem::path(DRUVO_SOURCE_DIR) / "data" / "vocab");
  dirs.emplace_back(std::filesystem::path(DRUVO_SOURCE_DIR) / "python" / "druvo_renderers" / "data");
  dirs.emplace_back(std::filesystem::path(DRUVO_SOURCE_DIR) / ".." / "shared" / "vocab");
  dirs.emplace_back(std::filesystem::path(DRUVO_SOURCE_DIR) / ".." / ".." / "shared" / "vocab");
#endif
  for (const auto& d : dirs) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(d / name, ec)) return d / name;
  }
  return std::nullopt;
}

// Token bytes to rank; empty on a read or format error.
inline EncoderMap load_rank_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EncoderMap v;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto space = line.find(' ');
    if (space == std::string::npos) return {};
    auto bytes = decode_base64(std::string_view(line).substr(0, space));
    if (!bytes) return {};
    v.emplace(std::move(*bytes), static_cast<Rank>(std::stoul(line.substr(space + 1))));
  }
  return v;
}

}  // namespace druvo::bpe::toy
