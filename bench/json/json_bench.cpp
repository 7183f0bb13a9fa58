// Times reading a JSON document into a JsonValue and writing it back as compact text.
//
//   druvo_json_bench FILE ITERATIONS [OUTPUT]
//
// Prints one JSON line: the document's size and the best time of each phase in
// seconds. With OUTPUT, writes the compact text there (for checking the result).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "base/json.h"
#include "base/json_write.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE ITERATIONS [OUTPUT]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int iterations = std::max(1, std::atoi(argv[2]));

  double best_read = 1e30;
  double best_write = 1e30;
  std::size_t written = 0;
  std::string out;
  for (int i = 0; i < iterations; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto value = druvo::base::read_json(text);
    best_read = std::min(best_read, seconds_since(start));
    if (!value) {
      std::fprintf(stderr, "read failed: %s\n", value.error().to_text().c_str());
      return 1;
    }
    start = std::chrono::steady_clock::now();
    out = druvo::base::to_compact_json(*value);
    best_write = std::min(best_write, seconds_since(start));
    written = out.size();
  }
  if (argc > 3) {
    std::ofstream(argv[3], std::ios::binary) << out;
  }
  std::printf("{\"bytes\": %zu, \"written\": %zu, \"read_s\": %.9f, \"write_s\": %.9f}\n", text.size(),
              written, best_read, best_write);
  return 0;
}
