#include "tokenizers/nfc.h"

#include <emmintrin.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utypes.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/panic.h"
#include "base/utf8.h"

namespace druvo::tokenizers {

namespace {

const icu::Normalizer2& nfc_instance() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || n == nullptr) panic("the NFC normaliser is not available");
    return n;
  }();
  return *instance;
}

// Every character below U+0300 is NFC by itself and never combines with what follows
// it; in UTF-8 those are exactly the texts without a byte from 0xCC up. Sixty-four bytes
// at a time: their largest byte, less 0xCB with saturation, is zero when none is.
bool below_first_composing(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const auto load = [](const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  const __m128i below = _mm_set1_epi8(static_cast<char>(0xCB));
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m128i top = _mm_max_epu8(_mm_max_epu8(load(p + i), load(p + i + 16)),
                                     _mm_max_epu8(load(p + i + 32), load(p + i + 48)));
    const __m128i over = _mm_subs_epu8(top, below);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(over, _mm_setzero_si128())) != 0xFFFF) return false;
  }
  for (; i < n; ++i) {
    if (p[i] >= 0xCC) return false;
  }
  return true;
}

// ICU takes 32-bit lengths. Longer texts go in pieces cut right before an ASCII
// character, where normalisation never reaches across.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

std::size_t piece_end(std::string_view text, std::size_t start) {
  if (text.size() - start <= kMaxPiece) return text.size();
  std::size_t end = start + kMaxPiece;
  for (std::size_t i = end; i > start + kMaxPiece / 2; --i) {
    if (static_cast<unsigned char>(text[i]) < 0x80) return i;
  }
  return base::utf8_floor_boundary(text, end) > start ? base::utf8_floor_boundary(text, end) : end;
}

icu::StringPiece piece(std::string_view text) {
  return icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size()));
}

// ICU's answer for `text`, in pieces of at most kMaxPiece bytes.
bool icu_is_nfc(std::string_view text) {
  const auto& nfc = nfc_instance();
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = piece_end(text, start);
    UErrorCode status = U_ZERO_ERROR;
    const UBool yes = nfc.isNormalizedUTF8(piece(text.substr(start, end - start)), status);
    if (U_FAILURE(status) || !yes) return false;
    start = end;
  }
  return true;
}

// Which BMP characters are NFC by themselves and have a normalisation boundary before
// them in every context, learnt from ICU (so it agrees with the ICU that normalises) the
// first time each character is met. A text made of such characters is NFC, and a text
// can be checked in parts cut right before one. Two bits per character (known, stable):
// 16 KiB for the process, never more. Bits are only ever set, each to the same value by
// any thread, so relaxed atomics suffice: a reader that misses a bit asks ICU again.
class StableTable {
 public:
  bool contains(std::uint32_t c) {
    const std::uint64_t bit = std::uint64_t{1} << (c & 63);
    if (stable_[c >> 6].load(std::memory_order_relaxed) & bit) return true;
    if (known_[c >> 6].load(std::memory_order_relaxed) & bit) return false;
    return learn(c);
  }

 private:
  [[gnu::noinline]] bool learn(std::uint32_t c) {
    const auto& nfc = nfc_instance();
    const auto cp = static_cast<UChar32>(c);
    bool yes = false;
    if (c < 0xD800 || c > 0xDFFF) {
      yes = nfc.hasBoundaryBefore(cp) && nfc.getCombiningClass(cp) == 0 &&
            u_getIntPropertyValue(cp, UCHAR_NFC_QUICK_CHECK) == UNORM_YES;
    }
    const std::uint64_t bit = std::uint64_t{1} << (c & 63);
    if (yes) stable_[c >> 6].fetch_or(bit, std::memory_order_relaxed);
    known_[c >> 6].fetch_or(bit, std::memory_order_relaxed);
    return yes;
  }

  std::array<std::atomic<std::uint64_t>, 0x10000 / 64> stable_{};
  std::array<std::atomic<std::uint64_t>, 0x10000 / 64> known_{};
};

constinit StableTable stable_table;

// The length of the well-formed two- or three-byte character at `p[i]` when the table
// holds it, otherwise 0. ASCII is handled by the caller.
inline std::size_t stable_length(StableTable& table, const unsigned char* p, std::size_t i, std::size_t n) {
  if (i + 4 <= n) {
    // Lead and continuation bytes checked together on four bytes read at once.
    std::uint32_t w;
    std::memcpy(&w, p + i, 4);
    if ((w & 0xC0E0u) == 0x80C0u) {
      const std::uint32_t c = ((w & 0x1Fu) << 6) | ((w >> 8) & 0x3Fu);
      return c >= 0x80 && table.contains(c) ? 2 : 0;
    }
    if ((w & 0xC0C0F0u) == 0x8080E0u) {
      const std::uint32_t c = ((w & 0x0Fu) << 12) | (((w >> 8) & 0x3Fu) << 6) | ((w >> 16) & 0x3Fu);
      return c >= 0x800 && table.contains(c) ? 3 : 0;
    }
    return 0;
  }
  const unsigned b = p[i];
  if (b >= 0xC2 && b <= 0xDF) {
    if (i + 1 >= n || (p[i + 1] & 0xC0) != 0x80) return 0;
    const std::uint32_t c = ((b & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
    return table.contains(c) ? 2 : 0;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    if (i + 2 >= n || (p[i + 1] & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80) return 0;
    const std::uint32_t c = ((b & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
    // Overlong forms decode below U+0800; surrogates are not in the table.
    return c >= 0x800 && table.contains(c) ? 3 : 0;
  }
  return 0;
}

}  // namespace

bool is_nfc(std::string_view text) {
  if (below_first_composing(text)) return true;
  // Runs of table characters are NFC as they are; every other run goes to ICU together
  // with the table character before it (which may compose with it), up to the next table
  // character, before which there is a boundary. ASCII is in the table.
  StableTable& table = stable_table;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t last = 0;  // start of the latest table character, or 0
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      if (i + 16 <= n) {
        const auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
        const std::size_t ascii = mask == 0 ? 16 : static_cast<std::size_t>(std::countr_zero(mask));
        last = i + ascii - 1;
        i += ascii;
      } else {
        last = i++;
      }
      continue;
    }
    if (const std::size_t len = stable_length(table, p, i, n)) {
      last = i;
      i += len;
      continue;
    }
    std::size_t next = i + 1;
    while (next < n && p[next] >= 0x80 && stable_length(table, p, next, n) == 0) ++next;
    if (!icu_is_nfc(text.substr(last, next - last))) return false;
    last = next;
    i = next;
  }
  return true;
}

std::string_view nfc_view(std::string_view text, std::string& storage) {
  if (text.empty() || is_nfc(text)) return text;
  const auto& nfc = nfc_instance();
  storage.clear();
  storage.reserve(text.size() + text.size() / 8);
  icu::StringByteSink<std::string> sink(&storage);
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = piece_end(text, start);
    UErrorCode status = U_ZERO_ERROR;
    nfc.normalizeUTF8(0, piece(text.substr(start, end - start)), sink, nullptr, status);
    if (U_FAILURE(status)) panic("NFC normalisation failed");
    start = end;
  }
  return storage;
}

std::string to_nfc(std::string_view text) {
  std::string storage;
  const std::string_view view = nfc_view(text, storage);
  if (view.data() == storage.data()) return storage;
  return std::string(view);
}

}  // namespace druvo::tokenizers
