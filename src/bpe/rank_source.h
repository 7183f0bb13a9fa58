#pragma once
// The two rank sources of the merges, behind one compile-time interface: the plain
// encoder map and the RankMap. All three lookups yield kNoRank for "no token".
#include <cstdint>
#include <string_view>

#include "bpe/rank.h"
#include "bpe/rank_map.h"

namespace druvo::bpe::detail {

class EncoderRanks {
 public:
  explicit EncoderRanks(const EncoderMap& map) : map_(map) {}
  Rank one(const char* p) const { return span(std::string_view(p, 1)); }
  Rank two(const char* p) const { return span(std::string_view(p, 2)); }
  Rank span(std::string_view bytes) const {
    auto it = map_.find(bytes);
    return it == map_.end() ? kNoRank : it->second;
  }

 private:
  const EncoderMap& map_;
};

class RankMapRanks {
 public:
  explicit RankMapRanks(const RankMap& map) : map_(map) {}
  Rank one(const char* p) const { return map_.one_byte_rank(static_cast<std::uint8_t>(p[0])); }
  Rank two(const char* p) const {
    return map_.two_byte_rank(static_cast<std::uint8_t>(p[0]), static_cast<std::uint8_t>(p[1]));
  }
  Rank span(std::string_view bytes) const { return map_.rank_of(bytes); }

 private:
  const RankMap& map_;
};

}  // namespace druvo::bpe::detail
