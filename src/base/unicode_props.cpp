#include "base/unicode_props.h"

namespace druvo::base {

bool unicode_needs_debug_escape(char32_t cp) {
  // Until the character tables are in place only the C0 and C1 controls and the
  // combining diacritical marks are known here.
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0x300 && cp <= 0x36F);
}

}  // namespace druvo::base
