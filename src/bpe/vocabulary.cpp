/*
 * Builds a rank-list Vocabulary only once RankMap::from_rank_list has accepted the arena and
 * starts, and turns either form back into an encoder map.
 */
#include "bpe/vocabulary.h"

namespace druvo::bpe {

std::optional<Vocabulary> Vocabulary::from_rank_list(std::string arena, std::vector<std::uint32_t> starts,
                                                     Rank first_rank) {
  if (starts.size() <= 1) return Vocabulary();
  // The rank map is built from the arena and starts before they are moved into v, and a failure
  // here leaves no Vocabulary.
  auto rank_map = RankMap::from_rank_list(arena, starts, first_rank);
  if (!rank_map) return std::nullopt;
  Vocabulary v;
  v.arena_ = std::move(arena);
  v.starts_ = std::move(starts);
  v.first_rank_ = first_rank;
  v.rank_map_.emplace(std::move(*rank_map));
  return v;
}

EncoderMap Vocabulary::to_map() && {
  if (!is_rank_list()) return std::move(map_);
  EncoderMap map;
  map.reserve(size());
  for_each([&map](std::string_view bytes, Rank rank) { map.emplace(bytes, rank); });
  return map;
}

}  // namespace druvo::bpe
