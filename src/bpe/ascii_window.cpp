/*
 * Picks at run time how ASCII windows are classified. isa_supported checks the processor flags,
 * and detect_isa prefers AVX-512 only when every needed flag is present. test_force_window_isa
 * stores an override that window_isa reads. load_ascii_window dispatches to the AVX-512 wrapper or
 * to the SSE2 loader.
 */
#include "bpe/ascii_window.h"

namespace druvo::bpe {
namespace ascii_window_detail {

bool isa_supported(WindowIsa isa) {
  switch (isa) {
    case WindowIsa::kSse2: return true;
    case WindowIsa::kAvx512:
#if defined(DRUVO_WIDE_WINDOW_TARGET)
      // The processor's flags, and whether the system saves the AVX-512 registers.
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vbmi2") &&
             __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("lzcnt") &&
             __builtin_cpu_supports("popcnt");
#else
      return false;
#endif
  }
  return false;
}

WindowIsa detect_isa() { return isa_supported(WindowIsa::kAvx512) ? WindowIsa::kAvx512 : WindowIsa::kSse2; }

namespace {
#if defined(DRUVO_WIDE_WINDOW_TARGET)
// The target attribute lets the wide loader be inlined here, while load_ascii_window itself stays
// built for the baseline.
[[gnu::target(DRUVO_WIDE_WINDOW_TARGET)]] AsciiWindow load_avx512(std::string_view text, std::size_t base) {
  return load_ascii_window_avx512(text, base);
}
#endif
}  // namespace

}  // namespace ascii_window_detail

bool test_force_window_isa(std::optional<WindowIsa> isa) {
  // An unsupported path is refused and the current setting stays unchanged. An empty request
  // stores -1, which hands the choice back to detection.
  if (isa && !ascii_window_detail::isa_supported(*isa)) return false;
  ascii_window_detail::forced_isa.store(isa ? static_cast<int>(*isa) : -1, std::memory_order_relaxed);
  return true;
}

AsciiWindow load_ascii_window(std::string_view text, std::size_t base) {
#if defined(DRUVO_WIDE_WINDOW_TARGET)
  if (window_isa() == WindowIsa::kAvx512) return ascii_window_detail::load_avx512(text, base);
#endif
  return load_ascii_window_sse2(text, base);
}

}  // namespace druvo::bpe
