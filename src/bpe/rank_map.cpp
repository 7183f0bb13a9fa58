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
  std::size_t longer = 0;
  for (const auto& [bytes, rank] : encoder) {
    longer += bytes.size() == 1 || bytes.size() == 2 ? 0 : 1;
  }
  map.rest_.reserve(longer);
  // The hot table: the lowest ranks among the longer tokens.
  std::vector<std::pair<Rank, std::string_view>> lowest;
  lowest.reserve(longer);
  for (const auto& [bytes, rank] : encoder) {
    if (bytes.size() != 1 && bytes.size() != 2 && rank != kNoRank) lowest.emplace_back(rank, bytes);
  }
  if (lowest.size() > kHotTokens) {
    std::nth_element(lowest.begin(), lowest.begin() + kHotTokens, lowest.end());
    lowest.resize(kHotTokens);
  }
  map.hot_.reserve(lowest.size());
  for (const auto& [rank, bytes] : lowest) map.hot_.insert(bytes, rank);
  for (const auto& [bytes, rank] : encoder) {
    if (bytes.size() == 1) {
      map.one_byte_[static_cast<std::uint8_t>(bytes[0])] = rank;
    } else if (bytes.size() == 2) {
      map.two_byte_[(static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[0])) << 8) |
                    static_cast<std::uint8_t>(bytes[1])] = rank;
    } else {
      map.rest_.insert(bytes, rank);
    }
  }
  return map;
}

std::string RankMap::debug() const { return fmt::format("RankMap(rest={})", rest_.size()); }

}  // namespace druvo::bpe
