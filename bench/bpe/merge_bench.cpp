// The classic and the adaptive merge over the o200k vocabulary: word-sized pieces, and
// single long pieces from 4 KiB to 64 KiB (the fitted complexity shows the growth).
#include <benchmark/benchmark.h>

#include "bench_data.h"
#include "bpe/adaptive_bpe.h"
#include "bpe/byte_pair_merge.h"

namespace druvo::bpe::bench {
namespace {

// Words that are not tokens themselves: the pieces that reach a merge.
const std::vector<std::string>& merge_words() {
  // Built once on the first call, from seeded words, so the set is the same on every run. Words
  // that already are tokens are dropped, since they would never reach a merge.
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    for (auto& w : word_pieces(20000)) {
      if (!o200k().contains(w)) out.push_back(std::move(w));
    }
    return out;
  }();
  return words;
}

// Source is either the RankMap or the EncoderMap, so the same merge is timed over both lookup
// structures. bytes sums over all iterations and is passed whole, and out keeps only the last
// word's tokens.
template <class Source, class Fn>
void run_words(benchmark::State& state, const Source& source, Fn merge) {
  const auto& words = merge_words();
  std::vector<Rank> out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& w : words) {
      out.clear();
      merge(w, source, out);
      bytes += w.size();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["pieces"] = static_cast<double>(words.size());
}

void BM_WordsClassicRankMap(benchmark::State& state) {
  // The generic lambdas let each call pick the overload that matches the source it is given.
  run_words(state, o200k_rank_map(), [](auto w, auto& s, auto& o) { byte_pair_encode(w, s, o); });
}
void BM_WordsClassicEncoder(benchmark::State& state) {
  run_words(state, o200k(), [](auto w, auto& s, auto& o) { byte_pair_encode(w, s, o); });
}
void BM_WordsAdaptiveRankMap(benchmark::State& state) {
  run_words(state, o200k_rank_map(), [](auto w, auto& s, auto& o) { adaptive_bpe_merge(w, s, o); });
}
void BM_WordsAdaptiveEncoder(benchmark::State& state) {
  run_words(state, o200k(), [](auto w, auto& s, auto& o) { adaptive_bpe_merge(w, s, o); });
}
BENCHMARK(BM_WordsClassicRankMap);
BENCHMARK(BM_WordsClassicEncoder);
BENCHMARK(BM_WordsAdaptiveRankMap);
BENCHMARK(BM_WordsAdaptiveEncoder);

template <class Fn>
void run_long(benchmark::State& state, Fn merge) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string piece = long_piece(n);
  std::vector<Rank> out;
  for (auto _ : state) {
    out.clear();
    merge(piece, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetComplexityN(static_cast<std::int64_t>(n));
  // This counts the tokens from the last run of the merge.
  state.counters["tokens"] = static_cast<double>(out.size());
}

void BM_LongPieceAdaptiveRankMap(benchmark::State& state) {
  run_long(state, [](auto& p, auto& o) { adaptive_bpe_merge(p, o200k_rank_map(), o); });
}
void BM_LongPieceClassicRankMap(benchmark::State& state) {
  run_long(state, [](auto& p, auto& o) { byte_pair_encode(p, o200k_rank_map(), o); });
}
void BM_LongPieceClassicLinearPath(benchmark::State& state) {
  // The linear path alone at these lengths: the quadratic cost the other two avoid.
  run_long(state, [](auto& p, auto& o) {
    // Only the count of parts is pushed, so out holds one entry and the tokens counter reads 1 for
    // this benchmark.
    const auto parts = detail::byte_pair_merge_linear(o200k_rank_map(), p);
    o.push_back(static_cast<Rank>(parts.size()));
  });
}
// A multiplier of 2 from 4 KiB to 64 KiB runs 4096, 8192, 16384, 32768 and 65536 bytes.
BENCHMARK(BM_LongPieceAdaptiveRankMap)->RangeMultiplier(2)->Range(4 << 10, 64 << 10)->Complexity();
BENCHMARK(BM_LongPieceClassicRankMap)->RangeMultiplier(2)->Range(4 << 10, 64 << 10)->Complexity();
BENCHMARK(BM_LongPieceClassicLinearPath)->RangeMultiplier(2)->Range(4 << 10, 64 << 10)->Complexity();

// Merges that all fall at the right end of a long piece that otherwise never merges.
void BM_LongPieceAdaptiveRightEnd(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string chain;
  // chain is the 128 bytes from 0x80 to 0xFF, in order.
  for (int b = 0x80; b <= 0xFF; ++b) chain.push_back(static_cast<char>(b));
  EncoderMap v;
  // Each single byte gets a rank of 1000 or more, above every chain rank.
  for (int b = 0; b < 256; ++b) v.emplace(std::string(1, static_cast<char>(b)), 1000 + b);
  for (std::size_t len = 2; len <= chain.size(); ++len) {
    // Each suffix of the chain with length len gets rank len. So the last two bytes merge first,
    // at rank 2, then the byte before them joins at rank 3, and so on up to the whole chain at
    // rank 128: 127 merges, all growing leftward from the right end.
    v.emplace(chain.substr(chain.size() - len), static_cast<Rank>(len));
  }
  const RankMap m = RankMap::from_encoder(v);
  // Filler that repeats xyz has no pair tokens and so never merges, and it takes n minus 128
  // bytes. For n = 4096 that is 3968 filler bytes, then the 128-byte chain.
  std::string piece;
  while (piece.size() + chain.size() < n) piece.push_back("xyz"[piece.size() % 3]);
  piece += chain;
  std::vector<Rank> out;
  for (auto _ : state) {
    out.clear();
    adaptive_bpe_merge(piece, m, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetComplexityN(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_LongPieceAdaptiveRightEnd)->RangeMultiplier(2)->Range(4 << 10, 64 << 10)->Complexity();

}  // namespace
}  // namespace druvo::bpe::bench
