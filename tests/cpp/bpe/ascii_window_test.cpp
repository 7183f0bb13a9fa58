// The windows of 64 ASCII bytes on every path the machine runs (SSE2 everywhere, AVX-512BW
// where the processor has it): each path's class masks against a byte-by-byte reference,
// at every offset and every length up to the end of the text (which may end right before
// an unreadable page), and the pieces of every scanner that cuts with the windows, on
// every path, against the scanners' own piece-by-piece cut, which uses no window.
#include "bpe/ascii_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/debug_text.h"
#include "bpe/guarded_bytes.h"
#include "bpe/scanner.h"
#include "bpe/split_scanners.h"
#include "bpe/window_texts.h"
#include "tokenizers/mixed_text.h"

namespace druvo::bpe {
namespace {

using base::debug_quoted;
using testing::GuardedBytes;
using testing::GuardedText;

constexpr WindowIsa kAllIsas[] = {WindowIsa::kSse2, WindowIsa::kAvx512};

const char* name_of(WindowIsa isa) { return isa == WindowIsa::kSse2 ? "SSE2" : "AVX-512"; }

// Forces a path for the life of the object; `ok` is false when the machine lacks it.
struct ForcedIsa {
  explicit ForcedIsa(WindowIsa isa) : ok(test_force_window_isa(isa)) {}
  ~ForcedIsa() { test_force_window_isa(std::nullopt); }
  ForcedIsa(const ForcedIsa&) = delete;
  ForcedIsa& operator=(const ForcedIsa&) = delete;
  bool ok;
};

// The paths this machine runs (SSE2 always).
std::vector<WindowIsa> machine_isas() {
  std::vector<WindowIsa> out;
  for (const WindowIsa isa : kAllIsas) {
    if (ForcedIsa forced(isa); forced.ok) out.push_back(isa);
  }
  return out;
}

// The window byte by byte.
AsciiWindow reference_window(std::string_view text, std::size_t base) {
  AsciiWindow w;
  w.base = base;
  const std::size_t left = text.size() - base;
  w.lim = static_cast<unsigned>(left < 64 ? left : 64);
  w.at_end = left <= 64;
  for (unsigned i = 0; i < w.lim; ++i) {
    const auto b = static_cast<unsigned char>(text[base + i]);
    const std::uint64_t bit = std::uint64_t{1} << i;
    w.valid |= bit;
    if (b >= 'a' && b <= 'z') w.lower |= bit;
    if (b >= 'A' && b <= 'Z') w.upper |= bit;
    if (b >= '0' && b <= '9') w.digit |= bit;
    if (b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r' || b == ' ') w.white |= bit;
    if (b == '\n' || b == '\r') w.newline |= bit;
    if (b == ' ') w.space |= bit;
    if (b == '\'') w.quote |= bit;
    if (b == '/') w.slash |= bit;
    if (b >= 0x80) w.high |= bit;
    if (b >= '!' && b <= '~') w.graphic |= bit;
  }
  return w;
}

::testing::AssertionResult same_window(const AsciiWindow& got, const AsciiWindow& want) {
  const std::pair<const char*, std::pair<std::uint64_t, std::uint64_t>> fields[] = {
      {"base", {got.base, want.base}},       {"lower", {got.lower, want.lower}},
      {"upper", {got.upper, want.upper}},    {"digit", {got.digit, want.digit}},
      {"white", {got.white, want.white}},    {"newline", {got.newline, want.newline}},
      {"space", {got.space, want.space}},    {"quote", {got.quote, want.quote}},
      {"slash", {got.slash, want.slash}},    {"high", {got.high, want.high}},
      {"graphic", {got.graphic, want.graphic}},
      {"valid", {got.valid, want.valid}},    {"lim", {got.lim, want.lim}},
      {"at_end", {got.at_end, want.at_end}},
  };
  for (const auto& [name, values] : fields) {
    if (values.first != values.second) {
      return ::testing::AssertionFailure() << name << " " << std::hex << values.first << " != " << values.second;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(AsciiWindow, TestsCanForceEachPathTheMachineRuns) {
  const std::vector<WindowIsa> isas = machine_isas();
  std::cout << "window paths run here:";
  for (const WindowIsa isa : isas) std::cout << " " << name_of(isa);
  std::cout << "\n";
  ASSERT_FALSE(isas.empty());
  EXPECT_EQ(isas.front(), WindowIsa::kSse2);
  // The path in use unforced is the widest one.
  EXPECT_EQ(window_isa(), isas.back());
  for (const WindowIsa isa : isas) {
    ForcedIsa forced(isa);
    EXPECT_EQ(window_isa(), isa) << name_of(isa);
  }
  EXPECT_EQ(window_isa(), isas.back());
#if defined(__x86_64__)
  EXPECT_EQ(isas.size() == 2, __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2") &&
                                  __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("lzcnt"));
#endif
}

// Every byte value at every position of a window, at every offset, up to the end of a
// text that ends right before an unreadable page.
TEST(AsciiWindow, EveryPathClassifiesLikeTheReference) {
  std::mt19937_64 rng(20241215);
  std::string text;
  for (int round = 0; round < 3; ++round) {
    std::vector<int> bytes(256);
    for (int b = 0; b < 256; ++b) bytes[static_cast<std::size_t>(b)] = b;
    std::shuffle(bytes.begin(), bytes.end(), rng);
    for (const int b : bytes) text += static_cast<char>(b);
  }
  // ASCII-heavy stretches as well, where the masks are dense.
  const std::string_view deciding = "aZ09 \t\n\r\v\f'/!~`@[{\x7f";
  for (int k = 0; k < 400; ++k) text += deciding[rng() % deciding.size()];
  for (const std::size_t size : {text.size(), std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                                 std::size_t{130}}) {
    const GuardedText guarded(std::string_view(text).substr(text.size() - size));
    const std::string_view t = guarded.view();
    for (const WindowIsa isa : machine_isas()) {
      ForcedIsa forced(isa);
      for (std::size_t base = 0; base < t.size(); ++base) {
        ASSERT_TRUE(same_window(load_ascii_window(t, base), reference_window(t, base)))
            << name_of(isa) << " size " << t.size() << " base " << base;
      }
    }
  }
}

// The o200k pieces from `fill`, `batch` at a time.
std::vector<Piece> o200k_filled(std::string_view text, std::size_t batch) {
  std::vector<Piece> pieces;
  O200kScanner scanner(text);
  std::vector<Piece> buffer(batch);
  while (const std::size_t count = scanner.fill(buffer.data(), batch)) {
    pieces.insert(pieces.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
  }
  return pieces;
}

std::vector<Piece> o200k_by_next(std::string_view text) {
  std::vector<Piece> pieces;
  O200kScanner scanner(text);
  while (auto piece = scanner.next()) pieces.push_back(*piece);
  return pieces;
}

template <SplitScanner K>
std::vector<Piece> split_filled(std::string_view text, std::size_t batch) {
  std::vector<Piece> pieces;
  PatternScanner<K> scanner(text);
  std::vector<Piece> buffer(batch);
  while (const std::size_t count = scanner.fill(buffer.data(), batch)) {
    pieces.insert(pieces.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
  }
  if (scanner.saw_invalid_utf8()) pieces.push_back(Piece{0, 0});
  return pieces;
}

template <SplitScanner K>
std::vector<Piece> split_by_next(std::string_view text) {
  std::vector<Piece> pieces;
  PatternScanner<K> scanner(text);
  while (auto piece = scanner.next()) pieces.push_back(*piece);
  if (scanner.saw_invalid_utf8()) pieces.push_back(Piece{0, 0});
  return pieces;
}

// Texts of every kind the windows meet: the 1 MiB mixed corpus whole and in lines, the
// window tests' texts, random strings of any bytes (text that is not UTF-8 included).
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out =
        window_texts::whole_and_lines(tokenizers::testing::mixed_text(std::size_t{1} << 20, {}, 20241215, true));
    for (auto more : {window_texts::snippets_at_every_offset(), window_texts::foreign_at_every_position(true),
                      window_texts::runs_across_windows(), window_texts::short_strings_across_window_ends(),
                      window_texts::random_ascii_heavy(20241216, 1'000'000),
                      window_texts::repeated_units({"a ", "aA", "1 ", ". ", "\n ", "x.", "A", "1", " \n"},
                                                   {7u, 8u, 9u, 16u, 17u, 33u, 70u}),
                      window_texts::random_byte_texts(20241217, "ab Z09 \n\r\t'/.,\xC3\xA9\xE4\xB8\xAD", 4)}) {
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  }();
  return texts;
}

TEST(AsciiWindow, O200kPiecesAreTheSameOnEveryPath) {
  const std::vector<WindowIsa> isas = machine_isas();
  int failures = 0;
  for (const std::string& text : corpus()) {
    const std::vector<Piece> expected = o200k_by_next(text);
    for (const WindowIsa isa : isas) {
      ForcedIsa forced(isa);
      for (const std::size_t batch : {64u, 3u}) {
        if (o200k_filled(text, batch) != expected) {
          ADD_FAILURE() << name_of(isa) << " batch " << batch << " text " << debug_quoted(text.substr(0, 300));
          if (++failures >= 5) return;
        }
      }
    }
  }
}

// A text of every class of ASCII piece, 1,280 bytes.
std::string fill_room_text() {
  std::string text;
  for (int k = 0; k < 40; ++k) text += "aA1 . x\n  don't Stop 12345 ((a)) ";
  return text;
}

// Every batch size from 1 to 70 into room that ends right before a page the process may
// not write, on every path: a scanner that wrote past the room it was given would fault.
template <class Scanner>
void check_fill_room(const std::string& text, const std::vector<Piece>& expected, const char* name) {
  for (const WindowIsa isa : machine_isas()) {
    ForcedIsa forced(isa);
    for (std::size_t batch = 1; batch <= 70; ++batch) {
      const GuardedBytes room(batch * sizeof(Piece));
      auto* buffer = reinterpret_cast<Piece*>(room.data());
      std::vector<Piece> got;
      Scanner scanner(text);
      while (const std::size_t count = scanner.fill(buffer, batch)) {
        ASSERT_LE(count, batch);
        got.insert(got.end(), buffer, buffer + count);
      }
      ASSERT_EQ(got, expected) << name << " " << name_of(isa) << " batch " << batch;
    }
  }
}

TEST(AsciiWindow, O200kFillWritesNoPieceBeyondItsRoom) {
  const std::string text = fill_room_text();
  check_fill_room<O200kScanner>(text, o200k_by_next(text), "o200k");
}

template <SplitScanner K>
void check_split_scanner(const char* name) {
  const std::vector<WindowIsa> isas = machine_isas();
  int failures = 0;
  for (const std::string& text : corpus()) {
    const std::vector<Piece> expected = split_by_next<K>(text);
    for (const WindowIsa isa : isas) {
      ForcedIsa forced(isa);
      // 3: a window cut short by the room of a call's first pieces.
      for (const std::size_t batch : {256u, 64u, 3u}) {
        if (split_filled<K>(text, batch) != expected) {
          ADD_FAILURE() << name << " " << name_of(isa) << " batch " << batch << " text "
                        << debug_quoted(text.substr(0, 300));
          if (++failures >= 5) return;
        }
      }
    }
  }
}

template <SplitScanner K>
void check_split_fill_room(const char* name) {
  const std::string text = fill_room_text();
  check_fill_room<PatternScanner<K>>(text, split_by_next<K>(text), name);
}

TEST(AsciiWindow, SplitScannerFillWritesNoPieceBeyondItsRoom) {
  check_split_fill_room<SplitScanner::kQwen3>("Qwen3");
  check_split_fill_room<SplitScanner::kGlm>("GLM");
  check_split_fill_room<SplitScanner::kQwen35>("Qwen3.5");
  check_split_fill_room<SplitScanner::kNemotron>("Nemotron");
  check_split_fill_room<SplitScanner::kKimi>("Kimi");
}

TEST(AsciiWindow, SplitScannerPiecesAreTheSameOnEveryPath) {
  check_split_scanner<SplitScanner::kQwen3>("Qwen3");
  check_split_scanner<SplitScanner::kGlm>("GLM");
  check_split_scanner<SplitScanner::kQwen35>("Qwen3.5");
  check_split_scanner<SplitScanner::kNemotron>("Nemotron");
  check_split_scanner<SplitScanner::kKimi>("Kimi");
}

}  // namespace
}  // namespace druvo::bpe
