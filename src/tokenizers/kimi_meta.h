#pragma once
// The Kimi special-token metadata document: the spellings of the end- and
// begin-of-sequence tokens and, per Kimi variant, a map from special id to spelling.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.h"

namespace druvo::tokenizers {

// Special id to spelling.
using KimiIdMap = std::unordered_map<std::uint32_t, std::string>;

struct VariantConfigs {
  KimiIdMap k2_base;
  KimiIdMap k2_thinking;
  KimiIdMap k2_5;
};

struct Config {
  std::string eos_token;
  std::string bos_token;
  VariantConfigs variants;
};

// Reads the document into a Config. Keys that name no field are skipped; a missing or
// repeated field, a value of the wrong type, an id key that is not a number in quotes
// and anything but white space after the document fail with the reader's message and
// position.
std::expected<Config, base::JsonError> read_kimi_config(std::string_view text);

}  // namespace druvo::tokenizers
