#include "tokenizers/nfc.h"

#include <emmintrin.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/utypes.h>

#include <cstdint>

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

}  // namespace

bool is_nfc(std::string_view text) {
  if (below_first_composing(text)) return true;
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
