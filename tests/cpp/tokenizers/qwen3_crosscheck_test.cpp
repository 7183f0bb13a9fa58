// Qwen 3 encoding with special tokens against the `tokenizers` package on the published
// Qwen 3 tokenizer definition, over a few megabytes of mixed text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/debug_text.h"
#include "mixed_text.h"
#include "tokenizers/fixed_encoder.h"
#include "vocab_fixtures.h"

namespace druvo::tokenizers {
namespace {

// Starts from DRUVO_SOURCE_DIR made absolute and tests dir/relative at each level upwards; the
// root is its own parent, so the loop always ends there with nullopt.
std::optional<std::filesystem::path> find_in_ancestors(const std::filesystem::path& relative) {
  std::filesystem::path dir = std::filesystem::absolute(DRUVO_SOURCE_DIR);
  while (true) {
    auto candidate = dir / relative;
    if (std::filesystem::is_regular_file(candidate)) return candidate;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

std::string quote(const std::filesystem::path& p) {
  // Single quotes keep paths with spaces as single shell arguments.
  std::string out = "'";
  out.append(p.string()).append("'");
  return out;
}

TEST(Qwen3CrossCheck, EncodingWithSpecialTokensMatchesTheTokenizersPackage) {
  const auto reference = find_in_ancestors("shared/peers/qwen3.tokenizer.json.gz");
  // A missing reference definition skips the test rather than failing it.
  if (!reference) GTEST_SKIP() << "qwen3.tokenizer.json.gz not found";

  auto tok = build_qwen3_tokenizer();
  ASSERT_TRUE(tok.has_value()) << tok.error().to_text();
  std::vector<std::string> spellings;
  // All special spellings are passed in, so mixed_text puts them in whole, partial, glued to words
  // and back to back, across 3 << 20 = 3 MiB of text.
  for (const auto& [id, spelling] : qwen3_special_tokens()) spellings.push_back(spelling);
  const std::string text = testing::mixed_text(3 << 20, spellings);

  // A folder of this run's own, so parallel runs never share files.
  std::string dir_template = (std::filesystem::path(::testing::TempDir()) / "druvo_qwen3_crosscheck.XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place in the string's buffer, so after the call dir_template
  // holds the name of the folder it created.
  ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path dir = dir_template;
  const auto text_path = dir / "text.txt";
  const auto ids_path = dir / "ids.u32";
  {
    std::ofstream out(text_path, std::ios::binary);
    out << text;
  }
  const std::string command = "python3 " + quote(std::filesystem::path(DRUVO_SOURCE_DIR) /
                                                 "tests/python/tokenizers_reference.py") +
                              " ids " + quote(*reference) + " " + quote(text_path) + " " + quote(ids_path);
  // std::system gives -1 when no process could be started, and otherwise a wait status read with
  // WIFEXITED and WEXITSTATUS; exit code 3 is the script's report of a missing package.
  const int status = std::system(command.c_str());
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFEXITED(status)) << command;
  ASSERT_NE(WEXITSTATUS(status), 3) << "the tokenizers package is not installed";
  ASSERT_EQ(WEXITSTATUS(status), 0) << command;

  const std::string raw = testing::read_file(ids_path.string());
  std::error_code ignored;
  // The folder is removed before any assertion below can return early; the error_code overload
  // keeps a failed removal from throwing.
  std::filesystem::remove_all(dir, ignored);
  ASSERT_EQ(raw.size() % 4, 0u);
  std::vector<TokenId> expected(raw.size() / 4);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(raw.data() + 4 * i);
    // Little-endian 32-bit ids: bytes 01 02 00 00 give 1 + 2·256 = 513. The top byte is widened to
    // TokenId before the shift by 24, so a byte of 0x80 or more never shifts into int's sign bit.
    expected[i] = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<TokenId>(b[3]) << 24);
  }

  auto ids = tok->encode_with_special_tokens(text);
  ASSERT_TRUE(ids.has_value()) << ids.error().to_text();
  std::size_t specials = 0;
  // Ids from 151643 up are counted as specials; more than 1000 of them show that the special-token
  // path really ran.
  for (TokenId id : *ids) specials += id >= 151643 ? 1 : 0;
  EXPECT_GT(specials, 1000u);

  if (*ids != expected) {
    std::size_t i = 0;
    while (i < ids->size() && i < expected.size() && (*ids)[i] == expected[i]) ++i;
    // Shows up to 8 ids from the first difference i on each side, decoded and quoted, or "?" when
    // decoding fails; std::min clamps both ends, so a side that ends before i gives an empty
    // slice.
    auto around = [&](const std::vector<TokenId>& v) {
      std::vector<TokenId> part(v.begin() + std::min(i, v.size()), v.begin() + std::min(i + 8, v.size()));
      auto decoded = tok->decode(part);
      return decoded ? base::debug_quoted(*decoded) : std::string("?");
    };
    ADD_FAILURE() << "first difference at id " << i << " of " << ids->size() << " / " << expected.size()
                  << ": ours " << around(*ids) << ", tokenizers " << around(expected);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace druvo::tokenizers
