#pragma once
// Data shared by the BPE benchmarks: the o200k vocabulary, loaded once, and text made
// of its word tokens.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bpe/rank.h"
#include "bpe/rank_map.h"
#include "bpe/vocab_file.h"

namespace druvo::bpe::bench {

inline const EncoderMap& o200k() {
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

inline const RankMap& o200k_rank_map() {
  static const RankMap m = RankMap::from_encoder(o200k());
  return m;
}

// Words glued from one to three lowercase word tokens of the vocabulary, each word
// with a leading space, as a pre-tokeniser would cut them. Deterministic.
inline std::vector<std::string> word_pieces(std::size_t count) {
  std::vector<std::string> stems;
  for (const auto& [bytes, rank] : o200k()) {
    if (rank < 30000 && bytes.size() >= 2 &&
        bytes.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos) {
      stems.push_back(bytes);
    }
  }
  std::sort(stems.begin(), stems.end());
  std::mt19937 rng(1234);
  std::vector<std::string> words;
  while (words.size() < count) {
    std::string w = " ";
    const int parts = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < parts; ++k) w += stems[rng() % stems.size()];
    words.push_back(std::move(w));
  }
  return words;
}

// `n` bytes of such words, spaces included, to be merged as one piece.
inline std::string long_piece(std::size_t n) {
  std::string s;
  for (const auto& w : word_pieces(n / 4 + 16)) {
    s += w;
    if (s.size() >= n) break;
  }
  s.resize(n);
  return s;
}

}  // namespace druvo::bpe::bench
