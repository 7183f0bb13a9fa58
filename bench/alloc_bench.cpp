// Allocate/free pairs through the allocator hook against the same pairs sent straight
// to the private jemalloc and to the C library's malloc. After the first call the hook
// adds one load of the cached table pointer and a branch per call; compare
// BM_HookAllocFree with BM_JemallocDirect at the same size.
#include <benchmark/benchmark.h>
#include <jemalloc/jemalloc.h>

#include <cstdlib>

#include "base/alloc.h"

namespace {

using druvo::base::global_alloc;
using druvo::base::global_dealloc;

void sizes(benchmark::internal::Benchmark* b) {
  for (const long size : {16, 64, 256, 4096, 65536}) {
    b->Arg(size);
  }
}

void BM_HookAllocFree(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = global_alloc(size, 8);
    benchmark::DoNotOptimize(p);
    global_dealloc(p, size, 8);
  }
}
BENCHMARK(BM_HookAllocFree)->Apply(sizes);

void BM_JemallocDirect(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = _rjem_malloc(size);
    benchmark::DoNotOptimize(p);
    _rjem_sdallocx(p, size, 0);
  }
}
BENCHMARK(BM_JemallocDirect)->Apply(sizes);

void BM_MallocFree(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_MallocFree)->Apply(sizes);

// Over-aligned requests take mallocx with the alignment flags.
void BM_HookAlignedAllocFree(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = global_alloc(size, 64);
    benchmark::DoNotOptimize(p);
    global_dealloc(p, size, 64);
  }
}
BENCHMARK(BM_HookAlignedAllocFree)->Apply(sizes);

void BM_AlignedAllocFree(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::aligned_alloc(64, (size + 63) / 64 * 64);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_AlignedAllocFree)->Apply(sizes);

}  // namespace
