// Encodes text files with the o200k engine and reports the time taken, for the parity
// check against tiktoken and the throughput comparison in bench/.
//
//   druvo_o200k_encode --vocab o200k_base.tiktoken [--repeat N] [--special]
//                      [--split regex] [--ids-dir DIR] FILE...
//
// Each FILE is encoded as one text (best time of N runs). One JSON object per line goes
// to stdout: {"file": ..., "bytes": ..., "tokens": ..., "seconds": ...}. With --ids-dir,
// the ids of the i-th file are written to DIR/i.ids as little-endian 32-bit integers.
// --split regex makes the engine cut pieces with the compiled o200k pattern instead of
// the scanner.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bpe/core_bpe.h"
#include "bpe/scanner.h"

namespace {

using druvo::bpe::EncoderMap;
using druvo::bpe::Rank;

// Shifts 6 bits per character into acc and writes a byte whenever 8 or more bits wait. For "QQ=="
// the first Q leaves 6 bits; the second makes 12, so (1040 >> 4) & 0xFF = 65 is written and 4 bits
// remain. Decoding stops at the first '=', leftover bits under 8 are dropped, and any character
// outside the alphabet fails the whole text.
bool decode_base64(std::string_view text, std::string& out) {
  out.clear();
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else return false;
    // Older bits pass out of the top of the 32-bit acc. Only the 8 bits just above the remaining
    // count are read, and that count stays at 4 or less after each write, so the lost bits are
    // never needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

// Each non-empty line holds base64 token bytes, one space, then the decimal rank. A line without a
// space or with bad base64 fails the load, and the entries read before it stay in vocab.
bool load_rank_text(const std::string& path, EncoderMap& vocab) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line, bytes;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto space = line.find(' ');
    if (space == std::string::npos || !decode_base64(std::string_view(line).substr(0, space), bytes)) return false;
    vocab.emplace(bytes, static_cast<Rank>(std::stoul(line.substr(space + 1))));
  }
  return true;
}

// Binary mode keeps every byte, so the reported byte count is the file's size.
bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// Only quotes and backslashes are escaped; every other byte of the name is copied as it is.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Status 2 marks bad arguments, apart from the 1 used for read, load and encode failures.
int usage() {
  std::fprintf(stderr,
               "usage: druvo_o200k_encode --vocab PATH [--repeat N] [--special] [--split regex] "
               "[--ids-dir DIR] FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string vocab_path, ids_dir;
  int repeat = 1;
  bool special = false, regex_split = false;
  std::vector<std::string> files;
  // A value-taking option given as the last argument falls through to the '-' check and ends in
  // usage.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--vocab" && i + 1 < argc) {
      vocab_path = argv[++i];
    } else if (a == "--repeat" && i + 1 < argc) {
      // atoi gives 0 for a non-number, and max lifts that and any negative count to 1.
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--ids-dir" && i + 1 < argc) {
      ids_dir = argv[++i];
    } else if (a == "--special") {
      special = true;
    } else if (a == "--split" && i + 1 < argc) {
      // Any value other than regex keeps the scanner.
      regex_split = std::string(argv[++i]) == "regex";
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else {
      files.push_back(a);
    }
  }
  if (vocab_path.empty() || files.empty()) return usage();

  EncoderMap vocab;
  if (!load_rank_text(vocab_path, vocab)) {
    std::fprintf(stderr, "cannot read rank text %s\n", vocab_path.c_str());
    return 1;
  }
  // The two modes differ only in the pattern text: the non-capturing group matches the same pieces
  // while making the text unequal to kO200kPattern.
  const std::string pattern = regex_split ? "(?:" + std::string(druvo::bpe::kO200kPattern) + ")"
                                          : std::string(druvo::bpe::kO200kPattern);
  // Both special tokens get fixed ids here and do not come from the rank file.
  auto engine = druvo::bpe::CoreBPE::new_(std::move(vocab),
                                          {{"<|endoftext|>", 199999}, {"<|endofprompt|>", 200018}}, pattern);
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().to_text().c_str());
    return 1;
  }

  for (std::size_t f = 0; f < files.size(); ++f) {
    std::string text;
    if (!read_file(files[f], text)) {
      std::fprintf(stderr, "cannot read %s\n", files[f].c_str());
      return 1;
    }
    std::vector<Rank> ids;
    // Starting far above any real time lets the first run set best.
    double best = 1e100;
    for (int r = 0; r < repeat; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      auto result = special ? engine->encode_with_special_tokens(text) : engine->encode_ordinary(text);
      const auto t1 = std::chrono::steady_clock::now();
      if (!result) {
        std::fprintf(stderr, "%s: %s\n", files[f].c_str(), result.error().to_text().c_str());
        return 1;
      }
      best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
      // The ids of the last run are kept; each run encodes the same text.
      ids = std::move(*result);
    }
    if (!ids_dir.empty()) {
      // Output files are named by the input's position on the command line, not by its name.
      std::ofstream out(ids_dir + "/" + std::to_string(f) + ".ids", std::ios::binary);
      for (Rank id : ids) {
        // Bytes are taken by shifting, so the file is little-endian on any host.
        const unsigned char b[4] = {static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8),
                                    static_cast<unsigned char>(id >> 16), static_cast<unsigned char>(id >> 24)};
        out.write(reinterpret_cast<const char*>(b), 4);
      }
      // One check after all writes also catches a file that failed to open.
      if (!out) {
        std::fprintf(stderr, "cannot write ids for %s\n", files[f].c_str());
        return 1;
      }
    }
    std::printf("{\"file\": %s, \"bytes\": %zu, \"tokens\": %zu, \"seconds\": %.9f}\n", json_string(files[f]).c_str(),
                text.size(), ids.size(), best);
  }
  return 0;
}
