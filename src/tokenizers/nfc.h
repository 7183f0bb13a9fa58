#pragma once
// Unicode Normalization Form C for the tokenizers that rewrite their input before
// encoding. Text already in NFC is used in place; only other text is copied.
#include <string>
#include <string_view>

namespace druvo::tokenizers {

// True when `text` is in NFC (ICU's quick check, with its "maybe" answers resolved).
bool is_nfc(std::string_view text);

// The NFC form of `text`: `text` itself when it is already normalised, otherwise a view
// of `storage`, which receives the normalised text. Ill-formed UTF-8 is passed through
// unchanged.
std::string_view nfc_view(std::string_view text, std::string& storage);

// The NFC form as an owned text.
std::string to_nfc(std::string_view text);

}  // namespace druvo::tokenizers
