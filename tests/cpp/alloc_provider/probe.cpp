// A stand-in for the extension module in allocator tests: linked with the same module
// allocator recipe, version script and hidden libraries.
#include "probe.h"

#include <fmt/format.h>
#include <jemalloc/jemalloc.h>

#include <cstdio>
#include <map>
#include <new>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/alloc.h"

// extern "C" keeps the names unmangled and default visibility exports them, so a test can look up
// each entry point by these names after loading the probe.
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// 64 bytes at 64-byte alignment: the address remainder added in churn is zero exactly when the
// array is aligned.
struct alignas(64) CacheLine {
  unsigned char bytes[64];
};
}  // namespace

PROBE_EXPORT const druvo_allocator_table* druvo_probe_table() { return druvo::base::allocator_table(); }

// Each round fills 200 entries in every container, and all of it is freed when the round ends. The
// checksum adds sizes that are equal in every round plus the alignment remainder, so a misaligned
// block changes the result.
PROBE_EXPORT std::size_t druvo_probe_churn(std::size_t rounds) {
  std::size_t checksum = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    std::vector<std::string> texts;
    std::ostringstream stream;  // grown inside the C++ runtime's compiled code
    std::map<std::string, std::shared_ptr<const std::vector<int>>> by_name;
    std::unordered_map<int, std::string> by_id;
    for (int i = 0; i < 200; ++i) {
      texts.push_back(fmt::format("text number {} of round {} with some padding", i, round));
      texts.back().append(std::to_string(i * 7919));
      stream << texts.back() << '\n';
      by_name.emplace(texts.back(), std::make_shared<const std::vector<int>>(static_cast<std::size_t>(i), i));
      by_id[i] = texts.back().substr(3);
    }
    auto aligned = std::make_unique<CacheLine[]>(8);  // aligned operator new[]
    checksum += reinterpret_cast<std::uintptr_t>(aligned.get()) % 64;  // 0 when aligned
    const std::string all = stream.str();
    checksum += all.size() + by_name.size() + by_id.size() + texts.size();
  }
  return checksum;
}

PROBE_EXPORT std::uint64_t druvo_probe_jemalloc_allocated() {
  std::uint64_t allocated = 0;
  std::size_t length = sizeof allocated;
  // Reads jemalloc's per-thread count of allocated bytes. A failed read returns 0, the same value
  // as a thread that has allocated nothing.
  if (_rjem_mallctl("thread.allocated", &allocated, &length, nullptr, 0) != 0) {
    return 0;
  }
  return allocated;
}

PROBE_EXPORT std::size_t druvo_probe_consume_foreign(const char* data, std::size_t size,
                                                     druvo_probe_release_fn release, void* owner) {
  // The copy is taken before release, since the block must not be read once its owner has it back.
  std::string copy(data, size);
  release(owner, data);
  return copy.size();
}

PROBE_EXPORT void* druvo_probe_new(std::size_t size) { return ::operator new(size); }

PROBE_EXPORT void druvo_probe_delete(void* ptr) { ::operator delete(ptr); }

PROBE_EXPORT int druvo_probe_failed_new(std::size_t size, char* text, std::size_t capacity) {
  try {
    ::operator delete(::operator new(size));
    return 0;
  } catch (const druvo::base::AllocationFailure& failure) {
    std::snprintf(text, capacity, "%s", failure.what());
    return 1;
  } catch (const std::bad_alloc&) {
    return 2;
  }
}
