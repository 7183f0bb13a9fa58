/*
 * Holds the fixed per-family configuration records and builds each family's ordered list of (id,
 * spelling) pairs. Each configuration getter returns a reference to a function-local constexpr
 * record, so every call yields the same object. The special lists are numbered consecutively from
 * the family's first special id by the shared helper numbered. Qwen 3 appends caller-given
 * spellings after its fixed 26. Qwen 3.5 reuses the same 26 and adds seven of its own. Nemotron
 * pads its ids up to 999 with generated spellings. name_of_spelling derives the names that lookups
 * and listings use.
 */
#include "tokenizers/family_config.h"

#include <fmt/format.h>

#include <span>

#include "bpe/scanner.h"

namespace druvo::tokenizers {

// Any value other than Nfc prints as "None".
std::string_view normalization_name(Normalization n) { return n == Normalization::Nfc ? "Nfc" : "None"; }

const FixedTokenizerConfig& harmony_config() {
  // Fields in FixedTokenizerConfig order. With no expected rank count, the rank text may hold any
  // number of entries. Eos and bos are both set, spellings are exposed, and the engine's own
  // search finds specials in text.
  static constexpr FixedTokenizerConfig c{std::nullopt,     "the public Harmony", bpe::kO200kPattern,
                                          "endoftext",      "startoftext",        Normalization::None,
                                          true,             SpecialScannerKind::CoreBpe};
  return c;
}

const FixedTokenizerConfig& glm_config() {
  // The expected ordinary count equals kGlmFirstSpecialId. The empty bos means the family has no
  // bos token.
  static constexpr FixedTokenizerConfig c{154820, "GLM", kGlmPattern, "endoftext", "", Normalization::None, true,
                                          SpecialScannerKind::CoreBpe};
  return c;
}

const FixedTokenizerConfig& qwen3_config() {
  // Text is NFC-normalized before every encode. Specials in text are found by the leftmost-longest
  // matcher. The expected count equals kQwen3FirstSpecialId.
  static constexpr FixedTokenizerConfig c{151643, "Qwen3", kQwen3Pattern, "im_end", "", Normalization::Nfc, true,
                                          SpecialScannerKind::LongestMatch};
  return c;
}

const FixedTokenizerConfig& qwen35_config() {
  // The same settings as Qwen 3, with its own pattern and a count equal to kQwen35FirstSpecialId.
  static constexpr FixedTokenizerConfig c{248044, "Qwen3.5", kQwen35Pattern, "im_end", "", Normalization::Nfc, true,
                                          SpecialScannerKind::LongestMatch};
  return c;
}

const FixedTokenizerConfig& nemotron3_config() {
  // bos "<s>" has no "<|...|>" frame, so it is its own name and encode_special finds it under that
  // key. Special spellings are not exposed. The scanner is Disabled, so spellings in text encode
  // as ordinary bytes.
  static constexpr FixedTokenizerConfig c{131072, "Nemotron", kNemotronPattern, "im_end", "<s>", Normalization::None,
                                          false, SpecialScannerKind::Disabled};
  return c;
}

namespace {

// Ids follow span order from `first`, which is a by-value copy that is incremented. An empty span
// gives an empty list. Example: first 151643 with the 26 Qwen 3 spellings gives ids 151643 to
// 151668.
SpecialTokenList numbered(TokenId first, std::span<const std::string_view> spellings) {
  SpecialTokenList out;
  out.reserve(spellings.size());
  for (auto s : spellings) out.emplace_back(first++, std::string(s));
  return out;
}

// Shared by Qwen 3 and Qwen 3.5, which number these spellings from different first ids.
constexpr std::string_view kQwen3Spellings[] = {
    "<|endoftext|>",  "<|im_start|>",   "<|im_end|>",       "<|object_ref_start|>", "<|object_ref_end|>",
    "<|box_start|>",  "<|box_end|>",    "<|quad_start|>",   "<|quad_end|>",         "<|vision_start|>",
    "<|vision_end|>", "<|vision_pad|>", "<|image_pad|>",    "<|video_pad|>",        "<tool_call>",
    "</tool_call>",   "<|fim_prefix|>", "<|fim_middle|>",   "<|fim_suffix|>",       "<|fim_pad|>",
    "<|repo_name|>",  "<|file_sep|>",   "<tool_response>",  "</tool_response>",     "<think>",
    "</think>"};

}  // namespace

SpecialTokenList harmony_special_tokens() {
  // 21 spellings numbered 199998 to 200018. Position fixes each id, so each reserved spelling
  // lands on the id its name shows, e.g. "<|reserved_200000|>" at 200000.
  static constexpr std::string_view kSpellings[] = {"<|startoftext|>",       "<|endoftext|>",       "<|reserved_200000|>", "<|reserved_200001|>",
                   "<|return|>",            "<|constrain|>",       "<|reserved_200004|>", "<|channel|>",
                   "<|start|>",             "<|end|>",             "<|message|>",         "<|reserved_200009|>",
                   "<|reserved_200010|>",   "<|reserved_200011|>", "<|call|>",            "<|reserved_200013|>",
                   "<|reserved_200014|>",   "<|reserved_200015|>", "<|reserved_200016|>", "<|reserved_200017|>",
                   "<|endofprompt|>"};
  return numbered(kHarmonyFirstSpecialId, kSpellings);
}

SpecialTokenList glm_special_tokens() {
  // 36 spellings, ids 154820 to 154855. "[MASK]", "<sop>" and "/nothink" have no "<|...|>" frame,
  // so each one's name is the spelling itself.
  static constexpr std::string_view kSpellings[] = {"<|endoftext|>",     "[MASK]",           "[gMASK]",
                   "[sMASK]",           "<sop>",            "<eop>",
                   "<|system|>",        "<|user|>",         "<|assistant|>",
                   "<|observation|>",   "<|begin_of_image|>", "<|end_of_image|>",
                   "<|begin_of_video|>", "<|end_of_video|>", "<|begin_of_audio|>",
                   "<|end_of_audio|>",  "<|begin_of_transcription|>", "<|end_of_transcription|>",
                   "<|code_prefix|>",   "<|code_middle|>",  "<|code_suffix|>",
                   "<think>",           "</think>",         "<tool_call>",
                   "</tool_call>",      "<tool_response>",  "</tool_response>",
                   "<arg_key>",         "</arg_key>",       "<arg_value>",
                   "</arg_value>",      "/nothink",         "<|begin_of_box|>",
                   "<|end_of_box|>",    "<|image|>",        "<|video|>"};
  return numbered(kGlmFirstSpecialId, kSpellings);
}

SpecialTokenList qwen3_special_tokens(const std::vector<std::string>& extra) {
  SpecialTokenList out = numbered(kQwen3FirstSpecialId, kQwen3Spellings);
  // Extras continue right after the last fixed id: the first extra gets 151643 + 26 = 151669.
  // Nothing here checks extras against the fixed spellings or against each other.
  TokenId next = kQwen3FirstSpecialId + static_cast<TokenId>(out.size());
  for (const auto& s : extra) out.emplace_back(next++, s);
  return out;
}

SpecialTokenList qwen35_special_tokens() {
  SpecialTokenList out = numbered(kQwen35FirstSpecialId, kQwen3Spellings);
  // The seven additions take 248044 + 26 = 248070 through 248076.
  TokenId next = kQwen35FirstSpecialId + static_cast<TokenId>(out.size());
  for (std::string_view s : {"<|audio_start|>", "<|audio_end|>", "<tts_pad>", "<tts_text_bos>", "<tts_text_eod>",
                             "<tts_text_bos_single>", "<|audio_pad|>"}) {
    out.emplace_back(next++, std::string(s));
  }
  return out;
}

SpecialTokenList nemotron3_special_tokens() {
  static constexpr std::string_view kNamed[] = {"<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[AVAILABLE_TOOLS]",
                                      "[/AVAILABLE_TOOLS]", "[TOOL_RESULTS]", "[/TOOL_RESULTS]", "[TOOL_CALLS]",
                                      "<|im_start|>", "<|im_end|>", "<think>", "</think>", "<tool_call>",
                                      "</tool_call>", "<tool_response>", "</tool_response>"};
  // The 18 named spellings take ids 0 to 17.
  SpecialTokenList out = numbered(0, kNamed);
  // 1000 entries in all, so the appends below never reallocate.
  out.reserve(1000);
  // Starts at the named count, so generated ids follow the named ones with no gap: 18 gives
  // "<SPECIAL_18>", through "<SPECIAL_999>".
  for (TokenId id = static_cast<TokenId>(out.size()); id < 1000; ++id) {
    out.emplace_back(id, fmt::format("<SPECIAL_{}>", id));
  }
  return out;
}

std::string_view name_of_spelling(std::string_view spelling) {
  // The size check keeps "<|>" (3 bytes, where the frames overlap) from a substr of negative
  // length; it is returned unchanged. "<|im_end|>" gives "im_end" and "<||>" gives "". The result
  // views the argument and lives only as long as it.
  if (spelling.size() >= 4 && spelling.starts_with("<|") && spelling.ends_with("|>")) {
    return spelling.substr(2, spelling.size() - 4);
  }
  return spelling;
}

}  // namespace druvo::tokenizers
