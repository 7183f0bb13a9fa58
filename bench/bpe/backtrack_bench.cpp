// The backtracking encoder over the o200k vocabulary: build time and table memory, and
// encode throughput on mixed text next to the adaptive and the classic merge.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "bench_data.h"
#include "bpe/adaptive_bpe.h"
#include "bpe/backtrack_bpe.h"
#include "bpe/byte_pair_merge.h"
#include "bpe/mixed_text.h"

namespace druvo::bpe::bench {
namespace {

// Inverts the vocabulary into a vector indexed by rank, so entry r holds the bytes of the token
// with rank r; each rank must be below the vocabulary's size or the write lands out of range. It
// is built once, on the first call.
const std::vector<std::string>& o200k_tokens() {
  static const std::vector<std::string> tokens = [] {
    std::vector<std::string> t(o200k().size());
    for (const auto& [bytes, rank] : o200k()) t[rank] = bytes;
    return t;
  }();
  return tokens;
}

// ru_maxrss is the process's peak resident size, a high-water mark that only rises; it is counted
// in kilobytes on Linux, so dividing by 1024 gives MiB.
double max_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_BacktrackBuildO200k(benchmark::State& state) {
  const auto& tokens = o200k_tokens();
  const double rss_before = max_rss_mib();
  // -1 marks the growth as not yet measured, so it is taken only once. Later builds can reuse
  // memory freed by earlier ones and would show little growth.
  double rss_growth = -1;
  std::size_t tables = 0;
  for (auto _ : state) {
    // A fresh engine is built from the whole token list and destroyed within each iteration, so
    // the timed cost includes its teardown.
    BacktrackBpe bpe = BacktrackBpe::from_tokens(std::span<const std::string>(tokens));
    tables = bpe.memory_bytes();
    if (rss_growth < 0) rss_growth = max_rss_mib() - rss_before;  // the first build's peak
    benchmark::DoNotOptimize(bpe);
  }
  // This is the table size of the last build, at 1 << 20 bytes to the MiB.
  state.counters["tables_MiB"] = static_cast<double>(tables) / (1 << 20);
  state.counters["peak_rss_growth_MiB"] = rss_growth;
  state.counters["tokens"] = static_cast<double>(tokens.size());
}
// Runs a fixed five builds rather than a count the library would choose.
BENCHMARK(BM_BacktrackBuildO200k)->Unit(benchmark::kMillisecond)->Iterations(5);

// Shared by the encode benchmarks and built on its first call, which each of them makes before its
// timing loop, so the build never enters their times.
const BacktrackBpe& o200k_backtrack() {
  static const BacktrackBpe bpe =
      BacktrackBpe::from_tokens(std::span<const std::string>(o200k_tokens()));
  return bpe;
}

// Mixed text cut into pieces, and the pieces that are not tokens themselves.
struct Pieces {
  std::string text;
  // Every piece, as views into text; text must stay alive and in place for as long as they are
  // used.
  std::vector<std::string_view> all;
  // The pieces for which rank_of gives kNoRank, the ones an encoder has to merge; merged_bytes is
  // their total length.
  std::vector<std::string_view> merged;
  std::size_t merged_bytes = 0;
};

const Pieces& mixed_pieces() {
  static const Pieces p = [] {
    Pieces p;
    p.text = toy::mixed_text(o200k_tokens(), 99, 4 << 20);
    p.all = toy::split_pieces(p.text, 3, 2000);
    for (auto piece : p.all) {
      if (o200k_rank_map().rank_of(piece) == kNoRank) {
        p.merged.push_back(piece);
        p.merged_bytes += piece.size();
      }
    }
    return p;
  }();
  return p;
}

template <class Fn>
void run_merged(benchmark::State& state, Fn encode) {
  const Pieces& p = mixed_pieces();
  // out is cleared once per iteration, so it gathers the tokens of all merged pieces. Throughput
  // counts only the merged bytes, not the whole text.
  std::vector<Rank> out;
  for (auto _ : state) {
    out.clear();
    for (auto piece : p.merged) encode(piece, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.merged_bytes));
  state.counters["pieces"] = static_cast<double>(p.merged.size());
}

// Only the pieces that reach a merge.
void BM_MixedMergedPiecesBacktrack(benchmark::State& state) {
  const BacktrackBpe& bpe = o200k_backtrack();
  run_merged(state, [&](std::string_view piece, std::vector<Rank>& out) {
    // A piece the encoder cannot cover marks the run as failed; the rest of that iteration's
    // pieces are still encoded.
    if (!bpe.encode(piece, out)) state.SkipWithError("no encoding");
  });
}
void BM_MixedMergedPiecesAdaptive(benchmark::State& state) {
  run_merged(state, [](std::string_view piece, std::vector<Rank>& out) {
    adaptive_bpe_merge(piece, o200k_rank_map(), out);
  });
}
void BM_MixedMergedPiecesClassic(benchmark::State& state) {
  run_merged(state, [](std::string_view piece, std::vector<Rank>& out) {
    byte_pair_encode(piece, o200k_rank_map(), out);
  });
}
BENCHMARK(BM_MixedMergedPiecesBacktrack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixedMergedPiecesAdaptive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixedMergedPiecesClassic)->Unit(benchmark::kMillisecond);

// Every piece of the text: whole tokens by lookup, the rest by the backtracking encoder.
void BM_MixedAllPiecesBacktrack(benchmark::State& state) {
  const Pieces& p = mixed_pieces();
  const BacktrackBpe& bpe = o200k_backtrack();
  const RankMap& ranks = o200k_rank_map();
  std::vector<Rank> out;
  for (auto _ : state) {
    out.clear();
    for (auto piece : p.all) {
      // A whole token costs one lookup, and only pieces without a rank reach the encoder.
      // Throughput here is over the full text size.
      const Rank r = ranks.rank_of(piece);
      if (r != kNoRank) {
        out.push_back(r);
      } else if (!bpe.encode(piece, out)) {
        state.SkipWithError("no encoding");
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.text.size()));
  // This is the token count of the last iteration.
  state.counters["tokens"] = static_cast<double>(out.size());
}
BENCHMARK(BM_MixedAllPiecesBacktrack)->Unit(benchmark::kMillisecond);

// Word-sized pieces, as in the merge benchmarks.
void BM_WordsBacktrack(benchmark::State& state) {
  // Built once and kept to the words that are not tokens themselves. word_pieces is seeded, so the
  // set is the same on every run.
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    for (auto& w : word_pieces(20000)) {
      if (!o200k().contains(w)) out.push_back(std::move(w));
    }
    return out;
  }();
  const BacktrackBpe& bpe = o200k_backtrack();
  std::vector<Rank> out;
  // bytes adds up over every iteration, so it already is the total that SetBytesProcessed expects.
  // out is cleared per word, so only the last word's tokens remain.
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& w : words) {
      out.clear();
      if (!bpe.encode(w, out)) state.SkipWithError("no encoding");
      bytes += w.size();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WordsBacktrack);

// One long piece: the backtracking encoder's cost grows with the length alone.
void BM_LongPieceBacktrack(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  // The piece is made before timing; long_piece cuts it to exactly n bytes.
  const std::string piece = long_piece(n);
  const BacktrackBpe& bpe = o200k_backtrack();
  std::vector<Rank> out;
  for (auto _ : state) {
    out.clear();
    if (!bpe.encode(piece, out)) state.SkipWithError("no encoding");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetComplexityN(static_cast<std::int64_t>(n));
}
// A multiplier of 4 from 4 KiB to 64 KiB gives 4096, 16384 and 65536 bytes, and Complexity fits
// the times against those lengths.
BENCHMARK(BM_LongPieceBacktrack)->RangeMultiplier(4)->Range(4 << 10, 64 << 10)->Complexity();

}  // namespace
}  // namespace druvo::bpe::bench
