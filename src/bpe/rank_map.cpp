#include "bpe/rank_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace druvo::bpe {

RankMap RankMap::from_encoder(const EncoderMap& encoder) {
  RankMap map;
  map.one_byte_.fill(kNoRank);
  map.two_byte_ = std::make_unique_for_overwrite<Rank[]>(65536);
  std::fill_n(map.two_byte_.get(), 65536, kNoRank);
  // The longer tokens, the lowest ranks first in the hot table; the shorter ones all go
  // there too.
  std::vector<std::pair<Rank, std::string_view>> longer;
  std::vector<std::pair<Rank, std::string_view>> shorter;
  for (const auto& [bytes, rank] : encoder) {
    if (bytes.size() == 1) {
      map.one_byte_[static_cast<std::uint8_t>(bytes[0])] = rank;
      shorter.emplace_back(rank, bytes);
    } else if (bytes.size() == 2) {
      map.two_byte_[(static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[0])) << 8) |
                    static_cast<std::uint8_t>(bytes[1])] = rank;
      shorter.emplace_back(rank, bytes);
    } else {
      longer.emplace_back(rank, bytes);
    }
  }
  // In rank order: a table probed linearly finds the keys inserted first where their hash
  // points, and the lowest ranks are the tokens running text uses most. Ranks are
  // distinct in a vocabulary an engine takes, and then, when they are not too sparse,
  // placed by rank in one pass.
  Rank max_rank = 0;
  for (const auto& entry : longer) max_rank = std::max(max_rank, entry.first);
  if (!longer.empty() && std::size_t{max_rank} < 4 * longer.size() + 1024) {
    std::vector<std::string_view> by_rank(std::size_t{max_rank} + 1);
    std::vector<bool> present(std::size_t{max_rank} + 1, false);
    bool distinct = true;
    for (const auto& [rank, bytes] : longer) {
      distinct = distinct && !present[rank];
      present[rank] = true;
      by_rank[rank] = bytes;
    }
    if (distinct) {
      std::size_t i = 0;
      for (std::size_t r = 0; r <= max_rank; ++r) {
        if (present[r]) longer[i++] = {static_cast<Rank>(r), by_rank[r]};
      }
    } else {
      std::sort(longer.begin(), longer.end());
    }
  } else {
    std::sort(longer.begin(), longer.end());
  }
  const std::size_t hot = std::min(longer.size(), kHotTokens);
  std::sort(shorter.begin(), shorter.end());
  map.hot_.reserve(hot + shorter.size());
  map.rest_.allow_dense_load();
  map.rest_.reserve(longer.size() - hot);
  // The hot table's tokens in rank order (both lists are), so that the lowest ranks of
  // every length sit where their hash points.
  std::size_t s = 0;
  for (std::size_t i = 0; i < longer.size(); ++i) {
    if (i < hot) {
      for (; s < shorter.size() && shorter[s].first <= longer[i].first; ++s) {
        map.hot_.insert(shorter[s].second, shorter[s].first);
      }
    }
    (i < hot ? map.hot_ : map.rest_).insert(longer[i].second, longer[i].first);
  }
  for (; s < shorter.size(); ++s) map.hot_.insert(shorter[s].second, shorter[s].first);
  map.hot_short_ = shorter.size();
  map.build_filters();
  return map;
}

std::optional<RankMap> RankMap::from_rank_list(std::string_view arena, std::span<const std::uint32_t> starts,
                                               Rank first_rank) {
  RankMap map;
  map.one_byte_.fill(kNoRank);
  map.two_byte_ = std::make_unique_for_overwrite<Rank[]>(65536);
  std::fill_n(map.two_byte_.get(), 65536, kNoRank);
  const std::size_t n = starts.empty() ? 0 : starts.size() - 1;
  if (std::uint64_t{first_rank} + n > kNoRank) return std::nullopt;
  std::size_t longer = 0;
  for (std::size_t i = 0; i < n; ++i) {
    longer += starts[i + 1] - starts[i] != 1 && starts[i + 1] - starts[i] != 2;
  }
  // The tokens come by rank, so the first kHotTokens longer ones are the lowest ranks.
  const std::size_t hot = std::min(longer, kHotTokens);
  map.hot_short_ = n - longer;
  map.hot_.reserve(hot + map.hot_short_);
  map.rest_.allow_dense_load();
  map.rest_.reserve(longer - hot);
  std::size_t placed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view bytes = arena.substr(starts[i], starts[i + 1] - starts[i]);
    const Rank rank = first_rank + static_cast<Rank>(i);
    Rank* slot = nullptr;
    if (bytes.size() == 1) {
      slot = &map.one_byte_[static_cast<std::uint8_t>(bytes[0])];
    } else if (bytes.size() == 2) {
      slot = &map.two_byte_[(static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[0])) << 8) |
                            static_cast<std::uint8_t>(bytes[1])];
    }
    if (slot != nullptr) {
      if (*slot != kNoRank) return std::nullopt;
      *slot = rank;
      map.hot_.insert(bytes, rank);
      continue;
    }
    // A token equal to an earlier one is refused by the table that holds that one.
    const bool is_hot = placed++ < hot;
    if ((!is_hot && map.hot_.find(bytes) != kNoRank) || !(is_hot ? map.hot_ : map.rest_).insert(bytes, rank)) {
      return std::nullopt;
    }
  }
  map.build_filters();
  return map;
}

void RankMap::build_filters() {
  // Most lookups that reach the second table are of pieces that are no token; so are many
  // of the first table's that are not of whole pieces (the spans a merge asks about), for
  // which the filter saves reading a slot at random in a table of megabytes. The lookups of
  // whole pieces (HotFinder), which mostly find their token, read the slot directly.
  hot_.build_filter();
  rest_.build_filter();
}

std::string RankMap::debug() const { return fmt::format("RankMap(rest={})", rest_size()); }

}  // namespace druvo::bpe
