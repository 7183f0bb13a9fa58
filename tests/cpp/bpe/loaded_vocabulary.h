#pragma once
// A published vocabulary loaded for the tests over the backtracking encoder: its ranks,
// its tokens by rank and its encoder.
#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bpe/backtrack_bpe.h"
#include "bpe/rank_map.h"
#include "bpe/vocab_file.h"

namespace druvo::bpe::toy {

struct LoadedVocabulary {
  EncoderMap encoder;
  std::optional<RankMap> ranks;
  std::vector<std::string_view> by_rank;
  std::optional<BacktrackBpe> bpe;
};

// Null when the file is not found.
inline std::unique_ptr<LoadedVocabulary> load_vocabulary(const char* name) {
  const auto path = find_vocab_file(name);
  if (!path.has_value()) return nullptr;
  auto v = std::make_unique<LoadedVocabulary>();
  v->encoder = load_rank_text(*path);
  v->ranks = RankMap::from_encoder(v->encoder);
  // A rank that no entry holds (special ids, the vocabulary's duplicates) stays an empty
  // token.
  Rank top = 0;
  for (const auto& [bytes, rank] : v->encoder) top = std::max(top, rank);
  v->by_rank.resize(std::size_t{top} + 1);
  for (const auto& [bytes, rank] : v->encoder) v->by_rank[rank] = bytes;
  v->bpe = BacktrackBpe::from_tokens(std::span<const std::string_view>(v->by_rank), *v->ranks);
  return v;
}

}  // namespace druvo::bpe::toy
