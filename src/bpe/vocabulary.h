#pragma once
// Vocabulary: the ordinary tokens handed to the engine, in one of two forms.
//
//   - A rank list: distinct tokens in rank order, the ranks running first_rank,
//     first_rank + 1, ... without a gap, their bytes one after the other in one arena.
//     This is what a rank text whose lines ascend one rank at a time reads to (every
//     vocabulary the module carries). The rank map of the tokens comes with it: building
//     it is how the tokens are found to be distinct. The engine adopts the arena as its
//     decoder and the rank map as its own, and makes no encoder map unless asked for one.
//   - An encoder map (token bytes to rank), for any other vocabulary.
//
// Both forms of the same entries give the engine the same tables and the same results.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bpe/rank.h"
#include "bpe/rank_map.h"

namespace druvo::bpe {

class Vocabulary {
 public:
  // An empty encoder map.
  Vocabulary() = default;
  explicit Vocabulary(EncoderMap map) : map_(std::move(map)) {}

  // The rank list of tokens t_0 ... t_{n-1}, t_i of rank first_rank + i and with the bytes
  // arena[starts[i], starts[i + 1]); `starts` has n + 1 entries, the first 0 and the last
  // the arena's size. Nothing when the tokens are not distinct or not all of them have a
  // rank below 0xFFFFFFFF; a list of no tokens gives the empty map.
  static std::optional<Vocabulary> from_rank_list(std::string arena, std::vector<std::uint32_t> starts,
                                                  Rank first_rank);

  bool is_rank_list() const noexcept { return rank_map_.has_value(); }
  // The number of entries (distinct tokens).
  std::size_t size() const noexcept { return is_rank_list() ? starts_.size() - 1 : map_.size(); }
  bool empty() const noexcept { return size() == 0; }

  // Calls f(bytes, rank) for every entry: in rank order for a rank list, in the map's
  // order otherwise.
  template <class F>
  void for_each(F&& f) const {
    if (!is_rank_list()) {
      for (const auto& [bytes, rank] : map_) f(std::string_view(bytes), rank);
      return;
    }
    for (std::size_t i = 0; i + 1 < starts_.size(); ++i) {
      f(std::string_view(arena_).substr(starts_[i], starts_[i + 1] - starts_[i]), first_rank_ + static_cast<Rank>(i));
    }
  }

  // The encoder map of the entries: the map itself, or one made from the rank list.
  EncoderMap to_map() &&;

  // The parts of a rank list, for the engine that adopts them; only for a rank list.
  Rank first_rank() const noexcept { return first_rank_; }
  std::string take_arena() && { return std::move(arena_); }
  std::vector<std::uint32_t> take_starts() && { return std::move(starts_); }
  RankMap take_rank_map() && { return std::move(*rank_map_); }

 private:
  EncoderMap map_;
  std::string arena_;
  std::vector<std::uint32_t> starts_;
  Rank first_rank_ = 0;
  std::optional<RankMap> rank_map_;  // present exactly for a rank list
};

}  // namespace druvo::bpe
