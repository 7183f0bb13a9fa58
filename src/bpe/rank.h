#pragma once
// Ranks, the byte-string hash shared by the engine's maps, and the encoder map type.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace druvo::bpe {

// A token id: the token's rank in its vocabulary.
using Rank = std::uint32_t;

// "No rank": what a lookup yields for bytes that are no token. Compares larger than
// every real rank.
inline constexpr Rank kNoRank = 0xFFFFFFFFu;

// Fast non-cryptographic hash of a byte string: the length as one 64-bit chunk, then
// the bytes in little-endian chunks of 8, then at most one chunk each of 4, 2 and 1
// bytes, each folded in as state = (rotl(state, 5) ^ chunk) * K.
inline std::uint64_t hash_bytes(std::string_view bytes) noexcept {
  constexpr std::uint64_t kMul = 0x517cc1b727220a95ull;
  std::uint64_t state = 0;
  auto add = [&state](std::uint64_t chunk) { state = (std::rotl(state, 5) ^ chunk) * kMul; };
  const char* p = bytes.data();
  std::size_t len = bytes.size();
  add(static_cast<std::uint64_t>(len));
  while (len >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    add(v);
    p += 8;
    len -= 8;
  }
  if (len >= 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    add(v);
    p += 4;
    len -= 4;
  }
  if (len >= 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    add(v);
    p += 2;
    len -= 2;
  }
  if (len >= 1) {
    add(static_cast<std::uint8_t>(*p));
  }
  return state;
}

struct BytesHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view bytes) const noexcept { return hash_bytes(bytes); }
};

// The vocabulary as handed to the engine: token bytes to rank. Lookups accept
// std::string_view without building a string.
using EncoderMap = std::unordered_map<std::string, Rank, BytesHash, std::equal_to<>>;

}  // namespace druvo::bpe
