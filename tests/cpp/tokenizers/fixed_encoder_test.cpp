/*
 * Exercises the fixed-vocabulary chat tokenizers built from family configs. It covers lookup of
 * specials by name or spelling, the settings each tokenizer exposes, recognition of special
 * spellings inside text, NFC normalisation, decoding and byte lengths, debug output, sharing
 * across threads and build errors. Each family's tokenizer is built once through built() and
 * reused by every test. The build tests instead construct their own tokenizers from small texts
 * made by byte_rank_text, after clearing the config's expected rank count.
 */
#include "tokenizers/fixed_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tokenizers/rank_text.h"
#include "tokenizers/vocab_data.h"
#include "vocab_fixtures.h"

namespace druvo::tokenizers {
namespace {

using testing::byte_rank_text;

// Each type T gets one function-local static, built on the first call and returned by reference
// after that. Because the static belongs to T alone, only the first build function passed for a
// given T ever runs. A failed build throws with the error's text.
template <class T>
const T& built(base::StatusOr<T> (*build)()) {
  static const T tok = [&] {
    auto r = build();
    if (!r) throw std::runtime_error(r.error().to_text());
    return std::move(*r);
  }();
  return tok;
}

const Qwen3Tokenizer& qwen3() {
  // The unary plus turns the captureless lambda into the plain function pointer that built()
  // takes. The lambda makes the call without any extra spellings.
  return built<Qwen3Tokenizer>(+[] { return build_qwen3_tokenizer(); });
}
const Qwen35Tokenizer& qwen35() { return built<Qwen35Tokenizer>(&build_embedded_qwen35_tokenizer); }
const GlmTokenizer& glm() { return built<GlmTokenizer>(&build_embedded_glm_tokenizer); }
const Nemotron3Tokenizer& nemotron3() { return built<Nemotron3Tokenizer>(&build_embedded_nemotron3_tokenizer); }
const HarmonyTokenizer& harmony() {
  return built<HarmonyTokenizer>(+[] { return HarmonyTokenizer::from_o200k_ranks(testing::o200k_rank_text()); });
}

// a is taken by value so b can be appended in place and the result returned. Nested calls build
// the expected id sequences piece by piece.
std::vector<TokenId> concat(std::vector<TokenId> a, const std::vector<TokenId>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// encode_special accepts either the bare name or the full spelling. decode_special returns the
// bare name for <|...|> spellings and the spelling itself for other forms such as <think> or
// [gMASK].
TEST(FixedFamilies, SpecialLookups) {
  struct Row {
    const ChatTokenizer& tok;
    std::string_view query;  // bare name or spelling
    TokenId id;
    std::string_view name;   // what decode_special gives back
  };
  const Row rows[] = {
      {qwen3(), "im_end", 151645, "im_end"},
      {qwen3(), "<|im_end|>", 151645, "im_end"},
      {qwen3(), "<think>", 151667, "<think>"},
      {qwen3(), "endoftext", 151643, "endoftext"},
      {qwen35(), "im_end", 248046, "im_end"},
      {qwen35(), "<|audio_pad|>", 248076, "audio_pad"},
      {qwen35(), "<tts_pad>", 248072, "<tts_pad>"},
      {glm(), "endoftext", 154820, "endoftext"},
      {glm(), "[gMASK]", 154822, "[gMASK]"},
      {glm(), "/nothink", 154851, "/nothink"},
      {glm(), "video", 154855, "video"},
      {harmony(), "return", 200002, "return"},
      {harmony(), "<|channel|>", 200005, "channel"},
      {harmony(), "reserved_200000", 200000, "reserved_200000"},
      {harmony(), "endofprompt", 200018, "endofprompt"},
      {nemotron3(), "im_end", 11, "im_end"},
      {nemotron3(), "<s>", 1, "<s>"},
      {nemotron3(), "[INST]", 3, "[INST]"},
      {nemotron3(), "<SPECIAL_500>", 500, "<SPECIAL_500>"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.tok.encode_special(row.query), row.id) << row.query;
    EXPECT_EQ(row.tok.decode_special(row.id), row.name) << row.query;
    EXPECT_TRUE(row.tok.is_special_token(row.id)) << row.query;
  }
  // Id 1000 lies outside the special ranges of these three tokenizers. A spelling missing its
  // closing |> matches neither a name nor a spelling.
  for (const ChatTokenizer* tok : {static_cast<const ChatTokenizer*>(&qwen3()), static_cast<const ChatTokenizer*>(&glm()),
                                   static_cast<const ChatTokenizer*>(&harmony())}) {
    EXPECT_EQ(tok->decode_special(1000), std::nullopt);
    EXPECT_FALSE(tok->is_special_token(1000));
    EXPECT_EQ(tok->encode_special("<|im_end"), std::unexpected(TokenizerError::special_token_not_found("<|im_end")));
  }
  // nemotron3()'s specials occupy ids 0 to 999, so 1000 has no name there either.
  EXPECT_EQ(nemotron3().decode_special(1000), std::nullopt);
  EXPECT_EQ(qwen3().encode_special("think").error().to_text(), "Special token not found: think");
}

// encode_is_lossless is false only for the two NFC-normalising tokenizers, whose encoding can
// change the text. special_tokens lists bare names in id order, so its first and last entries
// follow the first and last ids of each special list.
TEST(FixedFamilies, ConfigurationSurface) {
  struct Row {
    const ChatTokenizer& tok;
    std::string_view eos, bos;
    bool lossless;
    std::size_t specials;
    std::string_view first, last;
  };
  const Row rows[] = {
      {harmony(), "endoftext", "startoftext", true, 21, "startoftext", "endofprompt"},
      {glm(), "endoftext", "", true, 36, "endoftext", "video"},
      {qwen3(), "im_end", "", false, 26, "endoftext", "</think>"},
      {qwen35(), "im_end", "", false, 33, "endoftext", "audio_pad"},
      {nemotron3(), "im_end", "<s>", true, 1000, "<unk>", "<SPECIAL_999>"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.tok.eos_token(), row.eos) << row.first;
    EXPECT_EQ(row.tok.bos_token(), row.bos) << row.first;
    EXPECT_EQ(row.tok.encode_is_lossless(), row.lossless) << row.first;
    const auto names = row.tok.special_tokens();
    ASSERT_EQ(names.size(), row.specials);
    EXPECT_EQ(names.front(), row.first);
    EXPECT_EQ(names.back(), row.last);
    EXPECT_TRUE(row.tok.encode_special(row.tok.eos_token()).has_value()) << row.first;
  }
  const auto qwen_names = qwen3().special_tokens();
  EXPECT_EQ(std::vector<std::string>(qwen_names.begin(), qwen_names.begin() + 3),
            (std::vector<std::string>{"endoftext", "im_start", "im_end"}));
  // Index 24 is id 151643 + 24 = 151667.
  EXPECT_EQ(qwen_names[24], "<think>");
  const auto harmony_names = harmony().special_tokens();
  // For harmony, indices 2 and 3 are ids 199998 + 2 = 200000 and 200001.
  EXPECT_EQ(harmony_names[2], "reserved_200000");
  EXPECT_EQ(harmony_names[3], "reserved_200001");
}

// Spellings are returned only where the config exposes them. nemotron3_config sets
// expose_special_spelling to false, so every probed id gives nothing, whether inside or outside
// its special range.
TEST(FixedFamilies, SpecialSpellings) {
  EXPECT_EQ(qwen3().special_spelling(151645), "<|im_end|>");
  EXPECT_EQ(qwen3().special_spelling(151667), "<think>");
  EXPECT_EQ(qwen3().special_spelling(100), std::nullopt);
  EXPECT_EQ(glm().special_spelling(154820), "<|endoftext|>");
  EXPECT_EQ(harmony().special_spelling(200007), "<|end|>");
  for (TokenId id : {0u, 1u, 11u, 500u, 999u, 1000u, 131071u}) {
    EXPECT_EQ(nemotron3().special_spelling(id), std::nullopt) << id;
  }
}

TEST(FixedFamilies, SpecialSpellingsInText) {
  // GLM and Harmony: the engine's own search.
  EXPECT_EQ(*glm().encode_with_special_tokens("<|endoftext|>"), std::vector<TokenId>{154820});
  EXPECT_EQ(*harmony().encode_with_special_tokens("<|endoftext|>"), std::vector<TokenId>{199999});
  EXPECT_EQ(*harmony().encode_with_special_tokens("<|start|>user<|message|>hi<|end|>"),
            concat(concat(concat(concat({200006}, *harmony().encode_ordinary("user")), {200008}),
                          *harmony().encode_ordinary("hi")),
                   {200007}));
  // Qwen: the leftmost-longest matcher; stretches between spellings are encoded alone.
  EXPECT_EQ(*qwen3().encode_with_special_tokens("<|im_start|>user"),
            concat({151644}, *qwen3().encode_ordinary("user")));
  EXPECT_EQ(*qwen3().encode_with_special_tokens("a<think></think>\n\nb"),
            concat(concat(concat(*qwen3().encode_ordinary("a"), {151667, 151668}), *qwen3().encode_ordinary("\n\n")),
                   *qwen3().encode_ordinary("b")));
  EXPECT_EQ(*qwen35().encode_with_special_tokens("<|im_end|>"), std::vector<TokenId>{248046});
  // Nemotron: nothing is special in text.
  EXPECT_EQ(nemotron3().encode_with_special_tokens("<|im_end|>"), nemotron3().encode_ordinary("<|im_end|>"));
  // More than one id shows that ordinary BPE split the spelling rather than mapping it to the
  // single special id 11.
  EXPECT_GT(nemotron3().encode_ordinary("<|im_end|>")->size(), 1u);
  // Ordinary encoding never recognises spellings.
  for (const ChatTokenizer* tok : {static_cast<const ChatTokenizer*>(&qwen3()), static_cast<const ChatTokenizer*>(&glm()),
                                   static_cast<const ChatTokenizer*>(&harmony())}) {
    const auto ids = tok->encode_ordinary("<|endoftext|>");
    ASSERT_TRUE(ids.has_value());
    for (TokenId id : *ids) EXPECT_FALSE(tok->is_special_token(id));
  }
}

// Only the encoding side folds the decomposed e plus combining acute into the precomposed
// character. A round trip of the decomposed form therefore comes back precomposed.
TEST(FixedFamilies, NfcForQwenOnly) {
  const std::string decomposed = "caf\x65\xcc\x81";  // e + U+0301
  const std::string composed = "caf\xc3\xa9";
  EXPECT_EQ(qwen3().encode_ordinary(decomposed), qwen3().encode_ordinary(composed));
  EXPECT_EQ(qwen3().encode_with_special_tokens("<think>" + decomposed), qwen3().encode_with_special_tokens("<think>" + composed));
  EXPECT_EQ(qwen35().encode_ordinary(decomposed), qwen35().encode_ordinary(composed));
  EXPECT_EQ(*qwen3().decode_strict(*qwen3().encode_ordinary(decomposed)), composed);
  // Text in NFC is encoded as given, and decoding never normalises.
  const std::string nfc = "d\xc3\xa9j\xc3\xa0 vu";
  EXPECT_EQ(*qwen3().decode_strict(*qwen3().encode_ordinary(nfc)), nfc);
  // Normalisation runs before the search for spellings: ">" + U+0338 becomes U+226F,
  // so what follows is no longer a spelling.
  const auto overlaid = *qwen3().encode_with_special_tokens("<|im_end|>\xcc\xb8");
  // Counting 151645 makes the check fail if the matcher had searched the raw bytes before
  // normalising.
  EXPECT_EQ(std::count(overlaid.begin(), overlaid.end(), 151645u), 0);
  EXPECT_EQ(*qwen3().decode_strict(overlaid), "<|im_end|\xe2\x89\xaf");
  // The other families keep the text as it is.
  for (const ChatTokenizer* tok : {static_cast<const ChatTokenizer*>(&glm()), static_cast<const ChatTokenizer*>(&harmony()),
                                   static_cast<const ChatTokenizer*>(&nemotron3())}) {
    EXPECT_EQ(*tok->decode_strict(*tok->encode_ordinary(decomposed)), decomposed);
    // Without normalisation the two forms differ byte for byte, so their ids must differ and each
    // must round-trip exactly.
    EXPECT_NE(tok->encode_ordinary(decomposed), tok->encode_ordinary(composed));
  }
}

// token_byte_len gives a special's spelling length as it does for ordinary tokens, and 0 for an id
// with no entry. 151669 is one past the last qwen3 special, and 200019 is one past the last
// harmony special (199998 + 21 - 1 = 200018).
TEST(FixedFamilies, DecodingAndByteLengths) {
  EXPECT_EQ(*nemotron3().decode_bytes(std::vector<TokenId>{11}), "<|im_end|>");  // the ordinary token's bytes
  EXPECT_EQ(nemotron3().token_byte_len(11), 10u);
  EXPECT_EQ(*qwen3().decode_bytes(std::vector<TokenId>{151644, 151645}), "<|im_start|><|im_end|>");
  EXPECT_EQ(qwen3().token_byte_len(151645), 10u);
  EXPECT_EQ(qwen3().token_byte_len(151669), 0u);
  // The byte-count cache holds one entry per ordinary rank: 151643, the count qwen3_config
  // expects, with none for the specials.
  EXPECT_EQ(qwen3().inner().inner().byte_count_cache().size(), 151643u);
  EXPECT_EQ(harmony().token_byte_len(200018), std::string_view("<|endofprompt|>").size());
  EXPECT_EQ(harmony().token_byte_len(200019), 0u);
  // One unknown id anywhere in the list fails the whole decode. The message wraps the engine's
  // INVALID_ARGUMENT text under a decoding prefix.
  auto bad = qwen3().decode(std::vector<TokenId>{1, 151669});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_text(), "Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 151669");
  // The text mixes ASCII, CJK, digits and a special spelling, and is already in NFC, so even the
  // normalising qwen3 must reproduce it exactly.
  const std::string text = "Hello, 世界! 123 <|im_end|>";
  EXPECT_EQ(*qwen3().decode_strict(*qwen3().encode_with_special_tokens(text)), text);
  EXPECT_EQ(*glm().decode_strict(*glm().encode_with_special_tokens(text)), text);
}

// Only a prefix of each debug form is fixed, and a failure shows at most the first 200 characters.
// The nemotron3 row also pins the field order: normalization, special_scanner,
// expose_special_spelling, eos_token, bos_token, then the inner encoder.
TEST(FixedFamilies, DebugForms) {
  const std::pair<std::string, std::string_view> rows[] = {
      {qwen3().fmt(), "Qwen3Tokenizer { inner: FixedCoreBPEEncoder { normalization: Nfc, special_scanner: LongestMatch("},
      {glm().fmt(), "GlmTokenizer { inner: FixedCoreBPEEncoder { normalization: None, special_scanner: CoreBpe, "},
      {nemotron3().fmt(),
       "Nemotron3Tokenizer { inner: FixedCoreBPEEncoder { normalization: None, special_scanner: Disabled, "
       "expose_special_spelling: false, eos_token: \"im_end\", bos_token: \"<s>\", inner: PublicCoreBPEEncoder { "},
      {harmony().fmt(), "HarmonyTokenizer { inner: "},
      {qwen35().fmt(), "Qwen35Tokenizer { inner: "},
  };
  for (const auto& [text, prefix] : rows) EXPECT_TRUE(text.starts_with(prefix)) << text.substr(0, 200);
}

// Extra spellings follow id 151668, so the first extra gets 151669 and the second 151670. The
// fixed spelling <|im_start|> is a prefix of the extra <|im_start|>user. When the text stops short
// at use, the matcher falls back to the shorter spelling, 151644.
TEST(FixedFamilies, Qwen3ExtraSpellingsAndLongestMatch) {
  auto tok = build_qwen3_tokenizer({"<|im_start|>user", "<x>"});
  ASSERT_TRUE(tok.has_value()) << tok.error().to_text();
  EXPECT_EQ(tok->special_tokens().size(), 28u);
  EXPECT_EQ(tok->encode_special("<|im_start|>user"), 151669u);
  EXPECT_EQ(tok->encode_special("<x>"), 151670u);
  // Where one spelling is a prefix of another at the same position, the longer wins.
  EXPECT_EQ(*tok->encode_with_special_tokens("<|im_start|>user\n"),
            concat({151669}, *tok->encode_ordinary("\n")));
  EXPECT_EQ(*tok->encode_with_special_tokens("<|im_start|>use"), concat({151644}, *tok->encode_ordinary("use")));
}

// The shared_ptr holds a copy of the cached qwen3 tokenizer, and each thread copies the handle.
// Four threads each run 200 rounds of encoding and decoding text that needs both normalisation and
// special matching. Any result that differs from the single-threaded one bumps the atomic counter,
// which must stay zero.
TEST(FixedFamilies, SharedAcrossThreadsAndHandles) {
  auto shared = std::make_shared<const Qwen3Tokenizer>(qwen3());
  TokenizerHandle handle(shared);
  const std::string text = "<|im_start|>user\nCaf\x65\xcc\x81 \xe4\xb8\x96\xe7\x95\x8c 42<|im_end|>\n";
  const auto expected = *qwen3().encode_with_special_tokens(text);
  EXPECT_EQ(handle.encode_with_special_tokens(text), expected);
  EXPECT_EQ(handle.fmt(), qwen3().fmt());
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      TokenizerHandle mine = handle;  // a clone shares the tokenizer
      for (int i = 0; i < 200; ++i) {
        if (mine.encode_with_special_tokens(text) != expected) ++mismatches;
        if (*mine.decode_strict(expected) != *qwen3().decode_strict(expected)) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(FixedBuild, Errors) {
  // One line too few for GLM.
  std::string_view glm_text = embedded_plain_rank_text(VocabFamily::Glm);
  // remove_suffix drops the final newline. Cutting after the previous newline then removes the
  // whole last line but keeps the newline before it, leaving 154819 entries.
  glm_text.remove_suffix(1);
  glm_text = glm_text.substr(0, glm_text.rfind('\n') + 1);
  auto short_glm = build_glm_tokenizer(glm_text);
  ASSERT_FALSE(short_glm.has_value());
  EXPECT_EQ(short_glm.error().to_text(), "INVALID_ARGUMENT: GLM ranks contain 154819 entries, expected 154820");
  // This count error carries no added context, unlike the pattern error below, which gains a
  // context naming the family.
  EXPECT_TRUE(short_glm.error().contexts().empty());

  const std::string small = byte_rank_text({"ab"});
  FixedTokenizerConfig config = qwen3_config();
  // Clearing expected_ranks lets the small byte_rank_text vocabulary pass without the count check,
  // so each case below reaches the step it targets.
  config.expected_ranks.reset();

  // The rank text's own error.
  auto parse = build_fixed_tokenizer(config, "!!!! 0\n", qwen3_special_tokens());
  ASSERT_FALSE(parse.has_value());
  // The rank-text parser's error is returned as it stands, equal to calling parse_rank_text
  // directly.
  EXPECT_EQ(parse.error(), parse_rank_text("!!!! 0\n").error());

  // A split pattern that does not compile.
  FixedTokenizerConfig broken = config;
  broken.split_pattern = "(unclosed";
  auto pattern = build_fixed_tokenizer(broken, small, qwen3_special_tokens());
  ASSERT_FALSE(pattern.has_value());
  EXPECT_EQ(pattern.error().canonical(), base::CanonicalCode::InvalidArgument);
  ASSERT_FALSE(pattern.error().contexts().empty());
  EXPECT_EQ(pattern.error().contexts().back().message, "failed to build Qwen3 tokenizer");

  // The matcher's errors for a LongestMatch family.
  auto dup = build_fixed_tokenizer(config, small, {{300, "<a>"}, {301, "<a>"}});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().to_text(), "INVALID_ARGUMENT: special-token matcher contains duplicate spellings");
  auto empty = build_fixed_tokenizer(config, small, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_text(), "INVALID_ARGUMENT: special-token matcher requires non-empty spellings");

  // Other scanners accept an empty list.
  FixedTokenizerConfig plain = nemotron3_config();
  plain.expected_ranks.reset();
  auto none = build_fixed_tokenizer(plain, small, {});
  ASSERT_TRUE(none.has_value()) << none.error().to_text();
  EXPECT_TRUE(none->special_tokens().empty());
  EXPECT_EQ(*none->encode_ordinary("ab"), std::vector<TokenId>{256});
}

// With id 300 listed twice, the id-to-name table keeps the later name b, while name and spelling
// lookups still find both a and b. special_tokens lists one name per entry. x encodes to the id
// equal to its character code.
TEST(FixedBuild, LaterEntriesWinInTheLookupTables) {
  FixedTokenizerConfig config = glm_config();
  config.expected_ranks.reset();
  // The same id twice: the later name stays; every spelling and name is still found.
  auto tok = build_fixed_tokenizer(config, byte_rank_text(), {{300, "<|a|>"}, {300, "<|b|>"}, {301, "<c>"}});
  ASSERT_TRUE(tok.has_value()) << tok.error().to_text();
  EXPECT_EQ(tok->decode_special(300), "b");
  EXPECT_EQ(tok->encode_special("a"), 300u);
  EXPECT_EQ(tok->encode_special("<|b|>"), 300u);
  EXPECT_EQ(tok->special_tokens(), (std::vector<std::string>{"a", "b", "<c>"}));
  EXPECT_EQ(*tok->encode_with_special_tokens("x<c>"), (std::vector<TokenId>{'x', 301}));
}

}  // namespace
}  // namespace druvo::tokenizers
